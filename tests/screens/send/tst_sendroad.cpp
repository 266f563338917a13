#include "FaultRelay.h"
#include "LeftIntent.h"
#include "IntentResolver.h"
#include "LocalChainNode.h"
#include "Money.h"
#include "QuorvelRpcClient.h"
#include "ResolverPass.h"
#include "RequestsOut.h"
#include "RpcReply.h"
#include "ScriptedPrompt.h"
#include "SendAttempts.h"
#include "SendIntents.h"
#include "SendRoad.h"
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
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <memory>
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
    void fill(SendWidget& widget,
              const QString& balance = QStringLiteral("Confirmed: 10.000000000 QVL | Available: 10.000000000 QVL")) const
    {
        auto* combo = widget.findChild<QComboBox*>(QStringLiteral("accountCombo"));
        combo->setCurrentIndex(combo->findData(alice.accountId));
        QTRY_COMPARE_WITH_TIMEOUT(widget.findChild<QLabel*>(QStringLiteral("balanceLabel"))->text(), balance, 10000);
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

// What a wallet that died mid-send leaves: an intent of `from` paying `to` the amount at
// `nonce`, with the request its backend child was given, and its reservation.
QJsonObject leaveIntent(Road& road, const WalletAccount& from, const WalletAccount& to, qint64 amount, qint64 nonce,
                        const QString& key, qint64 validUntil, const QString& dataHex = QString())
{
    const LeftIntent left{key, from.accountId, from.address, to.address, amount, nonce, validUntil, dataHex};
    const QJsonObject request = left.writeTo(road.database);
    [&] { QVERIFY(!request.isEmpty()); }();
    return request;
}

// An intent of 1 QVL to Bob at nonce 0 left by a wallet that died mid-send, whose
// transfer reached the node all the same.
SendAttempt leftThenDelivered(Road& road, const QString& key)
{
    const QJsonObject request = leaveIntent(road, road.alice, road.bob, kQvl, 0, key, 1000);
    return road.engine.sendThroughBackend(QStringLiteral("send_transaction"), request);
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

void setAmount(SendWidget& widget, const QString& text)
{
    widget.findChild<QDoubleSpinBox*>(QStringLiteral("amountSpin"))->findChild<QLineEdit*>()->setText(text);
}

// The Send tab shown with Alice paying Bob 2.5 QVL, and its Send button once it can send.
QPushButton* readyToSend(const Road& road, SendWidget& widget,
                         const QString& balance = QStringLiteral("Confirmed: 10.000000000 QVL | Available: 10.000000000 QVL"))
{
    widget.show();
    road.fill(widget, balance);
    setAmount(widget, QStringLiteral("2.5 QVL"));
    auto* send = widget.findChild<QPushButton*>(QStringLiteral("sendButton"));
    [&] { QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), 15000); }();
    return send;
}

// The wallet closed and started again on the road's files: a fresh activity database
// object, monitor and Send tab, with the form filled in as before.
struct RestartedWallet
{
    // Opened before the screen is made on it, as at start-up.
    struct OpenedDatabase : WalletDatabase
    {
        explicit OpenedDatabase(const QString& path)
            : WalletDatabase(path)
        {
            QVERIFY(initialize());
        }
    };

    OpenedDatabase database;
    TransactionMonitor monitor;
    SendWidget widget;

    RestartedWallet(RelayedRoad& road, const QString& balance)
        : database(road.env.filePath(QStringLiteral("wallet.db")))
        , monitor(&road.rpc, &database)
        , widget(&road.engine, &road.rpc, &database, &monitor)
    {
        road.monitor.stop();
        monitor.setPollInterval(300);
        monitor.setFastPollInterval(200);
        monitor.setConfirmationThreshold(kFinality);
        monitor.start();
        widget.show();
        road.fill(widget, balance);
        setAmount(widget, QStringLiteral("2.5 QVL"));
    }
};

// The row of the road's one transfer has left the unknown states: the monitor found it on the node.
bool foundOnNode(WalletDatabase& database)
{
    const QList<WalletTx> rows = database.listTransactions(QString());
    return rows.size() == 1 && !SendIntents::isPlaceholder(rows.at(0).txid)
        && !SendIntents::isUnresolvedState(rows.at(0).state);
}

// The nonce a send's intent row asked the backend to sign with; -1 for none.
int nonceSigned(WalletDatabase& database, const QString& hash)
{
    return QJsonDocument::fromJson(database.getSendIntent(hash).request).object().value(QStringLiteral("nonce")).toInt(-1);
}

// The balance line's Available figure in base units; -1 when it shows none.
qint64 availableShown(const QLabel* label)
{
    const QString mark = QStringLiteral("Available: ");
    const QString text = label->text();
    const int at = text.indexOf(mark);
    if (at < 0)
        return -1;
    const Money::ParseResult figure = Money::parse(text.mid(at + mark.size()).remove(QStringLiteral(" QVL")));
    return figure.ok ? figure.units : -1;
}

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
    void paidTransferIsAskedAbout_data();
    void paidTransferIsAskedAbout();
    void leftOverIntentIsSettledAtStart_data();
    void leftOverIntentIsSettledAtStart();
    void chainMovingWhileTheListIsReadExpiresNothing();
    void transferAtTheNonceIsJudgedByWhatWasSigned_data();
    void transferAtTheNonceIsJudgedByWhatWasSigned();
    void unanswerableIntentWaitsAlone_data();
    void unanswerableIntentWaitsAlone();
    void refusalNamesTheTransferHoldingTheNonce_data();
    void refusalNamesTheTransferHoldingTheNonce();
    void inclusionKeepsAvailableUntilRead_data();
    void inclusionKeepsAvailableUntilRead();
    void nonceOverrideReplacesTheHeldTransfer_data();
    void nonceOverrideReplacesTheHeldTransfer();
    void earlierFoundWhileAskedIsNotPaidAgain_data();
    void earlierFoundWhileAskedIsNotPaidAgain();
    void twoScreensOfOneAccountSendAtOnce_data();
    void twoScreensOfOneAccountSendAtOnce();
    void sendGoesOnWhileAPassWaitsForTheNode();
    void boxWhileATickWaitsHoldsNoPass();
    void passFindsAreHandedOverWithoutAWait();
    void replacedTransferEndIsTold();
    void foundWhileToldUnknownIsShownSubmitted();
    void sentIsToldBeforeTheMonitorLooks();
    void lockDuringANodeReadSendsNothing_data();
    void lockDuringANodeReadSendsNothing();
    void notHeldTransferGivesWay_data();
    void notHeldTransferGivesWay();
    void ownTransferPendingInTheListIsHeld();
    void sameDetailsAfterItsBlockAreANewTransfer();
    void nonceUsedWithoutAListBlocksNothing();
    void sendTakesTheNonceADroppedTransferLeft();
    void refusalForAHeldNonceNamesItsHolder();
    void notHeldTransferExpires();
    void notHeldEndedWhileAskedGivesBackTheNonce();
    void refusalBehindANotHeldTransferNamesIt();
    void droppedTransferSentAgain_data();
    void droppedTransferSentAgain();
    void whatIsTypedWhileASendIsOutIsKept();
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
    // Valid Until left empty: the head then (0) plus the wallet's span.
    const QList<SendIntent> intents = database.listSendIntents(QString());
    QCOMPARE(intents.size(), 1);
    QCOMPARE(SendRoad::requestOf(intents.at(0)).value(QStringLiteral("valid_until")).toInteger(),
             SendRoad::kValidityBlocks);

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
    QTest::addColumn<bool>("settleFirst");   // found on the node, and the wallet restarted, before the retry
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

    if (settleFirst) {
        // Found on the node, then the wallet is started again: Send again with the same
        // details asks before paying a second time, and No sends nothing. A transfer
        // whose hash the wallet never learnt is known by its nonce once in a block.
        int mined = 0;
        if (fault == QLatin1String("hold"))
            QCOMPARE(road.node.mineBlock(), qint64(++mined));
        QTRY_VERIFY_WITH_TIMEOUT(foundOnNode(road.database), 20000);
        const QString hash = road.database.listTransactions(QString()).at(0).txid;
        widget.hide();
        RestartedWallet again(road, mined > 0 ? QStringLiteral("Confirmed: 7.499979000 QVL | Available: 7.499979000 QVL")
                                              : QStringLiteral("Confirmed: 10.000000000 QVL | Available: 7.499979000 QVL"));
        auto* sendAgain = again.widget.findChild<QPushButton*>(QStringLiteral("sendButton"));
        QTRY_VERIFY_WITH_TIMEOUT(sendAgain->isEnabled(), 15000);
        prompt.answerButton(QMessageBox::No);
        sendAgain->click();
        QTRY_COMPARE_WITH_TIMEOUT(prompt.calls.last().title, SendRoadTexts::paidTitle(), 15000);
        QCOMPARE(nodeTransfersFrom(road.node, road.alice.address).size(), 1);
        QCOMPARE(road.node.mineBlock(kFinality - mined), qint64(kFinality));
        QTRY_COMPARE_WITH_TIMEOUT(again.database.getTransaction(hash).state, QString(TxState::kFinal), 15000);
        QVERIFY(again.database.listLedgerEntries().isEmpty());
        QCOMPARE(again.database.listTransactions(QString()).size(), 1);
        QCOMPARE(road.node.balance(road.alice.address), quint64(7499979000));
        return;
    }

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
    // The re-send itself went to the node, which knew the transfer already.
    QCOMPARE(prompt.calls.at(prompt.calls.size() - 2).title, QStringLiteral("Confirm Transaction"));
    monitor.start();

    QCOMPARE(road.node.mineBlock(kFinality), qint64(kFinality));
    QTRY_COMPARE_WITH_TIMEOUT(road.database.getTransaction(hash).state, QString(TxState::kFinal), 15000);
    QVERIFY(road.database.listLedgerEntries().isEmpty());
    QCOMPARE(road.node.balance(road.alice.address), quint64(7499979000));
    QTRY_COMPARE_WITH_TIMEOUT(balance->text(),
                              QStringLiteral("Confirmed: 7.499979000 QVL | Available: 7.499979000 QVL"), 10000);
}

void TestSendRoad::paidTransferIsAskedAbout_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<bool>("restart");    // the wallet is started again before Send again
    QTest::addColumn<bool>("payAgain");   // the answer to "pay the same again?"
    QTest::addColumn<bool>("beforeBlock");   // Send again while the one found waits for its block
    QTest::addColumn<bool>("forgotten");     // found, and then the node no longer holds it
    QTest::newRow("reply lost") << "close" << 0 << false << false << false << false;
    QTest::newRow("reply lost, wallet restarted") << "close" << 0 << true << false << false << false;
    QTest::newRow("delivered 65 s late") << "late" << 65000 << false << false << false << false;
    QTest::newRow("delivered late, restarted, paid again on purpose") << "late" << 6000 << true << true << false << false;
    QTest::newRow("reply lost, asked again before its block") << "close" << 0 << false << false << true << false;
    QTest::newRow("reply lost, then no longer held by the node") << "close" << 0 << false << false << true << true;
    QTest::newRow("reply lost, then no longer held, sent in its place")
        << "close" << 0 << false << true << true << true;
}

// The reply to a transfer was lost and the node took it, perhaps long after: it went all
// the way to FINAL before the user pressed Send again with the same details, as the box
// invites. Nothing goes out a second time unless the user says so, across a restart too.
// One the node no longer holds is never called paid: the same details are that transfer
// again, and the status line tells how it ends.
void TestSendRoad::paidTransferIsAskedAbout()
{
    QFETCH(QString, fault);
    QFETCH(int, delayMs);
    QFETCH(bool, restart);
    QFETCH(bool, payAgain);
    QFETCH(bool, beforeBlock);
    QFETCH(bool, forgotten);
    constexpr qint64 kValidUntil = 5;
    RelayedRoad road;
    QVERIFY(road.relay.isRunning());
    road.monitor.start();
    ScriptedPrompt prompt;
    auto first = std::make_unique<SendWidget>(&road.engine, &road.rpc, &road.database, &road.monitor);
    first->show();
    road.fill(*first);
    setAmount(*first, QStringLiteral("2.5 QVL"));
    if (forgotten)
        first->findChild<QLineEdit*>(QStringLiteral("validUntilEdit"))->setText(QString::number(kValidUntil));
    auto* send = first->findChild<QPushButton*>(QStringLiteral("sendButton"));
    QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), 15000);
    QVERIFY(road.relay.setFault(QStringLiteral("tx.sendRawTransaction"), fault, 1, delayMs));
    prompt.answerButton(QMessageBox::Yes);
    send->click();
    QTRY_COMPARE_WITH_TIMEOUT(prompt.calls.last().title, SendRoadTexts::unknownTitle(), 30000);

    // However late the node takes it, the monitor finds it and follows it to the end.
    QTRY_VERIFY_WITH_TIMEOUT(foundOnNode(road.database), delayMs + 20000);
    const QString hash = road.database.listTransactions(QString()).at(0).txid;
    auto toFinal = [&] {
        QCOMPARE(road.node.mineBlock(kFinality), qint64(kFinality));
        QTRY_COMPARE_WITH_TIMEOUT(road.database.getTransaction(hash).state, QString(TxState::kFinal), 15000);
    };
    if (!beforeBlock)
        toFinal();
    if (forgotten) {
        QVERIFY(road.node.forgetTx(hash));
        QTRY_VERIFY_WITH_TIMEOUT(road.database.getSendIntent(hash).nodeLost, 15000);
        // The line that follows it says so before any press.
        QTRY_COMPARE_WITH_TIMEOUT(first->findChild<QLabel*>(QStringLiteral("statusLabel"))->text(),
                                  SendRoadTexts::notHeldStatus(hash), 10000);
    }

    std::unique_ptr<RestartedWallet> again;
    SendWidget* widget = first.get();
    WalletDatabase* database = &road.database;
    if (restart) {
        first.reset();
        again = std::make_unique<RestartedWallet>(
            road, QStringLiteral("Confirmed: 7.499979000 QVL | Available: 7.499979000 QVL"));
        widget = &again->widget;
        database = &again->database;
        send = widget->findChild<QPushButton*>(QStringLiteral("sendButton"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), 15000);
    const int asked = int(prompt.calls.size());
    prompt.answerButton(payAgain ? QMessageBox::Yes : QMessageBox::No);
    if (payAgain)
        prompt.answerButton(QMessageBox::Yes);   // "Confirm Transaction"
    QSignalSpy sent(widget, &SendWidget::transactionSent);
    send->click();
    QTRY_VERIFY_WITH_TIMEOUT(prompt.calls.size() > asked, 15000);
    auto* status = widget->findChild<QLabel*>(QStringLiteral("statusLabel"));
    if (forgotten) {
        // Its first box says what it is: the same transfer, to go to the node again.
        QCOMPARE(prompt.calls.at(asked).title, SendRoadTexts::sendAgainTitle());
        QVERIFY2(prompt.calls.at(asked).text.contains(QStringLiteral("was sent, but the node no longer holds it")),
                 qPrintable(prompt.calls.at(asked).text));
        if (!payAgain) {
            QCOMPARE(int(prompt.calls.size()), asked + 1);
            QCOMPARE(status->text(), SendRoadTexts::notHeldStatus(hash));
            // The line that named it tells how it ended: Bob was never paid.
            road.node.mineBlock(int(kValidUntil) + kFinality + 1);
            QTRY_COMPARE_WITH_TIMEOUT(database->getTransaction(hash).state, QString(TxState::kDropped), 15000);
            QTRY_COMPARE_WITH_TIMEOUT(status->text(),
                                      QStringLiteral("Transaction failed: The node no longer held the transfer, and it "
                                                     "expired at height %1.").arg(kValidUntil),
                                      10000);
            QCOMPARE(road.node.balance(road.bob.address), quint64(0));
            return;
        }
        // The same details at its nonce sign that very transfer: it goes out again, once, and
        // the line follows it to its end.
        QTRY_COMPARE_WITH_TIMEOUT(int(prompt.calls.size()), asked + 3, 30000);
        QCOMPARE(prompt.kindsAndTitles().mid(asked),
                 (QStringList{QStringLiteral("question:") + SendRoadTexts::sendAgainTitle(),
                              QStringLiteral("question:Confirm Transaction"),
                              QStringLiteral("information:") + SendRoadTexts::sameTransferTitle()}));
        // Said as what it is: that transfer went to the node again, not "nothing went out".
        QCOMPARE(prompt.calls.at(asked + 2).text, SendRoadTexts::sentAgainText(hash));
        QTRY_VERIFY_WITH_TIMEOUT(!database->getSendIntent(hash).nodeLost, 15000);
        toFinal();
        QTRY_COMPARE_WITH_TIMEOUT(status->text(),
                                  QStringLiteral("Final in block %1: %2")
                                      .arg(database->getTransaction(hash).blockHeight)
                                      .arg(hash),
                                  10000);
        QCOMPARE(sent.count(), 0);
        QCOMPARE(nodeTransfersFrom(road.node, road.alice.address).size(), 1);
        QCOMPARE(road.node.balance(road.bob.address), quint64(2500000000));
        QCOMPARE(database->getReservedBalance(road.alice.accountId, QStringLiteral("QVL")), qint64(0));
        return;
    }
    QCOMPARE(prompt.calls.at(asked).title, SendRoadTexts::paidTitle());
    QVERIFY(prompt.calls.at(asked).text.contains(hash));
    QCOMPARE(prompt.calls.at(asked).defaultButton, QMessageBox::No);
    if (!payAgain) {
        QCOMPARE(int(prompt.calls.size()), asked + 1);
        QCOMPARE(status->text(), QStringLiteral("Already paid: ") + hash);
        if (beforeBlock) {
            // The line has named it: its block and finality add no second line about it.
            toFinal();
            QTest::qWait(500);
            QCOMPARE(status->text(), QStringLiteral("Already paid: ") + hash);
        }
        // The form is cleared; the same details typed again ask again.
        prompt.answerButton(QMessageBox::No);
        road.fill(*widget, QStringLiteral("Confirmed: 7.499979000 QVL | Available: 7.499979000 QVL"));
        setAmount(*widget, QStringLiteral("2.5 QVL"));
        QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), 15000);
        send->click();
        QTRY_COMPARE_WITH_TIMEOUT(int(prompt.calls.size()), asked + 2, 15000);
        QCOMPARE(prompt.calls.last().title, SendRoadTexts::paidTitle());
        QTest::qWait(300);
        QCOMPARE(int(prompt.calls.size()), asked + 2);
        QCOMPARE(sent.count(), 0);
        QCOMPARE(nodeTransfersFrom(road.node, road.alice.address).size(), 1);
        QCOMPARE(database->listTransactions(QString()).size(), 1);
        QCOMPARE(database->getTransaction(hash).state, QString(TxState::kFinal));
        QCOMPARE(road.node.balance(road.alice.address), quint64(7499979000));
        return;
    }
    // A second, separate payment, as the user asked: the next nonce.
    QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 1, 30000);
    QCOMPARE(prompt.calls.at(asked + 1).title, QStringLiteral("Confirm Transaction"));
    const QJsonArray onNode = nodeTransfersFrom(road.node, road.alice.address);
    QCOMPARE(onNode.size(), 2);
    QVERIFY(sent.at(0).at(0).toString() != hash);
    QCOMPARE(road.node.nonce(road.alice.address, true), qint64(2));
    QCOMPARE(database->listTransactions(QString()).size(), 2);
}

void TestSendRoad::leftOverIntentIsSettledAtStart_data()
{
    QTest::addColumn<QString>("before");   // what became of it while no wallet ran
    QTest::addColumn<int>("earlier");      // transfers on the address's list before it
    QTest::addColumn<bool>("earlierOwn");  // ... sent by the address itself (its nonce moves on)
    QTest::addColumn<int>("newer");        // transfers mined after it
    QTest::addColumn<int>("pageCap");      // the most the node lists per page (0: no cap)
    QTest::newRow("the dead wallet's child had sent it") << "sent" << 0 << false << 0 << 0;
    QTest::newRow("sent, mined, under 1 500 newer transfers") << "sent" << 0 << false << 1500 << 0;
    QTest::newRow("sent, mined, under 150 newer, pages of 100") << "sent" << 0 << false << 150 << 100;
    QTest::newRow("sent, mined, under 150 newer, pages of 10 (read over passes)")
        << "sent" << 0 << false << 150 << 10;
    QTest::newRow("sent, mined, the newest of 1 500, pages of 10") << "sent" << 1500 << false << 0 << 10;
    QTest::newRow("it never left, and expired") << "never" << 0 << false << 0 << 0;
    QTest::newRow("it never left, after 150 of its own, pages of 1, and expired") << "never" << 150 << true << 0 << 1;
    QTest::newRow("it never left; its nonce paid another transfer") << "replaced" << 0 << false << 0 << 0;
}

// A wallet died between writing its intent and hearing back; the next start settles it.
void TestSendRoad::leftOverIntentIsSettledAtStart()
{
    QFETCH(QString, before);
    QFETCH(int, earlier);
    QFETCH(bool, earlierOwn);
    QFETCH(int, newer);
    QFETCH(int, pageCap);
    Road road;
    auto seed = [&road](const WalletAccount& from, const WalletAccount& to, int count) {
        QString error;
        road.node.call(QStringLiteral("test.seedHistory"), {from.address, to.address, count}, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    };
    if (earlier > 0)
        seed(earlierOwn ? road.alice : road.bob, earlierOwn ? road.bob : road.alice, earlier);
    const qint64 nonce = road.node.nonce(road.alice.address, true);
    const qint64 validUntil = road.node.headHeight() + 2;
    const QJsonObject request =
        leaveIntent(road, road.alice, road.bob, kQvl, nonce, QStringLiteral("left-over"), validUntil);
    QVERIFY(!request.isEmpty());
    const QString placeholder = SendIntents::placeholderFor(QStringLiteral("left-over"));
    QString hash;
    if (before == QLatin1String("sent")) {
        const SendAttempt attempt = road.engine.sendThroughBackend(QStringLiteral("send_transaction"), request);
        QCOMPARE(int(attempt.outcome), int(SendAttempt::Outcome::Sent));
        hash = attempt.txHash;
    } else if (before == QLatin1String("replaced")) {
        QJsonObject other = request;
        other.insert(QStringLiteral("amount"), QStringLiteral("3.000000000"));
        QCOMPARE(int(road.engine.sendThroughBackend(QStringLiteral("send_transaction"), other).outcome),
                 int(SendAttempt::Outcome::Sent));
        QCOMPARE(road.node.mineBlock(), qint64(1));
    }
    if (earlier > 0 && before == QLatin1String("sent"))
        QVERIFY(road.node.mineBlock() > 0);
    if (newer > 0) {
        QCOMPARE(road.node.mineBlock(), qint64(1));
        seed(road.bob, road.alice, newer);
    }
    if (pageCap > 0)
        QCOMPARE(road.node.call(QStringLiteral("test.setListPageCap"), {pageCap}).toBool(), true);
    QCOMPARE(road.database.getReservedBalance(road.alice.accountId, QStringLiteral("QVL")), -(kQvl + 21000));

    TransactionMonitor monitor(&road.rpc, &road.database);
    monitor.setPollInterval(300);
    monitor.setFastPollInterval(200);
    monitor.setConfirmationThreshold(kFinality);
    monitor.start();
    if (newer > 0 || (earlier > 0 && before == QLatin1String("sent"))) {
        QTRY_COMPARE_WITH_TIMEOUT(road.database.getTransaction(hash).state, QString(TxState::kConfirmed), 15000);
        QVERIFY(road.database.getTransaction(placeholder).txid.isEmpty());
    } else if (before == QLatin1String("sent")) {
        // Its hash never learnt and its nonce not yet used: only a block can tell it is this one.
        QTest::qWait(900);
        QCOMPARE(road.database.getTransaction(placeholder).state, QString(TxState::kCreated));
        QCOMPARE(road.database.getReservedBalance(road.alice.accountId, QStringLiteral("QVL")), -(kQvl + 21000));
        QCOMPARE(road.node.mineBlock(), qint64(1));
        QTRY_COMPARE_WITH_TIMEOUT(road.database.getTransaction(hash).state, QString(TxState::kConfirmed), 10000);
    } else if (before == QLatin1String("replaced")) {
        // Held until the block that used its nonce can no longer be replaced.
        QTest::qWait(900);
        QCOMPARE(road.database.getTransaction(placeholder).state, QString(TxState::kCreated));
        QCOMPARE(road.node.mineBlock(kFinality - 1), qint64(kFinality));
        QTest::qWait(900);
        QCOMPARE(road.database.getTransaction(placeholder).state, QString(TxState::kCreated));
        QCOMPARE(road.database.getReservedBalance(road.alice.accountId, QStringLiteral("QVL")), -(kQvl + 21000));
        QCOMPARE(road.node.mineBlock(), qint64(kFinality + 1));
        QTRY_COMPARE_WITH_TIMEOUT(road.database.getTransaction(placeholder).state, QString(TxState::kFailed), 10000);
        QCOMPARE(road.database.getTransaction(placeholder).failureReason,
                 QStringLiteral("Nonce 0 was used by another transfer; this one can never be included."));
    } else {
        // However long it stays unseen, only the chain passing its validity ends it.
        QTest::qWait(1500);
        QCOMPARE(road.database.getTransaction(placeholder).state, QString(TxState::kCreated));
        const qint64 lastValid = validUntil + kFinality;
        QCOMPARE(road.node.mineBlock(int(lastValid - road.node.headHeight())), lastValid);
        QTest::qWait(900);
        QCOMPARE(road.database.getTransaction(placeholder).state, QString(TxState::kCreated));
        QCOMPARE(road.node.mineBlock(), lastValid + 1);
        QTRY_COMPARE_WITH_TIMEOUT(road.database.getTransaction(placeholder).state, QString(TxState::kFailed), 10000);
        QCOMPARE(road.database.getTransaction(placeholder).failureReason,
                 QStringLiteral("The transfer never reached the node and expired at height %1.").arg(validUntil));
        QCOMPARE(road.node.nonce(road.alice.address, true), nonce);
    }
    QCOMPARE(road.database.listTransactions(QString()).size(), 1);
    QTRY_COMPARE(road.database.getReservedBalance(road.alice.accountId, QStringLiteral("QVL")), qint64(0));
}

// The node is slow to list the address while the transfer, delivered late, is mined and
// the chain moves past its validity: what was read first decides, so it is found, not
// called expired.
void TestSendRoad::chainMovingWhileTheListIsReadExpiresNothing()
{
    RelayedRoad road;
    QVERIFY(road.relay.isRunning());
    constexpr qint64 kValidUntil = 2;
    const QJsonObject request =
        leaveIntent(road, road.alice, road.bob, kQvl, 0, QStringLiteral("late"), kValidUntil);
    QVERIFY(!request.isEmpty());
    const QString placeholder = SendIntents::placeholderFor(QStringLiteral("late"));
    QVERIFY(road.relay.setFault(QStringLiteral("tx.listByAddress"), QStringLiteral("delay"), 1, 3000));
    // While the resolver waits for the node, the late transfer lands and the chain moves on.
    SendAttempt delivered;
    QTimer::singleShot(500, &road.engine, [&] {
        delivered = road.engine.sendThroughBackend(QStringLiteral("send_transaction"), request);
        road.node.mineBlock(int(kValidUntil) + kFinality + 1);
    });
    SendAttempts attempts;
    IntentResolver resolver(&road.rpc, &road.database, &attempts);
    resolver.setFinalityDepth(kFinality);
    runResolverPass(resolver);
    QTRY_COMPARE_WITH_TIMEOUT(int(delivered.outcome), int(SendAttempt::Outcome::Sent), 15000);
    QCOMPARE(road.database.getTransaction(placeholder).state, QString(TxState::kCreated));
    QCOMPARE(runResolverPass(resolver), QStringList{delivered.txHash});
    QCOMPARE(road.database.getTransaction(delivered.txHash).state, QString(TxState::kBroadcast));
    QCOMPARE(road.database.getReservedBalance(road.alice.accountId, QStringLiteral("QVL")), -(kQvl + 21000));
}

void TestSendRoad::transferAtTheNonceIsJudgedByWhatWasSigned_data()
{
    QTest::addColumn<bool>("hashKnown");   // the wallet learnt the hash it signed for the intent
    QTest::addColumn<bool>("otherIsRow");  // the transfer at the nonce is another row of this wallet
    QTest::addColumn<QString>("data");     // the call data that transfer carries
    QTest::addColumn<bool>("paid");        // the intent is found on the node as that transfer
    QTest::newRow("hash known; another row of this wallet pays the same") << true << true << "0x01" << false;
    QTest::newRow("hash known; the same key paid the same elsewhere") << true << false << "0x01" << false;
    QTest::newRow("hash never learnt; another row of this wallet pays the same") << false << true << "0x01" << false;
    QTest::newRow("hash never learnt; other call data") << false << false << "0x02" << false;
    QTest::newRow("hash never learnt; the same payment") << false << false << "0x01" << true;
}

// Intent A (1 QVL to Bob, nonce 0, call data 0x01) never reached the node; another
// transfer paying Bob 1 QVL takes nonce 0. It is A's own only where the wallet never
// learnt what it signed for A and it carries the same call data.
void TestSendRoad::transferAtTheNonceIsJudgedByWhatWasSigned()
{
    QFETCH(bool, hashKnown);
    QFETCH(bool, otherIsRow);
    QFETCH(QString, data);
    QFETCH(bool, paid);
    Road road;
    const QJsonObject request =
        leaveIntent(road, road.alice, road.bob, kQvl, 0, QStringLiteral("a"), 1000, QStringLiteral("0x01"));
    QVERIFY(!request.isEmpty());
    QString a = SendIntents::placeholderFor(QStringLiteral("a"));
    if (hashKnown) {
        const QString signedHash = QStringLiteral("0x") + QString(64, QLatin1Char('a'));
        QVERIFY(SendIntents::recordSigned(&road.database, a, signedHash));
        QVERIFY(road.database.addSendIntentSignedHash(signedHash, signedHash));
        a = signedHash;
    }
    QJsonObject other = request;
    other.insert(QStringLiteral("valid_until"), 2000);
    other.insert(QStringLiteral("data_hex"), data);
    const SendAttempt sent = road.engine.sendThroughBackend(QStringLiteral("send_transaction"), other);
    QCOMPARE(int(sent.outcome), int(SendAttempt::Outcome::Sent));
    if (otherIsRow) {
        WalletTx row;
        row.txid = sent.txHash;
        row.direction = QStringLiteral("out");
        row.fromAccountId = road.alice.accountId;
        row.toAddress = road.bob.address;
        row.amount = kQvl;
        row.fee = 21000;
        row.state = TxState::kMempool;
        QVERIFY(road.database.addTransaction(row));
    }
    // In block 1, final once the head is the finality depth above it.
    QCOMPARE(road.node.mineBlock(kFinality + 1), qint64(kFinality + 1));

    SendAttempts attempts;
    IntentResolver resolver(&road.rpc, &road.database, &attempts);
    resolver.setFinalityDepth(kFinality);
    const QStringList onNode = runResolverPass(resolver);
    if (paid) {
        QCOMPARE(onNode, QStringList{sent.txHash});
        QCOMPARE(road.database.getTransaction(sent.txHash).state, QString(TxState::kBroadcast));
        QVERIFY(road.database.getTransaction(a).txid.isEmpty());
        return;
    }
    QVERIFY(onNode.isEmpty());
    const WalletTx row = road.database.getTransaction(a);
    QCOMPARE(row.state, QString(TxState::kFailed));
    QCOMPARE(row.failureReason, QStringLiteral("Nonce 0 was used by another transfer; this one can never be included."));
    QVERIFY(road.database.getLedgerEntries(a).isEmpty());
    QCOMPARE(road.database.getTransaction(sent.txHash).txid.isEmpty(), !otherIsRow);
}

void TestSendRoad::unanswerableIntentWaitsAlone_data()
{
    QTest::addColumn<QString>("fault");   // what becomes of every read of Alice's list
    QTest::newRow("method missing") << "missing";
    QTest::newRow("no reply within the client's wait") << "hold";
    QTest::newRow("a gateway's HTTP 500") << "http500";
}

// Alice's intent, the oldest, can be settled only from her list (another transfer of hers
// took its nonce), and that read never gives an answer. It leaves that one waiting;
// another account's intent, known by its hash, is settled all the same.
void TestSendRoad::unanswerableIntentWaitsAlone()
{
    QFETCH(QString, fault);
    RelayedRoad road;
    QVERIFY(road.relay.isRunning());
    QVERIFY(road.node.fund(road.bob.address, 10 * kQvl));
    const QJsonObject alices = leaveIntent(road, road.alice, road.bob, kQvl, 0, QStringLiteral("alice"), 1000);
    QJsonObject other = alices;
    other.insert(QStringLiteral("amount"), QStringLiteral("3.000000000"));
    QCOMPARE(int(road.engine.sendThroughBackend(QStringLiteral("send_transaction"), other).outcome),
             int(SendAttempt::Outcome::Sent));
    const QJsonObject bobs = leaveIntent(road, road.bob, road.alice, kQvl, 0, QStringLiteral("bob"), 1000);
    const SendAttempt sent = road.engine.sendThroughBackend(QStringLiteral("send_transaction"), bobs);
    QCOMPARE(int(sent.outcome), int(SendAttempt::Outcome::Sent));
    QVERIFY(SendIntents::recordSigned(&road.database, SendIntents::placeholderFor(QStringLiteral("bob")), sent.txHash));
    QCOMPARE(road.node.mineBlock(kFinality), qint64(kFinality));
    if (fault == QLatin1String("missing")) {
        const QJsonArray methods{QStringLiteral("tx.listByAddress")};
        QCOMPARE(road.node.call(QStringLiteral("test.setMissing"), QJsonArray{QJsonValue(methods)}).toBool(), true);
    } else {
        QVERIFY(road.relay.setFault(QStringLiteral("tx.listByAddress"), fault, 1000, 8000));
    }

    road.monitor.start();
    QTRY_COMPARE_WITH_TIMEOUT(road.database.getTransaction(sent.txHash).state, QString(TxState::kFinal), 30000);
    QCOMPARE(road.database.getReservedBalance(road.bob.accountId, QStringLiteral("QVL")), qint64(0));
    QCOMPARE(road.database.getTransaction(SendIntents::placeholderFor(QStringLiteral("alice"))).state,
             QString(TxState::kCreated));
    QCOMPARE(road.database.getReservedBalance(road.alice.accountId, QStringLiteral("QVL")), -(kQvl + 21000));
}

void TestSendRoad::refusalNamesTheTransferHoldingTheNonce_data()
{
    QTest::addColumn<qint64>("validUntil");   // -1: an intent of an older file, without one
    QTest::addColumn<bool>("sent");           // it was sent, and the node has lost it unseen by the wallet
    QTest::addColumn<QString>("ways");
    QTest::newRow("valid until height 40")
        << qint64(40) << false
        << "Send it again with the same details, replace it by sending a new transfer with Nonce Override 0, or wait "
           "until the chain passes height 43, when it can no longer be included and the wallet lets it go.";
    QTest::newRow("no valid until") << qint64(-1) << false
                                    << "Send it again with the same details, or replace it by sending a new transfer "
                                       "with Nonce Override 0.";
    QTest::newRow("sent, lost by the node before the monitor looked")
        << qint64(40) << true
        << "Replace it by sending a new transfer with Nonce Override 0, or wait until the chain passes height 43, when "
           "it can no longer be included and the wallet lets it go.";
}

// A new transfer behind one that never reached the node, or that the node no longer holds,
// is refused by the node for its nonce: the box and the row's reason say which transfer
// holds the nonce and what the user can do, before the node's own words.
void TestSendRoad::refusalNamesTheTransferHoldingTheNonce()
{
    QFETCH(qint64, validUntil);
    QFETCH(bool, sent);
    QFETCH(QString, ways);
    Road road;
    QVERIFY(!leaveIntent(road, road.alice, road.bob, kQvl, 0, QStringLiteral("held"), validUntil).isEmpty());
    if (sent) {
        // Sent and then lost by the node; no monitor has asked about it since.
        QString error;
        QVERIFY2(SendIntents::recordSent(&road.database, SendIntents::placeholderFor(QStringLiteral("held")),
                                         QStringLiteral("0xlost"), TxState::kMempool, QByteArray(), &error),
                 qPrintable(error));
    }
    TransactionMonitor monitor(&road.rpc, &road.database);
    monitor.setConfirmationThreshold(kFinality);
    ScriptedPrompt prompt;
    SendWidget widget(&road.engine, &road.rpc, &road.database, &monitor);
    widget.show();
    auto* combo = widget.findChild<QComboBox*>(QStringLiteral("accountCombo"));
    combo->setCurrentIndex(combo->findData(road.alice.accountId));
    widget.findChild<QLineEdit*>(QStringLiteral("recipientEdit"))->setText(road.bob.address);
    widget.findChild<QDoubleSpinBox*>(QStringLiteral("amountSpin"))->findChild<QLineEdit*>()->setText(
        QStringLiteral("2.5 QVL"));
    auto* send = widget.findChild<QPushButton*>(QStringLiteral("sendButton"));
    QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), 15000);
    if (!sent)
        prompt.answerButton(QMessageBox::Yes);   // send it beside the earlier one
    prompt.answerButton(QMessageBox::Yes);   // confirm
    QSignalSpy failed(&widget, &SendWidget::error);
    send->click();
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 30000);
    const QString text = prompt.calls.last().text;
    if (sent) {
        QCOMPARE(prompt.kindsAndTitles(), QStringList({QStringLiteral("question:Confirm Transaction"),
                                                       QStringLiteral("critical:Send Failed")}));
    } else {
        QCOMPARE(prompt.kindsAndTitles(), QStringList({QStringLiteral("question:") + SendRoadTexts::unresolvedTitle(),
                                                       QStringLiteral("question:Confirm Transaction"),
                                                       QStringLiteral("critical:Send Failed")}));
        QCOMPARE(prompt.calls.first().text,
                 QStringLiteral("An earlier transfer from this account (1.000000000 QVL to %1, nonce 0) may have been "
                                "sent and is still being checked.\n\nSend this as a new, separate transfer? If the "
                                "earlier one went out, both will be paid.\n\nTo pay one of the two, never both, replace "
                                "it by sending a new transfer with Nonce Override 0 instead.")
                     .arg(road.bob.address));
    }
    const QString standing = sent ? QStringLiteral("was sent, but the node no longer holds it, and it still holds nonce 0")
                                  : QStringLiteral("has not been seen on the node and holds nonce 0");
    const QString explanation = QStringLiteral("This transfer was not sent. An earlier transfer from this account "
                                               "(1.000000000 QVL to %1, nonce 0) %2, so no later transfer can be "
                                               "included before it. ")
                                    .arg(road.bob.address, standing)
        + ways + QStringLiteral("\n\nDetails: ");
    QVERIFY2(text.startsWith(explanation), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("bad nonce")), qPrintable(text));
    QCOMPARE(text.count(QStringLiteral("Details:")), 1);
    bool found = false;
    for (const WalletTx& row : road.database.listTransactions(QString())) {
        if (row.state != TxState::kFailed)
            continue;
        found = true;
        QCOMPARE(row.failureReason, text);
    }
    QVERIFY(found);
}

void TestSendRoad::nonceOverrideReplacesTheHeldTransfer_data()
{
    QTest::addColumn<bool>("replace");
    QTest::newRow("replaced") << true;
    QTest::newRow("declined") << false;
}

// A nonce typed on purpose that an unresolved earlier transfer holds (one with no
// "valid_until", as a file of the previous version has): the question names that one and
// says it ends once this one is final; Yes sends at that nonce, and once its block is
// final the earlier one is FAILED with its reservation back.
void TestSendRoad::nonceOverrideReplacesTheHeldTransfer()
{
    QFETCH(bool, replace);
    Road road;
    QVERIFY(!leaveIntent(road, road.alice, road.bob, kQvl, 0, QStringLiteral("held"), -1).isEmpty());
    TransactionMonitor monitor(&road.rpc, &road.database);
    monitor.setConfirmationThreshold(kFinality);
    ScriptedPrompt prompt;
    SendWidget widget(&road.engine, &road.rpc, &road.database, &monitor);
    widget.show();
    road.fill(widget, QStringLiteral("Confirmed: 10.000000000 QVL | Available: 8.999979000 QVL"));
    setAmount(widget, QStringLiteral("2.5 QVL"));
    widget.findChild<QLineEdit*>(QStringLiteral("nonceEdit"))->setText(QStringLiteral("0"));
    auto* send = widget.findChild<QPushButton*>(QStringLiteral("sendButton"));
    QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), 15000);
    prompt.answerButton(replace ? QMessageBox::Yes : QMessageBox::No);
    prompt.answerButton(QMessageBox::Yes);   // confirm
    QSignalSpy sent(&widget, &SendWidget::transactionSent);
    send->click();
    QTRY_VERIFY_WITH_TIMEOUT(!prompt.calls.isEmpty(), 15000);
    const ScriptedPrompt::Call question = prompt.calls.first();
    QCOMPARE(question.title, QStringLiteral("Replace Earlier Transfer"));
    QCOMPARE(question.text,
             QStringLiteral("An earlier transfer from this account (1.000000000 QVL to %1, nonce 0) has not been seen "
                            "on the node. This transfer takes the same nonce 0: once it is final, the earlier "
                            "one can never be included, and the wallet gives back what it holds reserved for it.\n\n"
                            "Send this transfer in its place?")
                 .arg(road.bob.address));
    QCOMPARE(question.defaultButton, QMessageBox::No);
    if (!replace) {
        QTest::qWait(300);
        QCOMPARE(int(prompt.calls.size()), 1);
        QCOMPARE(road.database.listTransactions(QString()).size(), 1);
        QCOMPARE(road.node.nonce(road.alice.address, true), qint64(0));
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 1, 30000);
    QCOMPARE(prompt.calls.at(1).title, QStringLiteral("Confirm Transaction"));
    const QJsonArray onNode = nodeTransfersFrom(road.node, road.alice.address);
    QCOMPARE(onNode.size(), 1);
    QCOMPARE(onNode.at(0).toObject().value(QStringLiteral("nonce")).toInteger(), qint64(0));
    QCOMPARE(onNode.at(0).toObject().value(QStringLiteral("hash")).toString(), sent.at(0).at(0).toString());
    QCOMPARE(onNode.at(0).toObject().value(QStringLiteral("amount")).toString(), QStringLiteral("2500000000"));

    const QString held = SendIntents::placeholderFor(QStringLiteral("held"));
    QCOMPARE(road.database.getTransaction(held).state, QString(TxState::kCreated));
    QCOMPARE(road.node.mineBlock(), qint64(1));
    monitor.setPollInterval(300);
    monitor.setFastPollInterval(200);
    monitor.start();
    const QString replacement = sent.at(0).at(0).toString();
    QTRY_COMPARE_WITH_TIMEOUT(road.database.getTransaction(replacement).state, QString(TxState::kConfirmed), 10000);
    // Its block can still be replaced, and with it the earlier transfer put in.
    QTest::qWait(900);
    QCOMPARE(road.database.getTransaction(held).state, QString(TxState::kCreated));
    QCOMPARE(road.node.mineBlock(kFinality), qint64(kFinality + 1));
    QTRY_COMPARE_WITH_TIMEOUT(road.database.getTransaction(held).state, QString(TxState::kFailed), 10000);
    QCOMPARE(road.database.getTransaction(held).failureReason,
             QStringLiteral("Nonce 0 was used by another transfer; this one can never be included."));
    QTRY_COMPARE(road.database.getReservedBalance(road.alice.accountId, QStringLiteral("QVL")), qint64(0));
    QTRY_COMPARE_WITH_TIMEOUT(road.database.getTransaction(replacement).state, QString(TxState::kFinal), 10000);
}

void TestSendRoad::inclusionKeepsAvailableUntilRead_data()
{
    QTest::addColumn<bool>("inAnswer");   // the node's answer to the send says it is in a block
    QTest::newRow("the monitor sees the block") << false;
    QTest::newRow("the send's answer names the block") << true;
}

// An included transfer's reservation goes before the tracker has read the balance that
// counts it: the address is read at once, and until that (slow) reply Available stays
// within what the node's balance allows.
void TestSendRoad::inclusionKeepsAvailableUntilRead()
{
    QFETCH(bool, inAnswer);
    RelayedRoad road;
    QVERIFY(road.relay.isRunning());
    road.monitor.start();
    ScriptedPrompt prompt;
    SendWidget widget(&road.engine, &road.rpc, &road.database, &road.monitor);
    QPushButton* send = readyToSend(road, widget);
    // No poll comes in between: only a read asked for on the release brings the new balance.
    road.engine.balanceTracker()->setPollingInterval(600000);
    QVERIFY(road.relay.setFault(QStringLiteral("state.getBalance"), QStringLiteral("delay"), 3, 1500));
    if (inAnswer)
        QVERIFY(road.relay.setFault(QStringLiteral("tx.sendRawTransaction"), QStringLiteral("included")));

    // The node's balance once the transfer is in: 10 QVL less 2.5 and the fee.
    constexpr qint64 kLeft = 7499979000;
    auto* balance = widget.findChild<QLabel*>(QStringLiteral("balanceLabel"));
    int readsAtRelease = -1;
    QStringList lines;      // every line shown from the release on
    QStringList tooHigh;    // those whose Available the node's balance does not allow
    QTimer sampler;
    const auto sample = [&] {
        if (lines.isEmpty() || lines.last() != balance->text())
            lines << balance->text();
        if (availableShown(balance) > kLeft && !tooHigh.contains(balance->text()))
            tooHigh << balance->text();
    };
    connect(&sampler, &QTimer::timeout, sample);
    QStringList states;   // the row's, as they change
    connect(&road.database, &WalletDatabase::transactionUpdated, &sampler, [&](const WalletTx& row) {
        if (states.isEmpty() || states.last() != row.state)
            states << row.state;
        if (readsAtRelease >= 0 || row.state != TxState::kConfirmed)
            return;
        QCOMPARE(road.database.getReservedBalance(road.alice.accountId, QStringLiteral("QVL")), qint64(0));
        readsAtRelease = requestsOut(road.rpc, "state.getBalance", road.alice.address.toLatin1());
        sample();
        sampler.start(5);
    });

    prompt.answerButton(QMessageBox::Yes);
    QSignalSpy sent(&widget, &SendWidget::transactionSent);
    send->click();
    QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 1, 30000);
    if (!inAnswer)
        QCOMPARE(road.node.mineBlock(), qint64(1));
    QTRY_VERIFY_WITH_TIMEOUT(readsAtRelease >= 0, 10000);
    QCOMPARE(road.node.balance(road.alice.address), quint64(kLeft));
    QTRY_COMPARE_WITH_TIMEOUT(balance->text(),
                              QStringLiteral("Confirmed: 7.499979000 QVL | Available: 7.499979000 QVL"), 10000);
    sampler.stop();
    QVERIFY(readsAtRelease > 0);
    QVERIFY2(tooHigh.isEmpty(), qPrintable(tooHigh.join(QLatin1Char('\n'))));
    // The slow reply was waited for with the old confirmed figure shown.
    QVERIFY2(lines.contains(QStringLiteral("Confirmed: 10.000000000 QVL | Available: 7.499979000 QVL")),
             qPrintable(lines.join(QLatin1Char('\n'))));
    // Into its block once, never out of it and back: its reservation is not booked again.
    QVERIFY2(!states.contains(QString(TxState::kReorged)), qPrintable(states.join(QLatin1Char(' '))));
    QCOMPARE(states.count(QString(TxState::kConfirmed)), 1);
}

void TestSendRoad::earlierFoundWhileAskedIsNotPaidAgain_data()
{
    QTest::addColumn<QString>("box");       // the box that is up while the monitor finds the earlier one
    QTest::addColumn<QString>("amount");    // what the new press pays
    QTest::addColumn<QString>("nonce");     // its Nonce Override
    QTest::newRow("the same details again, Confirm Transaction up") << "Confirm Transaction" << "2.5" << "";
    QTest::newRow("its replacement, Replace Earlier Transfer up") << "Replace Earlier Transfer" << "3" << "0";
}

// A transfer the wallet never learnt the hash of (its child died) is on the node. The
// user presses Send again; while a box is up the monitor finds the earlier one and its row
// moves from the placeholder to the hash. What the press acts on is read again after the
// box: nothing is paid a second time, and the box says what became of it.
void TestSendRoad::earlierFoundWhileAskedIsNotPaidAgain()
{
    QFETCH(QString, box);
    QFETCH(QString, amount);
    QFETCH(QString, nonce);
    Road road;
    const QJsonObject request =
        leaveIntent(road, road.alice, road.bob, 2500000000, 0, QStringLiteral("left"), 1000);
    QVERIFY(!request.isEmpty());
    const SendAttempt delivered = road.engine.sendThroughBackend(QStringLiteral("send_transaction"), request);
    QCOMPARE(int(delivered.outcome), int(SendAttempt::Outcome::Sent));
    QCOMPARE(road.node.mineBlock(), qint64(1));
    TransactionMonitor monitor(&road.rpc, &road.database);
    monitor.setPollInterval(300);
    monitor.setFastPollInterval(200);
    monitor.setConfirmationThreshold(kFinality);

    ScriptedPrompt prompt;
    SendWidget widget(&road.engine, &road.rpc, &road.database, &monitor);
    widget.show();
    road.fill(widget, QStringLiteral("Confirmed: 7.499979000 QVL | Available: 4.999958000 QVL"));
    setAmount(widget, amount);
    widget.findChild<QLineEdit*>(QStringLiteral("nonceEdit"))->setText(nonce);
    auto* send = widget.findChild<QPushButton*>(QStringLiteral("sendButton"));
    QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), 15000);
    bool foundWhileAsked = false;
    prompt.onCall = [&](const ScriptedPrompt::Call& call) {
        if (call.title != box || foundWhileAsked)
            return;
        monitor.start();
        QTRY_VERIFY_WITH_TIMEOUT(foundOnNode(road.database), 15000);
        foundWhileAsked = true;
    };
    prompt.answerButton(QMessageBox::Yes);
    prompt.answerButton(QMessageBox::Yes);
    QSignalSpy sent(&widget, &SendWidget::transactionSent);
    send->click();
    QTRY_VERIFY_WITH_TIMEOUT(foundWhileAsked, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(prompt.calls.size() >= 2, 15000);
    QTest::qWait(500);
    QCOMPARE(prompt.calls.first().title, box);
    if (box == QLatin1String("Confirm Transaction")) {
        // Reported as sent, with the hash it has on the node.
        QCOMPARE(sent.count(), 1);
        QCOMPARE(sent.at(0).at(0).toString(), delivered.txHash);
        QCOMPARE(prompt.calls.last().title, QStringLiteral("Transaction Sent"));
    } else {
        QCOMPARE(sent.count(), 0);
        QCOMPARE(prompt.calls.last().title, QStringLiteral("Send Failed"));
        QVERIFY2(prompt.calls.last().text.startsWith(QStringLiteral("Nothing was sent.")),
                 qPrintable(prompt.calls.last().text));
        QVERIFY(prompt.calls.last().text.contains(delivered.txHash));
    }
    QCOMPARE(nodeTransfersFrom(road.node, road.alice.address).size(), 1);
    QCOMPARE(road.node.nonce(road.alice.address, true), qint64(1));
    QCOMPARE(road.database.listTransactions(QString()).size(), 1);
    QCOMPARE(road.database.getTransaction(delivered.txHash).amount, 2500000000);
}

void TestSendRoad::twoScreensOfOneAccountSendAtOnce_data()
{
    QTest::addColumn<QString>("amount");   // what the first screen pays; the second pays 2.5 QVL to Bob
    QTest::addColumn<QString>("nonce");    // the first screen's Nonce Override
    QTest::newRow("another amount") << "1" << "";
    QTest::newRow("the same details") << "2.5" << "";
    QTest::newRow("the same details at the nonce typed") << "2.5" << "0";
}

// Send is pressed on one screen; its first node read is answered at once but delivered
// late, and meanwhile a second screen of the same account sends 2.5 QVL to Bob. The first
// press then pays a transfer of its own at the next nonce. Where its nonce was typed and
// its details are the second's, it signs that very transfer: it says so and holds nothing.
void TestSendRoad::twoScreensOfOneAccountSendAtOnce()
{
    QFETCH(QString, amount);
    QFETCH(QString, nonce);
    RelayedRoad road;
    QVERIFY(road.relay.isRunning());
    road.rpc.setTimeoutMs(30000);
    ScriptedPrompt prompt;
    // No monitor: nothing but the two presses asks the node meanwhile.
    SendWidget first(&road.engine, &road.rpc, &road.database, nullptr);
    SendWidget second(&road.engine, &road.rpc, &road.database, nullptr);
    QPushButton* sendSecond = readyToSend(road, second);
    first.show();
    road.fill(first);
    setAmount(first, amount);
    first.findChild<QLineEdit*>(QStringLiteral("nonceEdit"))->setText(nonce);
    auto* sendFirst = first.findChild<QPushButton*>(QStringLiteral("sendButton"));
    QTRY_VERIFY_WITH_TIMEOUT(sendFirst->isEnabled(), 15000);

    // The first press's first read: its pending nonce, or the head when its nonce is typed.
    const QByteArray slowRead = nonce.isEmpty() ? "state.getNonce" : "chain.getHead";
    QVERIFY(road.relay.setFault(QString::fromLatin1(slowRead), QStringLiteral("delay"), 1, 8000));
    // The states of the account's other sends when an intent is written.
    QStringList othersAtWrite;
    connect(&road.database, &WalletDatabase::transactionAdded, &first, [&](const WalletTx& row) {
        if (!SendIntents::isPlaceholder(row.txid))
            return;
        for (const SendIntent& other : road.database.listSendIntents(road.alice.accountId)) {
            if (other.txid != row.txid)
                othersAtWrite << road.database.getTransaction(other.txid).state;
        }
    });
    prompt.answerButton(QMessageBox::Yes);
    QSignalSpy sentFirst(&first, &SendWidget::transactionSent);
    sendFirst->click();
    QTRY_COMPARE_WITH_TIMEOUT(requestsOut(road.rpc, slowRead), 1, 15000);
    prompt.answerButton(QMessageBox::Yes);
    QSignalSpy sentSecond(&second, &SendWidget::transactionSent);
    sendSecond->click();
    QTRY_COMPARE_WITH_TIMEOUT(sentSecond.count(), 1, 30000);
    const QString secondHash = sentSecond.at(0).at(0).toString();
    // The first press read the node before the second sent, and wrote its intent after.
    QTRY_COMPARE_WITH_TIMEOUT(othersAtWrite, QStringList{TxState::kMempool}, 30000);

    constexpr qint64 kFee = 21000;
    const qint64 reservedBySecond = 2500000000 + kFee;
    if (nonce.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(sentFirst.count(), 1, 30000);
        const QString firstHash = sentFirst.at(0).at(0).toString();
        QVERIFY(firstHash != secondHash);
        QCOMPARE(nodeTransfersFrom(road.node, road.alice.address).size(), 2);
        QCOMPARE(road.node.nonce(road.alice.address, true), qint64(2));
        QCOMPARE(road.database.getTransaction(firstHash).state, QString(TxState::kMempool));
        QCOMPARE(road.database.getReservedBalance(road.alice.accountId, QStringLiteral("QVL")),
                 -(Money::parse(amount).units + kFee + reservedBySecond));
        return;
    }
    auto* status = first.findChild<QLabel*>(QStringLiteral("statusLabel"));
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), SendRoadTexts::sameTransferStatus(secondHash), 30000);
    QCOMPARE(prompt.kindsAndTitles().last(), QStringLiteral("information:") + SendRoadTexts::sameTransferTitle());
    QCOMPARE(prompt.calls.last().text, SendRoadTexts::sameTransferText(secondHash));
    QCOMPARE(sentFirst.count(), 0);
    QCOMPARE(nodeTransfersFrom(road.node, road.alice.address).size(), 1);
    // Its own row has ended with its intent and reservation: only the transfer that went out is held back.
    QVERIFY(SendRoad::unresolved(&road.database, road.alice.accountId).isEmpty());
    QCOMPARE(road.database.listSendIntents(road.alice.accountId).size(), 1);
    QCOMPARE(road.database.getReservedBalance(road.alice.accountId, QStringLiteral("QVL")), -reservedBySecond);
    QCOMPARE(road.database.getTransaction(secondHash).state, QString(TxState::kMempool));
}

// A send goes on from each node reply: a resolver pass that starts while the send waits
// for its nonce, and then waits long for a list, holds neither its write nor the backend.
void TestSendRoad::sendGoesOnWhileAPassWaitsForTheNode()
{
    RelayedRoad road;
    QVERIFY(road.relay.isRunning());
    QVERIFY(road.node.fund(road.bob.address, 10 * kQvl));
    // Bob's earlier transfer never left, and another took its nonce: the pass must read his list.
    const QJsonObject bobs = leaveIntent(road, road.bob, road.alice, kQvl, 0, QStringLiteral("bob"), 1000);
    QJsonObject other = bobs;
    other.insert(QStringLiteral("amount"), QStringLiteral("3.000000000"));
    QCOMPARE(int(road.engine.sendThroughBackend(QStringLiteral("send_transaction"), other).outcome),
             int(SendAttempt::Outcome::Sent));
    QCOMPARE(road.node.mineBlock(), qint64(1));

    ScriptedPrompt prompt;
    SendWidget widget(&road.engine, &road.rpc, &road.database, &road.monitor);
    QPushButton* send =
        readyToSend(road, widget, QStringLiteral("Confirmed: 13.000000000 QVL | Available: 13.000000000 QVL"));

    // The send's nonce read is slow; the pass begins while it waits, and its list is slower.
    QVERIFY(road.relay.setFault(QStringLiteral("state.getNonce"), QStringLiteral("delay"), 1, 1000));
    QVERIFY(road.relay.setFault(QStringLiteral("tx.listByAddress"), QStringLiteral("delay"), 1, 4000));
    int listsOutAtWrite = -1;
    int listsOutAtNode = -1;
    connect(&road.database, &WalletDatabase::transactionAdded, &widget, [&](const WalletTx& row) {
        if (row.fromAccountId == road.alice.accountId && listsOutAtWrite < 0)
            listsOutAtWrite = requestsOut(road.rpc, "tx.listByAddress");
    });
    QTimer watch;
    connect(&watch, &QTimer::timeout, &widget, [&] {
        if (listsOutAtNode < 0 && road.node.nonce(road.alice.address, true) == 1)
            listsOutAtNode = requestsOut(road.rpc, "tx.listByAddress");
    });
    watch.start(50);
    QTimer::singleShot(200, &road.monitor, [&] { road.monitor.resolveUnsettledSends(); });
    prompt.answerButton(QMessageBox::Yes);   // confirm; Bob's earlier one is another account's
    QSignalSpy sent(&widget, &SendWidget::transactionSent);
    send->click();
    QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(listsOutAtNode >= 0, 10000);
    QCOMPARE(prompt.kindsAndTitles().first(), QStringLiteral("question:Confirm Transaction"));
    QCOMPARE(listsOutAtWrite, 1);
    QCOMPARE(listsOutAtNode, 1);
    // The pass is still the only one; it ends with nothing concluded from a block not yet final.
    QTRY_COMPARE_WITH_TIMEOUT(requestsOut(road.rpc, "tx.listByAddress"), 0, 15000);
    QCOMPARE(road.database.getTransaction(SendIntents::placeholderFor(QStringLiteral("bob"))).state,
             QString(TxState::kCreated));
}

// A box opened while a monitor tick waits for the node (its status read is slow) holds
// that tick until it closes. A transfer whose outcome was unknown, its hash never learnt,
// is in the node's mempool; a block takes it while the box is up, and a resolver pass
// begun after that block finds it all the same.
void TestSendRoad::boxWhileATickWaitsHoldsNoPass()
{
    RelayedRoad road;
    QVERIFY(road.relay.isRunning());
    const SendAttempt delivered = leftThenDelivered(road, QStringLiteral("late"));
    QCOMPARE(int(delivered.outcome), int(SendAttempt::Outcome::Sent));
    // A transfer of Bob's in the mempool, which every tick asks the node about.
    WalletTx bobs;
    bobs.txid = QStringLiteral("0x") + QString(64, QLatin1Char('b'));
    bobs.direction = TxDirection::kOut;
    bobs.fromAccountId = road.bob.accountId;
    bobs.toAddress = road.alice.address;
    bobs.amount = kQvl;
    bobs.state = TxState::kMempool;
    QVERIFY(road.database.addTransaction(bobs));
    QVERIFY(road.relay.setFault(QStringLiteral("tx.getStatus"), QStringLiteral("delay"), 1, 3000));

    bool boxUp = false;
    bool foundWhileUp = false;
    QTimer watch;
    connect(&watch, &QTimer::timeout, &road.monitor, [&] {
        // Only a tick reads a status here, and it waits for it in a local loop: this runs inside it.
        if (boxUp || requestsOut(road.rpc, "tx.getStatus") == 0)
            return;
        boxUp = true;
        // A pass already under way ends first: only one begun from now on can see the block.
        QTRY_VERIFY_WITH_TIMEOUT(requestsOut(road.rpc, "chain.getHead") + requestsOut(road.rpc, "state.getNonce") == 0,
                                 15000);
        QCOMPARE(road.node.mineBlock(), qint64(1));
        QTRY_VERIFY_WITH_TIMEOUT(SendRoad::isOnNode(&road.database,
                                                    road.database.listSendIntents(road.alice.accountId).value(0)),
                                 15000);
        foundWhileUp = true;
    });
    watch.start(20);
    road.monitor.start();
    QTRY_VERIFY_WITH_TIMEOUT(boxUp, 15000);
    QVERIFY(foundWhileUp);
    QVERIFY(road.database.getTransaction(SendIntents::placeholderFor(QStringLiteral("late"))).txid.isEmpty());
    QVERIFY(!SendIntents::isUnresolvedState(road.database.getTransaction(delivered.txHash).state));
}

// What a resolver pass finds on the node is handed to the monitor as a send's hash is:
// no status read of it waits in a local loop until the monitor's own next tick, so a box
// open when the pass ends is held by nothing, however slow the node's status replies.
void TestSendRoad::passFindsAreHandedOverWithoutAWait()
{
    RelayedRoad road;
    QVERIFY(road.relay.isRunning());
    const SendAttempt delivered = leftThenDelivered(road, QStringLiteral("found"));
    QCOMPARE(int(delivered.outcome), int(SendAttempt::Outcome::Sent));
    QCOMPARE(road.node.mineBlock(), qint64(1));
    QVERIFY(road.relay.setFault(QStringLiteral("tx.getStatus"), QStringLiteral("delay"), 10, 3000));
    bool found = false;
    int statusReadsOut = 0;
    QTimer watch;
    connect(&watch, &QTimer::timeout, &road.monitor, [&] {
        const QString state = road.database.getTransaction(delivered.txHash).state;
        found = found || (!state.isEmpty() && !SendIntents::isUnresolvedState(state));
        if (found)
            statusReadsOut = std::max(statusReadsOut, requestsOut(road.rpc, "tx.getStatus"));
    });
    watch.start(10);
    road.monitor.resolveUnsettledSends();
    QTRY_VERIFY_WITH_TIMEOUT(found, 20000);
    QTest::qWait(1500);
    QCOMPARE(statusReadsOut, 0);
    QVERIFY(road.monitor.trackedTransactions().contains(delivered.txHash));
}

// A transfer this screen reported as possibly sent, then replaced at its nonce: once the
// replacement is final, the status line says how the earlier one ended.
void TestSendRoad::replacedTransferEndIsTold()
{
    RelayedRoad road;
    QVERIFY(road.relay.isRunning());
    road.monitor.start();
    ScriptedPrompt prompt;
    SendWidget widget(&road.engine, &road.rpc, &road.database, &road.monitor);
    QPushButton* send = readyToSend(road, widget);
    // Signed, but it reaches the node only long after this test.
    QVERIFY(road.relay.setFault(QStringLiteral("tx.sendRawTransaction"), QStringLiteral("late"), 1, 120000));
    prompt.answerButton(QMessageBox::Yes);
    send->click();
    QTRY_COMPARE_WITH_TIMEOUT(prompt.calls.last().title, SendRoadTexts::unknownTitle(), 30000);
    auto* status = widget.findChild<QLabel*>(QStringLiteral("statusLabel"));
    QCOMPARE(status->text(), SendRoadTexts::unknownStatus());

    // The replacement: 1 QVL at the same nonce.
    setAmount(widget, QStringLiteral("1"));
    widget.findChild<QLineEdit*>(QStringLiteral("nonceEdit"))->setText(QStringLiteral("0"));
    QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), 15000);
    const int asked = int(prompt.calls.size());
    prompt.answerButton(QMessageBox::Yes);
    prompt.answerButton(QMessageBox::Yes);
    QSignalSpy sent(&widget, &SendWidget::transactionSent);
    send->click();
    QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 1, 30000);
    QCOMPARE(prompt.calls.at(asked).title, SendRoadTexts::replaceTitle());
    const QString confirmation = prompt.calls.at(asked + 1).text;
    QVERIFY2(confirmation.endsWith(QStringLiteral("\n\nNonce 0, in place of the earlier transfer of 2.500000000 QVL "
                                                  "to %1, which can never be included once this one is final.")
                                       .arg(road.bob.address)),
             qPrintable(confirmation));

    QCOMPARE(road.node.mineBlock(kFinality + 1), qint64(kFinality + 1));
    // The line follows the replacement it reported sent, and hears how the earlier one ended.
    const QString replacement = sent.at(0).at(0).toString();
    QTRY_COMPARE_WITH_TIMEOUT(status->text(),
                              QStringLiteral("Final in block %1: %2\nEarlier transfer of 2.500000000 QVL to %3: its "
                                             "nonce was used by the transfer that replaced it; its reserve is "
                                             "released.")
                                  .arg(road.database.getTransaction(replacement).blockHeight)
                                  .arg(replacement, road.bob.address),
                              20000);
    QCOMPARE(nodeTransfersFrom(road.node, road.alice.address).size(), 1);
    QTRY_COMPARE(road.database.getReservedBalance(road.alice.accountId, QStringLiteral("QVL")), qint64(0));
}

// The monitor finds a transfer whose reply was lost while "Transfer Not Confirmed" is up:
// once the box is closed the status line says it was submitted, not that it is being checked.
void TestSendRoad::foundWhileToldUnknownIsShownSubmitted()
{
    RelayedRoad road;
    QVERIFY(road.relay.isRunning());
    ScriptedPrompt prompt;
    SendWidget widget(&road.engine, &road.rpc, &road.database, &road.monitor);
    QPushButton* send = readyToSend(road, widget);
    QVERIFY(road.relay.setFault(QStringLiteral("tx.sendRawTransaction"), QStringLiteral("close")));
    bool foundWhileTold = false;
    prompt.onCall = [&](const ScriptedPrompt::Call& call) {
        if (call.title != SendRoadTexts::unknownTitle())
            return;
        // Started with the box up: a box opened while a tick waits for the node holds that tick.
        road.monitor.start();
        QTRY_VERIFY_WITH_TIMEOUT(foundOnNode(road.database), 15000);
        foundWhileTold = true;
    };
    prompt.answerButton(QMessageBox::Yes);
    send->click();
    QTRY_VERIFY_WITH_TIMEOUT(foundWhileTold, 30000);
    const QString hash = road.database.listTransactions(QString()).at(0).txid;
    auto* status = widget.findChild<QLabel*>(QStringLiteral("statusLabel"));
    QTRY_COMPARE(status->text(), QStringLiteral("Submitted: %1").arg(hash));
    QCOMPARE(nodeTransfersFrom(road.node, road.alice.address).size(), 1);
}

// The node's status replies are slow: the line, the "Transaction Sent" box and a free
// Send Transaction button all come before the monitor's first look at the new hash,
// which still follows it to its block once the replies come.
void TestSendRoad::sentIsToldBeforeTheMonitorLooks()
{
    RelayedRoad road;
    QVERIFY(road.relay.isRunning());
    road.monitor.start();
    ScriptedPrompt prompt;
    SendWidget widget(&road.engine, &road.rpc, &road.database, &road.monitor);
    QPushButton* send = readyToSend(road, widget);
    QVERIFY(road.relay.setFault(QStringLiteral("tx.getStatus"), QStringLiteral("delay"), 3, 1500));
    // What the screen shows while the monitor's first status read of the hash is out.
    bool looked = false;
    QStringList boxes;
    bool free = false;
    QTimer probe;
    connect(&probe, &QTimer::timeout, &widget, [&] {
        if (looked || requestsOut(road.rpc, "tx.getStatus") == 0)
            return;
        looked = true;
        boxes = prompt.kindsAndTitles();
        // The same recipient typed again: a free button takes the next press.
        widget.findChild<QLineEdit*>(QStringLiteral("recipientEdit"))->setText(road.bob.address);
        free = send->isEnabled();
    });
    probe.start(5);
    prompt.answerButton(QMessageBox::Yes);
    QSignalSpy sent(&widget, &SendWidget::transactionSent);
    send->click();
    QTRY_VERIFY_WITH_TIMEOUT(looked, 30000);
    probe.stop();
    QCOMPARE(boxes, (QStringList{QStringLiteral("question:Confirm Transaction"),
                                 QStringLiteral("information:Transaction Sent")}));
    QCOMPARE(sent.count(), 1);
    QVERIFY(free);
    const QString hash = sent.at(0).at(0).toString();
    QVERIFY(road.monitor.trackedTransactions().contains(hash));
    QCOMPARE(road.node.mineBlock(), qint64(1));
    QTRY_COMPARE_WITH_TIMEOUT(road.database.getTransaction(hash).state, QString(TxState::kConfirmed), 20000);
    QCOMPARE(nodeTransfersFrom(road.node, road.alice.address).size(), 1);
}

namespace {

const qint64 kFirstHeld = -(2500000000 + 21000);   // what the first 2.5 QVL transfer reserves

// The Send tab on a fresh road whose monitor polls fast, and Alice's first transfer of
// 2.5 QVL to Bob (Valid Until as typed), sent and in the node's mempool.
struct SentOnce
{
    Road road;
    TransactionMonitor monitor{&road.rpc, &road.database};
    ScriptedPrompt prompt;
    SendWidget widget{&road.engine, &road.rpc, &road.database, &monitor};
    QPushButton* send = nullptr;
    QString hash;

    explicit SentOnce(const QString& validUntil = QString(), const QString& amount = QStringLiteral("2.5 QVL"))
    {
        monitor.setPollInterval(300);
        monitor.setFastPollInterval(200);
        monitor.setConfirmationThreshold(kFinality);
        monitor.start();
        send = readyToSend(road, widget);
        widget.findChild<QLineEdit*>(QStringLiteral("validUntilEdit"))->setText(validUntil);
        setAmount(widget, amount);
        hash = sendNow();
    }

    // Presses Send with the form as it is, confirms, and gives the hash sent.
    QString sendNow()
    {
        [&] { QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), 15000); }();
        QSignalSpy sent(&widget, &SendWidget::transactionSent);
        prompt.answerButton(QMessageBox::Yes);
        send->click();
        [&] { QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 1, 30000); }();
        return sent.value(0).value(0).toString();
    }

    // Bob and the amount typed again, once the balance line shows `balance`.
    void fillAgain(const QString& amount, const QString& balance)
    {
        road.fill(widget, balance);
        setAmount(widget, amount);
    }

    qint64 reserved() { return road.database.getReservedBalance(road.alice.accountId, QStringLiteral("QVL")); }
};

} // namespace

void TestSendRoad::notHeldTransferGivesWay_data()
{
    QTest::addColumn<QString>("loss");          // how the node came to no longer hold the first transfer
    QTest::addColumn<bool>("replace");          // the answer to the question
    QTest::addColumn<QString>("firstAmount");   // what the first transfer pays Bob, of Alice's 10 QVL
    QTest::addColumn<QString>("againAmount");   // what the next press pays him
    QTest::addColumn<QString>("nonce");         // its Nonce Override
    QTest::newRow("forgotten by the node, sent in its place") << "forgotten" << true << "2.5" << "1" << "";
    QTest::newRow("its block replaced without it, sent in its place") << "reorged out" << true << "2.5" << "1" << "";
    QTest::newRow("forgotten by the node, declined") << "forgotten" << false << "2.5" << "1" << "";
    QTest::newRow("forgotten, then held by the node again") << "held again" << false << "2.5" << "1" << "";
    QTest::newRow("forgotten, the same 9 QVL of 10 sent to the node again") << "forgotten" << true << "9" << "9" << "";
    QTest::newRow("forgotten, 6 QVL at Nonce Override 0 in its place") << "forgotten" << true << "9" << "6" << "0";
    QTest::newRow("forgotten, its nonce taken by a transfer made elsewhere")
        << "taken elsewhere" << false << "2.5" << "1" << "";
    QTest::newRow("forgotten, its nonce taken elsewhere, too little left without its reserve")
        << "taken elsewhere" << false << "2.5" << "9" << "";
    // A later transfer at nonce 1 stays pending while the node forgets nonce 0: its pending
    // nonce is 2, and yet nothing holds nonce 0.
    QTest::newRow("forgotten ahead of a later one, the next press asks first")
        << "forgotten behind" << false << "2.5" << "1" << "";
}

// A sent transfer the node no longer holds may still be taken from another node: blocks go
// by and it keeps its nonce and reservation, and the Send tab says what it holds back. The
// same details pressed again are that transfer again: its first box says so, and what goes
// out is it, paid once. Another send behind it asks first and may spend that reserve, as at
// most one of the two can be included; Yes sends at its nonce, No sends nothing. Once the
// new one is final the earlier one is DROPPED and gives its reservation back. One the node
// holds again, or whose nonce another transfer is seen holding on the node, asks nothing:
// the next nonce is taken. A pending nonce past it, alone, shows no such transfer.
void TestSendRoad::notHeldTransferGivesWay()
{
    QFETCH(QString, loss);
    QFETCH(bool, replace);
    QFETCH(QString, firstAmount);
    QFETCH(QString, againAmount);
    QFETCH(QString, nonce);
    const qint64 firstUnits = Money::parse(firstAmount).units;
    const qint64 againUnits = Money::parse(againAmount).units;
    const qint64 firstHeld = -(firstUnits + 21000);
    SentOnce first(QString(), firstAmount + QStringLiteral(" QVL"));
    LocalChainNode& node = first.road.node;
    WalletDatabase& database = first.road.database;
    const QString bob = first.road.bob.address;
    const QString lost = first.hash;
    const QString alice = first.road.alice.address;
    const bool behind = loss == QLatin1String("forgotten behind");
    qint64 laterHeld = 0;
    if (behind) {
        first.fillAgain(QStringLiteral("0.5 QVL"), QStringLiteral("Confirmed: 10.000000000 QVL | Available: %1 QVL")
                                                       .arg(Money::format(quint64(10 * kQvl + firstHeld))));
        first.sendNow();
        laterHeld = -(kQvl / 2 + 21000);
    }
    if (loss == QLatin1String("reorged out")) {
        QCOMPARE(node.mineBlock(), qint64(1));
        QTRY_COMPARE_WITH_TIMEOUT(database.getTransaction(lost).state, QString(TxState::kConfirmed), 10000);
        QVERIFY(node.reorg(1, false));
    } else {
        QVERIFY(node.forgetTx(lost));
    }
    QTRY_VERIFY_WITH_TIMEOUT(database.getSendIntent(lost).nodeLost, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(first.reserved(), firstHeld + laterHeld, 10000);
    const bool mines = !behind;
    if (mines) {
        QCOMPARE(node.mineBlock(kFinality + 2) > kFinality, true);
        QTest::qWait(1000);
        QCOMPARE(database.getTransaction(lost).state,
                 QString(loss == QLatin1String("reorged out") ? TxState::kReorged : TxState::kMempool));
        QCOMPARE(first.reserved(), firstHeld);
    }
    // Beside the balances: what it holds back, for which transfer, and until when.
    auto* heldLine = first.widget.findChild<QLabel*>(QStringLiteral("heldLabel"));
    QVERIFY(heldLine);
    QTRY_COMPARE_WITH_TIMEOUT(heldLine->text(),
                              QStringLiteral("Held back: %1 QVL, for a transfer the node no longer holds (%2 QVL to %3, "
                                             "nonce 0), until the chain passes height %4.")
                                  .arg(Money::format(quint64(-firstHeld)), Money::format(quint64(firstUnits)), bob)
                                  .arg(SendRoad::kValidityBlocks + kFinality),
                              10000);
    QVERIFY(heldLine->isVisible());
    if (loss == QLatin1String("held again")) {
        // Another node had it all along and passes it on: the same bytes reach this one.
        const QString raw = QString::fromLatin1(database.getTransaction(lost).rawTx.toHex());
        QString error;
        node.call(QStringLiteral("tx.sendRawTransaction"), {raw}, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QTRY_VERIFY_WITH_TIMEOUT(!database.getSendIntent(lost).nodeLost, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(heldLine->isHidden(), 10000);
    }
    const bool takenElsewhere = loss == QLatin1String("taken elsewhere");
    if (takenElsewhere) {
        // Signed at its nonce by a wallet elsewhere: pending on the node, in no block yet.
        const QJsonObject elsewhere{{QStringLiteral("from_address"), alice},
                                    {QStringLiteral("to_address"), bob},
                                    {QStringLiteral("amount"), QStringLiteral("0.5")},
                                    {QStringLiteral("gas_limit"), 21000},
                                    {QStringLiteral("max_fee"), 1},
                                    {QStringLiteral("nonce"), 0}};
        const SendAttempt made = first.road.engine.sendThroughBackend(QStringLiteral("send_transaction"), elsewhere);
        QCOMPARE(int(made.outcome), int(SendAttempt::Outcome::Sent));
        QCOMPARE(node.nonce(alice, true), qint64(1));
        // Seen on the node as another's: from then on it holds the nonce, not the lost one.
        QTRY_COMPARE_WITH_TIMEOUT(database.getSendIntent(lost).takenBy, made.txHash, 15000);
    }

    first.fillAgain(againAmount + QStringLiteral(" QVL"),
                    QStringLiteral("Confirmed: 10.000000000 QVL | Available: %1 QVL")
                        .arg(Money::format(quint64(10 * kQvl + firstHeld + laterHeld))));
    first.widget.findChild<QLineEdit*>(QStringLiteral("nonceEdit"))->setText(nonce);
    const bool tooLittle = takenElsewhere && 10 * kQvl + firstHeld < againUnits + 21000;
    if (tooLittle) {
        // Nothing takes its place, so its reserve stays: what is left does not pay this one.
        QTRY_COMPARE_WITH_TIMEOUT(first.widget.findChild<QLabel*>(QStringLiteral("errorLabel"))->text(),
                                  QStringLiteral("Insufficient available balance for amount plus fee reserve."), 15000);
        QVERIFY(!first.send->isEnabled());
        QVERIFY(heldLine->isVisible());
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(first.send->isEnabled(), 15000);
    const int asked = int(first.prompt.calls.size());
    const bool same = againAmount == firstAmount && nonce.isEmpty() && !behind;
    const bool asks = loss != QLatin1String("held again") && !takenElsewhere;
    if (asks)
        first.prompt.answerButton(replace ? QMessageBox::Yes : QMessageBox::No);
    first.prompt.answerButton(QMessageBox::Yes);   // confirm
    QSignalSpy sent(&first.widget, &SendWidget::transactionSent);
    first.send->click();
    QTRY_VERIFY_WITH_TIMEOUT(int(first.prompt.calls.size()) > asked, 15000);
    if (!asks) {
        QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 1, 30000);
        QCOMPARE(first.prompt.calls.at(asked).title, QStringLiteral("Confirm Transaction"));
        QCOMPARE(node.nonce(alice, true), qint64(2));
        if (loss == QLatin1String("held again"))
            return;
        // It ends as the chain decides: the transfer made elsewhere at its nonce is final.
        node.mineBlock(kFinality + 1);
        QTRY_COMPARE_WITH_TIMEOUT(database.getTransaction(lost).state, QString(TxState::kDropped), 15000);
        QCOMPARE(database.getTransaction(lost).failureReason,
                 QStringLiteral("Nonce 0 was used by another transfer; this one can never be included."));
        QTRY_COMPARE_WITH_TIMEOUT(first.reserved(), qint64(0), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(heldLine->isHidden(), 10000);
        QCOMPARE(node.balance(bob), quint64(kQvl / 2 + againUnits));
        return;
    }
    const ScriptedPrompt::Call question = first.prompt.calls.at(asked);
    QCOMPARE(question.defaultButton, QMessageBox::No);
    if (same) {
        // That transfer again, said so in its first box; never a second payment.
        QCOMPARE(question.title, SendRoadTexts::sendAgainTitle());
        QCOMPARE(question.text, SendRoadTexts::sendAgainText(&database, database.getSendIntent(lost)));
        if (replace) {
            QTRY_COMPARE_WITH_TIMEOUT(int(first.prompt.calls.size()), asked + 3, 30000);
            QCOMPARE(first.prompt.kindsAndTitles().mid(asked + 1),
                     (QStringList{QStringLiteral("question:Confirm Transaction"),
                                  QStringLiteral("information:") + SendRoadTexts::sameTransferTitle()}));
            QVERIFY(!first.prompt.calls.at(asked + 1).text.contains(QStringLiteral("in place of")));
            QCOMPARE(first.prompt.calls.at(asked + 2).text, SendRoadTexts::sentAgainText(lost));
        } else {
            QTest::qWait(500);
            QCOMPARE(int(first.prompt.calls.size()), asked + 1);
        }
        QCOMPARE(sent.count(), 0);
        QCOMPARE(database.listTransactions(QString()).size(), 1);
        node.mineBlock(kFinality + 1);
        const bool paid = replace;
        if (paid)
            QTRY_COMPARE_WITH_TIMEOUT(database.getTransaction(lost).state, QString(TxState::kFinal), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(first.reserved(), paid ? qint64(0) : firstHeld, 15000);
        QCOMPARE(node.balance(bob), quint64(paid ? firstUnits : 0));
        QCOMPARE(nodeTransfersFrom(node, alice).size(), 1);
        return;
    }
    QCOMPARE(question.title, QStringLiteral("Earlier Transfer Not on the Node"));
    QCOMPARE(question.text,
             QStringLiteral("An earlier transfer from this account (%2 QVL to %1, nonce 0) was sent, but "
                            "the node no longer holds it. It still holds nonce 0, so no later transfer can be included "
                            "before it.\n\nUse nonce 0 for this transfer, in the earlier one's place? Once this one is "
                            "in the chain, the earlier one can never be paid, and the wallet gives back what it holds "
                            "reserved for it.\n\nIf you answer No, nothing is sent.")
                 .arg(bob, Money::format(quint64(firstUnits))));
    if (!replace) {
        QTest::qWait(500);
        QCOMPARE(int(first.prompt.calls.size()), asked + 1);
        QCOMPARE(sent.count(), 0);
        QCOMPARE(database.listTransactions(QString()).size(), behind ? 2 : 1);
        QCOMPARE(node.nonce(alice, true), qint64(loss == QLatin1String("forgotten") ? 0 : behind ? 2 : 1));
        QCOMPARE(first.reserved(), firstHeld + laterHeld);
        QVERIFY(heldLine->isVisible());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 1, 30000);
    QVERIFY2(first.prompt.calls.at(asked + 1).text.endsWith(
                 QStringLiteral("Nonce 0, in place of the earlier transfer of %2 QVL to %1, which can never "
                                "be included once this one is final.")
                     .arg(bob, Money::format(quint64(firstUnits)))),
             qPrintable(first.prompt.calls.at(asked + 1).text));
    const QString replacement = sent.at(0).at(0).toString();
    QCOMPARE(node.nonce(alice, true), qint64(1));
    // In a block that can still be replaced, the earlier one keeps what it holds.
    node.mineBlock();
    QTRY_COMPARE_WITH_TIMEOUT(database.getTransaction(replacement).state, QString(TxState::kConfirmed), 10000);
    QTest::qWait(900);
    QCOMPARE(database.getTransaction(lost).state,
             QString(loss == QLatin1String("reorged out") ? TxState::kReorged : TxState::kMempool));
    QVERIFY(heldLine->isVisible());
    node.mineBlock(kFinality);
    QTRY_COMPARE_WITH_TIMEOUT(database.getTransaction(lost).state, QString(TxState::kDropped), 15000);
    QCOMPARE(database.getTransaction(lost).failureReason,
             QStringLiteral("Nonce 0 was used by another transfer; this one can never be included."));
    QTRY_COMPARE_WITH_TIMEOUT(database.getTransaction(replacement).state, QString(TxState::kFinal), 10000);
    QCOMPARE(first.reserved(), qint64(0));
    QTRY_VERIFY_WITH_TIMEOUT(heldLine->isHidden(), 10000);
    QCOMPARE(node.balance(bob), quint64(againUnits));
}

// Alice's 2.5 QVL stays in the node's mempool, but its lookups by hash no longer find it;
// the node's list shows it pending. It is held: never marked as no longer held, nothing is
// held back for it beside the balances, and a press of 1 QVL asks nothing but the
// confirmation and takes the next nonce. Both are paid.
void TestSendRoad::ownTransferPendingInTheListIsHeld()
{
    SentOnce first;
    LocalChainNode& node = first.road.node;
    WalletDatabase& database = first.road.database;
    QCOMPARE(node.call(QStringLiteral("test.unindex"), {QJsonValue(QJsonArray{first.hash})}).toBool(), true);
    QCOMPARE(node.txStatus(first.hash).value(QStringLiteral("status")).toString(), QStringLiteral("not_found"));
    // Long enough for the monitor's lookups and several resolver passes.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 2000) {
        QTest::qWait(50);
        QVERIFY(!database.getSendIntent(first.hash).nodeLost);
    }
    auto* heldLine = first.widget.findChild<QLabel*>(QStringLiteral("heldLabel"));
    QVERIFY(heldLine->isHidden());

    first.fillAgain(QStringLiteral("1 QVL"), QStringLiteral("Confirmed: 10.000000000 QVL | Available: 7.499979000 QVL"));
    const int asked = int(first.prompt.calls.size());
    const QString second = first.sendNow();
    QCOMPARE(first.prompt.calls.at(asked).title, QStringLiteral("Confirm Transaction"));
    QCOMPARE(nonceSigned(database, second), 1);
    node.mineBlock(kFinality + 1);
    QTRY_COMPARE_WITH_TIMEOUT(database.getTransaction(first.hash).state, QString(TxState::kFinal), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(database.getTransaction(second).state, QString(TxState::kFinal), 15000);
    QCOMPARE(node.balance(first.road.bob.address), quint64(35 * kQvl / 10));
    QTRY_COMPARE_WITH_TIMEOUT(first.reserved(), qint64(0), 10000);
}

// Alice's 2.5 QVL is in a block, not final yet: its nonce is used by that very transfer.
// The same details pressed again are a new transfer, asked about only in its confirmation;
// nothing says the first may have been paid, and the new one takes the next nonce.
void TestSendRoad::sameDetailsAfterItsBlockAreANewTransfer()
{
    SentOnce first;
    WalletDatabase& database = first.road.database;
    first.road.node.mineBlock();
    QTRY_COMPARE_WITH_TIMEOUT(database.getTransaction(first.hash).state, QString(TxState::kConfirmed), 15000);
    // Long enough for the settling passes to follow it in its block.
    QTest::qWait(2000);
    QVERIFY(!database.getSendIntent(first.hash).nonceUsed);

    first.fillAgain(QStringLiteral("2.5 QVL"), QStringLiteral("Confirmed: 7.499979000 QVL | Available: 7.499979000 QVL"));
    const int asked = int(first.prompt.calls.size());
    const QString second = first.sendNow();
    QCOMPARE(first.prompt.calls.at(asked).title, QStringLiteral("Confirm Transaction"));
    QCOMPARE(nonceSigned(database, second), 1);
}

// The node has no list. Alice's 2.5 QVL (valid until height 20) is forgotten, and a
// transfer signed with her key elsewhere takes nonce 0 and is mined. The confirmed nonce
// says the nonce is used, never by which transfer: the row blocks no later send, no box
// says it holds the nonce, a typed Nonce Override is kept, and the same details ask before
// they are signed anew. Once the head is past its validity by the depth it gives back what
// it holds, ends saying the node never showed which transfer used its nonce, and is never
// called paid.
void TestSendRoad::nonceUsedWithoutAListBlocksNothing()
{
    SentOnce first(QStringLiteral("20"));
    LocalChainNode& node = first.road.node;
    WalletDatabase& database = first.road.database;
    const QString alice = first.road.alice.address;
    QCOMPARE(node.call(QStringLiteral("test.setMissing"), {QJsonValue(QJsonArray{QStringLiteral("tx.listByAddress")})})
                 .toBool(),
             true);
    QVERIFY(node.forgetTx(first.hash));
    const QJsonObject elsewhere{{QStringLiteral("from_address"), alice},
                                {QStringLiteral("to_address"), first.road.bob.address},
                                {QStringLiteral("amount"), QStringLiteral("0.5")},
                                {QStringLiteral("gas_limit"), 21000},
                                {QStringLiteral("max_fee"), 1},
                                {QStringLiteral("nonce"), 0}};
    QCOMPARE(int(first.road.engine.sendThroughBackend(QStringLiteral("send_transaction"), elsewhere).outcome),
             int(SendAttempt::Outcome::Sent));
    node.mineBlock();
    QTRY_VERIFY_WITH_TIMEOUT(database.getSendIntent(first.hash).nonceUsed, 15000);
    QCOMPARE(database.getTransaction(first.hash).state, QString(TxState::kMempool));
    QCOMPARE(first.reserved(), kFirstHeld);
    // What it holds back is said beside the balances, with the height at which it lets go.
    auto* heldLine = first.widget.findChild<QLabel*>(QStringLiteral("heldLabel"));
    QTRY_COMPARE_WITH_TIMEOUT(heldLine->text(),
                              QStringLiteral("Held back: 2.500021000 QVL, for a transfer whose nonce the chain has "
                                             "used, though the node never showed which transfer used it (2.500000000 "
                                             "QVL to %1, nonce 0), until the chain passes height %2.")
                                  .arg(first.road.bob.address)
                                  .arg(20 + kFinality),
                              10000);
    QVERIFY(heldLine->isVisible());

    // Another amount at a typed nonce: only the confirmation, and the typed nonce is sent.
    first.fillAgain(QStringLiteral("1 QVL"), QStringLiteral("Confirmed: 9.499979000 QVL | Available: 6.999958000 QVL"));
    first.widget.findChild<QLineEdit*>(QStringLiteral("nonceEdit"))->setText(QStringLiteral("1"));
    int asked = int(first.prompt.calls.size());
    const QString other = first.sendNow();
    QCOMPARE(first.prompt.calls.at(asked).title, QStringLiteral("Confirm Transaction"));
    QCOMPARE(node.nonce(alice, true), qint64(2));
    QCOMPARE(nonceSigned(database, other), 1);

    // The same details: asked about as one that may have been paid; No sends nothing.
    first.fillAgain(QStringLiteral("2.5 QVL"), QStringLiteral("Confirmed: 9.499979000 QVL | Available: 5.999937000 QVL"));
    QTRY_VERIFY_WITH_TIMEOUT(first.send->isEnabled(), 15000);
    asked = int(first.prompt.calls.size());
    first.prompt.answerButton(QMessageBox::No);
    first.send->click();
    QTRY_COMPARE_WITH_TIMEOUT(int(first.prompt.calls.size()), asked + 1, 15000);
    QCOMPARE(first.prompt.calls.at(asked).title, SendRoadTexts::maybePaidTitle());
    QTest::qWait(300);
    QCOMPARE(int(first.prompt.calls.size()), asked + 1);
    QCOMPARE(node.nonce(alice, true), qint64(2));

    // Past its validity by the depth: it ends, unexplained, and holds nothing back.
    node.mineBlock(20 + kFinality);
    QTRY_COMPARE_WITH_TIMEOUT(database.getTransaction(first.hash).state, QString(TxState::kDropped), 15000);
    QVERIFY(database.getTransaction(first.hash).failureReason.contains(QStringLiteral("never showed which transfer")));
    QTRY_COMPARE_WITH_TIMEOUT(first.reserved(), qint64(0), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(heldLine->isHidden(), 10000);
    // Still asked about before the same details are signed anew.
    first.fillAgain(QStringLiteral("2.5 QVL"), QStringLiteral("Confirmed: 8.499958000 QVL | Available: 8.499958000 QVL"));
    QTRY_VERIFY_WITH_TIMEOUT(first.send->isEnabled(), 15000);
    asked = int(first.prompt.calls.size());
    first.prompt.answerButton(QMessageBox::No);
    first.send->click();
    QTRY_COMPARE_WITH_TIMEOUT(int(first.prompt.calls.size()), asked + 1, 15000);
    QCOMPARE(first.prompt.calls.at(asked).title, SendRoadTexts::maybePaidTitle());
}

// 1 QVL at nonce 0 and 2 QVL at nonce 1 are pending; the node drops the first from its
// mempool. The Send tab says that the second waits behind nonce 0 and the way out, and the
// next send takes nonce 0 with nothing more than the confirmation: then both are mined.
void TestSendRoad::sendTakesTheNonceADroppedTransferLeft()
{
    SentOnce first(QString(), QStringLiteral("1 QVL"));
    LocalChainNode& node = first.road.node;
    WalletDatabase& database = first.road.database;
    const QString alice = first.road.alice.address;
    first.fillAgain(QStringLiteral("2 QVL"), QStringLiteral("Confirmed: 10.000000000 QVL | Available: 8.999979000 QVL"));
    const QString waiting = first.sendNow();
    QVERIFY(node.dropTx(first.hash));
    QTRY_COMPARE_WITH_TIMEOUT(database.getTransaction(first.hash).state, QString(TxState::kDropped), 15000);
    auto* heldLine = first.widget.findChild<QLabel*>(QStringLiteral("heldLabel"));
    QTRY_COMPARE_WITH_TIMEOUT(heldLine->text(),
                              QStringLiteral("Waiting: a transfer (2.000000000 QVL to %1, nonce 1) cannot be included "
                                             "before nonce 0, which the chain has not used and no transfer of this "
                                             "wallet holds. The next transfer takes nonce 0; or send one with Nonce "
                                             "Override 0.")
                                  .arg(first.road.bob.address),
                              15000);
    QVERIFY(heldLine->isVisible());

    first.fillAgain(QStringLiteral("0.5 QVL"), QStringLiteral("Confirmed: 10.000000000 QVL | Available: 7.999979000 QVL"));
    const int asked = int(first.prompt.calls.size());
    const QString third = first.sendNow();
    QCOMPARE(first.prompt.calls.at(asked).title, QStringLiteral("Confirm Transaction"));
    QCOMPARE(nonceSigned(database, third), 0);
    QTRY_VERIFY_WITH_TIMEOUT(heldLine->isHidden(), 15000);
    node.mineBlock();
    QCOMPARE(node.nonce(alice), qint64(2));
    node.mineBlock(kFinality);
    QTRY_COMPARE_WITH_TIMEOUT(database.getTransaction(waiting).state, QString(TxState::kFinal), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(database.getTransaction(third).state, QString(TxState::kFinal), 15000);
    QCOMPARE(node.balance(first.road.bob.address), quint64(25 * kQvl / 10));
    QTRY_COMPARE_WITH_TIMEOUT(first.reserved(), qint64(0), 10000);
}

// Nonce Override 0 while Alice's 2.5 QVL holds nonce 0 on the node: the node refuses it,
// and the box names the transfer that holds the nonce, the way out and the height at which
// the wallet lets that one go, before the node's own words.
void TestSendRoad::refusalForAHeldNonceNamesItsHolder()
{
    SentOnce first;
    first.fillAgain(QStringLiteral("1 QVL"), QStringLiteral("Confirmed: 10.000000000 QVL | Available: 7.499979000 QVL"));
    first.widget.findChild<QLineEdit*>(QStringLiteral("nonceEdit"))->setText(QStringLiteral("0"));
    QTRY_VERIFY_WITH_TIMEOUT(first.send->isEnabled(), 15000);
    const int asked = int(first.prompt.calls.size());
    first.prompt.answerButton(QMessageBox::Yes);
    first.send->click();
    QTRY_COMPARE_WITH_TIMEOUT(int(first.prompt.calls.size()), asked + 2, 30000);
    const ScriptedPrompt::Call refused = first.prompt.calls.at(asked + 1);
    QCOMPARE(refused.title, QStringLiteral("Send Failed"));
    QVERIFY2(refused.text.contains(QStringLiteral(
                 "This transfer was not sent. Nonce 0 is held by an earlier transfer from this account (2.500000000 "
                 "QVL to %1, nonce 0). To send this one, send it again with Nonce Override left empty, so that it "
                 "takes the next nonce, or wait until the chain passes height %2, when it can no longer be included "
                 "and the wallet lets it go.\n\nDetails: ")
                                       .arg(first.road.bob.address)
                                       .arg(SendRoad::kValidityBlocks + kFinality)),
             qPrintable(refused.text));
    QVERIFY(refused.text.contains(QStringLiteral("bad nonce")));
}

// One the node no longer holds that nothing replaced lets go once the chain has passed its
// Valid Until by the finality depth; the account's next transfer then takes its nonce
// without a question.
void TestSendRoad::notHeldTransferExpires()
{
    SentOnce first(QStringLiteral("2"));
    LocalChainNode& node = first.road.node;
    QVERIFY(node.forgetTx(first.hash));
    QTRY_VERIFY_WITH_TIMEOUT(first.road.database.getSendIntent(first.hash).nodeLost, 15000);
    node.mineBlock(2 + kFinality);
    QTest::qWait(1000);
    QCOMPARE(first.road.database.getTransaction(first.hash).state, QString(TxState::kMempool));
    node.mineBlock();
    QTRY_COMPARE_WITH_TIMEOUT(first.road.database.getTransaction(first.hash).state, QString(TxState::kDropped), 15000);
    QCOMPARE(first.road.database.getTransaction(first.hash).failureReason,
             QStringLiteral("The node no longer held the transfer, and it expired at height 2."));
    QCOMPARE(first.reserved(), qint64(0));

    first.fillAgain(QStringLiteral("1 QVL"), QStringLiteral("Confirmed: 10.000000000 QVL | Available: 10.000000000 QVL"));
    const int asked = int(first.prompt.calls.size());
    first.sendNow();
    QCOMPARE(first.prompt.calls.at(asked).title, QStringLiteral("Confirm Transaction"));
    QCOMPARE(node.nonce(first.road.alice.address, true), qint64(1));
}

// A send the node refuses for its nonce while an earlier sent one that the node no longer
// holds has the lower nonce: the reason names that one, the way out and the height at which
// the wallet lets it go, before the node's own words.
void TestSendRoad::refusalBehindANotHeldTransferNamesIt()
{
    Road road;
    SendAttempts attempts;
    WalletTx row;
    row.fromAccountId = road.alice.accountId;
    row.toAddress = road.bob.address;
    row.amount = 2500000000;
    row.fee = 21000;
    const QJsonObject request{{QStringLiteral("valid_until"), 640}};
    QString error;
    const std::optional<SendIntent> earlier =
        SendRoad::writeNew(&road.database, &attempts, row, road.alice.address, QStringLiteral("send_transaction"),
                           request, qint64(0), {}, &error);
    QVERIFY2(earlier, qPrintable(error));
    QVERIFY(SendIntents::recordSent(&road.database, earlier->txid, QStringLiteral("0xlost"), TxState::kMempool,
                                    QByteArray(), &error));
    attempts.end(earlier->key);
    QVERIFY(road.database.setSendIntentNodeLost(QStringLiteral("0xlost"), true));

    row.amount = kQvl;
    const std::optional<SendIntent> next = SendRoad::writeNew(
        &road.database, &attempts, row, road.alice.address, QStringLiteral("send_transaction"), request, qint64(1), {}, &error);
    QVERIFY2(next, qPrintable(error));
    SendAttempt refused;
    refused.outcome = SendAttempt::Outcome::NotSent;
    refused.error = QStringLiteral("The node refused tx.sendRawTransaction: bad nonce: expected 0, got 1");
    const SendRoad::Recorded done = SendRoad::record(&road.database, &attempts, *next, refused, kFinality);
    QCOMPARE(int(done.verdict), int(SendRoad::Verdict::NotSent));
    QCOMPARE(done.message,
             QStringLiteral("This transfer was not sent. An earlier transfer from this account (2.500000000 QVL to %1, "
                            "nonce 0) was sent, but the node no longer holds it, and it still holds nonce 0, so no "
                            "later transfer can be included before it. Replace it by sending a new transfer with Nonce "
                            "Override 0, or wait until the chain passes height 643, when it can no longer be included "
                            "and the wallet lets it go.\n\nDetails: %2")
                 .arg(road.bob.address, refused.error));
    QCOMPARE(road.database.getTransaction(next->txid).failureReason, done.message);
}

// The one the node no longer holds ends while its question is up: another transfer from the
// account, made outside this wallet, took its nonce and is final. Yes then sends at the
// nonce the wallet works out, not at the one the question named.
void TestSendRoad::notHeldEndedWhileAskedGivesBackTheNonce()
{
    SentOnce first;
    LocalChainNode& node = first.road.node;
    QVERIFY(node.forgetTx(first.hash));
    QTRY_VERIFY_WITH_TIMEOUT(first.road.database.getSendIntent(first.hash).nodeLost, 15000);
    first.fillAgain(QStringLiteral("1 QVL"), QStringLiteral("Confirmed: 10.000000000 QVL | Available: 7.499979000 QVL"));
    bool endedWhileAsked = false;
    first.prompt.onCall = [&](const ScriptedPrompt::Call& call) {
        if (call.title != SendRoadTexts::notHeldTitle())
            return;
        const QJsonObject outside{{QStringLiteral("from_address"), first.road.alice.address},
                                  {QStringLiteral("to_address"), first.road.bob.address},
                                  {QStringLiteral("amount"), QStringLiteral("0.5")},
                                  {QStringLiteral("gas_limit"), 21000},
                                  {QStringLiteral("max_fee"), 1},
                                  {QStringLiteral("nonce"), 0}};
        QCOMPARE(int(first.road.engine.sendThroughBackend(QStringLiteral("send_transaction"), outside).outcome),
                 int(SendAttempt::Outcome::Sent));
        node.mineBlock(kFinality + 1);
        QTRY_COMPARE_WITH_TIMEOUT(first.road.database.getTransaction(first.hash).state, QString(TxState::kDropped),
                                  15000);
        endedWhileAsked = true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(first.send->isEnabled(), 15000);
    first.prompt.answerButton(QMessageBox::Yes);   // in its place
    first.prompt.answerButton(QMessageBox::Yes);   // confirm
    QSignalSpy sent(&first.widget, &SendWidget::transactionSent);
    first.send->click();
    QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 1, 30000);
    QVERIFY(endedWhileAsked);
    QCOMPARE(node.nonce(first.road.alice.address, true), qint64(2));
    // Confirmed as a transfer of its own, at nonce 1.
    const QStringList boxes = first.prompt.kindsAndTitles();
    const int confirmAt = int(boxes.lastIndexOf(QStringLiteral("question:Confirm Transaction")));
    QVERIFY(confirmAt > 0);
    QVERIFY(!first.prompt.calls.at(confirmAt).text.contains(QStringLiteral("in place of")));
}

void TestSendRoad::droppedTransferSentAgain_data()
{
    QTest::addColumn<bool>("nodeForgets");   // the node no longer keeps the dropped one (restarted)
    QTest::newRow("the node takes the same bytes again") << true;
    QTest::newRow("the node keeps it as dropped") << false;
}

// The node drops a transfer, and the same details are sent again with Valid Until typed:
// the same bytes, the same hash. That is a new send, not the earlier row's: where the node
// takes it, it is recorded and followed as sent, and the dropped row is kept aside; where
// the node refuses, the box says what the node said.
void TestSendRoad::droppedTransferSentAgain()
{
    QFETCH(bool, nodeForgets);
    SentOnce first(QStringLiteral("50"));
    LocalChainNode& node = first.road.node;
    WalletDatabase& database = first.road.database;
    QVERIFY(node.dropTx(first.hash));
    QTRY_COMPARE_WITH_TIMEOUT(database.getTransaction(first.hash).state, QString(TxState::kDropped), 15000);
    QCOMPARE(first.reserved(), qint64(0));
    if (nodeForgets)
        QVERIFY(node.forgetTx(first.hash));

    first.fillAgain(QStringLiteral("2.5 QVL"), QStringLiteral("Confirmed: 10.000000000 QVL | Available: 10.000000000 QVL"));
    first.widget.findChild<QLineEdit*>(QStringLiteral("validUntilEdit"))->setText(QStringLiteral("50"));
    QTRY_VERIFY_WITH_TIMEOUT(first.send->isEnabled(), 15000);
    const int asked = int(first.prompt.calls.size());
    QSignalSpy sent(&first.widget, &SendWidget::transactionSent);
    QSignalSpy failed(&first.widget, &SendWidget::error);
    first.prompt.answerButton(QMessageBox::Yes);
    first.send->click();
    QTRY_COMPARE_WITH_TIMEOUT(sent.count() + failed.count(), 1, 30000);
    const QStringList boxes = first.prompt.kindsAndTitles().mid(asked);
    if (!nodeForgets) {
        QCOMPARE(boxes, (QStringList{QStringLiteral("question:Confirm Transaction"),
                                     QStringLiteral("critical:Send Failed")}));
        QVERIFY2(first.prompt.calls.last().text.contains(
                     QStringLiteral("it already knows this transfer and will not include it (dropped from the mempool)")),
                 qPrintable(first.prompt.calls.last().text));
        QCOMPARE(database.getTransaction(first.hash).state, QString(TxState::kDropped));
        QCOMPARE(first.reserved(), qint64(0));
        return;
    }
    QCOMPARE(boxes, (QStringList{QStringLiteral("question:Confirm Transaction"),
                                 QStringLiteral("information:Transaction Sent")}));
    QCOMPARE(sent.at(0).at(0).toString(), first.hash);
    QCOMPARE(database.getTransaction(first.hash).state, QString(TxState::kMempool));
    QCOMPARE(first.reserved(), kFirstHeld);
    // The dropped row is kept, aside, with what the node said then.
    int dropped = 0;
    for (const WalletTx& row : database.listTransactions(QString())) {
        if (row.state != TxState::kDropped)
            continue;
        ++dropped;
        QVERIFY(WalletDatabase::isRetiredTxid(row.txid));
        QCOMPARE(row.failureReason, QStringLiteral("dropped from the mempool"));
    }
    QCOMPARE(dropped, 1);
    node.mineBlock(kFinality);
    QTRY_COMPARE_WITH_TIMEOUT(database.getTransaction(first.hash).state, QString(TxState::kFinal), 15000);
    QCOMPARE(first.reserved(), qint64(0));
    QCOMPARE(node.balance(first.road.bob.address), quint64(2500000000));
}

// The form takes the next transfer while one is out; when the "Transaction Sent" box
// closes, only what was sent is cleared.
void TestSendRoad::whatIsTypedWhileASendIsOutIsKept()
{
    RelayedRoad road;
    QVERIFY(road.relay.isRunning());
    ScriptedPrompt prompt;
    SendWidget widget(&road.engine, &road.rpc, &road.database, &road.monitor);
    QPushButton* send = readyToSend(road, widget);
    auto* amount = widget.findChild<QDoubleSpinBox*>(QStringLiteral("amountSpin"));
    auto* recipient = widget.findChild<QLineEdit*>(QStringLiteral("recipientEdit"));
    auto* note = widget.findChild<QLineEdit*>(QStringLiteral("localNoteEdit"));
    QVERIFY(road.relay.setFault(QStringLiteral("tx.sendRawTransaction"), QStringLiteral("delay"), 1, 1500));
    prompt.answerButton(QMessageBox::Yes);
    QSignalSpy sent(&widget, &SendWidget::transactionSent);
    send->click();
    QTRY_COMPARE_WITH_TIMEOUT(road.relay.heldReplies(QStringLiteral("tx.sendRawTransaction")), 1, 30000);
    setAmount(widget, QStringLiteral("1 QVL"));
    note->setText(QStringLiteral("rent, March"));
    const QString typed = amount->text();
    QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 1, 30000);
    QCOMPARE(amount->text(), typed);
    QCOMPARE(note->text(), QStringLiteral("rent, March"));
    QCOMPARE(recipient->text(), QString());
}

void TestSendRoad::lockDuringANodeReadSendsNothing_data()
{
    QTest::addColumn<QString>("method");   // the send's read that is out when the wallet is locked
    QTest::newRow("nonce read") << "state.getNonce";
    QTest::newRow("head read") << "chain.getHead";
}

// The wallet is locked while a send waits for the node: nothing is sent or written, the
// line says so, and after Unlock the same details can be sent.
void TestSendRoad::lockDuringANodeReadSendsNothing()
{
    QFETCH(QString, method);
    RelayedRoad road;
    QVERIFY(road.relay.isRunning());
    ScriptedPrompt prompt;
    SendWidget widget(&road.engine, &road.rpc, &road.database, &road.monitor);
    QPushButton* send = readyToSend(road, widget);
    QVERIFY(road.relay.setFault(method, QStringLiteral("delay"), 1, 1500));
    prompt.answerButton(QMessageBox::Yes);
    send->click();
    QTRY_VERIFY_WITH_TIMEOUT(requestsOut(road.rpc, method.toLatin1()) > 0, 15000);
    road.engine.lockWallet();
    auto* status = widget.findChild<QLabel*>(QStringLiteral("statusLabel"));
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), SendRoadTexts::lockedStatus(), 15000);
    QCOMPARE(requestsOut(road.rpc, method.toLatin1()), 0);
    QCOMPARE(prompt.kindsAndTitles(), QStringList{QStringLiteral("question:Confirm Transaction")});
    QVERIFY(road.database.listTransactions(QString()).isEmpty());
    QVERIFY(road.database.listSendIntents(QString()).isEmpty());
    QCOMPARE(road.node.nonce(road.alice.address, true), qint64(0));

    QVERIFY(road.engine.unlockWallet(QString()));
    road.fill(widget);
    setAmount(widget, QStringLiteral("2.5 QVL"));
    QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), 15000);
    QCOMPARE(status->text(), SendRoadTexts::lockedStatus());
    prompt.answerButton(QMessageBox::Yes);
    QSignalSpy sent(&widget, &SendWidget::transactionSent);
    send->click();
    QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 1, 30000);
    QCOMPARE(nodeTransfersFrom(road.node, road.alice.address).size(), 1);
}

QTEST_MAIN(TestSendRoad)
#include "tst_sendroad.moc"
