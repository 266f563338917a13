#pragma once

#include "AccountListSeen.h"
#include "Contact.h"

#include <QString>
#include <QWidget>

class QLineEdit;
class QModelIndex;
class QPushButton;
class QTableWidget;
class WalletEngine;

// The "Address Book" tab: the engine's contacts in a searchable table, each
// marked as one of the wallet's own addresses or a plain contact, with add,
// edit, delete, copy, import and export. The engine owns the book; the table
// only mirrors it and follows its contact signals.
class AddressBookWidget : public QWidget
{
    Q_OBJECT
public:
    explicit AddressBookWidget(WalletEngine* engine, QWidget* parent = nullptr);
    ~AddressBookWidget() override;

    void refreshContacts();

signals:
    void contactSelected(QString address);

private slots:
    void onAddClicked();
    void onEditClicked();
    void onDeleteClicked();
    void onCopyAddressClicked();
    void onImportClicked();
    void onExportClicked();
    void onSearchTextChanged(const QString& text);
    void onTableSelectionChanged();
    void onTableDoubleClicked(int row, int column);
    void handleContactAdded(const Contact& contact);
    void handleContactUpdated(const Contact& contact);
    void handleContactRemoved(const QString& address);

private:
    // A rebuild on the account signals, once for each account list the engine holds.
    void refreshOnceAList();
    AccountListSeen accountsSeen;
    void setupUi();
    void updateContactRow(int row, const Contact& contact);
    int findContactRow(const QString& address) const;
    QString selectedContactAddress() const;
    bool isOwnAddress(const QString& address) const;
    QString formatAddress(const QString& address) const;
    void showAddEditDialog(const QString& address);
    QString exportDestination();

    WalletEngine* engine = nullptr;
    QTableWidget* table = nullptr;
    QLineEdit* searchEdit = nullptr;
    QPushButton* addButton = nullptr;
    QPushButton* editButton = nullptr;
    QPushButton* deleteButton = nullptr;
    QPushButton* copyButton = nullptr;
    QPushButton* importButton = nullptr;
    QPushButton* exportButton = nullptr;
};
