#include "WalletStartup.h"

#include "AppLogging.h"
#include "ClosingMarker.h"
#include "DataDirManager.h"
#include "MainMenuActions.h"
#include "Prompt.h"
#include "QuorvelRpcClient.h"
#include "QuorvelWalletBackend.h"
#include "RpcSettings.h"
#include "SendFlow.h"
#include "SettingsFile.h"
#include "StoreOpening.h"
#include "TransactionMonitor.h"
#include "WalletClosing.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"
#include "WalletWidget.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QEvent>
#include <QIcon>
#include <QKeySequence>
#include <QLockFile>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QCloseEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <functional>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

static void initWalletResources()
{
    static bool done = false;
    if (!done) {
        Q_INIT_RESOURCE(resources);
        done = true;
    }
}

namespace {

const QString kIconPath = QStringLiteral(":/icons/quorvel-wallet.png");
const QString kWindowTitle = QStringLiteral("Quorvel Wallet");
constexpr int kMinimumWidth = 960;
constexpr int kMinimumHeight = 680;

const QString kWalletErrorTitle = QStringLiteral("Wallet Error");
const QString kStartupErrorTitle = QStringLiteral("Startup Error");
const QString kInstanceLockFile = QStringLiteral("quorvel-wallet.lock");
constexpr int kFirstPaintWaitMs = 1000;
constexpr qint64 kFreshLockSeconds = 2;
constexpr int kClosingSliceMs = 20;
// What an older wallet's marker, which names nothing, was waiting for in its own words.
const QString kOlderMarkerNoun = QStringLiteral("transfer");

// Calls `painted` at the watched window's first paint, then stays out of the way.
class FirstPaintWatch : public QObject
{
public:
    FirstPaintWatch(QObject* parent, std::function<void()> painted)
        : QObject(parent)
        , m_painted(std::move(painted))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && m_painted) {
            watched->removeEventFilter(this);
            const std::function<void()> painted = std::move(m_painted);
            m_painted = nullptr;
            painted();
        }
        return false;
    }

private:
    std::function<void()> m_painted;
};

// Asks `closing` before the watched window closes (File > Exit closes it too); false keeps
// it on screen.
class CloseWatch : public QObject
{
public:
    CloseWatch(QObject* parent, std::function<bool()> closing)
        : QObject(parent)
        , m_closing(std::move(closing))
    {
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::Close || m_closing())
            return false;
        event->ignore();
        return true;
    }

private:
    std::function<bool()> m_closing;
};

// QLockFile calls a lock it cannot read held for ever (its age is no sign with a stale
// time of 0). Such a lock names no wallet: it is removed when no process holds it.
// A wallet locks the file natively from the moment it creates it until it ends,
// though a moment passes between the two: a lock made just now is left alone.
bool removeUnnamedLock(const QString& path)
{
#ifdef Q_OS_UNIX
    qint64 pid = 0;
    QString host;
    QString app;
    if (QLockFile(path).getLockInfo(&pid, &host, &app))
        return false;   // a lock that names a process: QLockFile's own judgement stands
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat opened {};
    struct stat named {};
    bool removed = false;
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)
        && qAbs(QDateTime::currentSecsSinceEpoch() - qint64(opened.st_mtime)) > kFreshLockSeconds
        && ::flock(fd, LOCK_EX | LOCK_NB) == 0
        // Still the file at that name: another start may have replaced it meanwhile.
        && ::lstat(native.constData(), &named) == 0 && named.st_dev == opened.st_dev
        && named.st_ino == opened.st_ino) {
        removed = ::unlink(native.constData()) == 0;
        if (removed)
            qCWarning(lcApp) << "Removed an instance lock that names no wallet:" << path;
    }
    ::close(fd);
    return removed;
#else
    Q_UNUSED(path);
    return false;
#endif
}

bool anySending(const QList<QPointer<SendFlow>>& flows)
{
    for (const QPointer<SendFlow>& flow : flows) {
        if (flow && flow->isSending())
            return true;
    }
    return false;
}

// What the sends still out are, each named once ("transfer", "contract write").
QStringList sendingNouns(const QList<QPointer<SendFlow>>& flows)
{
    QStringList nouns;
    for (const QPointer<SendFlow>& flow : flows) {
        if (flow && flow->isSending() && !nouns.contains(flow->noun()))
            nouns.append(flow->noun());
    }
    return nouns;
}

QString titleCase(QString text)
{
    for (int i = 0; i < text.size(); ++i) {
        if (i == 0 || text.at(i - 1) == QLatin1Char(' '))
            text[i] = text.at(i).toUpper();
    }
    return text;
}

// The sends the user confirmed that the close stopped before anything of them was written.
void tellNotSent(QWidget* window, const QStringList& nouns)
{
    const bool one = nouns.size() == 1;
    QStringList titled;
    QStringList named;
    for (const QString& noun : nouns) {
        titled << titleCase(noun);
        named << QStringLiteral("the ") + noun;
    }
    QString text = QStringLiteral("%1 you confirmed %2 not sent: the wallet was closed before %3 signed. Nothing "
                                  "was signed or recorded, and nothing is held back for %4.\n\nStart the wallet "
                                  "again to send %4.")
                       .arg(named.join(QStringLiteral(" and ")), one ? QStringLiteral("was") : QStringLiteral("were"),
                            one ? QStringLiteral("it was") : QStringLiteral("they were"),
                            one ? QStringLiteral("it") : QStringLiteral("them"));
    text[0] = text.at(0).toUpper();
    Prompt::current()->warning(window, titled.join(QStringLiteral(" and ")) + QStringLiteral(" Not Sent"), text,
                               QMessageBox::Ok);
}

// "a transfer being sent is", "a transfer and a contract write being sent are".
QString beingSent(QStringList nouns)
{
    if (nouns.isEmpty())
        nouns.append(kOlderMarkerNoun);
    for (QString& noun : nouns)
        noun.prepend(QStringLiteral("a "));
    return QStringLiteral("%1 being sent %2").arg(nouns.join(QStringLiteral(" and ")),
                                                   nouns.size() == 1 ? QStringLiteral("is") : QStringLiteral("are"));
}

QString closingNoticeText(const QStringList& nouns)
{
    QString out = beingSent(nouns);
    out[0] = out.at(0).toUpper();
    return QStringLiteral("%1 being recorded.\n\nThe wallet closes by itself when %2.")
        .arg(out, nouns.size() > 1 ? QStringLiteral("they are") : QStringLiteral("it is"));
}

// Nothing can be done but wait: no buttons (a message box would add OK), no close
// button, and a close from the window manager is refused.
class ClosingNotice : public QWidget
{
public:
    explicit ClosingNotice(const QStringList& nouns)
        : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
    {
        setObjectName(QStringLiteral("closingNotice"));
        setWindowTitle(kWindowTitle);
        auto* layout = new QVBoxLayout(this);
        auto* text = new QLabel(closingNoticeText(nouns), this);
        text->setObjectName(QStringLiteral("closingText"));
        layout->addWidget(text);
        layout->setContentsMargins(24, 20, 24, 20);
    }

protected:
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

// Where the window was, so the notice is seen where the user last looked.
std::unique_ptr<QWidget> showClosingNotice(const QRect& where, const QStringList& nouns)
{
    auto notice = std::make_unique<ClosingNotice>(nouns);
    notice->adjustSize();
    if (where.isValid())
        notice->move(where.center() - notice->rect().center());
    notice->show();
    return notice;
}

} // namespace

void applyApplicationNames()
{
    initWalletResources();
    QCoreApplication::setApplicationName(QStringLiteral("QuorvelWallet"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.2.0"));
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvel"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("quorvel.network"));
}

void applyApplicationIdentity()
{
    applyApplicationNames();
    QApplication::setWindowIcon(QIcon(kIconPath));
}

WalletStartup::WalletStartup()
{
    initWalletResources();
}

WalletStartup::~WalletStartup()
{
    shutdown();
}

bool WalletStartup::prepareBeforeApplication()
{
#ifdef Q_OS_UNIX
    // Before anything is created: files no code gives a mode of its own (Qt's QtProject.conf
    // naming the folders saved into, a saved QR image, an export) are the owner's alone.
    ::umask(077);
#endif
#ifdef Q_OS_LINUX
    // The backend looks for its interpreter beside the program too; without the
    // application object its directory comes from where applicationDirPath reads it.
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (program.isEmpty() || preparation != Preparation::NotDone)
        return false;
    applyApplicationNames();
    QuorvelWalletBackend::setApplicationDirectory(QFileInfo(program).absolutePath());
    prepare();
    return true;
#else
    return false;
#endif
}

void WalletStartup::prepare()
{
    SettingsFile::makePrivate();
    dataDir = new DataDirManager();
    if (!dataDir->ensureDirectoriesExist()) {
        delete dataDir;
        dataDir = nullptr;
        preparation = Preparation::DataDirFailed;
        return;
    }
    const Preparation locked = lockDataDir();
    if (locked != Preparation::Ready) {
        delete dataDir;
        dataDir = nullptr;
        preparation = locked;
        return;
    }
    // The store's backend children run while the toolkit starts and the window is
    // built; openWallet takes their replies (the engine's endpoints then are the
    // client's URL and no explorer).
    opening = std::make_unique<StoreOpening>(dataDir->getWalletsFilePath(), RpcSettings::canonicalRpcUrl(),
                                             QString());
    opening->start();
    preparation = Preparation::Ready;
}

bool WalletStartup::build()
{
    if (preparation == Preparation::NotDone)
        prepare();
    const QString failure = startupError();
    if (!failure.isEmpty()) {
        Prompt::current()->critical(nullptr, kStartupErrorTitle, failure);
        return false;
    }

    window = new QMainWindow();
    window->setWindowTitle(kWindowTitle);
    // The application's icon when it has one: a second QIcon would decode the image again.
    const QIcon appIcon = QApplication::windowIcon();
    window->setWindowIcon(appIcon.isNull() ? QIcon(kIconPath) : appIcon);
    window->setMinimumSize(kMinimumWidth, kMinimumHeight);

    rpc = new QuorvelRpcClient();
    rpc->setEndpoint(RpcSettings::canonicalRpcUrl());

    engine = new WalletEngine(rpc);

    // The page check reads the whole file: it runs after the first paint (see
    // afterFirstPaint()), and every write waits for its verdict.
    database = new WalletDatabase(QDir(dataDir->getDataDir()).filePath(QStringLiteral("wallet.db")), window);
    if (!database->initialize(WalletDatabase::IntegrityCheck::Deferred)) {
        Prompt::current()->warning(window, kWalletErrorTitle,
                                   QStringLiteral("Failed to initialize the wallet activity database."));
    }
    QObject::connect(database, &WalletDatabase::integrityChecked, window,
                     [this](bool intact) { handleIntegrityChecked(intact); });

    // Started on an unopened database too: it then finds nothing to track.
    monitor = new TransactionMonitor(rpc, database, window);
    monitor->start();

    // The window comes up while the store's children still run; the screens show the
    // store opening until openWallet has taken their replies.
    engine->beginOpening();
    wallet = new WalletWidget(engine, rpc, database, monitor, window);
    wallet->setRpcEndpoint(RpcSettings::canonicalRpcUrl());
    window->setCentralWidget(wallet);

    buildMenuBar();

    window->installEventFilter(new FirstPaintWatch(window, [this]() { afterFirstPaint(); }));
    window->installEventFilter(new CloseWatch(window, [this]() { return windowMayClose(); }));
    if (opening) {
        opening->notifyWhenDone(window, [this]() {
            childrenDone = true;
            openWhenReady();
        });
    } else {
        childrenDone = true;
    }
    return true;
}

QString WalletStartup::startupError() const
{
    const QString dir = QDir::toNativeSeparators(busyDataDir);
    switch (preparation) {
    case Preparation::NotDone:
    case Preparation::Ready:
        return QString();
    case Preparation::DataDirFailed:
        return QStringLiteral("Failed to prepare the Quorvel Wallet data directory.");
    case Preparation::DataDirInUse:
        return QStringLiteral("Quorvel Wallet is already running with the data directory %1.\n\n"
                              "Close it before starting the wallet again.")
            .arg(dir);
    case Preparation::DataDirClosing:
        return QStringLiteral("Quorvel Wallet is still closing with the data directory %1: %2 being recorded, and it "
                              "closes by itself when that is done.\n\n"
                              "Start the wallet again in a moment.")
            .arg(dir, beingSent(busyOut));
    case Preparation::LockIsLink:
        return QStringLiteral("The lock file %1 of the data directory is a symbolic link, which the wallet does not "
                              "follow.\n\nRemove it before starting the wallet again.")
            .arg(QDir::toNativeSeparators(QDir(busyDataDir).filePath(kInstanceLockFile)));
    }
    return QString();
}

void WalletStartup::afterFirstPaint()
{
    if (windowPainted)
        return;
    windowPainted = true;
    // The page check reads the whole file: not while the first paint still runs.
    QTimer::singleShot(0, window, [this]() {
        if (database)
            database->startIntegrityCheck();
    });
    openWhenReady();
}

void WalletStartup::openWhenReady()
{
    // Not inside the paint itself: at the next turn of the event loop.
    if (childrenDone && windowPainted && !openingAttempted)
        QTimer::singleShot(0, window, [this]() { finishOpening(); });
}

bool WalletStartup::finishOpening()
{
    if (!engine)
        return false;
    if (openingAttempted)
        return engine->isLoaded();
    openingAttempted = true;
    if (engine->isLoaded()) {
        // A store the user opened meanwhile (a File-menu import) stays.
        opening.reset();
        return true;
    }
    const bool opened = engine->openWallet(dataDir->getWalletsFilePath(), opening.get());
    if (opening)
        opening->releaseOutcome();
    opening.reset();
    if (!opened) {
        QString text = engine->lastError().trimmed();
        if (text.isEmpty())
            text = QStringLiteral("Failed to initialize the canonical wallets.json store.");
        Prompt::current()->warning(window, kWalletErrorTitle, text);
    }
    return opened;
}

void WalletStartup::handleIntegrityChecked(bool intact)
{
    if (intact)
        return;
    // The file is closed and refuses writes; nothing is left for the monitor to follow.
    if (monitor)
        monitor->stop();
    Prompt::current()->warning(window, kWalletErrorTitle,
                               QStringLiteral("Failed to initialize the wallet activity database."));
}

WalletStartup::Preparation WalletStartup::lockDataDir()
{
    const QString dir = dataDir->getDataDir();
    const QString path = QDir(dir).filePath(kInstanceLockFile);
    // QLockFile reads a lock through a link, and removes the link when what it
    // names looks stale: a link there was planted, not left by a wallet.
    if (QFileInfo(path).isSymLink()) {
        qCWarning(lcApp) << "The instance lock is a symbolic link:" << path;
        busyDataDir = dir;
        return Preparation::LockIsLink;
    }
    auto lock = std::make_unique<QLockFile>(path);
    // A running wallet keeps its lock however long it runs; only a lock whose
    // process is gone (a crash) counts as stale.
    lock->setStaleLockTime(0);
    bool locked = lock->tryLock(0);
    if (!locked && lock->error() == QLockFile::LockFailedError && removeUnnamedLock(path))
        locked = lock->tryLock(0);
    if (locked) {
        // QLockFile creates it under the umask; it names this process and host.
        QFile::setPermissions(lock->fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        instanceLock = std::move(lock);
        ClosingMarker::removeLeftOver(dir);
        return Preparation::Ready;
    }
    if (lock->error() != QLockFile::LockFailedError) {
        // No lock file can be made here (a read-only directory, say): start as before.
        qCWarning(lcApp) << "Cannot create the instance lock in" << dir;
        return Preparation::Ready;
    }
    busyDataDir = dir;
    qint64 pid = 0;
    QString host;
    QString app;
    if (lock->getLockInfo(&pid, &host, &app) && ClosingMarker::namesProcess(dir, pid, &busyOut)) {
        qCWarning(lcApp) << "Data directory held by a wallet that is closing:" << dir;
        return Preparation::DataDirClosing;
    }
    qCWarning(lcApp) << "Data directory in use by another running wallet:" << dir;
    return Preparation::DataDirInUse;
}

void WalletStartup::buildMenuBar()
{
    // A child of the window: the window outlives every triggered action.
    auto* actions = new MainMenuActions(window, dataDir, engine, wallet, window);
    QMenuBar* bar = window->menuBar();

    QMenu* fileMenu = bar->addMenu(QStringLiteral("&File"));
    QMenu* walletMenu = fileMenu->addMenu(QStringLiteral("&Wallet"));
    QObject::connect(walletMenu->addAction(QStringLiteral("&Import wallets.json...")), &QAction::triggered, actions,
                     &MainMenuActions::importWallets);
    QObject::connect(walletMenu->addAction(QStringLiteral("&Export wallets.json...")), &QAction::triggered, actions,
                     &MainMenuActions::exportWallets);
    fileMenu->addSeparator();
    QAction* exitAction = fileMenu->addAction(QStringLiteral("E&xit"));
    exitAction->setShortcut(QKeySequence::Quit);
    QObject::connect(exitAction, &QAction::triggered, qApp, &QCoreApplication::quit);

    QMenu* settingsMenu = bar->addMenu(QStringLiteral("&Settings"));
    QObject::connect(settingsMenu->addAction(QStringLiteral("Show &Data Directory")), &QAction::triggered, actions,
                     &MainMenuActions::showDataDirectory);
    QObject::connect(settingsMenu->addAction(QStringLiteral("&Change Data Directory...")), &QAction::triggered,
                     actions, &MainMenuActions::changeDataDirectory);

    QMenu* helpMenu = bar->addMenu(QStringLiteral("&Help"));
    QObject::connect(helpMenu->addAction(QStringLiteral("&About")), &QAction::triggered, actions,
                     &MainMenuActions::showAbout);
    QAction* aboutQtAction = helpMenu->addAction(QStringLiteral("About &Qt"));
    QObject::connect(aboutQtAction, &QAction::triggered, qApp,
                     []() { Prompt::current()->aboutQt(QApplication::activeWindow()); });
}

void WalletStartup::show()
{
    if (!window)
        return;
    window->show();
    // A window that is never painted (minimised, on a hidden desktop) still gets its
    // store and its page check.
    QTimer::singleShot(kFirstPaintWaitMs, window, [this]() { afterFirstPaint(); });
}

QList<QPointer<SendFlow>> WalletStartup::closeFlows()
{
    QList<QPointer<SendFlow>> flows;
    if (!wallet)
        return flows;
    QStringList dropped;
    for (SendFlow* flow : wallet->findChildren<SendFlow*>()) {
        flow->closeQuietly();
        flows.append(flow);
        // Nothing of such a send was written yet, and waiting for the node would be waiting
        // for a read: it is dropped, and the user hears so while the window still stands.
        if (flow->isConfirmedNotSent() && !toldNotSent.contains(flow)) {
            toldNotSent.insert(flow);
            if (!dropped.contains(flow->noun()))
                dropped.append(flow->noun());
        }
    }
    if (!dropped.isEmpty())
        tellNotSent(window, dropped);
    return flows;
}

bool WalletStartup::windowMayClose()
{
    const QList<QPointer<SendFlow>> flows = closeFlows();
    const bool answering = std::any_of(flows.cbegin(), flows.cend(),
                                       [](const QPointer<SendFlow>& flow) { return flow && flow->isConfirming(); });
    if (!answering)
        return true;
    // The exit came in a local loop above a confirmation's box, whose answer is not back
    // yet: the loops end now, and the window stands until that answer can be told of.
    QCoreApplication::exit(0);
    return false;
}

void WalletStartup::waitForSendsOut()
{
    const QList<QPointer<SendFlow>> flows = closeFlows();
    if (!anySending(flows))
        return;
    // Its timers would run blocking node checks while the loop below turns.
    if (monitor)
        monitor->stop();
    const QRect where = window ? window->frameGeometry() : QRect();
    if (window)
        window->hide();
    // Named by what is out when closing begins; the wallet waits for all of it.
    const QStringList nouns = sendingNouns(flows);
    if (instanceLock)
        closingMarker = std::make_unique<ClosingMarker>(QFileInfo(instanceLock->fileName()).absolutePath(), nouns);
    const std::unique_ptr<QWidget> notice = showClosingNotice(where, nouns);
    // The send's result comes through the event loop, and the notice must paint; after
    // exec() has returned a new local loop would return at once, so the loop is turned here.
    while (anySending(flows)) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        if (anySending(flows))
            QThread::msleep(kClosingSliceMs);
    }
}

void WalletStartup::shutdown()
{
    // From here reads are let go; only a shutdown that has screens to close sets it,
    // and clears it when done, so a wallet built after this one (tests do) reads again.
    const bool closing = wallet != nullptr;
    if (closing) {
        WalletClosing::begin();
        waitForSendsOut();
    }
    // The screens hold plain pointers to the services: they go first, while
    // everything they point to still exists.
    if (window)
        delete window->takeCentralWidget();
    wallet = nullptr;

    // Both have the main window as parent; deleting them takes them out of
    // its child list, so the window does not delete them again.
    delete monitor;
    monitor = nullptr;
    // The last connection's close folds the write-ahead log into wallet.db and removes it:
    // the user copies or moves wallet.db alone, and a log left beside it would be laid over
    // whatever file is put there.
    delete database;
    database = nullptr;
    delete engine;
    engine = nullptr;
    delete rpc;
    rpc = nullptr;
    delete window;
    window = nullptr;
    delete dataDir;
    dataDir = nullptr;
    opening.reset();
    instanceLock.reset();
    // Only once the lock is free: a start before would find it held, no marker, and call
    // the wallet running though its window has gone.
    closingMarker.reset();
    if (closing)
        WalletClosing::finish();
}

int qMain(int argc, char** argv)
{
    WalletStartup startup;
    startup.prepareBeforeApplication();
    QApplication app(argc, argv);
    applyApplicationIdentity();
    if (!startup.build())
        return 1;
    startup.show();
    const int exitCode = QApplication::exec();
    // The window and its screens go while the application object still exists.
    startup.shutdown();
    return exitCode;
}
