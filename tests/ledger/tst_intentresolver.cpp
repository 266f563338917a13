#include "FaultRelay.h"
#include "IntentResolver.h"
#include "LeftIntent.h"
#include "LocalChainNode.h"
#include "Money.h"
#include "QuorvelRpcClient.h"
#include "RequestsOut.h"
#include "ResolverPass.h"
#include "RpcReply.h"
#include "SendAttempts.h"
#include "SendIntents.h"
#include "TestEnv.h"
#include "TransactionMonitor.h"
#include "TransactionStates.h"
#include "WalletDatabase.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

namespace {

constexpr qint64 kQvl = Money::kBaseUnitsPerQvl;
constexpr int kFinality = 3;

struct Account
{
    QString id;
    QString address;
};

const Account kAlice{QStringLiteral("alice"), QStringLiteral("quor1alice")};
const Account kBob{QStringLiteral("bob"), QStringLiteral("quor1bob")};
const Account kCarol{QStringLiteral("carol"), QStringLiteral("quor1carol")};

// A node with finality 3, a relay in front of it, an activity database and the resolver
// on the relay, as the monitor has it.
struct Chain
{
    TestEnv env;
    LocalChainNode node{0, {QStringLiteral("--finality-depth"), QString::number(kFinality)}};
    FaultRelay relay{node.url()};
    QuorvelRpcClient rpc;
    WalletDatabase database{env.filePath(QStringLiteral("wallet.db"))};
    SendAttempts attempts;
    IntentResolver resolver{&rpc, &database, &attempts};

    Chain()
    {
        QVERIFY(node.isRunning());
        QVERIFY(relay.isRunning());
        rpc.setEndpoint(relay.url().toString());
        rpc.setRetryPolicy(0, 0);
        rpc.setTimeoutMs(10000);
        QVERIFY(database.initialize());
        resolver.setFinalityDepth(kFinality);
        for (const Account& account : {kAlice, kBob, kCarol})
            QVERIFY(node.fund(account.address, 10 * kQvl));
    }

    static QString raw(const Account& from, const Account& to, qint64 amount, qint64 nonce)
    {
        return QString::fromLatin1(LocalChainNode::unsignedTransfer(from.address, to.address, amount, nonce).toHex());
    }

    // The hash the node gives the transfer, or empty when it refuses it.
    QString send(const Account& from, const Account& to, qint64 amount, qint64 nonce)
    {
        QString error;
        const QJsonValue taken = node.call(QStringLiteral("tx.sendRawTransaction"), {raw(from, to, amount, nonce)}, &error);
        [&] { QVERIFY2(error.isEmpty(), qPrintable(error)); }();
        return taken.toObject().value(QStringLiteral("tx_hash")).toString();
    }

    void seed(const Account& from, const Account& to, int count)
    {
        QString error;
        node.call(QStringLiteral("test.seedHistory"), {from.address, to.address, count}, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void setPageCap(int cap) { QCOMPARE(node.call(QStringLiteral("test.setListPageCap"), {cap}).toBool(), true); }

    // What a wallet that died mid-send leaves: the intent of paying `amount` at `nonce`,
    // its row and its reservation; the hash it signed never learnt.
    QString leaveIntent(const Account& from, const Account& to, qint64 amount, qint64 nonce, const QString& key,
                        qint64 validUntil = -1)
    {
        const LeftIntent left{key, from.id, from.address, to.address, amount, nonce, validUntil, QString()};
        [&] { QVERIFY(!left.writeTo(database).isEmpty()); }();
        return left.placeholder();
    }

    qint64 reserved(const Account& account) { return database.getReservedBalance(account.id, QStringLiteral("QVL")); }

    // A transfer of the wallet's own sent as `hash` (the node took it), the intent `key`'s.
    QString recordSentIntent(const Account& from, const Account& to, qint64 amount, const QString& key,
                             const QString& hash, const QString& state, qint64 validUntil = -1)
    {
        const QString placeholder = leaveIntent(from, to, amount, 0, key, validUntil);
        [&] { QVERIFY(SendIntents::recordSent(&database, placeholder, hash, state, QByteArray(), nullptr)); }();
        return hash;
    }

    QString blockHash(qint64 height) const
    {
        return node.call(QStringLiteral("chain.getBlockByNumber"), {QString::number(height), false})
            .toObject()
            .value(QStringLiteral("hash"))
            .toString();
    }

    // One pass to its end; the hashes it found on the node.
    QStringList pass() { return runResolverPass(resolver); }
};

} // namespace

// How the resolver settles sends whose outcome is unknown, against the local chain node.
class TestIntentResolver : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { quorvelTestInit(); }
    void passGoesOnFromReplies();
    void listEndingProvesNothing();
    void replacedTransferEndsOnlyOnceItsReplacementIsFinal_data();
    void replacedTransferEndsOnlyOnceItsReplacementIsFinal();
    void unreadableScanStarvesNoOther_data();
    void unreadableScanStarvesNoOther();
    void nodeAwayForSomeStarvesNoOther();
    void sentTransferInAFinalBlockIsPaid_data();
    void sentTransferInAFinalBlockIsPaid();
    void replacedBlockEndsAsTheChainSays_data();
    void replacedBlockEndsAsTheChainSays();
    void ownTransferSeenInABlockStaysIncluded();
    void laggingLookupsAfterAReorganisation_data();
    void laggingLookupsAfterAReorganisation();
    void followedByEverySource_data();
    void followedByEverySource();
};

// The node is slow to list the address: while the pass waits for that page, the thread
// goes on (another reply is handled; a second pass is refused), and the page, when it
// comes, settles the intent as before.
void TestIntentResolver::passGoesOnFromReplies()
{
    Chain chain;
    const QString placeholder = chain.leaveIntent(kAlice, kBob, kQvl, 0, QStringLiteral("slow"));
    const QString sent = chain.send(kAlice, kBob, kQvl, 0);
    QCOMPARE(chain.node.mineBlock(), qint64(1));
    QVERIFY(chain.relay.setFault(QStringLiteral("tx.listByAddress"), QStringLiteral("delay"), 1, 4000));
    QStringList order;
    connect(&chain.resolver, &IntentResolver::passFinished, &chain.rpc, [&](const QStringList& onNode) {
        order << QStringLiteral("pass: ") + onNode.join(QLatin1Char(' '));
    });

    QVERIFY(chain.resolver.startPass());
    QTRY_COMPARE_WITH_TIMEOUT(requestsOut(chain.rpc, "tx.listByAddress"), 1, 10000);
    QVERIFY(!chain.resolver.startPass());
    chain.rpc.callResult(QStringLiteral("chain.getHead"), QJsonArray(), &chain.rpc, [&](const RpcCallResult& head) {
        order << QStringLiteral("head %1").arg(head.object().value(QStringLiteral("height")).toInteger(-1));
    });
    QTRY_VERIFY_WITH_TIMEOUT(!order.isEmpty(), 10000);
    QCOMPARE(order, QStringList{QStringLiteral("head 1")});
    QCOMPARE(requestsOut(chain.rpc, "tx.listByAddress"), 1);
    QCOMPARE(chain.database.getTransaction(placeholder).state, QString(TxState::kCreated));

    QTRY_COMPARE_WITH_TIMEOUT(order.size(), 2, 15000);
    QCOMPARE(order.last(), QStringLiteral("pass: ") + sent);
    QCOMPARE(chain.database.getTransaction(sent).state, QString(TxState::kBroadcast));
    QVERIFY(chain.database.getTransaction(placeholder).txid.isEmpty());
    QVERIFY(!chain.resolver.isPassRunning());
}

// Transfer T sits under 15 newer ones, pages of 10; the first page is slow while a
// reorganisation puts them all back, T now at the head of the list the pass has read
// past: the list ends without a transfer at T's nonce, and that proves nothing.
void TestIntentResolver::listEndingProvesNothing()
{
    Chain chain;
    const QString placeholder = chain.leaveIntent(kAlice, kBob, kQvl, 0, QStringLiteral("t"));
    const QString t = chain.send(kAlice, kBob, kQvl, 0);
    QCOMPARE(chain.node.mineBlock(), qint64(1));
    chain.seed(kCarol, kAlice, 15);
    chain.setPageCap(10);
    QVERIFY(chain.relay.setFault(QStringLiteral("tx.listByAddress"), QStringLiteral("delay"), 1, 1500));
    bool reorganised = false;
    QTimer::singleShot(500, &chain.rpc, [&] { reorganised = chain.node.reorg(2, true); });

    const QStringList first = chain.pass();
    QVERIFY(reorganised);
    QVERIFY2(first.isEmpty(), qPrintable(first.join(QLatin1Char(' '))));
    QCOMPARE(chain.database.getTransaction(placeholder).state, QString(TxState::kCreated));
    QCOMPARE(chain.pass(), QStringList{t});
    QCOMPARE(chain.database.getTransaction(t).state, QString(TxState::kBroadcast));
    QCOMPARE(chain.node.txStatus(t).value(QStringLiteral("status")).toString(), QStringLiteral("confirmed"));
    QCOMPARE(chain.reserved(kAlice), -(kQvl + 21000));
}

void TestIntentResolver::replacedTransferEndsOnlyOnceItsReplacementIsFinal_data()
{
    QTest::addColumn<bool>("putBack");   // a reorganisation puts A in B's place before B is final
    QTest::newRow("the replacement stays") << false;
    QTest::newRow("a reorganisation puts the earlier one in its place") << true;
}

// Intent A (1 QVL, hash never learnt) was replaced by this wallet's transfer B (3 QVL) at
// the same nonce, and B is in block 1. A is let go only once B's block is 3 below the head.
void TestIntentResolver::replacedTransferEndsOnlyOnceItsReplacementIsFinal()
{
    QFETCH(bool, putBack);
    Chain chain;
    const QString a = chain.leaveIntent(kAlice, kBob, kQvl, 0, QStringLiteral("a"));
    QVERIFY(!chain.send(kAlice, kBob, 3 * kQvl, 0).isEmpty());
    QCOMPARE(chain.node.mineBlock(), qint64(1));
    QVERIFY(chain.pass().isEmpty());
    QCOMPARE(chain.database.getTransaction(a).state, QString(TxState::kCreated));
    QCOMPARE(chain.reserved(kAlice), -(kQvl + 21000));

    if (putBack) {
        // Another node held A; its chain wins.
        QString error;
        const QJsonObject options{{QStringLiteral("first"), QJsonArray{Chain::raw(kAlice, kBob, kQvl, 0)}}};
        chain.node.call(QStringLiteral("test.reorg"), {1, options}, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QStringList found = chain.pass();
        QCOMPARE(found.size(), 1);
        QCOMPARE(chain.database.getTransaction(found.at(0)).state, QString(TxState::kBroadcast));
        QCOMPARE(chain.node.txStatus(found.at(0)).value(QStringLiteral("status")).toString(),
                 QStringLiteral("confirmed"));
        QVERIFY(chain.database.getTransaction(a).txid.isEmpty());
        return;
    }
    QCOMPARE(chain.node.mineBlock(kFinality - 1), qint64(kFinality));
    QVERIFY(chain.pass().isEmpty());
    QCOMPARE(chain.database.getTransaction(a).state, QString(TxState::kCreated));
    QCOMPARE(chain.node.mineBlock(), qint64(kFinality + 1));
    QVERIFY(chain.pass().isEmpty());
    QCOMPARE(chain.database.getTransaction(a).state, QString(TxState::kFailed));
    QCOMPARE(chain.database.getTransaction(a).failureReason,
             QStringLiteral("Nonce 0 was used by another transfer; this one can never be included."));
    QCOMPARE(chain.reserved(kAlice), qint64(0));
}

void TestIntentResolver::unreadableScanStarvesNoOther_data()
{
    QTest::addColumn<QString>("anchor");   // how the node answers chain.getBlockByNumber
    QTest::newRow("method missing") << "missing";
    QTest::newRow("answered with an error") << "rpcerror";
    QTest::newRow("answered") << "answered";
}

// Alice's intent, the oldest, has a long list to read (pages of 10 under 150 newer
// transfers); Bob's, on another account, is on the first page of his. However Alice's
// scan fares, Bob's is settled in its first pass.
void TestIntentResolver::unreadableScanStarvesNoOther()
{
    QFETCH(QString, anchor);
    Chain chain;
    const QString alices = chain.leaveIntent(kAlice, kBob, kQvl, 0, QStringLiteral("alice"));
    const QString bobs = chain.leaveIntent(kBob, kCarol, kQvl, 0, QStringLiteral("bob"));
    QVERIFY(!chain.send(kAlice, kBob, 3 * kQvl, 0).isEmpty());
    const QString bobsHash = chain.send(kBob, kCarol, kQvl, 0);
    QCOMPARE(chain.node.mineBlock(), qint64(1));
    chain.seed(kCarol, kAlice, 150);
    QCOMPARE(chain.node.mineBlock(kFinality), qint64(kFinality + 2));
    chain.setPageCap(10);
    if (anchor == QLatin1String("missing")) {
        const QJsonArray methods{QStringLiteral("chain.getBlockByNumber")};
        QCOMPARE(chain.node.call(QStringLiteral("test.setMissing"), {QJsonValue(methods)}).toBool(), true);
    } else if (anchor == QLatin1String("rpcerror")) {
        QVERIFY(chain.relay.setFault(QStringLiteral("chain.getBlockByNumber"), anchor, 1000));
    }

    QCOMPARE(chain.pass(), QStringList{bobsHash});
    QCOMPARE(chain.database.getTransaction(bobsHash).state, QString(TxState::kBroadcast));
    QVERIFY(chain.database.getTransaction(bobs).txid.isEmpty());
    for (int i = 0; i < 5; ++i)
        chain.pass();
    // Bob's, sent, is followed to its end meanwhile.
    QCOMPARE(chain.database.getTransaction(bobsHash).state, QString(TxState::kFinal));
    QCOMPARE(chain.reserved(kBob), qint64(0));
    // Alice's scan goes on only while the block it began at can be read.
    const QString alicesEnd = anchor == QLatin1String("answered") ? TxState::kFailed : TxState::kCreated;
    QCOMPARE(chain.database.getTransaction(alices).state, alicesEnd);
    QCOMPARE(chain.reserved(kAlice), alicesEnd == TxState::kFailed ? qint64(0) : -(kQvl + 21000));
}

// Alice's and Bob's intents, the oldest, are known by hashes whose status reads never get
// a reply; Carol's, the newest, is on her list. However often a pass finds the node away
// at the first two, Carol's is settled within two passes.
void TestIntentResolver::nodeAwayForSomeStarvesNoOther()
{
    Chain chain;
    const QStringList signedHashes{QStringLiteral("0x") + QString(64, QLatin1Char('a')),
                                   QStringLiteral("0x") + QString(64, QLatin1Char('b'))};
    const QList<Account> away{kAlice, kBob};
    for (int i = 0; i < away.size(); ++i) {
        const QString placeholder = chain.leaveIntent(away.at(i), kCarol, kQvl, 0, away.at(i).id);
        QVERIFY(SendIntents::recordSigned(&chain.database, placeholder, signedHashes.at(i)));
    }
    const QString carols = chain.leaveIntent(kCarol, kAlice, kQvl, 0, QStringLiteral("carol"));
    const QString carolsHash = chain.send(kCarol, kAlice, kQvl, 0);
    QCOMPARE(chain.node.mineBlock(), qint64(1));
    for (const QString& method : {QStringLiteral("tx.getStatus"), QStringLiteral("tx.getTransactionStatus"),
                                  QStringLiteral("tx.getTransactionByHash")})
        QVERIFY(chain.relay.setFault(method, QStringLiteral("http500"), 1000));

    const QStringList found = chain.pass() + chain.pass();
    QCOMPARE(found, QStringList{carolsHash});
    QCOMPARE(chain.database.getTransaction(carolsHash).state, QString(TxState::kBroadcast));
    QVERIFY(chain.database.getTransaction(carols).txid.isEmpty());
    for (int i = 0; i < away.size(); ++i) {
        QCOMPARE(chain.database.getTransaction(signedHashes.at(i)).state, QString(TxState::kSigned));
        QCOMPARE(chain.reserved(away.at(i)), -(kQvl + 21000));
    }
}

void TestIntentResolver::sentTransferInAFinalBlockIsPaid_data()
{
    QTest::addColumn<bool>("otherHash");   // the row was recorded under a hash that never reached the node
    QTest::addColumn<int>("blocksAfter");  // blocks mined on top of the one that holds it
    QTest::newRow("under its own hash, final") << false << kFinality;
    QTest::newRow("under another hash signed for it, final") << true << kFinality;
    QTest::newRow("under its own hash, not final yet") << false << kFinality - 1;
    QTest::newRow("under another hash signed for it, not final yet") << true << kFinality - 1;
}

// Alice's 2 QVL to Bob is in block 1, but the node's lookups by hash do not find it, so
// the wallet marked it as no longer held. Seen in a block of the list it is included:
// CONFIRMED in that block with nothing reserved, handed back to the monitor under the hash
// the chain has, and FINAL once the block is final; never marked again.
void TestIntentResolver::sentTransferInAFinalBlockIsPaid()
{
    QFETCH(bool, otherHash);
    QFETCH(int, blocksAfter);
    Chain chain;
    const QString paid = chain.send(kAlice, kBob, 2 * kQvl, 0);
    const QString row = otherHash ? QStringLiteral("0x") + QString(64, QLatin1Char('c')) : paid;
    chain.recordSentIntent(kAlice, kBob, 2 * kQvl, QStringLiteral("lost"), row, TxState::kMempool);
    if (otherHash) {
        const std::optional<SendIntent> intent = SendIntents::byKey(&chain.database, kAlice.id, QStringLiteral("lost"));
        QVERIFY(intent && SendIntents::countAttempt(&chain.database, *intent));
        SendIntents::keepSignedHash(&chain.database, *intent, paid);
    }
    QVERIFY(SendIntents::markNotHeld(&chain.database, row, true));
    QCOMPARE(chain.node.mineBlock(1 + blocksAfter), qint64(1 + blocksAfter));
    QCOMPARE(chain.node.call(QStringLiteral("test.unindex"), {QJsonValue(QJsonArray{paid})}).toBool(), true);
    QCOMPARE(chain.node.txStatus(paid).value(QStringLiteral("status")).toString(), QStringLiteral("not_found"));
    QSignalSpy finals(&chain.resolver, &IntentResolver::sentFinal);

    const QStringList handedOver = chain.pass();
    const WalletTx tx = chain.database.getTransaction(paid);
    QCOMPARE(chain.database.getSendIntent(paid).nodeLost, false);
    if (otherHash)
        QVERIFY(chain.database.getTransaction(row).txid.isEmpty());
    if (blocksAfter < kFinality) {
        QCOMPARE(handedOver, QStringList{paid});
        QCOMPARE(tx.state, QString(TxState::kConfirmed));
        QCOMPARE(tx.blockHeight, qint64(1));
        QCOMPARE(tx.blockHash, chain.blockHash(1));
        QCOMPARE(chain.reserved(kAlice), qint64(0));
        QVERIFY(finals.isEmpty());
        return;
    }
    QVERIFY(handedOver.isEmpty());
    QCOMPARE(tx.state, QString(TxState::kFinal));
    QCOMPARE(tx.blockHeight, qint64(1));
    QCOMPARE(tx.blockHash, chain.blockHash(1));
    QCOMPARE(chain.reserved(kAlice), qint64(0));
    QCOMPARE(finals.size(), 1);
    QCOMPARE(finals.first(), (QList<QVariant>{row, paid}));
    // The next pass has nothing left to settle.
    QVERIFY(chain.pass().isEmpty());
    QCOMPARE(chain.database.getTransaction(paid).state, QString(TxState::kFinal));
}

void TestIntentResolver::replacedBlockEndsAsTheChainSays_data()
{
    QTest::addColumn<QString>("first");   // what the new block takes ahead of the requeued transfer
    QTest::addColumn<QString>("aEnds");
    QTest::addColumn<QString>("bEnds");
    const QString final = TxState::kFinal;
    const QString dropped = TxState::kDropped;
    QTest::newRow("the earlier transfer put first") << QStringLiteral("earlier") << final << dropped;
    QTest::newRow("a transfer from elsewhere put first") << QStringLiteral("elsewhere") << dropped << dropped;
    QTest::newRow("the replaced transfer requeued alone") << QString() << dropped << final;
}

// A (1.5 QVL to Carol) was sent and the node forgot it; B (2.5 QVL to Bob) took its nonce
// and is CONFIRMED in block 1. Block 1 is replaced; B goes back to the mempool, behind
// what the new block takes first. With the monitor and its resolver running against the
// chain, each row ends as the chain says: FINAL only in a block of the current chain, the
// other at that nonce DROPPED once that block is final, nothing left reserved.
void TestIntentResolver::replacedBlockEndsAsTheChainSays()
{
    QFETCH(QString, first);
    QFETCH(QString, aEnds);
    QFETCH(QString, bEnds);
    Chain chain;
    TransactionMonitor monitor(&chain.rpc, &chain.database);
    monitor.setConfirmationThreshold(kFinality);
    monitor.setPollInterval(100);
    monitor.setFastPollInterval(100);
    QStringList finalized;
    connect(&monitor, &TransactionMonitor::transactionFinalized, &monitor,
            [&finalized](const QString& hash) { finalized << hash; });

    const qint64 amountA = 3 * kQvl / 2;
    const qint64 amountB = 5 * kQvl / 2;
    const QString a = chain.recordSentIntent(kAlice, kCarol, amountA, QStringLiteral("a"),
                                             chain.send(kAlice, kCarol, amountA, 0), TxState::kMempool);
    QVERIFY(chain.node.forgetTx(a));
    const QString b = chain.recordSentIntent(kAlice, kBob, amountB, QStringLiteral("b"),
                                             chain.send(kAlice, kBob, amountB, 0), TxState::kBroadcast);
    QCOMPARE(chain.node.mineBlock(), qint64(1));
    monitor.start();
    // As the send flow hands its hash over.
    monitor.trackOnNextTick(b, QStringLiteral("out"));
    QTRY_COMPARE_WITH_TIMEOUT(chain.database.getTransaction(b).state, QString(TxState::kConfirmed), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(chain.database.getSendIntent(a).nodeLost, 20000);

    QJsonObject options{{QStringLiteral("requeue"), true}};
    if (first == QLatin1String("earlier"))
        options.insert(QStringLiteral("first"), QJsonArray{Chain::raw(kAlice, kCarol, amountA, 0)});
    else if (!first.isEmpty())
        options.insert(QStringLiteral("first"), QJsonArray{Chain::raw(kAlice, kCarol, kQvl, 0)});
    QString error;
    chain.node.call(QStringLiteral("test.reorg"), {1, options}, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(chain.node.mineBlock(kFinality + 1), qint64(kFinality + 2));

    QTRY_COMPARE_WITH_TIMEOUT(chain.database.getTransaction(a).state, aEnds, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(chain.database.getTransaction(b).state, bEnds, 30000);
    const QString nonceUsed = QStringLiteral("Nonce 0 was used by another transfer; this one can never be included.");
    for (const QString& hash : {a, b}) {
        const WalletTx tx = chain.database.getTransaction(hash);
        if (tx.state == TxState::kFinal) {
            QCOMPARE(tx.blockHash, chain.blockHash(1));
            QCOMPARE(finalized, QStringList{hash});
        } else {
            QCOMPARE(tx.failureReason, nonceUsed);
            QCOMPARE(tx.blockHeight, qint64(-1));
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(chain.reserved(kAlice), qint64(0), 10000);
    // Nothing goes on to FINAL afterwards.
    QTest::qWait(500);
    QCOMPARE(chain.database.getTransaction(a).state, aEnds);
    QCOMPARE(chain.database.getTransaction(b).state, bEnds);
}

namespace {

// The monitor and its resolver on the chain, polling fast, with a finality depth of 3.
struct Followed
{
    Chain chain;
    TransactionMonitor monitor{&chain.rpc, &chain.database};
    int marks = 0;      // times the row was seen marked as no longer held
    QStringList states; // the row's states as they changed

    Followed()
    {
        monitor.setConfirmationThreshold(kFinality);
        monitor.setPollInterval(100);
        monitor.setFastPollInterval(100);
    }

    // Watches the row for `ms`, noting every change of state and every time it is marked.
    void watch(const QString& hash, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            QTest::qWait(20);
            const QString state = chain.database.getTransaction(hash).state;
            if (states.isEmpty() || states.last() != state)
                states << state;
            marks += chain.database.getSendIntent(hash).nodeLost ? 1 : 0;
        }
    }
};

} // namespace

// Alice's 1.5 QVL is mined under its own hash, which the node's lookups do not know. The
// list shows it in its block: it is CONFIRMED there with nothing reserved, is never marked
// as no longer held round after round, and goes FINAL at the depth.
void TestIntentResolver::ownTransferSeenInABlockStaysIncluded()
{
    Followed f;
    Chain& chain = f.chain;
    const qint64 amount = 3 * kQvl / 2;
    const QString hash = chain.recordSentIntent(kAlice, kBob, amount, QStringLiteral("unindexed"),
                                                chain.send(kAlice, kBob, amount, 0), TxState::kMempool);
    f.monitor.start();
    f.monitor.trackOnNextTick(hash, QStringLiteral("out"));
    QCOMPARE(chain.node.call(QStringLiteral("test.unindex"), {QJsonValue(QJsonArray{hash})}).toBool(), true);
    QCOMPARE(chain.node.mineBlock(), qint64(1));
    QTRY_COMPARE_WITH_TIMEOUT(chain.database.getTransaction(hash).state, QString(TxState::kConfirmed), 20000);
    QCOMPARE(chain.reserved(kAlice), qint64(0));
    f.marks = 0;
    f.watch(hash, 1500);
    QCOMPARE(f.states, QStringList{TxState::kConfirmed});
    QCOMPARE(f.marks, 0);
    QCOMPARE(chain.reserved(kAlice), qint64(0));
    QCOMPARE(chain.database.getTransaction(hash).blockHash, chain.blockHash(1));
    chain.node.mineBlock(kFinality);
    QTRY_COMPARE_WITH_TIMEOUT(chain.database.getTransaction(hash).state, QString(TxState::kFinal), 20000);
    QCOMPARE(f.marks, 0);
}

void TestIntentResolver::laggingLookupsAfterAReorganisation_data()
{
    QTest::addColumn<bool>("requeue");   // the new block takes it again
    QTest::newRow("it is in the new block") << true;
    QTest::newRow("it left the chain") << false;
}

// Alice's 1.5 QVL is CONFIRMED in block 1, and the node's lookups by hash go on answering
// as they did then. Block 1 is replaced. The row is REORGED once, holds its amount and fee
// back while it is out of the chain, and is never put back in the gone block: where the new
// block has it, the list says so and it goes on to FINAL there.
void TestIntentResolver::laggingLookupsAfterAReorganisation()
{
    QFETCH(bool, requeue);
    Followed f;
    Chain& chain = f.chain;
    const qint64 amount = 3 * kQvl / 2;
    const QString hash = chain.recordSentIntent(kAlice, kBob, amount, QStringLiteral("lagging"),
                                                chain.send(kAlice, kBob, amount, 0), TxState::kMempool);
    f.monitor.start();
    f.monitor.trackOnNextTick(hash, QStringLiteral("out"));
    QCOMPARE(chain.node.mineBlock(), qint64(1));
    QTRY_COMPARE_WITH_TIMEOUT(chain.database.getTransaction(hash).state, QString(TxState::kConfirmed), 20000);
    const QString oldBlock = chain.blockHash(1);
    QCOMPARE(chain.node.call(QStringLiteral("test.staleLookups"), {QJsonValue(QJsonArray{hash})}).toBool(), true);
    QVERIFY(chain.node.reorg(1, requeue));
    QVERIFY(chain.blockHash(1) != oldBlock);
    QTRY_COMPARE_WITH_TIMEOUT(chain.database.getTransaction(hash).state, QString(TxState::kReorged), 20000);
    f.states.clear();
    f.watch(hash, 2500);
    const WalletTx row = chain.database.getTransaction(hash);
    if (!requeue) {
        QCOMPARE(f.states, QStringList{TxState::kReorged});
        QCOMPARE(chain.reserved(kAlice), -(amount + 21000));
        QCOMPARE(row.blockHeight, qint64(-1));
        return;
    }
    QCOMPARE(f.states, (QStringList{TxState::kReorged, TxState::kConfirmed}));
    QCOMPARE(row.blockHash, chain.blockHash(1));
    QCOMPARE(chain.reserved(kAlice), qint64(0));
    chain.node.mineBlock(kFinality);
    QTRY_COMPARE_WITH_TIMEOUT(chain.database.getTransaction(hash).state, QString(TxState::kFinal), 20000);
    QCOMPARE(chain.database.getTransaction(hash).blockHash, chain.blockHash(1));
}

void TestIntentResolver::followedByEverySource_data()
{
    QTest::addColumn<QString>("behaviour");   // how the node answers once the transfer is mined
    QTest::addColumn<QString>("ends");        // the row's state at the end
    QTest::addColumn<bool>("holds");          // its amount and fee still held back then
    const QString final = TxState::kFinal;
    QTest::newRow("its block answered null once, then found") << "null" << final << false;
    QTest::newRow("its block answered on a fork once, then found") << "forked" << final << false;
    QTest::newRow("block queries missing, lookups unindexed") << "unindexed" << final << false;
    QTest::newRow("block queries missing, lookups unindexed, its block replaced without it")
        << "unindexed, replaced" << QString(TxState::kReorged) << true;
    QTest::newRow("no list, its nonce used by a transfer made elsewhere")
        << "used elsewhere" << QString(TxState::kDropped) << false;
}

// Alice's 1 QVL to Bob, sent, with the monitor and its resolver on the chain. However the
// node answers (a block query that lags once, block queries it lacks, lookups that lose
// the transfer, no list), the row is followed by every source the node answers, round
// after round, and ends as the chain says: nothing one answer said holds it for good.
void TestIntentResolver::followedByEverySource()
{
    QFETCH(QString, behaviour);
    QFETCH(QString, ends);
    QFETCH(bool, holds);
    Followed f;
    Chain& chain = f.chain;
    QStringList states;
    connect(&chain.database, &WalletDatabase::transactionUpdated, &f.monitor, [&states](const WalletTx& row) {
        if (states.isEmpty() || states.last() != row.state)
            states << row.state;
    });
    const bool elsewhere = behaviour == QLatin1String("used elsewhere");
    const QString hash = chain.recordSentIntent(kAlice, kBob, kQvl, QStringLiteral("followed"),
                                                chain.send(kAlice, kBob, kQvl, 0), TxState::kMempool,
                                                elsewhere ? 5 : -1);
    auto missing = [&](const QString& method) {
        QCOMPARE(chain.node.call(QStringLiteral("test.setMissing"), {QJsonValue(QJsonArray{method})}).toBool(), true);
    };
    f.monitor.start();
    f.monitor.trackOnNextTick(hash, QStringLiteral("out"));
    QTRY_COMPARE_WITH_TIMEOUT(chain.database.getTransaction(hash).state, QString(TxState::kMempool), 10000);
    if (elsewhere) {
        QVERIFY(chain.node.forgetTx(hash));
        missing(QStringLiteral("tx.listByAddress"));
        QVERIFY(!chain.send(kAlice, kBob, kQvl / 2, 0).isEmpty());
    } else if (behaviour.startsWith(QLatin1String("unindexed"))) {
        missing(QStringLiteral("chain.getBlockByNumber"));
        QCOMPARE(chain.node.call(QStringLiteral("test.unindex"), {QJsonValue(QJsonArray{hash})}).toBool(), true);
    }
    QCOMPARE(chain.node.mineBlock(), qint64(1));
    // Read from the head, as the node may answer no block queries.
    const QString block1 = chain.node.call(QStringLiteral("chain.getHead")).toObject().value(QStringLiteral("hash")).toString();
    if (elsewhere) {
        // Used, by a transfer the node never shows: it blocks nothing from now on.
        QTRY_VERIFY_WITH_TIMEOUT(chain.database.getSendIntent(hash).nonceUsed, 15000);
        QCOMPARE(chain.database.getTransaction(hash).state, QString(TxState::kMempool));
        QCOMPARE(chain.reserved(kAlice), -(kQvl + 21000));
        chain.node.mineBlock(5 + kFinality);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(chain.database.getTransaction(hash).state, QString(TxState::kConfirmed), 15000);
        QCOMPARE(chain.database.getTransaction(hash).blockHash, block1);
        if (behaviour == QLatin1String("null") || behaviour == QLatin1String("forked")) {
            QVERIFY(chain.relay.setFault(QStringLiteral("chain.getBlockByNumber"), behaviour, 1));
            QTRY_VERIFY_WITH_TIMEOUT(states.contains(QString(TxState::kReorged)), 15000);
        } else if (behaviour.endsWith(QLatin1String("replaced"))) {
            QVERIFY(chain.node.reorg(1, false));
            QTRY_COMPARE_WITH_TIMEOUT(chain.database.getTransaction(hash).state, QString(TxState::kReorged), 15000);
        }
        chain.node.mineBlock(kFinality);
    }
    QTRY_COMPARE_WITH_TIMEOUT(chain.database.getTransaction(hash).state, ends, 20000);
    f.watch(hash, 1000);
    const WalletTx row = chain.database.getTransaction(hash);
    QCOMPARE(row.state, ends);
    QTRY_COMPARE_WITH_TIMEOUT(chain.reserved(kAlice), holds ? -(kQvl + 21000) : qint64(0), 10000);
    if (ends == TxState::kFinal)
        QCOMPARE(row.blockHash, block1);
    if (elsewhere) {
        QVERIFY2(row.failureReason.contains(QStringLiteral("never showed which transfer used it")),
                 qPrintable(row.failureReason));
        // Never called paid: the same details ask before they are signed anew.
        QVERIFY(SendIntents::mayHaveBeenPaid(chain.database.getSendIntent(hash)));
    }
}

QTEST_MAIN(TestIntentResolver)
#include "tst_intentresolver.moc"
