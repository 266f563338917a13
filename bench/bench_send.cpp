// The Send tab against real processes. Two figures:
//  1. keystroke-to-verdict in the recipient field, for an address the screen has judged
//     before and for one it has not, each as a ratio to one bare interpreter start;
//  2. the road from pressing Send to FINAL against the local chain node making a block
//     every second, as a multiple of block interval x finality depth, with the
//     transaction monitor's own polling intervals;
//  3. on the same runs, pressing Send to the transfer's row being in wallet.db, against
//     pressing Send to the backend child being started (the row must come first).
//
// Usage: bench_send [finality-depth] [road-runs]   (defaults 10 and 3)

#include "BenchPrompt.h"
#include "BenchStore.h"
#include "LocalChainNode.h"
#include "Money.h"
#include "QuorvelRpcClient.h"
#include "ScriptedPrompt.h"
#include "SendWidget.h"
#include "TransactionMonitor.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kBlockMs = 1000;
constexpr qint64 kQvl = Money::kBaseUnitsPerQvl;

// Whether this process has a wallet backend child right now.
double bareStartMs()
{
    QElapsedTimer clock;
    clock.start();
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("pass")});
    p.waitForFinished(10000);
    return clock.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.warning=false"));
    const int depth = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 3;

    QTemporaryDir dir;
    isolateBench(dir.path(), QStringLiteral("bench_send"));
    ScriptedPrompt prompt;
    answerYesAndReport(prompt);

    LocalChainNode node(kBlockMs, {QStringLiteral("--finality-depth"), QString::number(depth)});
    if (!node.isRunning()) {
        std::fprintf(stderr, "local chain node did not start\n");
        return 1;
    }
    QuorvelRpcClient rpc;
    WalletEngine engine(&rpc);
    engine.setRpcEndpoint(node.url().toString());
    QDir().mkpath(dir.filePath(QStringLiteral("data")));
    engine.openWallet(dir.filePath(QStringLiteral("data/wallets.json")));
    const WalletAccount alice = engine.createAccount(QStringLiteral("Alice"), 4099);
    const WalletAccount bob = engine.createAccount(QStringLiteral("Bob"), 4099);
    node.fund(alice.address, 1000 * kQvl);
    WalletDatabase database(dir.filePath(QStringLiteral("wallet.db")));
    database.initialize();
    TransactionMonitor monitor(&rpc, &database);
    monitor.setConfirmationThreshold(depth);
    monitor.start();

    SendWidget widget(&engine, &rpc, &database, &monitor);
    widget.show();
    auto* combo = widget.findChild<QComboBox*>(QStringLiteral("accountCombo"));
    combo->setCurrentIndex(combo->findData(alice.accountId));
    auto* recipient = widget.findChild<QLineEdit*>(QStringLiteral("recipientEdit"));
    auto* verdict = widget.findChild<QLabel*>(QStringLiteral("addressStatusLabel"));

    // 1. Keystrokes. Typing an address a character at a time: every prefix is new.
    QList<double> bare;
    bareStartMs();
    for (int i = 0; i < 15; ++i)
        bare << bareStartMs();
    QList<double> uncached;
    QList<double> cached;
    QElapsedTimer clock;
    for (int i = 1; i <= bob.address.size() && uncached.size() < 20; i += 2) {
        clock.start();
        recipient->setText(bob.address.left(i));
        uncached << clock.nsecsElapsed() / 1e6;
    }
    recipient->setText(bob.address);
    for (int i = 0; i < 200; ++i) {
        clock.start();
        recipient->setText(i % 2 ? bob.address : bob.address.left(5));
        cached << clock.nsecsElapsed() / 1e6;
    }
    const double bareMs = median(bare);
    std::printf("bare interpreter start:          %9.3f ms\n", bareMs);
    std::printf("keystroke, address not judged:   %9.3f ms  (%.2f x bare start)\n", median(uncached),
                median(uncached) / bareMs);
    std::printf("keystroke, address judged:       %9.3f ms  (%.4f x bare start)\n", median(cached),
                median(cached) / bareMs);
    std::printf("cached / uncached:               %9.4f     (target < 0.01)\n", median(cached) / median(uncached));
    std::printf("verdict shown: %s\n", qPrintable(verdict->text()));

    // 2. The road, Send to FINAL.
    auto* amount = widget.findChild<QDoubleSpinBox*>(QStringLiteral("amountSpin"))->findChild<QLineEdit*>();
    auto* send = widget.findChild<QPushButton*>(QStringLiteral("sendButton"));
    QList<double> roads;
    QList<double> toRow;
    QList<double> toChild;
    double rowAt = -1;
    QObject::connect(&database, &WalletDatabase::transactionAdded, &widget, [&](const WalletTx&) {
        if (rowAt < 0)
            rowAt = clock.nsecsElapsed() / 1e6;
    });
    for (int run = 0; run < runs; ++run) {
        recipient->setText(bob.address);
        amount->setText(QStringLiteral("1.5 QVL"));
        for (int waited = 0; !send->isEnabled() && waited < 20000; waited += 20)
            QTest::qWait(20);
        QSignalSpy finalized(&monitor, &TransactionMonitor::transactionFinalized);
        rowAt = -1;
        clock.start();
        send->click();
        // The child starts on a pool thread once the press has been handled.
        double childAt = -1;
        // It goes on from the node's nonce reply: events are delivered while it is watched.
        for (int spin = 0; spin < 20000 && childAt < 0; ++spin) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            if (backendChildRunning())
                childAt = clock.nsecsElapsed() / 1e6;
        }
        toRow << rowAt;
        toChild << childAt;
        if (!finalized.wait(depth * kBlockMs * 4 + 30000)) {
            std::fprintf(stderr, "run %d: no FINAL\n", run);
            return 1;
        }
        roads << clock.elapsed();
        std::printf("road %d: %7.0f ms; Send -> row in wallet.db %.3f ms, Send -> backend child started %.3f ms\n",
                    run + 1, roads.last(), toRow.last(), toChild.last());
    }
    const double multiple = double(kBlockMs) * depth;
    std::printf("road Send -> FINAL (median of %d): %7.0f ms = %.3f x (block %d ms x depth %d)  (target <= 1.2)\n",
                runs, median(roads), median(roads) / multiple, kBlockMs, depth);
    std::printf("Send -> row in wallet.db (median): %.3f ms = %.3f x Send -> backend child started (%.3f ms)"
                "  (target < 1: the row first)\n",
                median(toRow), median(toRow) / median(toChild), median(toChild));
    Prompt::setCurrent(nullptr);
    return 0;
}
