#pragma once

#include "BalanceTracker.h"
#include "WalletAccount.h"

#include <QMultiHash>
#include <QString>
#include <QWidget>

class QLabel;
class QMenu;
class QModelIndex;
class QPoint;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;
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
    void refreshAccounts();

signals:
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
    void updateAccountRow(int row, const WalletAccount& account);
    void forgetBalanceCell(int row);
    int findAccountRow(const QString& accountId) const;
    QString selectedAccountId() const;
    QString formatAddress(const QString& address) const;
    QString formatBalance(quint64 amount) const;
    void showAccountDetails(const WalletAccount& account);
    bool authorizeSecretExport();

    WalletEngine* engine = nullptr;
    QTableWidget* table = nullptr;
    QPushButton* createButton = nullptr;
    QPushButton* importButton = nullptr;
    QPushButton* exportButton = nullptr;
    QLabel* titleLabel = nullptr;
    QMenu* contextMenu = nullptr;
    // Each shown account's Balance cell by address; the table owns the cells.
    QMultiHash<QString, QTableWidgetItem*> balanceCells;
    QString chosenAccountId;   // the selected row's account, kept while a lock empties the table
};
