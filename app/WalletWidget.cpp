// Construction, the toolbar, the tabs, the status bar and the balance total.
#include "WalletWidget.h"

#include "AccountsWidget.h"
#include "AddressBookWidget.h"
#include "ContractInteractionWidget.h"
#include "MiningDashboardWidget.h"
#include "Money.h"
#include "QuorvelRpcClient.h"
#include "ReceiveWidget.h"
#include "SendWidget.h"
#include "SettingsKeys.h"
#include "SettingsWidget.h"
#include "TransactionHistoryWidget.h"
#include "WalletEngine.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <memory>

namespace {

// Period of the timer that re-reads the engine's state into the status bar, so a change that no
// connected signal reports shows up within about five seconds.
constexpr int kStatusIntervalMs = 5000;

// The action belongs to the toolbar, which creates it as its child, so callers keep only a plain
// pointer and never delete it.
QAction* addToolbarAction(QToolBar* toolbar, const QString& text, const QString& tooltip)
{
    QAction* action = toolbar->addAction(text);
    action->setToolTip(tooltip);
    return action;
}

} // namespace

// The four service pointers are borrowed: nothing here deletes them, so they must outlive this
// widget. The engine is used without a check and must not be null, while a null rpc is accepted
// here and just leaves the connection signals unconnected and the endpoint label empty.
WalletWidget::WalletWidget(WalletEngine* engine, QuorvelRpcClient* rpc, WalletDatabase* database,
                           TransactionMonitor* monitor, QWidget* parent)
    : QWidget(parent)
    , engine(engine)
    , rpc(rpc)
    , database(database)
    , monitor(monitor)
{
    // Has to run before the rest of the constructor: setRpcEndpoint(), updateToolbarState() and
    // updateStatus() all write to labels and actions that exist only once this returns.
    setupUi();

    // First, so that every handler below already counts the new account list.
    for (auto signal : {&WalletEngine::walletLocked, &WalletEngine::walletUnlocked})
        connect(engine, signal, this, [this]() { totalStale = true; });
    // Slots run in the order they were connected, so the flag is already set when a later handler
    // for the same signal asks for the total.
    connect(engine, &WalletEngine::accountAdded, this, [this]() { totalStale = true; });
    connect(engine, &WalletEngine::accountUpdated, this, [this]() { totalStale = true; });
    connect(engine, &WalletEngine::accountRemoved, this, [this]() { totalStale = true; });
    connect(engine, &WalletEngine::walletLocked, this, &WalletWidget::handleWalletLocked);
    connect(engine, &WalletEngine::walletUnlocked, this, &WalletWidget::handleWalletUnlocked);
    connect(engine, &WalletEngine::openingFinished, this, &WalletWidget::handleOpeningFinished);
    // A new amount is not a change of the account list, so it does not mark the total stale; the
    // handler adjusts the running total for that one address instead.
    connect(engine, &WalletEngine::balanceUpdated, this, &WalletWidget::handleBalanceUpdated);

    if (rpc) {
        connect(rpc, &QuorvelRpcClient::connected, this, &WalletWidget::handleRpcConnected);
        connect(rpc, &QuorvelRpcClient::disconnected, this, &WalletWidget::handleRpcDisconnected);
        connect(rpc, &QuorvelRpcClient::error, this, &WalletWidget::handleRpcError);
        // Signals tell only of later changes, so the endpoint the client already has is read once
        // here, for both the label and the engine.
        setRpcEndpoint(rpc->endpoint());
    }

    // The default QSettings constructor finds its store by the organisation and application names,
    // which must be set before this widget is built. Without a stored value the engine gets an
    // empty string.
    engine->setExplorerUrl(QSettings().value(SettingsKeys::kExplorerUrl).toString());

    applyLockRule();

    // The engine may have changed state before the connections above were made, so toolbar and
    // status are filled once from its present state instead of waiting for a signal.
    updateToolbarState();
    updateStatus();

    statusTimer = new QTimer(this);
    connect(statusTimer, &QTimer::timeout, this, &WalletWidget::updateStatus);
    statusTimer->start(kStatusIntervalMs);

    // After the window is shown, at the first turn of the event loop.
    QTimer::singleShot(0, this, &WalletWidget::firstRefresh);
}

WalletWidget::~WalletWidget() = default;

// The call order is the layout order from top to bottom: toolbar, banner, tabs, status bar.
// buildTabs() already constructs the Mining screen, at a time when the status bar's labels are
// still null.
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
    // The same slot serves the banner's Retry button, so both ways of retrying behave alike.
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
    // The stretch of 1 gives the text all the spare width, which lets the details wrap, while the
    // button keeps its own size.
    bannerLayout->addLayout(bannerText, 1);
    auto* retryButton = new QPushButton(QStringLiteral("Retry"), connectionBanner);
    retryButton->setObjectName(QStringLiteral("retryButton"));
    connect(retryButton, &QPushButton::clicked, this, &WalletWidget::retryRpcProbe);
    bannerLayout->addWidget(retryButton);
    // An explicit hide keeps the banner out of sight when the parent is shown; otherwise it would
    // appear with empty labels as soon as the window opens.
    connectionBanner->hide();
    layout->addWidget(connectionBanner);
}

// The titles must stay in the order of the Tab enum, because a tab's index is also the key to its
// screen. "Send" is the fourth title, so its index is 3, the value of SendTab; moving a title
// without its enumerator would put a screen under the wrong name.
void WalletWidget::buildTabs(QVBoxLayout* layout)
{
    tabWidget = new QTabWidget(this);
    tabWidget->setObjectName(QStringLiteral("tabWidget"));

    // Each tab's page holds its screen. A screen is made inside its page, which is in
    // place already: moved there by addTab, a styled screen would have every one of its
    // widgets styled a second time, and shown there before the window, laid out twice.
    for (const char* title : {"Mining", "Accounts", "Address Book", "Send", "Receive", "History", "Contracts",
                              "Settings"}) {
        auto* holder = new QWidget(this);
        auto* holderLayout = new QVBoxLayout(holder);
        holderLayout->setContentsMargins(0, 0, 0, 0);
        tabWidget->addTab(holder, QString::fromLatin1(title));
    }
    // Mining is the page the window opens on. Every other screen is made the first time
    // its tab is shown, from the state the store and the node are in then: the first
    // window waits for none of them.
    screenAt(MiningTab);

    // Connected only after the pages are added: the first addTab() makes index 0 current and emits
    // this signal, which would run the handler while the tabs are still being filled.
    connect(tabWidget, &QTabWidget::currentChanged, this, &WalletWidget::handleCurrentTabChanged);
    layout->addWidget(tabWidget, 1);
}

// Looks up without building: null means either that the tab's screen has not been made yet or that
// the index is no tab at all. A new tab needs a case both here and in screenAt(), which reads its
// result back through this function.
QWidget* WalletWidget::builtScreen(int index) const
{
    switch (index) {
    case MiningTab: return miningWidget;
    case AccountsTab: return accountsWidget;
    case AddressBookTab: return addressBookWidget;
    case SendTab: return sendWidget;
    case ReceiveTab: return receiveWidget;
    case HistoryTab: return historyWidget;
    case ContractsTab: return contractWidget;
    case SettingsTab: return settingsWidget;
    default: return nullptr;
    }
}

// Builds a screen at most once, with the member pointer serving as the record: the first call for
// AccountsTab finds null, constructs and stores the screen, and later calls return that same
// object at the top. The page is the screen's parent and so deletes it.
QWidget* WalletWidget::screenAt(int index)
{
    if (QWidget* built = builtScreen(index))
        return built;
    // QTabWidget returns null for an index outside its pages, such as -1, so nothing is built for
    // it.
    QWidget* holder = tabWidget->widget(index);
    if (!holder)
        return nullptr;

    switch (index) {
    case MiningTab:
        miningWidget = new MiningDashboardWidget(engine, rpc, holder);
        miningWidget->setObjectName(QStringLiteral("miningWidget"));
        break;
    case AccountsTab:
        accountsWidget = new AccountsWidget(engine, holder);
        accountsWidget->setObjectName(QStringLiteral("accountsWidget"));
        // Runs once, since this case is reached only while the pointer is null; a second
        // connection would answer each request twice.
        connect(accountsWidget, &AccountsWidget::createAccountRequested, this,
                &WalletWidget::handleCreateAccountRequested);
        break;
    case AddressBookTab:
        addressBookWidget = new AddressBookWidget(engine, holder);
        addressBookWidget->setObjectName(QStringLiteral("addressBookWidget"));
        break;
    case SendTab:
        sendWidget = new SendWidget(engine, rpc, database, monitor, holder);
        sendWidget->setObjectName(QStringLiteral("sendWidget"));
        break;
    case ReceiveTab:
        receiveWidget = new ReceiveWidget(engine, holder, std::shared_ptr<ReceiveQrService>());
        break;
    case HistoryTab:
        historyWidget = new TransactionHistoryWidget(engine, holder);
        historyWidget->setObjectName(QStringLiteral("historyWidget"));
        break;
    case ContractsTab:
        contractWidget = new ContractInteractionWidget(engine, holder);
        contractWidget->setObjectName(QStringLiteral("contractWidget"));
        // This screen takes the client, database and monitor in a separate call after
        // construction, where SendWidget gets them through its constructor.
        contractWidget->setSendRoad(rpc, database, monitor);
        break;
    case SettingsTab:
        settingsWidget = new SettingsWidget(engine->walletFilePath(), engine->walletDirPath(), holder);
        settingsWidget->setObjectName(QStringLiteral("settingsWidget"));
        connect(settingsWidget, &SettingsWidget::settingsApplied, this, &WalletWidget::handleSettingsApplied);
        break;
    default:
        return nullptr;
    }
    // Each case above stored its screen in a member of its own type; this fetches it back as a
    // plain QWidget for the steps they share.
    QWidget* screen = builtScreen(index);
    holder->layout()->addWidget(screen);
    // Made inside a page on screen already: shown now, not at the next turn. In a page
    // not shown yet it is shown with the page, laid out once, at the page's size.
    if (holder->isVisible())
        screen->show();
    return screen;
}

// On a tab's first visit its screen is built and, for History and Receive, refreshed straight
// after. The comparisons rely on a valid tab index: the page is then never null, so it cannot
// match the null pointer of a screen still unbuilt.
void WalletWidget::handleCurrentTabChanged(int index)
{
    QWidget* page = screenAt(index);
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
    // Has the background drawn through the style, which is what paints the sheet's colour and top
    // line on this plain widget.
    statusBar->setAttribute(Qt::WA_StyledBackground, true);
    statusBar->setStyleSheet(QStringLiteral(
        "QWidget#walletStatusBar { background-color: #f5f5f5; border-top: 1px solid #d0d0d0; }"));
    auto* statusLayout = new QHBoxLayout(statusBar);
    statusLayout->setContentsMargins(8, 4, 8, 4);
    // This text and the balance below are placeholders, overwritten by updateStatus() before the
    // constructor ends.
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
    // The stretch keeps the store's status at the left edge and pushes connection, endpoint and
    // total to the right.
    statusLayout->addStretch();
    statusLayout->addWidget(rpcStatusLabel);
    statusLayout->addWidget(endpointLabel);
    statusLayout->addWidget(balanceLabel);
    layout->addWidget(statusBar);
}

// Updates the label and the engine together so that they name the same node. The client itself is
// not told here; the constructor passes in the address the client already uses.
void WalletWidget::setRpcEndpoint(const QString& url)
{
    endpointLabel->setText(QStringLiteral("Endpoint: %1").arg(url));
    engine->setRpcEndpoint(url);
}

// Reloads the screens that list stored data, then asks for new balances and a new probe. Mining,
// Send, Contracts and Settings are not touched.
void WalletWidget::refresh()
{
    // A screen not made yet reads everything when it is.
    if (accountsWidget)
        accountsWidget->refreshAccounts();
    if (addressBookWidget)
        addressBookWidget->refreshContacts();
    if (receiveWidget)
        receiveWidget->refresh();
    if (historyWidget)
        historyWidget->refresh();
    engine->refreshBalances();
    probeRpcStatus();
    // Shows what is known at this moment; amounts that arrive later come in through
    // handleBalanceUpdated().
    updateStatus();
}

void WalletWidget::onRefreshAction()
{
    refresh();
}

// Lock and Unlock share one place in the toolbar and are never visible together. Loaded and locked
// shows Unlock; loaded and unlocked shows Lock and enables Create Account; with no store loaded
// both are hidden and Create Account is greyed out.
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
    // Refresh and Retry RPC stay usable in every state, as neither depends on an open or unlocked
    // store.
    refreshAction->setVisible(true);
    refreshAction->setEnabled(true);
    retryRpcAction->setVisible(true);
    retryRpcAction->setEnabled(true);
}

void WalletWidget::updateStatus()
{
    // The order of the tests matters: opening is asked first, so that a store not loaded yet
    // because it is still opening is not reported as unavailable.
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

// Const for its callers, yet it may rebuild the mutable cached total. While the store is locked or
// not loaded it returns a dash before touching the cache, so a stale mark set by locking survives
// until the first call after unlocking.
QString WalletWidget::formatTotalBalance() const
{
    if (!engine->isLoaded() || engine->isLocked())
        return QStringLiteral("Total: \u2014");

    // The tracker keeps the last amount of an address it no longer tracks, so
    // only the accounts listed now count. Counted again only when the list changed.
    if (totalStale) {
        // If two accounts hold 2 and 3 and the second is removed, the flag is set and this recount
        // yields 2, even though the balances may still contain the removed address.
        balanceTotal.reset(engine->listAccounts(), engine->getBalances());
        totalStale = false;
    }
    return QStringLiteral("Total: %1 QVL").arg(Money::format(balanceTotal.total(), 6));
}

void WalletWidget::handleBalanceUpdated(const QString& address, const Balance& balance)
{
    // A stale total is left alone, since the next formatTotalBalance() on an unlocked store
    // rebuilds it from the engine's balances anyway.
    if (!totalStale)
        balanceTotal.update(address, balance.amount);
    // Shows the new total at once instead of at the timer's next tick.
    updateStatus();
}
