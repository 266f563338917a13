/*
 * Declares the widget that connects the account table and its buttons with the engine. Users'
 * actions enter through the on... slots and engine news through the handle... slots, and both find
 * their row by account id. Creating an account is left to the listener of createAccountRequested,
 * while import, export, rename and removal are run by the widget itself.
 */
#pragma once

#include "BalanceTracker.h"
#include "WalletAccount.h"

#include <QString>
#include <QWidget>

class QLabel;
class QMenu;
class QModelIndex;
class QPoint;
class QPushButton;
class QTableView;
class AccountsTableModel;
class WalletEngine;

// The "Accounts" tab: a view of the engine's account list, kept current by
// the engine's account and balance signals. Every change goes through the engine.
class AccountsWidget : public QWidget
{
    Q_OBJECT
public:
    AccountsWidget(WalletEngine* engine, QWidget* parent = nullptr);
    ~AccountsWidget() override;

public slots:
    // Reads the whole list again and restores the selection where the account still exists.
    void refreshAccounts();

signals:
    // Sent for each change that leaves a row selected, including the reselection after a refresh.
    void accountSelected(QString accountId);
    void createAccountRequested();
    void importAccountRequested();
    void exportAccountRequested(QString accountId);
    void viewAccountDetailsRequested(QString accountId);

private slots:
    void onCreateClicked();
    void onImportClicked();
    void onExportClicked();
    void onTableDoubleClicked(int row, int column);
    void onTableSelectionChanged();
    void onContextMenuRequested(const QPoint& pos);
    void onRenameAccount();
    void onSetDefaultAccount();
    void onRemoveAccount();
    void onCopyAddress();
    void onExportPublicInfo();
    void onExportSecretBackup();
    void handleAccountAdded(const WalletAccount& account);
    void handleAccountUpdated(const WalletAccount& account);
    void handleAccountRemoved(const QString& accountId);
    void handleBalanceUpdated(const QString& address, const Balance& balance);

private:
    void setupUi();
    void updateActionState();
    bool hasSelection() const;
    int findAccountRow(const QString& accountId) const;
    QString selectedAccountId() const;
    void showAccountDetails(const WalletAccount& account);
    bool authorizeSecretExport();

    // Not owned and may be null. It must stay alive as long as the widget can be used.
    WalletEngine* engine = nullptr;
    // The model and the widgets below are children of this widget, so Qt deletes them with it.
    AccountsTableModel* model = nullptr;
    QTableView* table = nullptr;
    QPushButton* createButton = nullptr;
    QPushButton* importButton = nullptr;
    QPushButton* exportButton = nullptr;
    QLabel* titleLabel = nullptr;
    QMenu* contextMenu = nullptr;
    QString chosenAccountId;   // the selected row's account, kept while a lock empties the table
};
