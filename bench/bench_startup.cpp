// Time from the start of the start-up code to the main window's first show (the store
// still opening) and to the store opened, with an empty store and with 100 and 1 000
// accounts, and the number of child processes started before the show. Runs the real
// start-up steps in-process under the offscreen platform, so no request is sent to any
// node. Beside it: the wallet widget alone (on an engine already open)
// shown in a main window, and the accounts table refilled from the engine's list.
//
// Last, each in a fresh process: process start to the end of the window's first paint,
// and resident memory two seconds after it, for the bare window (bench_bare_window, a
// separate program linking Qt Widgets only), the bare window with the Mining page alone
// on its first tab (bench_mining_window: what the page the wallet opens on costs by
// itself) and the wallet with an empty store, with 100 and 1 000 accounts, and with an
// empty store beside a wallet.db of 100 000 final rows, under offscreen and (when a
// display is set: run it under xvfb-run) under xcb. Network requests there go to a
// closed loopback proxy.
#include "AccountsWidget.h"
#include "BenchStore.h"
#include "FirstPaintReport.h"
#include "WalletDatabase.h"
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
constexpr int kProcessRuns = 11;   // fresh processes vary more from run to run than in-process start-ups
constexpr int kLargeStore = 100;
constexpr int kHugeStore = 1000;
constexpr int kHistoryRows = 100000;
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
    double ms = 0;        // to the show, the store still opening
    double openedMs = 0;  // to the store opened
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
    startup.finishOpening();
    run.openedMs = timer.nsecsElapsed() / 1e6;
    run.accounts = startup.walletEngine()->listAccounts().size();
    run.ok = startup.mainWindow()->isVisible() && startup.walletEngine()->isLoaded();
    startup.shutdown();
    return run;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// `rows` FINAL transactions of 10 accounts, each with its AVAILABLE entry.
bool fillFinalHistory(const QString& path, int rows)
{
    WalletDatabase db(path);
    if (!db.initialize())
        return false;
    WalletDatabase::ScopedTransaction transaction(&db);
    for (int i = 0; i < rows; ++i) {
        WalletTx tx;
        tx.txid = QStringLiteral("0x%1").arg(i, 64, 16, QLatin1Char('0'));
        tx.direction = QStringLiteral("out");
        tx.fromAccountId = QStringLiteral("account-%1").arg(i % 10);
        tx.toAddress = QStringLiteral("quor1recipient%1").arg(i % 97);
        tx.amount = 1000 + i;
        tx.fee = 21000;
        tx.state = QStringLiteral("FINAL");
        tx.firstSeenAt = tx.lastUpdateAt = 1700000000000LL + i;
        tx.blockHeight = i;
        tx.blockHash = QStringLiteral("0xb%1").arg(i);
        tx.confirmations = 10;
        if (!db.addTransaction(tx))
            return false;
    }
    return transaction.commit();
}

struct ScreenRun
{
    double showMs = 0;    // wallet widget constructed and shown on its first tab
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

    // The Accounts screen is made when its tab is first shown.
    auto* tabs = wallet->findChild<QTabWidget*>(QStringLiteral("tabWidget"));
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == QLatin1String("Accounts"))
            tabs->setCurrentIndex(i);
    }
    auto* accounts = wallet->findChild<AccountsWidget*>();
    timer.restart();
    accounts->refreshAccounts();
    run.refillMs = timer.nsecsElapsed() / 1e6;
    run.rows = accounts->findChild<QTableWidget*>()->rowCount();
    return run;
}

// Wallet widget and table refill for one store, medians of kRuns each.
void compareScreens(const QString& walletsPath, double startupMs)
{
    WalletEngine engine(nullptr);
    if (!engine.openWallet(walletsPath)) {
        std::fprintf(stderr, "open failed: %s\n", qPrintable(engine.lastError()));
        return;
    }
    std::vector<double> shown, refill;
    int rows = 0;
    for (int i = 0; i < kRuns; ++i) {
        const ScreenRun run = screensOnce(&engine);
        shown.push_back(run.showMs);
        refill.push_back(run.refillMs);
        rows = run.rows;
    }
    std::printf("  warm (after a first window): wallet widget shown on its first tab %.2f ms\n", median(shown));
    std::printf("  accounts table refill, %d rows: %.2f ms = %.3f of the start-up time\n", rows, median(refill),
                median(refill) / startupMs);
}

// ---------------------------------------------------------------------------
// Process start to first show, in fresh processes

int childMain(int argc, char** argv)
{
    // As the program starts (qMain), with the network closed off.
    WalletStartup startup;
    startup.prepareBeforeApplication();
    QApplication app(argc, argv);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9));
    applyApplicationIdentity();
    if (!startup.build())
        return 1;
    firstpaint::reportFirstPaint(startup.mainWindow(), kSettleMs);
    startup.show();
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
    const qint64 started = firstpaint::monotonicNs();
    if (mode == QLatin1String("bare") || mode == QLatin1String("mining"))
        child.start(QDir(QCoreApplication::applicationDirPath())
                        .filePath(mode == QLatin1String("bare") ? QStringLiteral("bench_bare_window")
                                                                : QStringLiteral("bench_mining_window")),
                    {});
    else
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
    for (int run = 0; run < kProcessRuns; ++run) {
        for (size_t i = 0; i < cases.size(); ++i)
            series[i].add(startChild(childEnvironment(platform, temp, cases[i].dataDir), cases[i].mode));
    }
    const double bareMs = median(series[0].ms);
    const double bareRss = median(series[0].rss);
    const double emptyMs = median(series[1].ms);
    std::printf("%s (medians of %d interleaved runs):\n", qPrintable(platform), kProcessRuns);
    for (size_t i = 0; i < cases.size(); ++i) {
        const double ms = median(series[i].ms);
        const double rss = median(series[i].rss);
        std::printf("  %-34s process start to first paint %7.1f ms (%.2fx bare, %.2fx empty store), "
                    "RSS after 2 s %7.0f kB (%.2fx bare)\n",
                    cases[i].name, ms, ms / bareMs, ms / emptyMs, rss, rss / bareRss);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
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

    for (const int accounts : {0, kLargeStore, kHugeStore}) {
        std::vector<double> times, opened;
        int children = -1;
        int listed = -1;
        // One store made through the backend, copied for each run's fresh data directory.
        const QString made = temp.filePath(QStringLiteral("made-%1.json").arg(accounts));
        if (accounts > 0 && !fillBenchStore(made, accounts))
            return 1;
        for (int i = 0; i < kRuns; ++i) {
            const QString dir = temp.filePath(QStringLiteral("store-%1-%2").arg(accounts).arg(i));
            QDir().mkpath(dir);
            if (accounts > 0 && !QFile::copy(made, QDir(dir).filePath(QStringLiteral("wallets.json"))))
                return 1;
            const Run run = startOnce(dir, log);
            if (!run.ok) {
                std::fprintf(stderr, "start-up failed\n");
                return 1;
            }
            times.push_back(run.ms);
            opened.push_back(run.openedMs);
            children = run.children;
            listed = run.accounts;
        }
        std::printf("store of %4d accounts: start-up to first show median %.1f ms (min %.1f, max %.1f, %d runs), "
                    "to the store opened %.1f ms, %d accounts listed, %d child processes before the show\n",
                    accounts, median(times), *std::min_element(times.begin(), times.end()),
                    *std::max_element(times.begin(), times.end()), kRuns, median(opened), listed, children);
        const QString last = temp.filePath(QStringLiteral("store-%1-%2/wallets.json").arg(accounts).arg(kRuns - 1));
        compareScreens(last, median(times));
    }

    // An empty store beside a wallet.db of 100 000 final rows.
    const QString historyDir = temp.filePath(QStringLiteral("history"));
    QDir().mkpath(historyDir);
    if (!fillFinalHistory(QDir(historyDir).filePath(QStringLiteral("wallet.db")), kHistoryRows))
        return 1;

    const std::vector<Case> cases {
        {"bare window (bench_bare_window)", QStringLiteral("bare"), QString()},
        {"wallet, empty store", QStringLiteral("wallet"), temp.filePath(QStringLiteral("store-0-0"))},
        {"bare window + Mining page alone", QStringLiteral("mining"), QString()},
        {"wallet, 100 accounts", QStringLiteral("wallet"), temp.filePath(QStringLiteral("store-%1-0").arg(kLargeStore))},
        {"wallet, 1 000 accounts", QStringLiteral("wallet"), temp.filePath(QStringLiteral("store-%1-0").arg(kHugeStore))},
        {"wallet, 100 000-row wallet.db", QStringLiteral("wallet"), historyDir},
    };
    std::printf("process start to the end of the first paint, fresh processes:\n");
    measurePlatform(QStringLiteral("offscreen"), temp.path(), cases);
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        measurePlatform(QStringLiteral("xcb"), temp.path(), cases);
    else
        std::printf("xcb: no DISPLAY; run under xvfb-run for the X11 figures\n");
    return 0;
}
