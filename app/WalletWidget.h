#pragma once

#include "BalanceTotal.h"
#include "BalanceTracker.h"

#include <QString>
#include <QWidget>

class QAction;
class QFrame;
class QJsonValue;
class QLabel;
class QTabWidget;
class QTimer;
class QToolBar;
class QVBoxLayout;
class AccountsWidget;
class AddressBookWidget;
class ContractInteractionWidget;
class MiningDashboardWidget;
class QuorvelRpcClient;
class ReceiveWidget;
class SendWidget;
class SettingsWidget;
class TransactionHistoryWidget;
class TransactionMonitor;
class WalletDatabase;
class WalletEngine;

// The main window's central widget: wallet toolbar, connection banner, the
// screens' tab widget and a one-line status bar. It follows the engine's
// loaded/locked state and the hosted node's reachability.
class WalletWidget : public QWidget
{
    Q_OBJECT
public:
    WalletWidget(WalletEngine* engine, QuorvelRpcClient* rpc, WalletDatabase* database,
                 TransactionMonitor* monitor, QWidget* parent = nullptr);
    ~WalletWidget() override;

    void setRpcEndpoint(const QString& url);
    void refresh();

private slots:
    void onLockWalletAction();
    void onUnlockWalletAction();
    void onCreateAccountAction();
    void onRefreshAction();
    void handleWalletLocked();
    void handleWalletUnlocked();
    void handleOpeningFinished();
    void firstRefresh();
    void handleBalanceUpdated(const QString& address, const Balance& balance);
    void handleCreateAccountRequested();
    void handleSettingsApplied(const QString& explorerUrl, int pollIntervalMs, int timeoutMs);
    void updateStatus();
    void handleRpcConnected();
    void handleRpcDisconnected();
    void handleRpcError(const QString& message);
    void retryRpcProbe();

private:
    void setupUi();
    void buildToolbar(QVBoxLayout* layout);
    void buildConnectionBanner(QVBoxLayout* layout);
    void buildTabs(QVBoxLayout* layout);
    void buildStatusBar(QVBoxLayout* layout);
    void handleCurrentTabChanged(int index);
    // The tabs, in order; only Mining is built with the window.
    enum Tab { MiningTab, AccountsTab, AddressBookTab, SendTab, ReceiveTab, HistoryTab, ContractsTab, SettingsTab };
    QWidget* builtScreen(int index) const;
    QWidget* screenAt(int index);   // builds the screen on its first call
    void updateToolbarState();
    void setConnectionBanner(const QString& title, const QString& details);
    void clearConnectionBanner();
    void updateRpcStatusLabel(const QString& text, const QString& color);
    void probeRpcStatus();
    QString formatTotalBalance() const;
    bool requestWalletPassword(QString& password);
    void applyLockRule();

    WalletEngine* engine = nullptr;
    QuorvelRpcClient* rpc = nullptr;
    WalletDatabase* database = nullptr;
    TransactionMonitor* monitor = nullptr;

    QToolBar* toolbar = nullptr;
    QTabWidget* tabWidget = nullptr;
    QFrame* connectionBanner = nullptr;
    QLabel* connectionBannerTitle = nullptr;
    QLabel* connectionBannerDetails = nullptr;
    QLabel* statusLabel = nullptr;
    QLabel* balanceLabel = nullptr;
    QLabel* rpcStatusLabel = nullptr;
    QLabel* endpointLabel = nullptr;
    QAction* retryRpcAction = nullptr;
    QAction* lockAction = nullptr;
    QAction* unlockAction = nullptr;
    QAction* createAccountAction = nullptr;
    QAction* refreshAction = nullptr;
    // The screens, in tab order; a screen whose tab has not been shown yet stays null.
    MiningDashboardWidget* miningWidget = nullptr;
    AccountsWidget* accountsWidget = nullptr;
    AddressBookWidget* addressBookWidget = nullptr;
    SendWidget* sendWidget = nullptr;
    ReceiveWidget* receiveWidget = nullptr;
    TransactionHistoryWidget* historyWidget = nullptr;
    ContractInteractionWidget* contractWidget = nullptr;
    SettingsWidget* settingsWidget = nullptr;
    bool refreshWhenOpened = false;   // the first refresh came while the store was opening
    QTimer* statusTimer = nullptr;
    // The total as balance replies come; counted again after the account list changes.
    mutable BalanceTotal balanceTotal;
    mutable bool totalStale = true;

    // Chain-ID probes whose replies are still out. A recovered connection is
    // only called "Connected" once a probe has seen the canonical chain ID.
    int pendingProbes = 0;
};
