// Process start to the main window's first show, and resident memory two seconds after
// it, for the wallet (empty store and a store of 100 accounts) beside a bare QMainWindow
// with a menu bar, a toolbar, a status bar and a QTabWidget of eight empty pages. Every
// start is a fresh process of this program, under the offscreen platform and, when a
// display is set (run it under xvfb-run), under xcb as well.
//
// The wallet's children talk to nothing: every network request of the child goes to a
// closed loopback proxy.
#include "WalletStartup.h"

#include <QAction>
#include <QApplication>
#include <QDir>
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
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// An odd count, so median() lands on a true middle value: with 7 samples, index 7 / 2 = 3 has
// three samples on either side.
constexpr int kRuns = 7;
constexpr int kLargeStore = 100;
// Milliseconds between the "shown" and "rss" lines of a child. The "RSS after 2 s" in the printed
// results is fixed text, so the two have to change together.
constexpr int kSettleMs = 2000;

const QString kRealPython = QStringLiteral("/usr/bin/python3");

// CLOCK_MONOTONIC counts from one origin for the whole system and ignores clock changes, so
// startChild can subtract its own reading from one printed by the child.
qint64 monotonicNs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Resident memory of the calling process in kB, or -1 when the file or the line is missing. From
// "VmRSS:   51200 kB", mid(6) drops the label, trimmed() the padding and split(' ') the unit,
// which leaves 51200.
qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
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
    // The window takes ownership of the tabs here, so they go away with the stack window in
    // childMain.
    window.setCentralWidget(tabs);
}

// After the first show: print its time, let the event loop run, print the memory, quit.
void reportAndQuit()
{
    // Both callers come here straight after show() and before exec(), so work left to the event
    // loop falls outside this time but counts in the memory read later.
    std::printf("shown %lld\n", monotonicNs());
    std::fflush(stdout);
    // The timer can fire only once exec() is running. quit() then makes exec() return 0, the exit
    // code startChild takes as success.
    QTimer::singleShot(kSettleMs, qApp, []() {
        std::printf("rss %lld\n", residentKb());
        std::fflush(stdout);
        QCoreApplication::quit();
    });
}

// Runs one measured start, bare window or wallet, and returns the process exit code. main() has
// already checked that argv[2] exists; a mode other than "bare" starts the wallet.
int childMain(int argc, char** argv)
{
    const QByteArray mode = argv[2];
    QApplication app(argc, argv);
    if (mode == "bare") {
        QMainWindow window;
        buildBareWindow(window);
        window.show();
        reportAndQuit();
        return QApplication::exec();
    }
    // As the program starts, with the network closed off.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9));
    applyApplicationIdentity();
    // Declared after the application object, so it is destroyed before it; shutdown() runs earlier
    // still, once the event loop has ended.
    WalletStartup startup;
    // The exit code 1 makes startChild print the error output and drop the sample, instead of
    // waiting for a "shown" line.
    if (!startup.build())
        return 1;
    startup.show();
    reportAndQuit();
    const int code = QApplication::exec();
    startup.shutdown();
    return code;
}

// Fills a store with `count` accounts through the backend stand-in in one process.
bool fillStore(const QString& walletsPath, int count)
{
    const QString root = QStringLiteral(QUORVEL_SOURCE_ROOT);
    // The path and the count reach the script as sys.argv[1] and sys.argv[2], not as spliced text,
    // so a path with quotes or spaces needs no escaping. The last two literals join into one
    // Python line.
    const QString script = QStringLiteral(
        "import sys\n"
        "from quorvel import qt_wallet_bridge as bridge\n"
        "bridge.op_init_store({'wallet_file': sys.argv[1]})\n"
        "for i in range(int(sys.argv[2])):\n"
        "    bridge.op_create_wallet({'wallet_file': sys.argv[1], 'label': 'Account %d' % i,"
        " 'algorithm': 'ml_dsa_65'})\n");
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Replaces any inherited PYTHONPATH, so the bridge module is looked up in the source tree
    // first.
    env.insert(QStringLiteral("PYTHONPATH"),
               root + QStringLiteral("/python") + QDir::listSeparator() + root + QStringLiteral("/sdk/python"));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(root);
    process.start(kRealPython, {QStringLiteral("-c"), script, walletsPath, QString::number(count)});
    // The 120 seconds cover all accounts together, since one interpreter makes them in a loop.
    // waitForFinished() also returns false when the interpreter could not be started.
    if (!process.waitForFinished(120000) || process.exitCode() != 0) {
        std::fprintf(stderr, "store setup failed: %s\n", process.readAllStandardError().constData());
        return false;
    }
    return true;
}

// What one child reported; -1 stands for a value that was not read.
struct Sample
{
    double ms = -1;
    double rssKb = -1;
};

Sample startChild(const QProcessEnvironment& env, const QString& mode)
{
    QProcess child;
    child.setProcessEnvironment(env);
    // Read before start(), so creating the process and loading the program count too. With 5 000
    // 000 000 here and "shown 5180000000" from the child, the result is 180 ms.
    const qint64 started = monotonicNs();
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), mode});
    Sample sample;
    // The limit has to stay well above kSettleMs, which each child spends waiting. On a timeout
    // the QProcess destructor kills the child on return.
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

// Takes a copy, so sorting leaves the caller's samples in run order. The vector must not be empty.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Samples of one case; the same index in both vectors belongs to the same run.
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

// One line of the results. The mode is passed on as argv[2] of the child, and the name must
// outlive the table, as a string literal does.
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
    // The --child branch of main() reads this back and points QSettings at it, so the children
    // share a settings directory inside the temporary one.
    env.insert(QStringLiteral("QUORVEL_BENCH_SETTINGS"), QDir(temp).filePath(QStringLiteral("settings")));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false;*.warning=false"));
    if (!dataDir.isEmpty())
        env.insert(QStringLiteral("QUORVEL_WALLET_DATA_DIR"), dataDir);
    return env;
}

// Expects the bare window as the first case, since the ratios divide by series[0]. With three
// cases a platform takes 3 + 7 * 3 = 24 starts, so at least 48 seconds of settling.
void measurePlatform(const QString& platform, const QString& temp, const std::vector<Case>& cases)
{
    std::vector<Series> series(cases.size());
    // One start of each first, so the files all runs read are in the page cache.
    for (const Case& c : cases)
        startChild(childEnvironment(platform, temp, c.dataDir), c.mode);
    // Going through all cases within each run spreads a slow spell of the machine over them, where
    // finishing one case at a time would put it on a single line of the results.
    for (int run = 0; run < kRuns; ++run) {
        for (size_t i = 0; i < cases.size(); ++i)
            series[i].add(startChild(childEnvironment(platform, temp, cases[i].dataDir), cases[i].mode));
    }
    // The divisors for the "x bare" columns: a wallet median of 180 ms beside a bare one of 90 ms
    // prints as 2.00x, and the bare line itself as 1.00x.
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
    // Checked before any application object is made, because a process can have just one and the
    // child needs a QApplication.
    if (argc >= 3 && QByteArray(argv[1]) == "--child") {
        // These three lines come before the wallet code runs, so its standard paths and settings
        // do not land in the user's own.
        QStandardPaths::setTestModeEnabled(true);
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, qEnvironmentVariable("QUORVEL_BENCH_SETTINGS"));
        return childMain(argc, argv);
    }
    // The parent opens no window, so a core application is enough; startChild needs it for
    // applicationFilePath().
    QCoreApplication app(argc, argv);
    // Holds the stores and settings of all children and is deleted when main() returns, so it has
    // to outlive every measurement.
    QTemporaryDir temp;
    const QString emptyDir = temp.filePath(QStringLiteral("empty"));
    const QString largeDir = temp.filePath(QStringLiteral("large"));
    QDir().mkpath(emptyDir);
    QDir().mkpath(largeDir);
    if (!fillStore(QDir(largeDir).filePath(QStringLiteral("wallets.json")), kLargeStore))
        return 1;

    // Order matters: measurePlatform takes the first entry as the yardstick.
    const std::vector<Case> cases {
        {"bare window", QStringLiteral("bare"), QString()},
        {"wallet, empty store", QStringLiteral("wallet"), emptyDir},
        {"wallet, 100 accounts", QStringLiteral("wallet"), largeDir},
    };
    measurePlatform(QStringLiteral("offscreen"), temp.path(), cases);
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        measurePlatform(QStringLiteral("xcb"), temp.path(), cases);
    else
        std::printf("xcb: no DISPLAY; run under xvfb-run for the X11 figures\n");
    return 0;
}
