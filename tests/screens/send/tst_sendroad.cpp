#include "LocalChainNode.h"
#include "Money.h"
#include "QuorvelRpcClient.h"
#include "ScriptedPrompt.h"
#include "SendWidget.h"
#include "TestEnv.h"
#include "TransactionMonitor.h"
#include "TransactionStates.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"

#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

namespace {

constexpr qint64 kQvl = Money::kBaseUnitsPerQvl;
constexpr int kFinality = 3;

// A store with Alice (funded with 10 QVL) and Bob on an engine pointed at a fresh
// local chain node, and an activity database.
struct Road
{
    TestEnv env;
    LocalChainNode node{0, {QStringLiteral("--finality-depth"), QString::number(kFinality)}};
    QuorvelRpcClient rpc;
    WalletEngine engine{&rpc};
    WalletDatabase database{env.filePath(QStringLiteral("wallet.db"))};
    WalletAccount alice;
    WalletAccount bob;

    Road()
    {
        QVERIFY(node.isRunning());
        rpc.setRetryPolicy(0, 0);
        rpc.setTimeoutMs(5000);
        engine.setRpcEndpoint(node.url().toString());
        engine.balanceTracker()->setPollingInterval(200);
        QVERIFY(engine.openWallet(QDir(env.dataDir()).filePath(QStringLiteral("wallets.json"))));
        alice = engine.createAccount(QStringLiteral("Alice"), 4099);
        bob = engine.createAccount(QStringLiteral("Bob"), 4099);
        QVERIFY(node.fund(alice.address, 10 * kQvl));
        QVERIFY(database.initialize());
    }

    // Alice chosen, her balance shown, Bob as the recipient.
    void fill(SendWidget& widget) const
    {
        auto* combo = widget.findChild<QComboBox*>(QStringLiteral("accountCombo"));
        combo->setCurrentIndex(combo->findData(alice.accountId));
        QTRY_COMPARE_WITH_TIMEOUT(widget.findChild<QLabel*>(QStringLiteral("balanceLabel"))->text(),
                                  QStringLiteral("Confirmed: 10.000000000 QVL | Available: 10.000000000 QVL"),
                                  10000);
        widget.findChild<QLineEdit*>(QStringLiteral("recipientEdit"))->setText(bob.address);
    }
};

} // namespace

// The whole road of a transfer through real processes: the Send tab, the
// stand-in backend child, the local chain node, the activity database and the
// transaction monitor.
class TestSendRoad : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { quorvelTestInit(); }
    void sendToFinality();
    void nodeRefusalRecordsNothing_data();
    void nodeRefusalRecordsNothing();
};

void TestSendRoad::sendToFinality()
{
    Road road;
    LocalChainNode& node = road.node;
    WalletDatabase& database = road.database;
    const WalletAccount& alice = road.alice;
    TransactionMonitor monitor(&road.rpc, &database);
    monitor.setPollInterval(300);
    monitor.setFastPollInterval(200);
    monitor.setConfirmationThreshold(kFinality);
    monitor.start();

    ScriptedPrompt prompt;
    SendWidget widget(&road.engine, &road.rpc, &database, &monitor);
    widget.show();
    auto* balance = widget.findChild<QLabel*>(QStringLiteral("balanceLabel"));
    road.fill(widget);
    widget.findChild<QDoubleSpinBox*>(QStringLiteral("amountSpin"))->findChild<QLineEdit*>()->setText(
        QStringLiteral("2.5 QVL"));
    auto* send = widget.findChild<QPushButton*>(QStringLiteral("sendButton"));
    QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), 15000);   // verdict and base fee come in the background

    prompt.answerButton(QMessageBox::Yes);
    QSignalSpy sent(&widget, &SendWidget::transactionSent);
    send->click();
    QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 1, 30000);
    const QString hash = sent.at(0).at(0).toString();
    QVERIFY(hash.startsWith(QLatin1String("0x")));

    // In the node's mempool; recorded with its two reservations; tracked.
    QCOMPARE(node.txStatus(hash).value(QStringLiteral("finalized")).toBool(true), false);
    QCOMPARE(node.nonce(alice.address, true), qint64(1));
    WalletTx tx = database.getTransaction(hash);
    QCOMPARE(tx.state, QString(TxState::kMempool));
    QCOMPARE(tx.amount, 2500000000);
    QCOMPARE(tx.fee, qint64(21000));
    QVERIFY(!tx.rawTx.isEmpty());
    QList<LedgerEntry> entries = database.getLedgerEntries(hash);
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries.at(0).type, QStringLiteral("PENDING_OUT"));
    QCOMPARE(entries.at(0).delta, -2500000000);
    QCOMPARE(entries.at(1).type, QStringLiteral("FEE_RESERVED"));
    QCOMPARE(entries.at(1).delta, qint64(-21000));
    QVERIFY(monitor.trackedTransactions().contains(hash));
    QTRY_COMPARE(balance->text(), QStringLiteral("Confirmed: 10.000000000 QVL | Available: 7.499979000 QVL"));

    // A block: the monitor sees the inclusion and releases the reservation;
    // the node has taken amount plus fee.
    QSignalSpy mined(&monitor, &TransactionMonitor::transactionMined);
    QCOMPARE(node.mineBlock(), qint64(1));
    QTRY_COMPARE_WITH_TIMEOUT(mined.count(), 1, 10000);
    tx = database.getTransaction(hash);
    QCOMPARE(tx.state, QString(TxState::kConfirmed));
    QCOMPARE(tx.blockHeight, qint64(1));
    QVERIFY(database.getLedgerEntries(hash).isEmpty());
    QCOMPARE(node.balance(alice.address), quint64(7499979000));
    QTRY_COMPARE_WITH_TIMEOUT(balance->text(),
                              QStringLiteral("Confirmed: 7.499979000 QVL | Available: 7.499979000 QVL"), 10000);

    // Finality depth reached: FINAL, and an outgoing transfer books nothing more.
    QSignalSpy finalized(&monitor, &TransactionMonitor::transactionFinalized);
    QCOMPARE(node.mineBlock(kFinality - 1), qint64(kFinality));
    QTRY_COMPARE_WITH_TIMEOUT(finalized.count(), 1, 10000);
    tx = database.getTransaction(hash);
    QCOMPARE(tx.state, QString(TxState::kFinal));
    QCOMPARE(tx.confirmations, kFinality);
    QVERIFY(database.getLedgerEntries(hash).isEmpty());
    QCOMPARE(database.getReservedBalance(alice.accountId, QStringLiteral("QVL")), qint64(0));
    QCOMPARE(balance->text(), QStringLiteral("Confirmed: 7.499979000 QVL | Available: 7.499979000 QVL"));
}

void TestSendRoad::nodeRefusalRecordsNothing_data()
{
    QTest::addColumn<QString>("nonce");
    QTest::addColumn<QString>("garbage");
    QTest::newRow("bad nonce") << "7" << "off";
    QTest::newRow("node answers garbage") << "" << "text";
}

void TestSendRoad::nodeRefusalRecordsNothing()
{
    QFETCH(QString, nonce);
    QFETCH(QString, garbage);
    Road road;
    ScriptedPrompt prompt;
    SendWidget widget(&road.engine, &road.rpc, &road.database, nullptr);
    road.fill(widget);
    widget.findChild<QLineEdit*>(QStringLiteral("nonceEdit"))->setText(nonce);
    auto* send = widget.findChild<QPushButton*>(QStringLiteral("sendButton"));
    QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), 15000);
    QVERIFY(road.node.setGarbage(garbage));

    prompt.answerButton(QMessageBox::Yes);
    QSignalSpy failed(&widget, &SendWidget::error);
    send->click();
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 60000);
    QCOMPARE(prompt.calls.last().title, QStringLiteral("Send Failed"));
    QVERIFY(!prompt.calls.last().text.isEmpty());
    QVERIFY(road.database.listTransactions(QString()).isEmpty());
    QVERIFY(road.database.listLedgerEntries().isEmpty());
    QVERIFY(road.node.setGarbage(QStringLiteral("off")));
    QCOMPARE(road.node.nonce(road.alice.address, true), qint64(0));
    QVERIFY(send->isEnabled());
}

QTEST_MAIN(TestSendRoad)
#include "tst_sendroad.moc"
