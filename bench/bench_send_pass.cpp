// Pressing Send to the backend child being started, while a pass of the resolver of
// unsettled sends is under way whose node replies come 3 s late, against the same press
// with no pass. The send goes on from its own replies, so the pass should cost it little.
//
// Usage: bench_send_pass [runs]   (default 5 of each, alternating)

#include "BenchPrompt.h"
#include "BenchStore.h"
#include "FaultRelay.h"
#include "LeftIntent.h"
#include "LocalChainNode.h"
#include "Money.h"
#include "QuorvelRpcClient.h"
#include "RequestsOut.h"
#include "ScriptedPrompt.h"
#include "SendIntents.h"
#include "SendWidget.h"
#include "TransactionMonitor.h"
#include "TransactionStates.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

constexpr qint64 kQvl = Money::kBaseUnitsPerQvl;
constexpr int kLateMs = 3000;

// Bob's transfer that a dead wallet signed (its hash kept) and that never left, at a
// nonce another transfer of his has since used: a pass asks for its status, the head,
// his nonce and his list.
void leaveUnsettled(WalletDatabase& database, const WalletAccount& bob, const WalletAccount& alice, int index)
{
    const LeftIntent left{QStringLiteral("unsettled-%1").arg(index), bob.accountId, bob.address, alice.address,
                          kQvl, 0, 100000, QString()};
    left.writeTo(database);
    SendIntents::recordSigned(&database, left.placeholder(), QStringLiteral("0x%1").arg(index + 1, 64, 16, QLatin1Char('0')));
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;

    QTemporaryDir dir;
    isolateBench(dir.path(), QStringLiteral("bench_send_pass"));
    ScriptedPrompt prompt;
    answerYesAndReport(prompt);

    LocalChainNode node(0, {});
    FaultRelay relay(node.url());
    if (!node.isRunning() || !relay.isRunning()) {
        std::fprintf(stderr, "local chain node or relay did not start\n");
        return 1;
    }
    QuorvelRpcClient rpc;
    rpc.setTimeoutMs(kLateMs * 4);
    WalletEngine engine(&rpc);
    engine.setRpcEndpoint(relay.url().toString());
    QDir().mkpath(dir.filePath(QStringLiteral("data")));
    engine.openWallet(dir.filePath(QStringLiteral("data/wallets.json")));
    const WalletAccount alice = engine.createAccount(QStringLiteral("Alice"), 4099);
    const WalletAccount bob = engine.createAccount(QStringLiteral("Bob"), 4099);
    node.fund(alice.address, 1000 * kQvl);
    node.fund(bob.address, 1000 * kQvl);
    WalletDatabase database(dir.filePath(QStringLiteral("wallet.db")));
    database.initialize();
    // Bob's nonce 0 is used: the pass goes all the way to his list.
    const QJsonObject used{{QStringLiteral("from_address"), bob.address}, {QStringLiteral("to_address"), alice.address},
                           {QStringLiteral("amount"), QStringLiteral("3.000000000")}, {QStringLiteral("nonce"), 0}};
    engine.sendThroughBackend(QStringLiteral("send_transaction"), used);
    node.mineBlock();
    leaveUnsettled(database, bob, alice, 0);
    TransactionMonitor monitor(&rpc, &database);

    SendWidget widget(&engine, &rpc, &database, &monitor);
    widget.show();
    auto* combo = widget.findChild<QComboBox*>(QStringLiteral("accountCombo"));
    combo->setCurrentIndex(combo->findData(alice.accountId));
    auto* recipient = widget.findChild<QLineEdit*>(QStringLiteral("recipientEdit"));
    auto* amount = widget.findChild<QDoubleSpinBox*>(QStringLiteral("amountSpin"))->findChild<QLineEdit*>();
    auto* send = widget.findChild<QPushButton*>(QStringLiteral("sendButton"));

    QList<double> withPass;
    QList<double> withoutPass;
    QElapsedTimer clock;
    for (int run = 0; run < 2 * runs; ++run) {
        const bool pass = run % 2 == 1;
        recipient->setText(bob.address);
        amount->setText(QStringLiteral("1.5 QVL"));
        for (int waited = 0; !send->isEnabled() && waited < 20000; waited += 20)
            QTest::qWait(20);
        // Every reply the pass waits for, and that the send never asks for, is late.
        for (const char* method : {"tx.getStatus", "tx.getTransactionStatus", "tx.getTransactionByHash",
                                   "tx.listByAddress"})
            relay.setFault(QString::fromLatin1(method), pass ? QStringLiteral("delay") : QStringLiteral("off"), 20,
                           kLateMs);
        // The pass begins while the press waits for the node's nonce.
        if (pass)
            QTimer::singleShot(0, &monitor, [&monitor] { monitor.resolveUnsettledSends(); });
        QSignalSpy sent(&widget, &SendWidget::transactionSent);
        clock.start();
        send->click();
        double childAt = -1;
        int lateOut = 0;
        while (childAt < 0 && clock.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            if (backendChildRunning()) {
                childAt = clock.nsecsElapsed() / 1e6;
                lateOut = requestsOut(rpc, "tx.get") + requestsOut(rpc, "tx.listByAddress");
            }
        }
        (pass ? withPass : withoutPass) << childAt;
        std::printf("run %d, %s: Send -> backend child started %.1f ms (late pass replies out then: %d)\n",
                    run / 2 + 1, pass ? "pass under way" : "no pass      ", childAt, lateOut);
        // The transfer's end and the pass's end, before the next press.
        if (sent.count() == 0 && !sent.wait(30000))
            std::fprintf(stderr, "run %d: not sent\n", run);
        QTest::qWait(pass ? 4 * kLateMs + 500 : 300);
        node.mineBlock();
    }
    std::printf("Send -> backend child started, pass under way (median of %d): %.1f ms\n", runs, median(withPass));
    std::printf("Send -> backend child started, no pass (median of %d):        %.1f ms\n", runs, median(withoutPass));
    std::printf("ratio: %.3f  (target <= 1.2)\n", median(withPass) / median(withoutPass));
    Prompt::setCurrent(nullptr);
    return 0;
}
