// Time from the start of the start-up code to the main window's first show, with an
// empty store and with a store of 100 accounts, and the number of child processes
// started before the show. Runs the real start-up steps in-process under the offscreen
// platform and stops at the show, so no request is sent to any node.
#include "BenchStore.h"
#include "WalletEngine.h"
#include "WalletStartup.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRuns = 5;
constexpr int kLargeStore = 100;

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

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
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
    }
    return 0;
}
