// The dashboard's construction, layout and stat cards; pool statistics and processes live beside it.
#include "MiningDashboardWidget.h"

#include "MiningFormat.h"
#include "MiningTools.h"
#include "ParticleLogoWidget.h"
#include "WalletEngine.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

using MiningFormat::fmtCompact;
using MiningFormat::fmtHashrate;
using MiningFormat::fmtQvl;

namespace {

// Builds the mining page and keeps its cards moving. The constructor lays out header, stat cards,
// mining row, training card, log and links, then starts one timer that eases the cards and another
// that polls the pool and the balance. addStat hands out an index into stats, setStat stores a
// target under that index, and tickAnimations brings the shown number towards it and writes the
// label. Wallet signals refresh the address line apart from the polls. The destructor ends the
// child processes while the widgets still exist.
const QString kPoolBaseUrl = QStringLiteral("https://pool.quorvel.org");
const QString kPoolHost = QStringLiteral("pool.quorvel.org");
// Longer than the poll interval, which pollStats allows for: if the pool falls silent at a poll,
// the tick 12 s later is skipped, the requests give up at 15 s, and the tick at 24 s asks again.
constexpr int kPoolTimeoutMs = 15000;

constexpr int kPollMs = 12000;
constexpr int kEaseMs = 33;
// Both first steps wait for the event loop, so the window can appear before any request is sent or
// process started.
constexpr int kFirstRefreshMs = 300;
constexpr int kFirstProbeMs = 600;
// Applies to one process at a time, so closing with all four running can take up to 4 × 1.5 = 6
// seconds.
constexpr int kTeardownWaitMs = 1500;
constexpr int kLogBlocks = 2000;

const QString kDash = QStringLiteral("—");

// Rules match object names and the dynamic properties mining and ready. The names passed to
// makeLabel and makeButton, and the properties set by repolish, must be spelled as they are here,
// or the widget silently loses its look.
const char* const kStyle = R"(
MiningDashboardWidget { background: #04060f; }
QFrame#StatCard { background: rgba(255,255,255,0.035); border: 1px solid rgba(255,255,255,0.08); border-radius: 14px; }
QFrame#StatCard:hover { border: 1px solid rgba(22,217,195,0.55); background: rgba(22,217,195,0.06); }
QLabel#StatTitle { color: #8aa0b6; font-size: 11px; font-weight: 600; letter-spacing: 1px; }
QLabel#StatValue { color: #eaf2fb; font-size: 25px; font-weight: 700; }
QLabel#HeroTitle { color: #ffffff; font-size: 30px; font-weight: 800; letter-spacing: 0.5px; }
QLabel#HeroSub { color: #b7c6d8; font-size: 13px; }
QLabel#Pill { color: #16d9c3; font-size: 12px; font-weight: 600; background: rgba(22,217,195,0.10); border: 1px solid rgba(22,217,195,0.45); border-radius: 11px; padding: 3px 12px; }
QLabel#Mono { color: #cfe0f0; font-family: monospace; font-size: 12px; }
QPushButton#Mine { background: #16d9c3; color: #04121a; font-weight: 700; border: none; border-radius: 10px; padding: 10px 22px; font-size: 14px; }
QPushButton#Mine:hover { background: #34e6d2; }
QPushButton#Mine[mining="true"] { background: #ff6b6b; color: #1a0606; }
QPushButton#Ghost { background: rgba(255,255,255,0.05); color: #cfe0f0; border: 1px solid rgba(255,255,255,0.14); border-radius: 10px; padding: 9px 18px; }
QPushButton#Ghost:hover { border-color: rgba(58,155,255,0.6); color: #ffffff; }
QPushButton#Copy { background: transparent; color: #16d9c3; border: 1px solid rgba(22,217,195,0.4); border-radius: 8px; padding: 3px 10px; }
QPlainTextEdit#Log { background: #060a16; color: #9fe9dc; border: 1px solid rgba(255,255,255,0.08); border-radius: 10px; font-family: monospace; font-size: 11px; }
QFrame#TrainCard { background: rgba(58,155,255,0.05); border: 1px solid rgba(58,155,255,0.22); border-radius: 14px; }
QLabel#TrainTitle { color: #eaf2fb; font-size: 15px; font-weight: 700; }
QLabel#TrainStatus { color: #8aa0b6; font-size: 12px; }
QLabel#TrainStatus[ready="true"] { color: #16d9c3; }
QPushButton#TrainPrimary { background: #3a9bff; color: #04121a; font-weight: 700; border: none; border-radius: 10px; padding: 9px 18px; font-size: 13px; }
QPushButton#TrainPrimary:hover { background: #5cb0ff; }
QPushButton#TrainPrimary:disabled { background: rgba(58,155,255,0.25); color: #6f8298; }
)";

// Set on the pill itself, where it overrides the #Pill rule of the page. Both variants spell out
// the full look, so a switch between them leaves nothing behind from the other.
const QString kPillOnline = QStringLiteral(
    "color:#16d9c3; background:rgba(22,217,195,0.10);border:1px solid rgba(22,217,195,0.45); "
    "border-radius:11px; padding:3px 12px;font-size:12px; font-weight:600;");
const QString kPillOffline = QStringLiteral(
    "color:#ff8a8a; background:rgba(255,107,107,0.10);border:1px solid rgba(255,107,107,0.45); "
    "border-radius:11px; padding:3px 12px;font-size:12px; font-weight:600;");

QLabel* makeLabel(const QString& text, const QString& objectName, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // The object name is what ties the label to its rule in kStyle.
    label->setObjectName(objectName);
    return label;
}

QPushButton* makeButton(const QString& text, const QString& objectName, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QString pillText(const QString& host, bool online)
{
    return QStringLiteral("●  ") + host + (online ? QString() : QStringLiteral(" — offline"));
}

MiningDashboardWidget::PoolConfig& testPool()
{
    // One instance for the whole process, shared by all dashboards. An empty baseUrl means that no
    // test pool is set.
    static MiningDashboardWidget::PoolConfig pool;
    return pool;
}

MiningDashboardWidget::PoolConfig builtInPool()
{
    // Read when a dashboard is constructed, so setPoolForTests has no effect on one that already
    // exists.
    if (!testPool().baseUrl.isEmpty())
        return testPool();
    return MiningDashboardWidget::PoolConfig{kPoolBaseUrl, kPoolTimeoutMs};
}

} // namespace

MiningDashboardWidget::MiningDashboardWidget(WalletEngine* engine, QuorvelRpcClient* rpc, QWidget* parent)
    : MiningDashboardWidget(engine, rpc, parent, builtInPool())
{
}

// The built-in address takes its host from the constant; any other address is parsed, so one with
// a port and a path shows just its host name. The host is set in the initializer list because
// setupUi already prints it in the pill and the log.
MiningDashboardWidget::MiningDashboardWidget(WalletEngine* engine, QuorvelRpcClient* rpc, QWidget* parent,
                                             const PoolConfig& poolConfig)
    : QWidget(parent)
    , engine(engine)
    , rpc(rpc)
    , pool(poolConfig)
    , poolHost(poolConfig.baseUrl == kPoolBaseUrl ? kPoolHost : QUrl(poolConfig.baseUrl).host())
{
    urlOpener = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    manager = new QNetworkAccessManager(this);
    // Comes before the timers and the wallet signals, whose handlers write into the widgets and
    // cards made here.
    setupUi();

    easeTimer = new QTimer(this);
    easeTimer->setInterval(kEaseMs);
    connect(easeTimer, &QTimer::timeout, this, &MiningDashboardWidget::tickAnimations);
    easeTimer->start();

    pollTimer = new QTimer(this);
    pollTimer->setInterval(kPollMs);
    // The balance card follows the wallet on every poll too: with the pool polls
    // alone it would show the balance of the first refresh for as long as it runs.
    connect(pollTimer, &QTimer::timeout, this, [this]() {
        pollStats();
        pollBalance();
    });
    pollTimer->start();

    // Without this the cards would show dashes until the first poll tick, 12 seconds in. Bound to
    // the dashboard, the call is dropped if the dashboard is destroyed sooner.
    QTimer::singleShot(kFirstRefreshMs, this, &MiningDashboardWidget::refresh);
    if (engine) {
        // The address line names an account of the store: it follows the store, not the poll.
        for (auto signal : {&WalletEngine::walletLocked, &WalletEngine::walletUnlocked})
            connect(engine, signal, this, &MiningDashboardWidget::updateRewardAddress);
        // Several account signals can arrive for one and the same list, so all three go through
        // refreshOnceAList, which lets one update through for a list.
        connect(engine, &WalletEngine::accountAdded, this, [this]() { refreshOnceAList(); });
        connect(engine, &WalletEngine::accountUpdated, this, [this]() { refreshOnceAList(); });
        connect(engine, &WalletEngine::accountRemoved, this, [this]() { refreshOnceAList(); });
        // Replaces the "wallet store opening…" text, which updateRewardAddress shows for as long
        // as the engine is opening.
        connect(engine, &WalletEngine::openingFinished, this, &MiningDashboardWidget::updateRewardAddress);
    }
    QTimer::singleShot(kFirstProbeMs, this, &MiningDashboardWidget::detectTrainingReady);
}

MiningDashboardWidget::~MiningDashboardWidget()
{
    // A slot holds null or a live process, because the handlers empty it whenever they give a
    // process up for deletion. That makes it valid to look at all four here.
    for (QProcess* process : {miner, train, pip, probe}) {
        if (!process || process->state() == QProcess::NotRunning)
            continue;
        // Its handlers would write into widgets that are about to go.
        process->disconnect(this);
        // Killed outright, without the polite request stopProcess makes first, so that closing is
        // not held up by a slow exit. The handlers have to be cut off before this, as the wait
        // below can deliver the finished signal.
        process->kill();
        process->waitForFinished(kTeardownWaitMs);
    }
}

// Card easing wakes the GUI thread thirty times a second; a hidden tab has
// nothing to show, and the cards catch up when it is shown again.
void MiningDashboardWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // start() on a running timer would begin its interval anew, so a timer that is already active
    // is left alone.
    if (easeTimer && !easeTimer->isActive())
        easeTimer->start();
}

void MiningDashboardWidget::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Polling goes on while the tab is hidden, so the targets stay current and the cards ease to
    // the latest figures on return.
    if (easeTimer)
        easeTimer->stop();
}

void MiningDashboardWidget::setPoolForTests(const PoolConfig& pool)
{
    // Affects dashboards made later without a pool of their own. Passing a config with an empty
    // baseUrl brings the built-in pool back.
    testPool() = pool;
}

void MiningDashboardWidget::setUrlOpener(std::function<void(const QUrl&)> opener)
{
    // An empty function is allowed and makes openLink do nothing.
    urlOpener = std::move(opener);
}

void MiningDashboardWidget::setupUi()
{
    setStyleSheet(QString::fromLatin1(kStyle));
    auto* scroll = new QScrollArea(this);
    // The content follows the width of the viewport, which is why the horizontal scroll bar can be
    // switched off.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("DashContent"));
    content->setStyleSheet(QStringLiteral("#DashContent { background: #04060f; }"));
    // In place before anything is built into it: moving a finished page under the
    // styled dashboard would restyle every widget of it once more.
    scroll->setWidget(content);
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(0);
    contentLayout->addWidget(buildHeader(content));
    contentLayout->addWidget(buildBody(content));
    // Takes up spare height in a tall window, so header and body stay at the top at their own
    // size.
    contentLayout->addStretch();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
}

QWidget* MiningDashboardWidget::buildHeader(QWidget* parent)
{
    auto* header = new QWidget(parent);
    header->setFixedHeight(230);
    auto* stack = new QStackedLayout(header);
    // Shows both pages at once, where a stacked layout would normally show one: the logo is the
    // backdrop and the overlay carries the text.
    stack->setStackingMode(QStackedLayout::StackAll);
    stack->setContentsMargins(0, 0, 0, 0);
    // Made without a parent; adding it to the stack below makes it a child of the header, which
    // then owns it.
    logo = new ParticleLogoWidget;
    stack->addWidget(logo);

    auto* overlay = new QWidget(header);
    // The overlay covers the whole header, so without this the logo beneath would get no mouse
    // events.
    overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    overlay->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* layout = new QVBoxLayout(overlay);
    layout->setContentsMargins(32, 20, 32, 22);
    layout->addStretch();
    // Starts as online before the pool has been asked; the first status reply confirms or corrects
    // it.
    poolPill = makeLabel(pillText(poolHost, true), QStringLiteral("Pill"), overlay);
    // Keeps the pill as small as its text; otherwise the layout would stretch its rounded frame
    // across the header.
    poolPill->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    layout->addWidget(poolPill);
    layout->addSpacing(8);
    layout->addWidget(makeLabel(QStringLiteral("Quorvel Miner"), QStringLiteral("HeroTitle"), overlay));
    layout->addWidget(makeLabel(QStringLiteral("Unified mining · AI useful-work · VYX training — all paid in QVL · "
                                               "powered by quorvel 1.9.12"),
                                QStringLiteral("HeroSub"), overlay));
    stack->addWidget(overlay);
    // On top of the logo. Made current instead, it would be shown, and its text laid
    // out, while the page is still being built.
    overlay->raise();
    return header;
}

QWidget* MiningDashboardWidget::buildBody(QWidget* parent)
{
    auto* body = new QWidget(parent);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(28, 24, 28, 28);
    layout->setSpacing(18);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(14);
    // In the page first, so each card is made inside it: a card made apart and
    // moved in would be styled once more.
    layout->addLayout(grid);
    // The returned indexes are the handles by which the poll methods reach their cards. The
    // formatter is chosen here as well, so a value passed to setStat must be in the unit it
    // expects: QVL for the balance and the total paid out, not base units.
    balanceStat = addStat(grid, 0, 0, QStringLiteral("YOUR BALANCE"), QStringLiteral("#16d9c3"), fmtQvl);
    myHashrateStat = addStat(grid, 0, 1, QStringLiteral("YOUR HASHRATE"), QStringLiteral("#3a9bff"), fmtHashrate);
    poolHashrateStat = addStat(grid, 0, 2, QStringLiteral("POOL HASHRATE"), QStringLiteral("#3a9bff"), fmtHashrate);
    blocksStat = addStat(grid, 0, 3, QStringLiteral("BLOCKS FOUND"), QStringLiteral("#6fffd6"), fmtCompact);
    sharesStat = addStat(grid, 1, 0, QStringLiteral("SHARES ACCEPTED"), QStringLiteral("#16d9c3"), fmtCompact);
    minersStat = addStat(grid, 1, 1, QStringLiteral("ACTIVE MINERS"), QStringLiteral("#3a9bff"), fmtCompact);
    paidOutStat = addStat(grid, 1, 2, QStringLiteral("TOTAL PAID OUT"), QStringLiteral("#6fffd6"), fmtQvl);
    vyxContributorsStat =
        addStat(grid, 1, 3, QStringLiteral("VYX CONTRIBUTORS"), QStringLiteral("#16d9c3"), fmtCompact);
    vyxRunsStat = addStat(grid, 2, 0, QStringLiteral("VYX TRAINING RUNS"), QStringLiteral("#3a9bff"), fmtCompact);
    vyxJobsStat = addStat(grid, 2, 1, QStringLiteral("VYX VERIFIED JOBS"), QStringLiteral("#6fffd6"), fmtCompact);

    // Both builders take their parent widget from this layout, which works because the layout was
    // installed on body when it was made.
    buildMiningRow(layout);
    buildTrainCard(layout);

    logView = new QPlainTextEdit(body);
    logView->setObjectName(QStringLiteral("Log"));
    logView->setReadOnly(true);
    // The oldest lines are dropped beyond this limit, so a miner that prints for days does not
    // make the log grow without bound.
    logView->document()->setMaximumBlockCount(kLogBlocks);
    logView->setFixedHeight(150);
    logView->setPlainText(QStringLiteral("Stats stream from ") + poolHost
                          + QStringLiteral(". Click “Start Mining” to run the bundled quorvel 1.9.12 miner with "
                                           "your default account.\n"));
    layout->addWidget(logView);

    buildLinkRow(layout);
    return body;
}

void MiningDashboardWidget::buildMiningRow(QLayout* body)
{
    QWidget* parent = body->parentWidget();
    const QString muted = QStringLiteral("color:#8aa0b6; font-size:12px;");
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* caption = new QLabel(QStringLiteral("Mining to:"), parent);
    caption->setStyleSheet(muted);
    row->addWidget(caption);
    // Shows a dash until the first refresh or wallet signal calls updateRewardAddress.
    addressLabel = makeLabel(kDash, QStringLiteral("Mono"), parent);
    addressLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(addressLabel);
    auto* copy = makeButton(QStringLiteral("Copy"), QStringLiteral("Copy"), parent);
    connect(copy, &QPushButton::clicked, this, [this]() {
        // Asks for the address again and does not read the label, which may hold a notice such as
        // "no account yet" in place of an address.
        const QString address = miningAddress();
        if (!address.isEmpty())
            QApplication::clipboard()->setText(address);
    });
    row->addWidget(copy);
    row->addStretch();
    // Starts with the same text that setMiningShown(false) writes, as does the button below.
    miningStatusLabel = new QLabel(QStringLiteral("Idle"), parent);
    miningStatusLabel->setStyleSheet(muted);
    row->addWidget(miningStatusLabel);
    mineButton = makeButton(QStringLiteral("Start Mining"), QStringLiteral("Mine"), parent);
    connect(mineButton, &QPushButton::clicked, this, &MiningDashboardWidget::onStartStopClicked);
    row->addWidget(mineButton);
    // QLayout itself has no addLayout, so the caller must pass a box layout; buildBody passes its
    // QVBoxLayout.
    static_cast<QBoxLayout*>(body)->addLayout(row);
}

void MiningDashboardWidget::buildTrainCard(QLayout* body)
{
    auto* card = new QFrame(body->parentWidget());
    card->setObjectName(QStringLiteral("TrainCard"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(18, 14, 18, 16);
    layout->setSpacing(8);

    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(makeLabel(QStringLiteral("VYX Training"), QStringLiteral("TrainTitle"), card));
    titleRow->addStretch();
    // Matches the label of the Checking state and stands until the first probe, 600 ms after
    // construction, sets a state.
    trainStatusLabel = makeLabel(QStringLiteral("checking…"), QStringLiteral("TrainStatus"), card);
    titleRow->addWidget(trainStatusLabel);
    layout->addLayout(titleRow);

    auto* blurb = makeLabel(QStringLiteral("Earn QVL by training shared Quorvel models. The PyTorch + Transformers "
                                           "stack is kept out of the base app — enable it once (~1.6–2.5 GB "
                                           "download) to join an VYX training pool."),
                            QStringLiteral("HeroSub"), card);
    blurb->setWordWrap(true);
    layout->addWidget(blurb);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    enableTrainingButton = makeButton(QStringLiteral("Enable VYX Training  (~2 GB)"), QStringLiteral("Ghost"), card);
    connect(enableTrainingButton, &QPushButton::clicked, this, &MiningDashboardWidget::onEnableTrainingClicked);
    buttons->addWidget(enableTrainingButton);
    startTrainingButton = makeButton(QStringLiteral("Start Training"), QStringLiteral("TrainPrimary"), card);
    // Stays disabled until setTrainState reports Ready, so training cannot be started before a
    // probe has succeeded.
    startTrainingButton->setEnabled(false);
    connect(startTrainingButton, &QPushButton::clicked, this, &MiningDashboardWidget::onStartTrainingClicked);
    buttons->addWidget(startTrainingButton);
    buttons->addStretch();
    layout->addLayout(buttons);
    body->addWidget(card);
}

void MiningDashboardWidget::buildLinkRow(QLayout* body)
{
    QWidget* parent = body->parentWidget();
    auto* row = new QHBoxLayout;
    auto* dashboard = makeButton(QStringLiteral("Open Pool Dashboard  ↗"), QStringLiteral("Ghost"), parent);
    connect(dashboard, &QPushButton::clicked, this, [this]() { openLink(pool.baseUrl); });
    auto* training = makeButton(QStringLiteral("VYX Training  ↗"), QStringLiteral("Ghost"), parent);
    connect(training, &QPushButton::clicked, this,
            [this]() { openLink(pool.baseUrl + QStringLiteral("/training-pools")); });
    auto* refreshButton = makeButton(QStringLiteral("Refresh"), QStringLiteral("Ghost"), parent);
    // If replies of the last poll are still out, a click updates the address and the balance but
    // sends no new requests.
    connect(refreshButton, &QPushButton::clicked, this, &MiningDashboardWidget::refresh);
    row->addWidget(dashboard);
    row->addWidget(training);
    row->addStretch();
    row->addWidget(refreshButton);
    static_cast<QBoxLayout*>(body)->addLayout(row);
}

void MiningDashboardWidget::openLink(const QString& url)
{
    if (urlOpener)
        urlOpener(QUrl(url, QUrl::TolerantMode));
}

int MiningDashboardWidget::addStat(QGridLayout* grid, int row, int col, const QString& title, const QString& accent,
                                   std::function<QString(double)> format)
{
    // The card takes its parent from the grid, so the grid must already be part of the page's
    // layout; before that its parent widget is null.
    auto* card = new QFrame(grid->parentWidget());
    card->setObjectName(QStringLiteral("StatCard"));
    card->setMinimumHeight(94);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(6);
    auto* bar = new QFrame(card);
    bar->setFixedHeight(3);
    bar->setMaximumWidth(40);
    bar->setStyleSheet(QStringLiteral("background:%1; border-radius:2px;").arg(accent));
    layout->addWidget(bar);
    layout->addWidget(makeLabel(title, QStringLiteral("StatTitle"), card));
    // The dash stays until the first setStat, because tickAnimations passes over cards without a
    // value.
    auto* value = makeLabel(kDash, QStringLiteral("StatValue"), card);
    layout->addWidget(value);
    layout->addStretch();
    grid->addWidget(card, row, col);

    Stat stat;
    stat.card = card;
    stat.value = value;
    stat.format = std::move(format);
    stats.append(stat);
    // The index of the card just appended: 0 for the first and 9 for the tenth. Cards are not
    // removed or reordered, so it stays valid, also when the list moves its elements as it grows.
    return int(stats.size()) - 1;
}

void MiningDashboardWidget::setStat(int index, double value)
{
    // An index that matches no card is ignored, so the poll methods need no check of their own.
    if (index < 0 || index >= stats.size())
        return;
    Stat& stat = stats[index];
    // A first value appears at once, without counting up from zero. If 500 is followed by 600, the
    // second one eases from 500.
    if (!stat.hasValue)
        stat.shown = value;
    stat.hasValue = true;
    stat.target = value;
    // Units belong to the value they came with. Left set, they would make the card print the old
    // balance once the new target is reached; pollBalance sets them again after this call.
    stat.hasUnits = false;
}

void MiningDashboardWidget::clearStat(int index)
{
    if (index < 0 || index >= stats.size())
        return;
    // Clearing the flag keeps the next tick from writing a number over the dash, and lets the next
    // setStat show its value without easing.
    stats[index].hasValue = false;
    if (stats[index].value)
        stats[index].value->setText(kDash);
}

void MiningDashboardWidget::tickAnimations()
{
    for (Stat& stat : stats) {
        if (!stat.hasValue || !stat.value)
            continue;
        const double gap = stat.target - stat.shown;
        // Settles a card that is at its target or a hair away from it, so that shown and target
        // are exactly equal.
        if (std::fabs(gap) < 0.001) {
            stat.shown = stat.target;
        } else {
            // A tick covers 18 percent of what is left: from 0 towards 100 the card shows 18, then
            // 32.76, and so on. These steps shrink but never arrive by themselves, so the test
            // below ends them.
            const double next = stat.shown + 0.18 * gap;
            // Near enough means within 0.5 or 0.01 percent of the target, whichever is larger: 0.5
            // for a target of 100, but 100 for a million. Going from 0 to 100 thus takes 27 ticks,
            // about 0.9 seconds, while a change from 0 to 0.3 lands on the first one.
            const bool close = std::fabs(stat.target - next) < std::max(0.5, std::fabs(stat.target) * 0.0001);
            stat.shown = close ? stat.target : next;
        }
        QString text;
        // Comparing doubles for equality works here because a finished card has its target
        // assigned to it. While the balance is still moving, the ordinary formatter prints the
        // rounded steps.
        if (stat.hasUnits && stat.shown == stat.target)
            text = MiningFormat::fmtQvlUnits(stat.units);
        else
            text = stat.format ? stat.format(stat.shown) : QString::number(stat.shown, 'g', 6);
        // The cards are visited on every tick, so a label is touched only when its visible text
        // differs.
        if (stat.value->text() != text)
            stat.value->setText(text);
    }
}

void MiningDashboardWidget::setPoolOnline(bool online)
{
    if (!poolPill)
        return;
    poolPill->setText(pillText(poolHost, online));
    poolPill->setStyleSheet(online ? kPillOnline : kPillOffline);
}

void MiningDashboardWidget::appendLog(const QString& text)
{
    // Process output usually ends in a line break, and appendPlainText starts a new paragraph by
    // itself; without trimming, the log would fill with blank lines.
    if (logView)
        logView->appendPlainText(text.trimmed());
}

void MiningDashboardWidget::refreshOnceAList()
{
    // The engine is not null here, since the signals that lead to this method are connected only
    // when there is one.
    if (accountsSeen.isNew(engine))
        updateRewardAddress();
}
