// The wallet offline with many accounts. Runs the real start-up (data directory,
// services, main window, first refresh) with 100 accounts and with none, against a
// loopback port that accepts connections and never answers and against one that
// refuses them, each run in a child process of its own so that its resident memory is
// its own. Prints, for each port, both runs side by side: balance requests sent per
// poll, the most balance requests out at once, resident memory at 10 s and at the end,
// and the time from the start of start-up to the "Cannot reach" banner, with ratios.
//
//     bench_offline [--seconds N]      N seconds per run, 60 by default
//
// Targets: at most one balance request out per address, memory at the end within 5%
// of 10 s, banner within 1.5 times the 0-account time.
#include "BenchStore.h"
#include "QuorvelRpcClient.h"
#include "RpcReply.h"
#include "TestRpcNode.h"
#include "WalletEngine.h"
#include "WalletSecuritySettings.h"
#include "WalletStartup.h"
#include "WalletWidget.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QList>
#include <QLoggingCategory>
#include <QMap>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kAccounts = 100;
constexpr int kEarlyRssMs = 10000;
constexpr int kSampleMs = 20;
const QString kPassword = QStringLiteral("bench-offline-password");
const QString kBannerTitle = QStringLiteral("Cannot reach the Quorvel network.");

// ---- Child: one start-up, watched for a while ----

struct Counts
{
    int balanceRequests = 0;
    int syncRequests = 0;   // one per poll
};
Counts g_counts;

// Counts the client's "RPC request:" debug lines; everything else is dropped.
void countRequests(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type != QtDebugMsg || !text.startsWith(QLatin1String("RPC request:")))
        return;
    if (text.contains(QLatin1String("state.getBalance")))
        ++g_counts.balanceRequests;
    else if (text.contains(QLatin1String("sync.getStatus")))
        ++g_counts.syncRequests;
}

int balanceRequestsOut(const QuorvelRpcClient* rpc)
{
    int count = 0;
    for (const RpcReply* reply : rpc->findChildren<RpcReply*>())
        count += !reply->done && reply->body.contains("state.getBalance");
    return count;
}

// The store opens locked, so nothing is polled before the endpoint points at the
// loopback port; the run unlocks it right after the start-up, before the event
// loop, where the start-up itself would have started polling.
int runChild(int argc, char** argv, const QString& url, int seconds, const QString& settingsDir)
{
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir);
    // The client's request lines (in the default category before it had one of its own).
    QLoggingCategory::setFilterRules(
        QStringLiteral("*.debug=false\n*.warning=false\nquorvel.core.debug=true\ndefault.debug=true"));
    qInstallMessageHandler(countRequests);

    QApplication app(argc, argv);
    applyApplicationIdentity();
    WalletSecuritySettings::storeTransferPassword(kPassword);
    QSettings().setValue(QLatin1String(WalletSecuritySettings::kWalletEncryptionKey), true);

    QElapsedTimer clock;
    clock.start();
    WalletStartup startup;
    if (!startup.build())
        return 2;
    startup.walletWidget()->setRpcEndpoint(url);
    startup.finishOpening();
    if (!startup.walletEngine()->unlockWallet(kPassword))
        return 3;
    startup.show();

    const QLabel* bannerTitle = startup.walletWidget()->findChild<QLabel*>(QStringLiteral("connectionBannerTitle"));
    qint64 bannerMs = -1;
    int mostOut = 0;
    qint64 earlyRss = -1;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        mostOut = qMax(mostOut, balanceRequestsOut(startup.rpcClient()));
        if (bannerMs < 0 && bannerTitle->text() == kBannerTitle)
            bannerMs = clock.elapsed();
    });
    sampler.start(kSampleMs);
    QTimer::singleShot(kEarlyRssMs, [&] { earlyRss = residentKb(); });
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    QApplication::exec();

    std::printf("RESULT accounts=%d balance=%d polls=%d mostOut=%d rss10=%lld rssEnd=%lld bannerMs=%lld\n",
                int(startup.walletEngine()->listAccounts().size()), g_counts.balanceRequests,
                g_counts.syncRequests, mostOut, earlyRss, residentKb(), bannerMs);
    std::fflush(stdout);
    startup.shutdown();
    return 0;
}

// ---- Parent: the loopback ports, the runs and the table ----

// Accepts every connection and never answers; what comes in is read and dropped.
class SilentServer : public QTcpServer
{
public:
    SilentServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
        });
        listen(QHostAddress::LocalHost, 0);
    }
};

using Result = QMap<QString, qint64>;

Result parseResult(const QByteArray& output)
{
    Result result;
    for (const QByteArray& line : output.split('\n')) {
        if (!line.startsWith("RESULT "))
            continue;
        for (const QByteArray& pair : line.mid(7).split(' ')) {
            const int eq = pair.indexOf('=');
            if (eq > 0)
                result.insert(QString::fromLatin1(pair.left(eq)), pair.mid(eq + 1).toLongLong());
        }
    }
    return result;
}

// One child run on a fresh data directory (holding a copy of `store` when given).
Result runOnce(const QTemporaryDir& temp, const QString& name, const QString& store, const QString& url,
               int seconds)
{
    const QString dataDir = temp.filePath(name);
    QDir().mkpath(dataDir);
    if (!store.isEmpty())
        QFile::copy(store, QDir(dataDir).filePath(QStringLiteral("wallets.json")));

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUORVEL_WALLET_DATA_DIR"), dataDir);
    env.insert(QStringLiteral("QUORVEL_WALLET_PYTHON"), QStringLiteral("/usr/bin/python3"));
    env.insert(QStringLiteral("QUORVEL_REPO_ROOT"), QStringLiteral(QUORVEL_SOURCE_ROOT));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);

    // The parent's event loop keeps serving the silent port while the child runs.
    QEventLoop loop;
    QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&child, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot((seconds + 120) * 1000, &loop, &QEventLoop::quit);
    const QString settingsDir = temp.filePath(name + QStringLiteral("-settings"));
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--run"), url, QString::number(seconds), settingsDir});
    loop.exec();
    if (child.state() != QProcess::NotRunning) {
        child.kill();
        child.waitForFinished();
    }
    Result result = parseResult(child.readAllStandardOutput());
    if (result.isEmpty())
        std::fprintf(stderr, "run %s failed (exit %d)\n", qPrintable(name), child.exitCode());
    return result;
}

double ratio(qint64 a, qint64 b)
{
    return b > 0 ? double(a) / double(b) : 0.0;
}

void printPort(const char* title, const Result& many, const Result& none)
{
    const qint64 polls = many.value(QStringLiteral("polls"));
    std::printf("\n%s\n", title);
    std::printf("  %d accounts: %lld polls, %lld balance requests (%.2f per poll, %.3f per address and poll), "
                "at most %lld out at once (%.2f per address)\n",
                kAccounts, polls, many.value(QStringLiteral("balance")),
                ratio(many.value(QStringLiteral("balance")), polls),
                ratio(many.value(QStringLiteral("balance")), polls * kAccounts), many.value(QStringLiteral("mostOut")),
                ratio(many.value(QStringLiteral("mostOut")), kAccounts));
    for (const Result* run : {&many, &none}) {
        std::printf("  %3lld accounts: resident %lld kB at 10 s, %lld kB at the end (end / 10 s = %.3f); "
                    "banner after %lld ms\n",
                    run->value(QStringLiteral("accounts")), run->value(QStringLiteral("rss10")),
                    run->value(QStringLiteral("rssEnd")),
                    ratio(run->value(QStringLiteral("rssEnd")), run->value(QStringLiteral("rss10"))),
                    run->value(QStringLiteral("bannerMs")));
    }
    std::printf("  banner time, %d accounts / 0 accounts = %.2f; resident at the end, %d / 0 accounts = %.3f\n",
                kAccounts, ratio(many.value(QStringLiteral("bannerMs")), none.value(QStringLiteral("bannerMs"))),
                kAccounts, ratio(many.value(QStringLiteral("rssEnd")), none.value(QStringLiteral("rssEnd"))));
}

int runParent(int argc, char** argv, int seconds)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir temp;
    const QString store = temp.filePath(QStringLiteral("store-%1.json").arg(kAccounts));
    if (!fillBenchStore(store, kAccounts))
        return 1;
    SilentServer silent;
    const QString silentUrl = QStringLiteral("http://127.0.0.1:%1/rpc").arg(silent.serverPort());
    const QString refusedUrl = TestRpcNode::closedUrl();
    std::printf("bench_offline: %d s per run, real start-up, %d accounts beside 0\n", seconds, kAccounts);

    const Result silentMany = runOnce(temp, QStringLiteral("silent-many"), store, silentUrl, seconds);
    const Result silentNone = runOnce(temp, QStringLiteral("silent-none"), QString(), silentUrl, seconds);
    const Result refusedMany = runOnce(temp, QStringLiteral("refused-many"), store, refusedUrl, seconds);
    const Result refusedNone = runOnce(temp, QStringLiteral("refused-none"), QString(), refusedUrl, seconds);
    printPort("port that accepts and never answers:", silentMany, silentNone);
    printPort("port that refuses:", refusedMany, refusedNone);
    return silentMany.isEmpty() || silentNone.isEmpty() || refusedMany.isEmpty() || refusedNone.isEmpty() ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--run") == 0)
        return runChild(argc, argv, QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]),
                        QString::fromLocal8Bit(argv[4]));
    int seconds = 60;
    if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0)
        seconds = std::atoi(argv[2]);
    else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
        return 2;
    }
    if (seconds <= 0) {
        std::fprintf(stderr, "the duration must be a positive number of seconds\n");
        return 2;
    }
    return runParent(argc, argv, seconds);
}
