#include "WalletWidget.h"

#include "AccountsWidget.h"
#include "AddressBookWidget.h"
#include "ContractInteractionWidget.h"
#include "CreateAccountDialog.h"
#include "MiningDashboardWidget.h"
#include "Money.h"
#include "Prompt.h"
#include "QuorvelRpcClient.h"
#include "ReceiveWidget.h"
#include "RpcReply.h"
#include "RpcSettings.h"
#include "SafeNumbers.h"
#include "SendWidget.h"
#include "SettingsKeys.h"
#include "SettingsWidget.h"
#include "TransactionHistoryWidget.h"
#include "WalletEngine.h"
#include "WalletPasswordPrompt.h"
#include "WalletSecuritySettings.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QSettings>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <memory>

namespace {

const QString kColorChecking = QStringLiteral("#92400e");
const QString kColorConnected = QStringLiteral("#15803d");
const QString kColorProblem = QStringLiteral("#b91c1c");

constexpr int kStatusIntervalMs = 5000;
constexpr qint64 kMaxChainId = 2147483647;

bool chainIdInRange(qint64 value)
{
    return value >= 0 && value <= kMaxChainId;
}

bool parseChainIdText(const QString& raw, int* chainId)
{
    const QString text = raw.trimmed();
    if (text.isEmpty())
        return false;
    // Whole-text checks: Qt's own conversion stops at an embedded NUL and reports success.
    std::optional<qint64> value;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        value = SafeNumbers::textToInt64(QLatin1String("0x") + text.mid(2), true);
    else
        value = SafeNumbers::textToInt64(text.startsWith(QLatin1Char('+')) ? text.mid(1) : text, false);
    if (!value || !chainIdInRange(*value))
        return false;
    *chainId = static_cast<int>(*value);
    return true;
}

bool parseChainIdScalar(const QJsonValue& value, int* chainId)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (!(number >= 0.0 && number <= static_cast<double>(kMaxChainId)))
            return false;
        *chainId = static_cast<int>(number);  // truncates toward zero
        return true;
    }
    if (value.isString())
        return parseChainIdText(value.toString(), chainId);
    return false;
}

// A chain ID as a number, as decimal or "0x" text, or inside an object under
// "chainId" or else "chain_id". chainId is written only on success.
bool parseChainIdValue(const QJsonValue& value, int* chainId)
{
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        if (parseChainIdScalar(object.value(QLatin1String("chainId")), chainId))
            return true;
        return parseChainIdScalar(object.value(QLatin1String("chain_id")), chainId);
    }
    return parseChainIdScalar(value, chainId);
}

QAction* addToolbarAction(QToolBar* toolbar, const QString& text, const QString& tooltip)
{
    QAction* action = toolbar->addAction(text);
    action->setToolTip(tooltip);
    return action;
}

// The tab widget's own page stack, where addTab puts every page; `fallback` if it has none.
QWidget* tabPageParent(QTabWidget* tabs, QWidget* fallback)
{
    auto* stack = tabs->findChild<QStackedWidget*>(QStringLiteral("qt_tabwidget_stackedwidget"), Qt::FindDirectChildrenOnly);
    return stack ? static_cast<QWidget*>(stack) : fallback;
}

QString trimmedOr(const QString& text, const QString& fallback)
{
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

} // namespace

WalletWidget::WalletWidget(WalletEngine* engine, QuorvelRpcClient* rpc, WalletDatabase* database,
                           TransactionMonitor* monitor, QWidget* parent)
    : QWidget(parent)
    , engine(engine)
    , rpc(rpc)
    , database(database)
    , monitor(monitor)
{
    setupUi();

    connect(engine, &WalletEngine::walletLocked, this, &WalletWidget::handleWalletLocked);
    connect(engine, &WalletEngine::walletUnlocked, this, &WalletWidget::handleWalletUnlocked);
    connect(engine, &WalletEngine::openingFinished, this, &WalletWidget::handleOpeningFinished);
    connect(engine, &WalletEngine::balanceUpdated, this, &WalletWidget::handleBalanceUpdated);

    if (rpc) {
        connect(rpc, &QuorvelRpcClient::connected, this, &WalletWidget::handleRpcConnected);
        connect(rpc, &QuorvelRpcClient::disconnected, this, &WalletWidget::handleRpcDisconnected);
        connect(rpc, &QuorvelRpcClient::error, this, &WalletWidget::handleRpcError);
        setRpcEndpoint(rpc->endpoint());
    }

    engine->setExplorerUrl(QSettings().value(SettingsKeys::kExplorerUrl).toString());

    applyLockRule();

    updateToolbarState();
    updateStatus();

    statusTimer = new QTimer(this);
    connect(statusTimer, &QTimer::timeout, this, &WalletWidget::updateStatus);
    statusTimer->start(kStatusIntervalMs);

    // After the window is shown, at the first turn of the event loop.
    QTimer::singleShot(0, this, &WalletWidget::firstRefresh);
}

WalletWidget::~WalletWidget() = default;

void WalletWidget::setupUi()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildToolbar(layout);
    buildConnectionBanner(layout);
    buildTabs(layout);
    buildStatusBar(layout);
}

void WalletWidget::buildToolbar(QVBoxLayout* layout)
{
    toolbar = new QToolBar(QStringLiteral("Wallet Toolbar"), this);
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setMovable(false);

    unlockAction = addToolbarAction(toolbar, QStringLiteral("Unlock Wallet"),
                                    QStringLiteral("Unlock the wallet store for account management"));
    connect(unlockAction, &QAction::triggered, this, &WalletWidget::onUnlockWalletAction);
    lockAction = addToolbarAction(toolbar, QStringLiteral("Lock Wallet"),
                                  QStringLiteral("Lock the wallet store for this session"));
    connect(lockAction, &QAction::triggered, this, &WalletWidget::onLockWalletAction);
    toolbar->addSeparator();
    createAccountAction = addToolbarAction(toolbar, QStringLiteral("Create Account"),
                                           QStringLiteral("Create a new wallet entry"));
    connect(createAccountAction, &QAction::triggered, this, &WalletWidget::onCreateAccountAction);
    toolbar->addSeparator();
    refreshAction = addToolbarAction(toolbar, QStringLiteral("Refresh"),
                                     QStringLiteral("Refresh balances and connection state"));
    connect(refreshAction, &QAction::triggered, this, &WalletWidget::onRefreshAction);
    retryRpcAction = addToolbarAction(toolbar, QStringLiteral("Retry RPC"),
                                      QStringLiteral("Retry the hosted Quorvel RPC connection"));
    connect(retryRpcAction, &QAction::triggered, this, &WalletWidget::retryRpcProbe);

    layout->addWidget(toolbar);
}

void WalletWidget::buildConnectionBanner(QVBoxLayout* layout)
{
    connectionBanner = new QFrame(this);
    connectionBanner->setObjectName(QStringLiteral("connectionBanner"));
    connectionBanner->setStyleSheet(QStringLiteral(
        // Scoped to the banner itself: a bare QFrame rule would also draw the line under each label.
        "QFrame#connectionBanner { background-color: #fff4e5; border-bottom: 1px solid #f59e0b; }"
        "QLabel#connectionBannerTitle { font-weight: 600; color: #9a3412; }"
        "QLabel#connectionBannerDetails { color: #7c2d12; }"
        "QPushButton { padding: 6px 12px; }"));
    auto* bannerLayout = new QHBoxLayout(connectionBanner);
    bannerLayout->setContentsMargins(16, 12, 16, 12);
    bannerLayout->setSpacing(12);
    auto* bannerText = new QVBoxLayout;
    bannerText->setContentsMargins(0, 0, 0, 0);
    bannerText->setSpacing(4);
    connectionBannerTitle = new QLabel(connectionBanner);
    connectionBannerTitle->setObjectName(QStringLiteral("connectionBannerTitle"));
    connectionBannerDetails = new QLabel(connectionBanner);
    connectionBannerDetails->setObjectName(QStringLiteral("connectionBannerDetails"));
    connectionBannerDetails->setWordWrap(true);
    bannerText->addWidget(connectionBannerTitle);
    bannerText->addWidget(connectionBannerDetails);
    bannerLayout->addLayout(bannerText, 1);
    auto* retryButton = new QPushButton(QStringLiteral("Retry"), connectionBanner);
    retryButton->setObjectName(QStringLiteral("retryButton"));
    connect(retryButton, &QPushButton::clicked, this, &WalletWidget::retryRpcProbe);
    bannerLayout->addWidget(retryButton);
    connectionBanner->hide();
    layout->addWidget(connectionBanner);
}

void WalletWidget::buildTabs(QVBoxLayout* layout)
{
    tabWidget = new QTabWidget(this);
    tabWidget->setObjectName(QStringLiteral("tabWidget"));

    // Tab order: Mining, Accounts, Address Book, Send, Receive, History, Contracts, Settings.
    // Mining
    // Built straight into the page stack: moved there by addTab, the styled dashboard
    // would have every one of its widgets styled a second time.
    miningWidget = new MiningDashboardWidget(engine, rpc, tabPageParent(tabWidget, this));
    miningWidget->setObjectName(QStringLiteral("miningWidget"));
    tabWidget->addTab(miningWidget, QStringLiteral("Mining"));

    // Accounts
    accountsWidget = new AccountsWidget(engine, this);
    accountsWidget->setObjectName(QStringLiteral("accountsWidget"));
    tabWidget->addTab(accountsWidget, QStringLiteral("Accounts"));
    connect(accountsWidget, &AccountsWidget::createAccountRequested, this, &WalletWidget::handleCreateAccountRequested);

    // Address Book
    addressBookWidget = new AddressBookWidget(engine, this);
    addressBookWidget->setObjectName(QStringLiteral("addressBookWidget"));
    tabWidget->addTab(addressBookWidget, QStringLiteral("Address Book"));

    // Send
    sendWidget = new SendWidget(engine, rpc, database, monitor, this);
    sendWidget->setObjectName(QStringLiteral("sendWidget"));
    tabWidget->addTab(sendWidget, QStringLiteral("Send"));

    // Receive
    receiveWidget = new ReceiveWidget(engine, this, std::shared_ptr<ReceiveQrService>());
    tabWidget->addTab(receiveWidget, QStringLiteral("Receive"));

    // History
    historyWidget = new TransactionHistoryWidget(engine, this);
    historyWidget->setObjectName(QStringLiteral("historyWidget"));
    tabWidget->addTab(historyWidget, QStringLiteral("History"));

    // Contracts
    contractWidget = new ContractInteractionWidget(engine, this);
    contractWidget->setObjectName(QStringLiteral("contractWidget"));
    tabWidget->addTab(contractWidget, QStringLiteral("Contracts"));

    // Settings
    settingsWidget = new SettingsWidget(engine->walletFilePath(), engine->walletDirPath(), this);
    settingsWidget->setObjectName(QStringLiteral("settingsWidget"));
    tabWidget->addTab(settingsWidget, QStringLiteral("Settings"));
    connect(settingsWidget, &SettingsWidget::settingsApplied, this, &WalletWidget::handleSettingsApplied);

    connect(tabWidget, &QTabWidget::currentChanged, this, &WalletWidget::handleCurrentTabChanged);
    layout->addWidget(tabWidget, 1);
}

void WalletWidget::handleCurrentTabChanged(int index)
{
    QWidget* page = tabWidget->widget(index);
    // History and Receive refresh when they become current; the others need nothing.
    if (page == historyWidget)
        historyWidget->refresh();
    else if (page == receiveWidget)
        receiveWidget->refresh();
}

void WalletWidget::buildStatusBar(QVBoxLayout* layout)
{
    auto* statusBar = new QWidget(this);
    statusBar->setObjectName(QStringLiteral("walletStatusBar"));
    statusBar->setAttribute(Qt::WA_StyledBackground, true);
    statusBar->setStyleSheet(QStringLiteral(
        "QWidget#walletStatusBar { background-color: #f5f5f5; border-top: 1px solid #d0d0d0; }"));
    auto* statusLayout = new QHBoxLayout(statusBar);
    statusLayout->setContentsMargins(8, 4, 8, 4);
    statusLabel = new QLabel(QStringLiteral("Ready"), statusBar);
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    rpcStatusLabel = new QLabel(QStringLiteral("RPC: Connecting"), statusBar);
    rpcStatusLabel->setObjectName(QStringLiteral("rpcStatusLabel"));
    endpointLabel = new QLabel(statusBar);
    endpointLabel->setObjectName(QStringLiteral("endpointLabel"));
    endpointLabel->setStyleSheet(QStringLiteral("color: #666;"));
    balanceLabel = new QLabel(QStringLiteral("Total: 0.000000 QVL"), statusBar);
    balanceLabel->setObjectName(QStringLiteral("balanceLabel"));
    statusLayout->addWidget(statusLabel);
    statusLayout->addStretch();
    statusLayout->addWidget(rpcStatusLabel);
    statusLayout->addWidget(endpointLabel);
    statusLayout->addWidget(balanceLabel);
    layout->addWidget(statusBar);
}

void WalletWidget::setRpcEndpoint(const QString& url)
{
    endpointLabel->setText(QStringLiteral("Endpoint: %1").arg(url));
    engine->setRpcEndpoint(url);
}

void WalletWidget::refresh()
{
    accountsWidget->refreshAccounts();
    addressBookWidget->refreshContacts();
    receiveWidget->refresh();
    historyWidget->refresh();
    engine->refreshBalances();
    probeRpcStatus();
    updateStatus();
}

void WalletWidget::onRefreshAction()
{
    refresh();
}

void WalletWidget::updateToolbarState()
{
    const bool loaded = engine->isLoaded();
    const bool locked = engine->isLocked();
    const bool canUnlock = loaded && locked;
    const bool canLock = loaded && !locked;

    unlockAction->setVisible(canUnlock);
    unlockAction->setEnabled(canUnlock);
    lockAction->setVisible(canLock);
    lockAction->setEnabled(canLock);
    createAccountAction->setEnabled(canLock);
    refreshAction->setVisible(true);
    refreshAction->setEnabled(true);
    retryRpcAction->setVisible(true);
    retryRpcAction->setEnabled(true);
}

void WalletWidget::updateStatus()
{
    if (engine->isOpening())
        statusLabel->setText(QStringLiteral("Opening wallet store..."));
    else if (!engine->isLoaded())
        statusLabel->setText(QStringLiteral("Wallet store unavailable"));
    else if (engine->isLocked())
        statusLabel->setText(QStringLiteral("Wallet store locked"));
    else
        statusLabel->setText(QStringLiteral("Wallets: %1").arg(engine->listAccounts().size()));
    balanceLabel->setText(formatTotalBalance());
}

QString WalletWidget::formatTotalBalance() const
{
    if (!engine->isLoaded() || engine->isLocked())
        return QStringLiteral("Total: \u2014");

    // The tracker keeps the last amount of an address it no longer tracks, so
    // only the accounts listed now count; each address once.
    const QMap<QString, Balance> balances = engine->getBalances();
    QSet<QString> counted;
    quint64 total = 0;
    for (const WalletAccount& account : engine->listAccounts()) {
        if (account.address.isEmpty() || counted.contains(account.address))
            continue;
        counted.insert(account.address);
        const auto it = balances.constFind(account.address);
        if (it != balances.constEnd())
            total = SafeNumbers::saturatingAdd(total, it->amount);
    }
    return QStringLiteral("Total: %1 QVL").arg(Money::format(total, 6));
}

void WalletWidget::handleBalanceUpdated(const QString& address, const Balance& balance)
{
    Q_UNUSED(address);
    Q_UNUSED(balance);
    updateStatus();
}

void WalletWidget::applyLockRule()
{
    if (WalletSecuritySettings::walletEncryptionEnabled() && engine->isLoaded() && !engine->isLocked())
        engine->lockWallet();
}

bool WalletWidget::requestWalletPassword(QString& password)
{
    return WalletPasswordPrompt::request(this, password);
}

void WalletWidget::onUnlockWalletAction()
{
    if (!engine->isLoaded()) {
        Prompt::current()->warning(this, QStringLiteral("Wallet Unavailable"),
                                   trimmedOr(engine->lastError(),
                                             QStringLiteral("The wallet store is unavailable.")));
        return;
    }
    QString password;
    if (!requestWalletPassword(password))
        return;
    if (!engine->unlockWallet(password)) {
        const QString lead = QStringLiteral("The wallet store could not be unlocked.");
        const QString error = engine->lastError().trimmed();
        Prompt::current()->warning(this, QStringLiteral("Unlock Failed"),
                                   error.isEmpty() ? lead : lead + QStringLiteral("\n\n") + error);
    }
    // Success: walletUnlocked() has already run handleWalletUnlocked.
}

void WalletWidget::onLockWalletAction()
{
    if (engine->isLoaded() && !engine->isLocked())
        engine->lockWallet();
}

void WalletWidget::handleWalletLocked()
{
    updateToolbarState();
    updateStatus();
    accountsWidget->refreshAccounts();
}

void WalletWidget::handleWalletUnlocked()
{
    updateToolbarState();
    updateStatus();
    // At the next turn: the screens have just filled their own lists from this very
    // signal, and a thousand accounts filled twice in one go hold the window too long.
    QTimer::singleShot(0, this, &WalletWidget::refresh);
}

void WalletWidget::firstRefresh()
{
    // While the store opens there is nothing to refresh yet: the open's end does it.
    if (engine->isOpening())
        refreshWhenOpened = true;
    else
        refresh();
}

void WalletWidget::handleOpeningFinished()
{
    // Built while the store was opening: the paths and the lock rule come now.
    settingsWidget->setStorePaths(engine->walletFilePath(), engine->walletDirPath());
    applyLockRule();
    updateToolbarState();
    updateStatus();
    // An unlocked store has its refresh queued by handleWalletUnlocked.
    if (refreshWhenOpened && !(engine->isLoaded() && !engine->isLocked()))
        refresh();
    refreshWhenOpened = false;
}

void WalletWidget::onCreateAccountAction()
{
    handleCreateAccountRequested();
}

void WalletWidget::handleCreateAccountRequested()
{
    if (!engine->isLoaded()) {
        Prompt::current()->warning(this, QStringLiteral("Wallet Unavailable"),
                                   trimmedOr(engine->lastError(),
                                             QStringLiteral("The wallet store is unavailable. The application could "
                                                            "not open or create wallets.json.")));
        return;
    }
    if (engine->isLocked()) {
        QString password;
        if (!requestWalletPassword(password))
            return;
        if (!engine->unlockWallet(password)) {
            const QString lead = QStringLiteral("The wallet store could not be unlocked for account creation.");
            const QString error = engine->lastError().trimmed();
            Prompt::current()->warning(this, QStringLiteral("Unlock Failed"),
                                       error.isEmpty() ? lead : lead + QStringLiteral("\n\n") + error);
            return;
        }
    }
    const auto dialog = std::make_unique<CreateAccountDialog>(engine, this);
    if (dialog->exec() != QDialog::Accepted)
        return;
    accountsWidget->refreshAccounts();
    if (!dialog->createdAddress().isEmpty()) {
        Prompt::current()->information(this, QStringLiteral("Success"),
                                       QStringLiteral("Account created.\n\nAddress:\n%1").arg(dialog->createdAddress()));
    }
}

void WalletWidget::handleSettingsApplied(const QString& explorerUrl, int pollIntervalMs, int timeoutMs)
{
    if (rpc) {
        rpc->setEndpoint(RpcSettings::canonicalRpcUrl());
        rpc->setTimeoutMs(timeoutMs);
    }
    engine->setRpcEndpoint(RpcSettings::canonicalRpcUrl());
    engine->setExplorerUrl(explorerUrl);
    if (engine->balanceTracker())
        engine->balanceTracker()->setPollingInterval(pollIntervalMs);
    setRpcEndpoint(RpcSettings::canonicalRpcUrl());
    applyLockRule();
    refresh();
}

void WalletWidget::updateRpcStatusLabel(const QString& text, const QString& color)
{
    rpcStatusLabel->setText(text);
    rpcStatusLabel->setStyleSheet(QStringLiteral("color: %1;").arg(color));
}

void WalletWidget::setConnectionBanner(const QString& title, const QString& details)
{
    connectionBannerTitle->setText(title);
    connectionBannerDetails->setText(details);
    connectionBanner->show();
}

void WalletWidget::clearConnectionBanner()
{
    connectionBanner->hide();
    connectionBannerTitle->clear();
    connectionBannerDetails->clear();
}

void WalletWidget::retryRpcProbe()
{
    probeRpcStatus();
}

void WalletWidget::probeRpcStatus()
{
    RpcReply* reply = rpc ? rpc->getChainId() : nullptr;
    if (!reply) {
        setConnectionBanner(QStringLiteral("RPC client unavailable."),
                            QStringLiteral("The wallet cannot create requests for the hosted Quorvel RPC endpoint."));
        return;
    }
    updateRpcStatusLabel(QStringLiteral("RPC: Checking"), kColorChecking);
    ++pendingProbes;

    // The client's own handler runs first, so its connected()/error() have
    // already moved the label when this verdict is applied.
    connect(reply, &RpcReply::finished, this, [this, reply]() {
        --pendingProbes;
        reply->deleteLater();

        if (reply->networkError != 0) {
            handleRpcError(reply->errorString);
            return;
        }
        const QJsonDocument document = QJsonDocument::fromJson(reply->responseBody);
        if (!document.isObject()) {
            setConnectionBanner(QStringLiteral("Unexpected RPC response."),
                                QStringLiteral("The hosted endpoint returned malformed JSON while checking mainnet connectivity."));
            updateRpcStatusLabel(QStringLiteral("RPC: Error"), kColorProblem);
            return;
        }
        int chainId = 0;
        if (!parseChainIdValue(document.object().value(QLatin1String("result")), &chainId)) {
            setConnectionBanner(QStringLiteral("Unexpected RPC response."),
                                QStringLiteral("The hosted endpoint did not return a valid chain ID."));
            updateRpcStatusLabel(QStringLiteral("RPC: Error"), kColorProblem);
            return;
        }
        const int expected = RpcSettings::canonicalChainId();
        if (chainId == expected) {
            clearConnectionBanner();
            updateRpcStatusLabel(QStringLiteral("RPC: Connected"), kColorConnected);
            return;
        }
        setConnectionBanner(QStringLiteral("Wrong network detected."),
                            QStringLiteral("The wallet expects Quorvel mainnet (chain ID %1) but the RPC returned chain ID %2.")
                                .arg(expected)
                                .arg(chainId));
        updateRpcStatusLabel(QStringLiteral("RPC: Wrong Network"), kColorProblem);
    });
}

void WalletWidget::handleRpcConnected()
{
    clearConnectionBanner();
    // Coming back after a failure proves reachability, not the network: the
    // node behind the endpoint may now be another chain. A probe decides.
    if (pendingProbes > 0)
        updateRpcStatusLabel(QStringLiteral("RPC: Checking"), kColorChecking);
    else
        probeRpcStatus();
}

void WalletWidget::handleRpcDisconnected()
{
    updateRpcStatusLabel(QStringLiteral("RPC: Unreachable"), kColorProblem);
    setConnectionBanner(QStringLiteral("Cannot reach the Quorvel network."),
                        QStringLiteral("The wallet could not contact %1. Check internet access and retry.")
                            .arg(RpcSettings::canonicalRpcUrl()));
}

void WalletWidget::handleRpcError(const QString& message)
{
    updateRpcStatusLabel(QStringLiteral("RPC: Error"), kColorProblem);
    if (message.startsWith(QLatin1String("Hosted RPC unavailable"), Qt::CaseInsensitive)) {
        setConnectionBanner(QStringLiteral("Hosted RPC temporarily unavailable."),
                            QStringLiteral("%1\n\nThe wallet reached %2, but the service behind it failed. "
                                           "This is a server-side outage; retry again shortly.")
                                .arg(message, RpcSettings::canonicalRpcUrl()));
    } else {
        setConnectionBanner(QStringLiteral("Cannot reach the Quorvel network."),
                            QStringLiteral("The wallet could not complete a request to %1.\n\n%2")
                                .arg(RpcSettings::canonicalRpcUrl(), message));
    }
}
