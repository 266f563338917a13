#include "FaultRelay.h"
#include "LocalChainNode.h"
#include "Money.h"
#include "QuorvelRpcClient.h"
#include "ScriptedPrompt.h"
#include "SendIntents.h"
#include "SendWidget.h"
#include "TestEnv.h"
#include "TransactionMonitor.h"
#include "TransactionStates.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <unistd.h>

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

// The wallet backend child this process runs now, or 0.
pid_t backendChild()
{
    const QString self = QString::number(getpid());
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!stat.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> fields = stat.readAll().split(')').value(1).trimmed().split(' ');
        if (fields.value(1) == self.toLatin1() && cmdline.readAll().contains("quorvel.qt_wallet_bridge"))
            return pid_t(pid.toInt());
    }
    return 0;
}

// Every transfer the node knows from the address.
QJsonArray nodeTransfersFrom(const LocalChainNode& node, const QString& address)
{
    QJsonArray from;
    for (const QJsonValue& tx : node.call(QStringLiteral("tx.listByAddress"), {address, 1000}).toArray()) {
        if (tx.toObject().value(QStringLiteral("from")).toString() == address)
            from.append(tx);
    }
    return from;
}


// The road with a relay that can spoil the node's replies in front of it, and a
// monitor that polls fast (started by the test when it wants).
struct RelayedRoad : Road
{
    FaultRelay relay{node.url()};
    TransactionMonitor monitor{&rpc, &database};

    RelayedRoad()
    {
        engine.setRpcEndpoint(relay.url().toString());
        monitor.setPollInterval(300);
        monitor.setFastPollInterval(200);
        monitor.setConfirmationThreshold(kFinality);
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
    void lostReplyThenRetryPaysOnce_data();
    void lostReplyThenRetryPaysOnce();
    void finalTransferIsNotPaidAgain();
    void leftOverIntentIsSettledAtStart_data();
    void leftOverIntentIsSettledAtStart();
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
    // Refused by the node, or stopped before the nonce could be fixed: never sent, nothing held back.
    const QList<WalletTx> rows = road.database.listTransactions(QString());
    QCOMPARE(rows.size(), nonce.isEmpty() ? 0 : 1);
    if (!rows.isEmpty())
        QCOMPARE(rows.at(0).state, QString(TxState::kFailed));
    QVERIFY(road.database.listLedgerEntries().isEmpty());
    QVERIFY(road.database.listSendIntents(QString()).isEmpty());
    QVERIFY(road.node.setGarbage(QStringLiteral("off")));
    QCOMPARE(road.node.nonce(road.alice.address, true), qint64(0));
    QVERIFY(send->isEnabled());
}

void TestSendRoad::lostReplyThenRetryPaysOnce_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<bool>("settleFirst");   // the monitor finds it on the node before the retry
    QTest::newRow("connection closed before the reply") << "close" << 0 << true;
    QTest::newRow("junk reply") << "junk" << 0 << true;
    QTest::newRow("reply after the time limit") << "delay" << 9500 << true;
    QTest::newRow("HTTP 500 after accepting") << "http500" << 0 << true;
    QTest::newRow("backend child killed") << "hold" << 60000 << true;
    QTest::newRow("node names another hash") << "otherhash" << 0 << true;
    QTest::newRow("connection closed, retry first") << "close" << 0 << false;
    QTest::newRow("HTTP 500, retry first") << "http500" << 0 << false;
    QTest::newRow("backend child killed, retry first") << "hold" << 60000 << false;
}

// The node accepted the transfer but its reply was lost or spoiled: the screen says it
// may have gone out, keeps it reserved, and Send again pays nothing twice.
void TestSendRoad::lostReplyThenRetryPaysOnce()
{
    QFETCH(QString, fault);
    QFETCH(int, delayMs);
    QFETCH(bool, settleFirst);
    RelayedRoad road;
    FaultRelay& relay = road.relay;
    TransactionMonitor& monitor = road.monitor;
    QVERIFY(relay.isRunning());
    if (settleFirst)
        monitor.start();
    ScriptedPrompt prompt;
    SendWidget widget(&road.engine, &road.rpc, &road.database, &monitor);
    widget.show();
    road.fill(widget);
    auto* balance = widget.findChild<QLabel*>(QStringLiteral("balanceLabel"));
    widget.findChild<QDoubleSpinBox*>(QStringLiteral("amountSpin"))->findChild<QLineEdit*>()->setText(
        QStringLiteral("2.5 QVL"));
    auto* send = widget.findChild<QPushButton*>(QStringLiteral("sendButton"));
    QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), 15000);   // verdict and base fee come in the background
    QVERIFY(relay.setFault(QStringLiteral("tx.sendRawTransaction"), fault, 1, delayMs));

    prompt.answerButton(QMessageBox::Yes);
    send->click();
    if (fault == QLatin1String("hold")) {
        QTRY_COMPARE_WITH_TIMEOUT(road.node.nonce(road.alice.address, true), qint64(1), 20000);
        const pid_t child = backendChild();
        QVERIFY(child > 0);
        QCOMPARE(::kill(child, SIGKILL), 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(prompt.calls.last().title, QStringLiteral("Transfer Not Confirmed"), 30000);
    QVERIFY(prompt.calls.last().text.startsWith(QStringLiteral("The transfer may have been sent.")));
    QCOMPARE(relay.spoiledReplies(), 1);
    QCOMPARE(nodeTransfersFrom(road.node, road.alice.address).size(), 1);
    QCOMPARE(road.database.listTransactions(QString()).size(), 1);
    QTRY_COMPARE(balance->text(), QStringLiteral("Confirmed: 10.000000000 QVL | Available: 7.499979000 QVL"));

    // Send again with the form as it stands: the same transfer, at most once on the node.
    QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), 15000);
    prompt.answerButton(QMessageBox::Yes);
    QSignalSpy sent(&widget, &SendWidget::transactionSent);
    send->click();
    QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 1, 30000);
    const QString hash = sent.at(0).at(0).toString();
    const QJsonArray onNode = nodeTransfersFrom(road.node, road.alice.address);
    QCOMPARE(onNode.size(), 1);
    QCOMPARE(onNode.at(0).toObject().value(QStringLiteral("hash")).toString(), hash);
    QCOMPARE(road.database.listTransactions(QString()).size(), 1);
    QCOMPARE(road.database.listTransactions(QString()).at(0).txid, hash);
    QCOMPARE(balance->text(), QStringLiteral("Confirmed: 10.000000000 QVL | Available: 7.499979000 QVL"));
    if (!settleFirst) {
        // The re-send itself went to the node, which knew the transfer already.
        QCOMPARE(prompt.calls.at(prompt.calls.size() - 2).title, QStringLiteral("Confirm Transaction"));
        monitor.start();
    }

    QCOMPARE(road.node.mineBlock(kFinality), qint64(kFinality));
    QTRY_COMPARE_WITH_TIMEOUT(road.database.getTransaction(hash).state, QString(TxState::kFinal), 15000);
    QVERIFY(road.database.listLedgerEntries().isEmpty());
    QCOMPARE(road.node.balance(road.alice.address), quint64(7499979000));
    QTRY_COMPARE_WITH_TIMEOUT(balance->text(),
                              QStringLiteral("Confirmed: 7.499979000 QVL | Available: 7.499979000 QVL"), 10000);
}

// A transfer whose reply was lost went all the way to FINAL before the user pressed
// Send again, as the box invites: nothing goes out a second time.
void TestSendRoad::finalTransferIsNotPaidAgain()
{
    RelayedRoad road;
    FaultRelay& relay = road.relay;
    TransactionMonitor& monitor = road.monitor;
    QVERIFY(relay.isRunning());
    monitor.start();
    ScriptedPrompt prompt;
    SendWidget widget(&road.engine, &road.rpc, &road.database, &monitor);
    widget.show();
    road.fill(widget);
    widget.findChild<QDoubleSpinBox*>(QStringLiteral("amountSpin"))->findChild<QLineEdit*>()->setText(
        QStringLiteral("2.5 QVL"));
    auto* send = widget.findChild<QPushButton*>(QStringLiteral("sendButton"));
    QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), 15000);
    QVERIFY(relay.setFault(QStringLiteral("tx.sendRawTransaction"), QStringLiteral("close"), 1, 0));
    prompt.answerButton(QMessageBox::Yes);
    send->click();
    QTRY_COMPARE_WITH_TIMEOUT(prompt.calls.last().title, QStringLiteral("Transfer Not Confirmed"), 30000);

    QTRY_VERIFY_WITH_TIMEOUT(!road.database.listTransactions(QString()).at(0).txid.startsWith(QLatin1String("intent:"))
                                 && road.database.listTransactions(QString()).at(0).state != TxState::kSigned,
                             20000);
    const QString hash = road.database.listTransactions(QString()).at(0).txid;
    QCOMPARE(road.node.mineBlock(kFinality), qint64(kFinality));
    QTRY_COMPARE_WITH_TIMEOUT(road.database.getTransaction(hash).state, QString(TxState::kFinal), 15000);

    QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), 15000);
    QSignalSpy sent(&widget, &SendWidget::transactionSent);
    prompt.answerButton(QMessageBox::Yes);
    send->click();
    QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 1, 30000);
    QCOMPARE(sent.at(0).at(0).toString(), hash);
    QCOMPARE(nodeTransfersFrom(road.node, road.alice.address).size(), 1);
    QCOMPARE(road.database.listTransactions(QString()).size(), 1);
    QCOMPARE(road.node.balance(road.alice.address), quint64(7499979000));
}

void TestSendRoad::leftOverIntentIsSettledAtStart_data()
{
    QTest::addColumn<bool>("sent");
    QTest::addColumn<bool>("buried");   // mined, then more than a page of newer transfers
    QTest::newRow("the dead wallet's child had sent it") << true << false;
    QTest::newRow("sent, mined, under 1 500 newer transfers") << true << true;
    QTest::newRow("it never left") << false << false;
}

// A wallet died between writing its intent and hearing back; the next start settles it.
void TestSendRoad::leftOverIntentIsSettledAtStart()
{
    QFETCH(bool, sent);
    QFETCH(bool, buried);
    Road road;
    const QJsonObject request{{QStringLiteral("from_address"), road.alice.address},
                              {QStringLiteral("to_address"), road.bob.address},
                              {QStringLiteral("amount"), QStringLiteral("1.000000000")},
                              {QStringLiteral("gas_limit"), 21000},
                              {QStringLiteral("max_fee"), 1},
                              {QStringLiteral("nonce"), 0}};
    SendIntent intent;
    intent.key = QStringLiteral("left-over");
    intent.txid = SendIntents::placeholderFor(intent.key);
    intent.accountId = road.alice.accountId;
    intent.fromAddress = road.alice.address;
    intent.operation = QStringLiteral("send_transaction");
    intent.request = QJsonDocument(request).toJson(QJsonDocument::Compact);
    intent.nonce = 0;
    intent.attempts = 1;
    WalletTx row;
    row.txid = intent.txid;
    row.direction = QStringLiteral("out");
    row.fromAccountId = road.alice.accountId;
    row.toAddress = road.bob.address;
    row.amount = kQvl;
    row.fee = 21000;
    row.state = TxState::kCreated;
    QVERIFY(SendIntents::write(&road.database, row, intent, nullptr));
    QString hash;
    if (sent) {
        const SendAttempt attempt = road.engine.sendThroughBackend(QStringLiteral("send_transaction"), request);
        QCOMPARE(int(attempt.outcome), int(SendAttempt::Outcome::Sent));
        hash = attempt.txHash;
    }
    if (buried) {
        QCOMPARE(road.node.mineBlock(), qint64(1));
        QString error;
        road.node.call(QStringLiteral("test.seedHistory"), {road.bob.address, road.alice.address, 1500}, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    QCOMPARE(road.database.getReservedBalance(road.alice.accountId, QStringLiteral("QVL")), -(kQvl + 21000));

    TransactionMonitor monitor(&road.rpc, &road.database);
    monitor.setPollInterval(300);
    monitor.setFastPollInterval(200);
    monitor.setIntentSettleWindow(500);
    monitor.start();
    if (buried) {
        QTRY_COMPARE_WITH_TIMEOUT(road.database.getTransaction(hash).state, QString(TxState::kConfirmed), 15000);
        QVERIFY(road.database.getTransaction(intent.txid).txid.isEmpty());
    } else if (sent) {
        QTRY_COMPARE_WITH_TIMEOUT(road.database.getTransaction(hash).state, QString(TxState::kMempool), 10000);
        QVERIFY(road.database.getTransaction(intent.txid).txid.isEmpty());
        QCOMPARE(road.database.getReservedBalance(road.alice.accountId, QStringLiteral("QVL")), -(kQvl + 21000));
        QCOMPARE(road.node.mineBlock(), qint64(1));
        QTRY_COMPARE_WITH_TIMEOUT(road.database.getTransaction(hash).state, QString(TxState::kConfirmed), 10000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(road.database.getTransaction(intent.txid).state, QString(TxState::kFailed), 10000);
        QCOMPARE(road.database.getTransaction(intent.txid).failureReason,
                 QStringLiteral("The transfer never reached the node."));
        QCOMPARE(road.node.nonce(road.alice.address, true), qint64(0));
    }
    QCOMPARE(road.database.listTransactions(QString()).size(), 1);
    QTRY_COMPARE(road.database.getReservedBalance(road.alice.accountId, QStringLiteral("QVL")), qint64(0));
}

QTEST_MAIN(TestSendRoad)
#include "tst_sendroad.moc"
