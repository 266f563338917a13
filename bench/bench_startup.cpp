// Time from the start of the start-up code to the main window's first show, with an
// empty store and with a store of 100 accounts, and the number of child processes
// started before the show. Runs the real start-up steps in-process under the offscreen
// platform and stops at the show, so no request is sent to any node.
//
// Beside it, in the same run: a bare QMainWindow (menu bar, toolbar, status bar and a
// QTabWidget of eight empty pages) shown the same way, the wallet widget alone (its
// screens, on an engine already open) shown in a main window, and the accounts table
// refilled from the engine's list.
//
// Last, each in a fresh process of this program: process start to the first show and
// resident memory two seconds after it, for the bare window and the wallet with an empty
// store and with 100 accounts, under offscreen and (when a display is set: run it under
// xvfb-run) under xcb. The wallet's network requests there go to a closed loopback proxy.
#include "AccountsWidget.h"
#include "BenchStore.h"
#include "WalletEngine.h"
#include "WalletStartup.h"
#include "WalletWidget.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QNetworkProxy>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace {

constexpr int kRuns = 5;
constexpr int kLargeStore = 100;
constexpr int kSettleMs = 2000;  // how long a fresh process runs after its first show before its memory is read

const QString kRealPython = QStringLiteral("/usr/bin/python3");

// An interpreter that notes every start in a log, then runs the real one.
QString writeCountingInterpreter(const QString& dir, const QString& log)
{
    const QString path = QDir(dir).filePath(QStringLiteral("counting-python"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1'\nexec %2 \"$@\"\n").arg(log, kRealPython).toUtf8());
    file.close();
    file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    return path;
}

int countLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().count('\n');
}

struct Run
{
    double ms = 0;
    int children = 0;
    int accounts = 0;
    bool ok = false;
};

// One start-up on a fresh data directory; the application object already exists.
Run startOnce(const QString& dataDir, const QString& log)
{
    QFile::remove(log);
    qputenv("QUORVEL_WALLET_DATA_DIR", dataDir.toLocal8Bit());
    Run run;
    QElapsedTimer timer;
    timer.start();
    WalletStartup startup;
    if (!startup.build())
        return run;
    startup.show();
    run.ms = timer.nsecsElapsed() / 1e6;
    run.children = countLines(log);
    run.accounts = startup.walletEngine()->listAccounts().size();
    run.ok = startup.mainWindow()->isVisible();
    startup.shutdown();
    return run;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The yardstick: the same kind of window with plain parts.
void buildBareWindow(QMainWindow& window)
{
    window.setWindowTitle(QStringLiteral("Quorvel Wallet"));
    window.setMinimumSize(960, 680);
    for (const char* title : {"&File", "&Settings", "&Help"}) {
        QMenu* menu = window.menuBar()->addMenu(QString::fromLatin1(title));
        menu->addAction(QStringLiteral("Item"));
        menu->addAction(QStringLiteral("Other item"));
    }
    QToolBar* toolBar = window.addToolBar(QStringLiteral("Tools"));
    toolBar->addAction(QStringLiteral("Refresh"));
    toolBar->addAction(QStringLiteral("Lock"));
    window.statusBar()->showMessage(QStringLiteral("Ready"));
    auto* tabs = new QTabWidget(&window);
    for (const char* title : {"Mining", "Accounts", "Address Book", "Send", "Receive", "History", "Contracts",
                              "Settings"})
        tabs->addTab(new QWidget(tabs), QString::fromLatin1(title));
    window.setCentralWidget(tabs);
}

double bareWindowOnce()
{
    QElapsedTimer timer;
    timer.start();
    QMainWindow window;
    buildBareWindow(window);
    window.resize(1100, 750);
    window.show();
    return timer.nsecsElapsed() / 1e6;
}

struct ScreenRun
{
    double showMs = 0;    // wallet widget with its screens, constructed and shown
    double refillMs = 0;  // one refreshAccounts() of the accounts table
    int rows = 0;
};

// The wallet widget alone on an engine already open (no client: nothing is sent).
ScreenRun screensOnce(WalletEngine* engine)
{
    ScreenRun run;
    QElapsedTimer timer;
    timer.start();
    QMainWindow window;
    auto* wallet = new WalletWidget(engine, nullptr, nullptr, nullptr, &window);
    window.setCentralWidget(wallet);
    window.resize(1100, 750);
    window.show();
    run.showMs = timer.nsecsElapsed() / 1e6;

    auto* accounts = wallet->findChild<AccountsWidget*>();
    timer.restart();
    accounts->refreshAccounts();
    run.refillMs = timer.nsecsElapsed() / 1e6;
    run.rows = accounts->findChild<QTableWidget*>()->rowCount();
    return run;
}

// Child mode: one first show in a fresh process, so fonts and styles are set up
// inside the measured time, as at a real start. Prints the milliseconds.
int firstShowChild(int argc, char** argv)
{
    const QByteArray mode = argv[2];
    QApplication app(argc, argv);
    std::unique_ptr<WalletEngine> engine;
    if (mode == "screens") {
        // Start-up opens the store before it builds the window.
        engine = std::make_unique<WalletEngine>(nullptr);
        if (argc < 4 || !engine->openWallet(QString::fromLocal8Bit(argv[3])))
            return 1;
    }
    QElapsedTimer timer;
    timer.start();
    QMainWindow window;
    if (engine) {
        window.setCentralWidget(new WalletWidget(engine.get(), nullptr, nullptr, nullptr, &window));
    } else {
        buildBareWindow(window);
    }
    window.resize(1100, 750);
    window.show();
    std::printf("%.3f\n", timer.nsecsElapsed() / 1e6);
    return 0;
}

double firstShowInChild(const QString& mode, const QString& walletsPath)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--first-show"), mode, walletsPath});
    if (!child.waitForFinished(60000) || child.exitCode() != 0)
        return -1;
    return child.readAllStandardOutput().trimmed().toDouble();
}

// First show of the bare window and of the wallet widget, each in fresh processes.
void compareFirstShows(const QString& walletsPath)
{
    std::vector<double> bare, screens;
    for (int i = 0; i < kRuns; ++i) {
        bare.push_back(firstShowInChild(QStringLiteral("bare"), QString()));
        screens.push_back(firstShowInChild(QStringLiteral("screens"), walletsPath));
    }
    std::printf("  first show in a fresh process: bare QMainWindow+QTabWidget %.1f ms, wallet widget with its tabs "
                "%.1f ms (%.2fx bare)\n",
                median(bare), median(screens), median(screens) / median(bare));
}

// Bare window, wallet widget and table refill for one store, medians of kRuns each.
void compareScreens(const QString& walletsPath, double startupMs)
{
    WalletEngine engine(nullptr);
    if (!engine.openWallet(walletsPath)) {
        std::fprintf(stderr, "open failed: %s\n", qPrintable(engine.lastError()));
        return;
    }
    std::vector<double> bare, shown, refill;
    int rows = 0;
    for (int i = 0; i < kRuns; ++i) {
        bare.push_back(bareWindowOnce());
        const ScreenRun run = screensOnce(&engine);
        shown.push_back(run.showMs);
        refill.push_back(run.refillMs);
        rows = run.rows;
    }
    const double bareMs = median(bare);
    std::printf("  warm (after a first window): bare QMainWindow+QTabWidget shown %.2f ms, wallet widget with its "
                "tabs shown %.2f ms (%.1fx bare); full start-up %.1fx bare\n",
                bareMs, median(shown), median(shown) / bareMs, startupMs / bareMs);
    std::printf("  accounts table refill, %d rows: %.2f ms = %.3f of the start-up time\n", rows, median(refill),
                median(refill) / startupMs);
}

// ---------------------------------------------------------------------------
// Process start to first show, in fresh processes

qint64 monotonicNs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// After the first show: print its time, let the event loop run, print the memory, quit.
void reportAndQuit()
{
    std::printf("shown %lld\n", monotonicNs());
    std::fflush(stdout);
    QTimer::singleShot(kSettleMs, qApp, []() {
        std::printf("rss %lld\n", residentKb());
        std::fflush(stdout);
        QCoreApplication::quit();
    });
}

int childMain(int argc, char** argv)
{
    const QByteArray mode = argv[2];
    if (mode == "bare") {
        QApplication app(argc, argv);
        QMainWindow window;
        buildBareWindow(window);
        window.show();
        reportAndQuit();
        return QApplication::exec();
    }
    // As the program starts (qMain), with the network closed off.
    WalletStartup startup;
    startup.prepareBeforeApplication();
    QApplication app(argc, argv);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9));
    applyApplicationIdentity();
    if (!startup.build())
        return 1;
    startup.show();
    reportAndQuit();
    const int code = QApplication::exec();
    startup.shutdown();
    return code;
}

struct Sample
{
    double ms = -1;
    double rssKb = -1;
};

Sample startChild(const QProcessEnvironment& env, const QString& mode)
{
    QProcess child;
    child.setProcessEnvironment(env);
    const qint64 started = monotonicNs();
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), mode});
    Sample sample;
    if (!child.waitForFinished(60000) || child.exitCode() != 0) {
        std::fprintf(stderr, "%s child failed: %s\n", qPrintable(mode), child.readAllStandardError().constData());
        return sample;
    }
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        if (line.startsWith("shown "))
            sample.ms = (line.mid(6).toLongLong() - started) / 1e6;
        else if (line.startsWith("rss "))
            sample.rssKb = line.mid(4).toDouble();
    }
    return sample;
}

struct Series
{
    std::vector<double> ms;
    std::vector<double> rss;
    void add(const Sample& s)
    {
        ms.push_back(s.ms);
        rss.push_back(s.rssKb);
    }
};

struct Case
{
    const char* name;
    QString mode;
    QString dataDir; // empty for the bare window
};

QProcessEnvironment childEnvironment(const QString& platform, const QString& temp, const QString& dataDir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    env.insert(QStringLiteral("QUORVEL_WALLET_PYTHON"), kRealPython);
    env.insert(QStringLiteral("QUORVEL_REPO_ROOT"), QStringLiteral(QUORVEL_SOURCE_ROOT));
    env.insert(QStringLiteral("QUORVEL_BENCH_SETTINGS"), QDir(temp).filePath(QStringLiteral("settings")));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false;*.warning=false"));
    if (!dataDir.isEmpty())
        env.insert(QStringLiteral("QUORVEL_WALLET_DATA_DIR"), dataDir);
    return env;
}

void measurePlatform(const QString& platform, const QString& temp, const std::vector<Case>& cases)
{
    std::vector<Series> series(cases.size());
    // One start of each first, so the files all runs read are in the page cache.
    for (const Case& c : cases)
        startChild(childEnvironment(platform, temp, c.dataDir), c.mode);
    for (int run = 0; run < kRuns; ++run) {
        for (size_t i = 0; i < cases.size(); ++i)
            series[i].add(startChild(childEnvironment(platform, temp, cases[i].dataDir), cases[i].mode));
    }
    const double bareMs = median(series[0].ms);
    const double bareRss = median(series[0].rss);
    std::printf("%s (medians of %d interleaved runs):\n", qPrintable(platform), kRuns);
    for (size_t i = 0; i < cases.size(); ++i) {
        const double ms = median(series[i].ms);
        const double rss = median(series[i].rss);
        std::printf("  %-28s process start to first show %7.1f ms (%.2fx bare), RSS after 2 s %7.0f kB (%.2fx bare)\n",
                    cases[i].name, ms, ms / bareMs, rss, rss / bareRss);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc >= 3 && QByteArray(argv[1]) == "--first-show")
        return firstShowChild(argc, argv);
    if (argc >= 3 && QByteArray(argv[1]) == "--child") {
        QStandardPaths::setTestModeEnabled(true);
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, qEnvironmentVariable("QUORVEL_BENCH_SETTINGS"));
        return childMain(argc, argv);
    }
    QTemporaryDir temp;
    const QString log = temp.filePath(QStringLiteral("children.log"));
    qputenv("QUORVEL_WALLET_PYTHON", writeCountingInterpreter(temp.path(), log).toLocal8Bit());
    qputenv("QUORVEL_REPO_ROOT", QByteArray(QUORVEL_SOURCE_ROOT));
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, temp.filePath(QStringLiteral("settings")));
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.warning=false"));

    // First start, as the program does it: application object, identity, start-up.
    const QString coldDir = temp.filePath(QStringLiteral("cold"));
    qputenv("QUORVEL_WALLET_DATA_DIR", coldDir.toLocal8Bit());
    QElapsedTimer cold;
    cold.start();
    QApplication app(argc, argv);
    applyApplicationIdentity();
    const double appMs = cold.nsecsElapsed() / 1e6;
    const Run first = startOnce(coldDir, log);
    std::printf("cold start (application object + start-up, empty store): %.1f ms (application object %.1f ms), "
                "%d child processes before the show\n",
                appMs + first.ms, appMs, first.children);

    for (const int accounts : {0, kLargeStore}) {
        std::vector<double> times;
        int children = -1;
        int listed = -1;
        for (int i = 0; i < kRuns; ++i) {
            const QString dir = temp.filePath(QStringLiteral("store-%1-%2").arg(accounts).arg(i));
            QDir().mkpath(dir);
            if (accounts > 0 && !fillBenchStore(QDir(dir).filePath(QStringLiteral("wallets.json")), accounts))
                return 1;
            const Run run = startOnce(dir, log);
            if (!run.ok) {
                std::fprintf(stderr, "start-up failed\n");
                return 1;
            }
            times.push_back(run.ms);
            children = run.children;
            listed = run.accounts;
        }
        std::printf("store of %3d accounts: start-up to first show median %.1f ms (min %.1f, max %.1f, %d runs), "
                    "%d accounts listed, %d child processes before the show\n",
                    accounts, median(times), *std::min_element(times.begin(), times.end()),
                    *std::max_element(times.begin(), times.end()), kRuns, listed, children);
        const QString last = temp.filePath(QStringLiteral("store-%1-%2/wallets.json").arg(accounts).arg(kRuns - 1));
        compareScreens(last, median(times));
        compareFirstShows(last);
    }

    const std::vector<Case> cases {
        {"bare window", QStringLiteral("bare"), QString()},
        {"wallet, empty store", QStringLiteral("wallet"), temp.filePath(QStringLiteral("store-0-0"))},
        {"wallet, 100 accounts", QStringLiteral("wallet"), temp.filePath(QStringLiteral("store-%1-0").arg(kLargeStore))},
    };
    std::printf("process start to first show, fresh processes:\n");
    measurePlatform(QStringLiteral("offscreen"), temp.path(), cases);
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        measurePlatform(QStringLiteral("xcb"), temp.path(), cases);
    else
        std::printf("xcb: no DISPLAY; run under xvfb-run for the X11 figures\n");
    return 0;
}
