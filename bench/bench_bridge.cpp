// Round trip of the backend bridge for "list_wallets" on a 100-account store, against a bare
// start of the same interpreter ("-c pass"), measured interleaved in one run.
//
//   bench_bridge [rounds]
//
// Run it from the source tree or the build tree so the source tree's .venv is found without
// probes (scripts/build.sh creates it).

#include "BenchStore.h"
#include "QuorvelWalletBackend.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <cstdio>

namespace {

// The number of accounts created below, which a list_wallets reply must match to be timed. The
// "(100)" in the printed result is fixed text, so change both together.
constexpr int kAccounts = 100;

} // namespace

// Prepares a throwaway store, runs one untimed pass, then alternates bare starts with bridge calls
// and prints both medians. A failed setup step or a wrong account count ends the run with exit
// code 1.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Text that is not a number converts to 0 and is raised to 3 rounds; with no argument there
    // are 25.
    const int rounds = argc > 1 ? qMax(3, QString::fromLocal8Bit(argv[1]).toInt()) : 25;

    QElapsedTimer lookup;
    lookup.start();
    const QString python = QuorvelWalletBackend::findPythonInterpreter();
    const qint64 lookupMs = lookup.elapsed();
    const QString root = QuorvelWalletBackend::findRepoRoot();
    if (python.isEmpty() || root.isEmpty()) {
        std::fprintf(stderr, "no interpreter or source tree found\n");
        return 1;
    }
    std::printf("interpreter: %s (lookup %lld ms)\nsource tree: %s\n", qPrintable(python),
                static_cast<long long>(lookupMs), qPrintable(root));

    // Declared before the bridge, so it is destroyed after it, and the store's folder goes away
    // when main returns.
    QTemporaryDir dir;
    QuorvelWalletBackend bridge;
    bridge.setWalletFile(dir.filePath(QStringLiteral("wallets.json")));
    if (!bridge.call(QStringLiteral("init_store"), {}, 60000).value(QStringLiteral("ok")).toBool()) {
        std::fprintf(stderr, "init_store failed\n");
        return 1;
    }
    // Up to four creates share the one bridge at a time. The pool is declared after the bridge, so
    // on an early return its destructor waits for running tasks while the bridge still exists.
    QThreadPool pool;
    pool.setMaxThreadCount(4);
    QList<QFuture<bool>> creates;
    for (int i = 0; i < kAccounts; ++i) {
        creates << QtConcurrent::run(&pool, [&bridge, i] {
            const QJsonObject args { { QStringLiteral("label"), QStringLiteral("Account %1").arg(i) },
                                     { QStringLiteral("algorithm"), QStringLiteral("ml_dsa_65") } };
            return bridge.call(QStringLiteral("create_wallet"), args, 120000).value(QStringLiteral("ok")).toBool();
        });
    }
    // result() blocks until its task is done, so once this loop ends no create is left to overlap
    // the measurements.
    for (auto& f : creates) {
        if (!f.result()) {
            std::fprintf(stderr, "create_wallet failed\n");
            return 1;
        }
    }
    std::printf("store: %d accounts, %lld bytes\n", kAccounts,
                static_cast<long long>(QFileInfo(dir.filePath(QStringLiteral("wallets.json"))).size()));

    const QString workDir = QuorvelWalletBackend::pythonWorkingDirectory(root);
    // Times the whole life of the process, from start to exit, in milliseconds: 23,500,000 ns
    // gives 23.5.
    const auto bareStart = [&] {
        QProcess p;
        p.setWorkingDirectory(workDir);
        p.setProcessChannelMode(QProcess::SeparateChannels);
        QElapsedTimer t;
        t.start();
        p.start(python, { QStringLiteral("-c"), QStringLiteral("pass") });
        p.waitForFinished(30000);
        return t.nsecsElapsed() / 1e6;
    };
    // The clock is read before the reply is inspected, so the check costs no measured time. A
    // reply without the expected objects yields an empty array, which gives -1 like any other
    // wrong count.
    const auto bridgeRoundTrip = [&] {
        QElapsedTimer t;
        t.start();
        const QJsonObject reply = bridge.call(QStringLiteral("list_wallets"), {}, 60000);
        const double ms = t.nsecsElapsed() / 1e6;
        const auto wallets = reply.value(QStringLiteral("result")).toObject().value(QStringLiteral("wallets"));
        return wallets.toArray().size() == kAccounts ? ms : -1.0;
    };

    // Warm the page cache and the byte-code cache before measuring.
    bareStart();
    bridgeRoundTrip();

    QList<double> bare;
    QList<double> round;
    // Alternating the two lets a slow spell of the machine fall on both series instead of one.
    for (int i = 0; i < rounds; ++i) {
        bare << bareStart();
        const double ms = bridgeRoundTrip();
        if (ms < 0) {
            std::fprintf(stderr, "list_wallets did not return %d accounts\n", kAccounts);
            return 1;
        }
        round << ms;
    }
    const double bareMs = median(bare);
    const double roundMs = median(round);
    std::printf("rounds: %d (medians)\n", rounds);
    std::printf("bare start (-c pass):        %8.2f ms\n", bareMs);
    std::printf("bridge list_wallets (100):   %8.2f ms\n", roundMs);
    // With medians of 30 ms and 20 ms this prints 1.50. The target is printed for the reader and
    // does not affect the exit code.
    std::printf("ratio bridge / bare:         %8.2f  (target <= 1.50)\n", bareMs > 0 ? roundMs / bareMs : 0.0);
    return 0;
}
