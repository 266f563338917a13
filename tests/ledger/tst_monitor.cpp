/*
 * Drives a TransactionMonitor through the life of a transfer, from broadcast to final, dropped or
 * reorganised, and checks the stored row, its ledger entries and the signals sent. Each test
 * builds its own Fixture, which joins a scripted JSON-RPC node, an RPC client, a SQLite wallet and
 * the monitor. Most cases are rows of a JSON table: one generic test function scripts the node,
 * starts a check or a tick, then compares what the database and the signal log hold. The remaining
 * tests cover what a table cannot show: timers and back-off, nested event loops, a failing write
 * and a concurrent writer.
 */
#include "QuorvelRpcClient.h"
#include "SendIntents.h"
#include "TestEnv.h"
#include "TestRpcNode.h"
#include "TransactionMonitor.h"
#include "WalletDatabase.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// The helpers refer to this one hash, so a test that needs a second transaction copies the row and
// gives it another txid.
const QString kTx = QStringLiteral("0xtx1");
const QString kAccount = QStringLiteral("acct1");
// Amount and fee reappear as text in the expected ledgers, for example "PENDING_OUT:-1000" and
// "FEE_RESERVED:-21", so changing either number means changing those strings too.
const qint64 kAmount = 1000;
const qint64 kFee = 21;
// The order matters: script() gives an ordinary answer only to the first method, while the failure
// markers go to all three, so that no other status method can still supply an answer.
const QStringList kStatusMethods = {QStringLiteral("tx.getStatus"), QStringLiteral("tx.getTransactionStatus"),
                                    QStringLiteral("tx.getTransactionByHash")};

// The text is wrapped in brackets because a JSON document must have an array or object at its root
// here; this way a bare string such as "@notfound" parses as well and comes back as element 0.
QJsonValue parseJson(const QString& text)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(("[" + text + "]").toUtf8(), &err);
    // A typo in the table aborts the whole run instead of turning into an undefined value that a
    // scenario might pass with.
    if (err.error != QJsonParseError::NoError)
        qFatal("bad fixture %s: %s", qPrintable(text), qPrintable(err.errorString()));
    return doc.array().at(0);
}

// One wallet with its node: a real SQLite file, the test node and a started monitor whose
// timers are too slow to fire on their own, so the test drives the ticks.
struct Fixture
{
    // The declaration order is also the order of construction: the database path comes from env
    // and the endpoint from node, and the monitor keeps pointers to rpc and db. Members are
    // destroyed in reverse, so the monitor goes before the objects it points to.
    TestEnv env;
    TestRpcNode node;
    QuorvelRpcClient rpc;
    WalletDatabase db;
    std::unique_ptr<TransactionMonitor> monitor;
    // Signals in the order they were sent, as short words with their arguments. Nothing clears it
    // between the steps of a scenario, so an expected list covers everything since the Fixture was
    // built.
    QStringList log;
    // Undefined means that nothing is to be swapped. A JSON null would not do as the empty mark,
    // since it is a possible answer.
    QJsonValue requery;   // status script applied when reorganisation handling starts

    // With slowTimers false the monitor keeps its own default intervals, which the timer tests
    // either assert or replace.
    explicit Fixture(bool slowTimers = true)
        : db(env.filePath(QStringLiteral("wallet.db")))
    {
        rpc.setEndpoint(node.url().toString());
        // Bounds the wait for an "@hang" answer to 300 ms. Tests whose node answers slowly on
        // purpose raise it, or their slow answers would count as none.
        rpc.setTimeoutMs(300);
        rpc.setRetryPolicy(0, 0);
        if (!db.initialize())
            qFatal("database did not open");
        // The canonical chain names its block at height H "bH".
        setBlocks(QJsonObject());
        // A null head is still an answer: a tick with no scripted head raises no error and gives
        // no height to count confirmations from.
        node.setResult(QStringLiteral("chain.getHead"), QJsonValue::Null);
        monitor = std::make_unique<TransactionMonitor>(&rpc, &db);
        if (slowTimers) {
            // One hour in milliseconds, far beyond the length of a test.
            monitor->setPollInterval(3600000);
            monitor->setFastPollInterval(3600000);
        }
        TransactionMonitor* m = monitor.get();
        // Monitor and Fixture live in the same thread, so these handlers run inside the emit and
        // the log shows the true order of the signals.
        QObject::connect(m, &TransactionMonitor::transactionSeen, m, [this](const QString&) { log << "seen"; });
        QObject::connect(m, &TransactionMonitor::transactionMined, m,
                         [this](const QString&, qint64 h, const QString& b) { log << QStringLiteral("mined:%1:%2").arg(h).arg(b); });
        QObject::connect(m, &TransactionMonitor::transactionConfirmed, m,
                         [this](const QString&, int c) { log << QStringLiteral("confirmed:%1").arg(c); });
        QObject::connect(m, &TransactionMonitor::transactionFinalized, m, [this](const QString&) { log << "finalized"; });
        QObject::connect(m, &TransactionMonitor::transactionDropped, m,
                         [this](const QString&, const QString& r) { log << "dropped:" + r; });
        // The monitor announces a reorganisation before it asks for the status again. Swapping the
        // script inside this handler therefore lets one tick see the old answer first and the new
        // one on the re-query, which a test could not arrange from outside the tick.
        QObject::connect(m, &TransactionMonitor::transactionReorged, m, [this](const QString&, qint64 o, qint64 n) {
            log << QStringLiteral("reorged:%1:%2").arg(o).arg(n);
            if (!requery.isUndefined()) {
                setStatus(requery);
                // Used once: a second reorganisation in the same step would keep the answer
                // already set.
                requery = QJsonValue(QJsonValue::Undefined);
            }
        });
        QObject::connect(m, &TransactionMonitor::error, m, [this](const QString&) { log << "error"; });
        QObject::connect(m, &TransactionMonitor::rpcConnectionLost, m, [this] { log << "lost"; });
        QObject::connect(m, &TransactionMonitor::rpcConnectionRestored, m, [this] { log << "restored"; });
    }

    // Calls the timer's slot by name, so a renamed slot shows up as a failed check here and not as
    // a compile error. The direct connection makes the call return only once the slot has
    // finished, so callers can look at the database straight away.
    void tick(bool fast = false)
    {
        QVERIFY(QMetaObject::invokeMethod(monitor.get(), fast ? "onFastPollTimer" : "onPollTimer", Qt::DirectConnection));
    }

    // Found by object name; the result is null if the monitor has no timer child of that name.
    QTimer* timer(const char* name) const { return monitor->findChild<QTimer*>(QLatin1String(name)); }

    // "@noanswer" closes the connection, "@hang" never answers, "@garbage" is no JSON,
    // "@notfound" is null from every status method; anything else is the result.
    void script(const QStringList& methods, const QJsonValue& answer)
    {
        // Closing and hanging are switches that stay on in the node, so they are taken back before
        // the new answer is applied; otherwise a node scripted as silent in one step would stay
        // silent in the next.
        for (const QString& m : methods) {
            node.setCloseConnection(m, false);
            node.setHang(m, false);
        }
        // Objects and nulls leave the word empty, so they match no marker and pass through as
        // results. A plain string without "@", such as "pending", is also sent as a result, which
        // the row with a status that is not an object relies on.
        const QString word = answer.isString() ? answer.toString() : QString();
        for (const QString& m : methods) {
            if (word == QLatin1String("@noanswer"))
                node.setCloseConnection(m, true);
            else if (word == QLatin1String("@hang"))
                node.setHang(m, true);
            else if (word == QLatin1String("@garbage"))
                node.setRawBody(m, "not json at all");
            else if (word == QLatin1String("@notfound"))
                node.setResult(m, QJsonValue::Null);
        }
        if (!word.startsWith(QLatin1Char('@')))
            node.setResult(methods.first(), answer);
    }
    void setStatus(const QJsonValue& answer) { script(kStatusMethods, answer); }

    // Heights named in `overrides` answer that value; every other height the canonical block.
    void setBlocks(const QJsonObject& overrides)
    {
        const QString method = QStringLiteral("chain.getBlockByNumber");
        node.setCloseConnection(method, false);
        // The handler holds its own copy of the overrides because it runs long after this call has
        // returned.
        node.setHandler(method, [overrides](const QJsonValue& params) -> QJsonValue {
            const QString height = params.toArray().at(0).toString();
            // Testing for the key, not the value, keeps two cases apart: {"100":null} answers null
            // for block 100, while an empty object gives back the canonical "b100".
            if (overrides.contains(height))
                return overrides.value(height);
            return QJsonObject{{"hash", "b" + height}};
        });
    }

    // Writes a row straight to the database, without the monitor. Missing keys give an outgoing
    // BROADCAST row with no block (height -1), no confirmations, no intent and an empty ledger.
    // The checks in here return only from this function, so a caller that must stop on failure has
    // to ask QTest::currentTestFailed().
    void addRow(const QJsonObject& setup)
    {
        WalletTx tx;
        tx.txid = kTx;
        tx.direction = setup.value("direction").toString("out");
        tx.fromAccountId = kAccount;
        tx.toAddress = QStringLiteral("quor1dest");
        tx.amount = kAmount;
        tx.fee = kFee;
        tx.state = setup.value("state").toString("BROADCAST");
        // Both times are equal and current; a test that depends on the order of rows shifts
        // lastUpdateAt itself.
        tx.firstSeenAt = tx.lastUpdateAt = QDateTime::currentMSecsSinceEpoch();
        tx.blockHash = setup.value("blockHash").toString();
        tx.blockHeight = setup.value("blockHeight").toInteger(-1);
        tx.confirmations = setup.value("confirmations").toInt(0);
        QVERIFY(db.addTransaction(tx));
        if (setup.value("intent").toBool()) {
            // A send of the wallet's own: its intent stays with the row once it is sent.
            SendIntent intent;
            intent.txid = kTx;
            intent.key = QStringLiteral("key1");
            intent.accountId = kAccount;
            intent.fromAddress = QStringLiteral("quor1from");
            intent.operation = QStringLiteral("send_transaction");
            intent.request = "{}";
            intent.nonce = 0;
            intent.attempts = 1;
            intent.createdAt = tx.firstSeenAt;
            // "notHeld" in the table is the intent's nodeLost mark, both here and in checkRow().
            intent.nodeLost = setup.value("notHeld").toBool();
            QVERIFY(db.addSendIntent(intent));
        }
        QStringList entries;
        // The same two entries a pending status is expected to book, the negated amount and fee. A
        // row set up without them shows whether the monitor adds what is missing.
        if (setup.value("reserve").toBool())
            entries << "PENDING_OUT:-1000" << "FEE_RESERVED:-21";
        for (const QJsonValue& e : setup.value("entries").toArray())
            entries << e.toString();
        for (const QString& e : entries) {
            LedgerEntry entry{};
            entry.txid = kTx;
            entry.accountId = kAccount;
            entry.asset = QStringLiteral("QVL");
            // An entry is written "TYPE:delta": "PENDING_IN:1000" splits at its first colon into
            // the type PENDING_IN and the delta 1000.
            entry.type = e.section(':', 0, 0);
            entry.delta = e.section(':', 1).toLongLong();
            entry.stateVersion = db.nextStateVersion();
            entry.createdAt = tx.firstSeenAt;
            QVERIFY(db.addLedgerEntry(entry));
        }
    }

    // Turns the entries back into the "TYPE:delta" form used by addRow(), so setup and expectation
    // read alike. The order is the one the database returns, and the comparisons depend on it.
    QStringList ledger(const QString& txid = kTx)
    {
        QStringList out;
        for (const LedgerEntry& e : db.getLedgerEntries(txid)) {
            // Every entry is in QVL; another asset shows up in the comparison.
            const QString asset = e.asset == QLatin1String("QVL") ? QString() : e.asset + "/";
            out << QStringLiteral("%1%2:%3").arg(asset, e.type).arg(e.delta);
        }
        return out;
    }

    // Counts since the node was created, so a check on a single step has to subtract an earlier
    // count. With a txid, only requests whose first parameter is that hash count.
    int requests(const QString& method, const QString& txid = QString()) const
    {
        int n = 0;
        for (const TestRpcNode::Request& r : node.requests())
            n += r.method == method && (txid.isEmpty() || r.params.toArray().at(0).toString() == txid);
        return n;
    }
};

// Compares only what the expectation names, so a key left out is not checked: "ledger":[] demands
// an empty ledger, while no "ledger" key says nothing about it. A failed comparison leaves this
// function only, and the caller must look for it.
void checkRow(Fixture& f, const QJsonObject& expect)
{
    const WalletTx tx = f.db.getTransaction(kTx);
    if (expect.contains("state"))
        QCOMPARE(tx.state, expect.value("state").toString());
    if (expect.contains("reason"))
        QCOMPARE(tx.failureReason, expect.value("reason").toString());
    if (expect.contains("blockHash"))
        QCOMPARE(tx.blockHash, expect.value("blockHash").toString());
    if (expect.contains("blockHeight"))
        QCOMPARE(tx.blockHeight, expect.value("blockHeight").toInteger());
    if (expect.contains("confirmations"))
        QCOMPARE(tx.confirmations, expect.value("confirmations").toInt());
    if (expect.contains("notHeld"))
        QCOMPARE(f.db.getSendIntent(kTx).nodeLost, expect.value("notHeld").toBool());
    if (expect.contains("ledger")) {
        QStringList want;
        for (const QJsonValue& v : expect.value("ledger").toArray())
            want << v.toString();
        QCOMPARE(f.ledger(), want);
    }
    if (expect.contains("signals")) {
        QStringList want;
        for (const QJsonValue& v : expect.value("signals").toArray())
            want << v.toString();
        // The whole log is compared, so an extra or repeated signal fails as surely as a missing
        // one.
        QCOMPARE(f.log, want);
    }
}

// A final or dropped send holds no reservation, whatever happened on the way, and a
// dropped one keeps no intent: it ended.
void checkNoStaleReservation(Fixture& f)
{
    for (const WalletTx& tx : f.db.listTransactions(QString())) {
        if (tx.direction != QLatin1String("out") || (tx.state != "FINAL" && tx.state != "DROPPED"))
            continue;
        // Having no intent is read as an empty key. A FINAL send is not checked here, because it
        // may still have one.
        if (tx.state == "DROPPED")
            QVERIFY2(f.db.getSendIntent(tx.txid).key.isEmpty(), qPrintable(tx.txid));
        // Both messages carry the txid, since the loop can run over several rows and a bare
        // failure would not tell which one is meant.
        for (const LedgerEntry& e : f.db.getLedgerEntries(tx.txid))
            QVERIFY2(e.type != "PENDING_OUT" && e.type != "FEE_RESERVED", qPrintable(tx.txid + " " + e.type));
    }
}

// Status replies used by the table.
const char* const P = R"({"status":"pending"})";
// The hash and height agree with what setBlocks() answers by default, so a row included by this
// reply stands in the canonical chain until a step overrides block 100.
const char* const C100 = R"({"status":"confirmed","blockHash":"b100","blockNumber":100})";
const char* const C101 = R"({"status":"confirmed","blockHash":"b101","blockNumber":101})";
// Two JSON strings without brackets, made to be inserted into a "ledger":[%1] array. The
// reservation comes first and the fee second, as the ordered comparison needs.
const QString kReserved = R"("PENDING_OUT:-1000","FEE_RESERVED:-21")";

// Builds one step as JSON text: step("tick") gives {"do":"tick"}, and further fields follow a
// comma. All three arguments are replaced in a single pass, so a percent sign inside the fields is
// not taken for a placeholder.
QString step(const QString& action, const QString& fields = QString())
{
    return QStringLiteral(R"({"do":"%1"%2%3})").arg(action, fields.isEmpty() ? "" : ",", fields);
}
// A step that calls trackTransaction() with the node's status already scripted, since that call
// makes the first check itself. trackWith(P) gives {"do":"track","status":{"status":"pending"}}.
QString trackWith(const char* status, const QString& more = QString())
{
    return step("track", QStringLiteral(R"("status":%1)").arg(status) + (more.isEmpty() ? "" : "," + more));
}
QString steps(const QStringList& list) { return "[" + list.join(',') + "]"; }

} // namespace

// QTest runs the private slots as tests and calls scenarios() once for each row that
// scenarios_data() adds.
class TestMonitor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quorvelTestInit(); }

    void scenarios_data();
    void scenarios();
    void backoffAndConnectionSignals();
    void fastPollingWindowAndRenewals();
    void startChoosesTimerAndFastSet();
    void reentrantChecksAndTicks();
    void finalityIsOneUnit();
    void writesOnlyOverTheRowAsRead();
};

// Each row is a setup for addRow(), a list of steps and the expected end. A step may set "status",
// "head" and "blocks", which stay in force for later steps, and "requery", which lasts for its own
// step; "expect" is checked right after the step.
void TestMonitor::scenarios_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expect");

    // "reserve" books the entries a send has before the monitor sees it, so an empty ledger later
    // proves that they were removed and not that they were missing from the start.
    const QString out = R"({"direction":"out","state":"BROADCAST","reserve":true})";
    const QString in = R"({"direction":"in","state":"BROADCAST"})";
    // The send is included at height 100 first; later steps work on a CONFIRMED row.
    const QString included = trackWith(C100, R"("expect":{"state":"CONFIRMED","ledger":[]})");
    // The same for a send of the wallet's own, with its intent.
    const QString own = R"({"direction":"out","state":"BROADCAST","reserve":true,"intent":true})";
    // Identical to the plain inclusion; the separate name marks scripts that run on a row with an
    // intent.
    const QString ownIncluded = trackWith(C100, R"("expect":{"state":"CONFIRMED","ledger":[]})");

    // Confirmations are head minus block plus one: 100 gives 1, 104 gives 5 and 109 gives 10, the
    // depth at which the row turns FINAL. The tick at 120 would give 21, but a FINAL row is left
    // alone, so the count stays at 10. The reservation goes at inclusion, not at finality.
    QTest::newRow("normal road to final")
        << out
        << steps({trackWith(P, QStringLiteral(R"("expect":{"state":"MEMPOOL","ledger":[%1]})").arg(kReserved)),
                  step("tick", QStringLiteral(R"("status":%1,"head":{"height":100,"hash":"b100"},"expect":{"state":"CONFIRMED","confirmations":1,"ledger":[]})").arg(C100)),
                  step("tick", R"("head":{"height":104},"expect":{"confirmations":5})"),
                  step("tick", R"("head":{"height":109})"),
                  step("tick", R"("head":{"height":120})")})
        << R"({"state":"FINAL","confirmations":10,"blockHash":"b100","ledger":[],
               "signals":["seen","mined:100:b100","confirmed:5","finalized"]})";

    // With a null head, the 3 can only come from the status reply. No "seen" is expected, because
    // the row skips MEMPOOL.
    QTest::newRow("direct inclusion")
        << out << steps({trackWith(R"({"status":"included","blockHash":"b100","blockNumber":100,"confirmations":3})")})
        << R"({"state":"CONFIRMED","confirmations":3,"blockHeight":100,"ledger":[],"signals":["mined:100:b100"]})";

    // The first check adds both missing entries and the second, on the same answer, must not add
    // them again.
    QTest::newRow("pending books a missing reservation once")
        << R"({"direction":"out","state":"BROADCAST"})" << steps({trackWith(P), step("tick")})
        << QStringLiteral(R"({"state":"MEMPOOL","ledger":[%1],"signals":["seen"]})").arg(kReserved);

    // The credit stays pending through inclusion and is exchanged for AVAILABLE only at FINAL. The
    // count jumps from 1 to 10 here, so no "confirmed:5" appears; that signal is expected only
    // where a round lands on 5. The head "109" arrives as text and must count like a number.
    QTest::newRow("incoming road to final")
        << in
        << steps({trackWith(P, R"("expect":{"ledger":["PENDING_IN:1000"]})"),
                  step("tick", QStringLiteral(R"("status":%1,"head":{"height":100},"expect":{"ledger":["PENDING_IN:1000"]})").arg(C100)),
                  step("tick", R"("head":{"height":"109"})")})
        << R"({"state":"FINAL","ledger":["AVAILABLE:1000"],"signals":["seen","mined:100:b100","finalized"]})";

    // The node's own words reach both the row and the signal, and the reservation is given back.
    QTest::newRow("dropped with a reason")
        << out << steps({trackWith(P), step("tick", R"("status":{"status":"rejected","reason":"nonce too low"})")})
        << R"({"state":"DROPPED","reason":"nonce too low","ledger":[],"signals":["seen","dropped:nonce too low"]})";
    // Ends like the row before it, but here checkNoStaleReservation() also finds out whether the
    // intent went away with the drop.
    QTest::newRow("own send refused ends with its intent")
        << own << steps({trackWith(P), step("tick", R"("status":{"status":"rejected","reason":"nonce too low"})")})
        << R"({"state":"DROPPED","reason":"nonce too low","ledger":[],"signals":["seen","dropped:nonce too low"]})";
    // The capital letter shows that status words are matched without regard to case. A reply with
    // neither reason nor error gets the fixed text.
    QTest::newRow("dropped without a reason")
        << out << steps({trackWith(R"({"status":"Evicted"})")})
        << R"({"state":"DROPPED","reason":"Transaction rejected","ledger":[],"signals":["dropped:Transaction rejected"]})";
    // A reason that is not a string is passed over, so the error text is used instead of the 7.
    QTest::newRow("dropped with an error text")
        << out << steps({trackWith(R"({"status":"failed","error":"out of gas","reason":7})")})
        << R"({"state":"DROPPED","reason":"out of gas","ledger":[],"signals":["dropped:out of gas"]})";
    // The pending credit must disappear as well, or the wallet would go on showing money that is
    // not coming.
    QTest::newRow("incoming dropped")
        << in << steps({trackWith(P), step("tick", R"("status":{"status":"dropped"})")})
        << R"({"state":"DROPPED","ledger":[],"signals":["seen","dropped:Transaction rejected"]})";

    // Reorganisation noticed through the block cache: block 100 is replaced by x100.
    const QString reorgTick = QStringLiteral(R"("status":%1,"head":{"height":101},"blocks":{"100":{"hash":"x100"}},"requery":%2)");
    // The chain now answers x100 where the row says b100. The row loses its block, gets its
    // reservation back and is announced as "reorged:100:-1"; the re-query then says pending. Going
    // back to MEMPOOL this way sends no second "seen".
    QTest::newRow("block reorg, back in mempool")
        << out << steps({included, step("tick", reorgTick.arg(C100, P))})
        << QStringLiteral(R"({"state":"MEMPOOL","blockHeight":-1,"blockHash":"","confirmations":0,"ledger":[%1],
               "signals":["mined:100:b100","reorged:100:-1"]})").arg(kReserved);
    // The new height in the reorganisation signal is still -1, because it is sent before the
    // re-query finds block 101. The reservation booked in between must be gone again by the end.
    QTest::newRow("block reorg, confirmed elsewhere")
        << out << steps({included, step("tick", reorgTick.arg(C100, C101))})
        << R"({"state":"CONFIRMED","blockHeight":101,"blockHash":"b101","ledger":[],
               "signals":["mined:100:b100","reorged:100:-1","mined:101:b101"]})";
    // The height alone would not show this move, since only the hash differs. The last step counts
    // from the new block, 102 - 100 + 1 = 3, and asks for a block exactly once.
    QTest::newRow("block reorg, same height")
        << out
        << steps({included, step("tick", reorgTick.arg(C100, R"({"status":"confirmed","blockHash":"x100","blockNumber":100})")),
                  // The block it stands in now is the one asked about.
                  step("tick", R"("head":{"height":102},"expect":{"blockQueries":1})")})
        << R"({"state":"CONFIRMED","blockHeight":100,"blockHash":"x100","ledger":[],"confirmations":3,
               "signals":["mined:100:b100","reorged:100:-1","mined:100:x100"]})";
    // This send has no intent, so a re-query that finds nothing ends it. The same answers for a
    // send with an intent leave it REORGED, as a later row shows.
    QTest::newRow("block reorg, not found")
        << out << steps({included, step("tick", reorgTick.arg(C100, "\"@notfound\""))})
        << R"({"state":"DROPPED","reason":"Reorg: transaction not in new chain","ledger":[],
               "signals":["mined:100:b100","reorged:100:-1","dropped:Reorg: transaction not in new chain"]})";
    // Without an answer the row must not be guessed into any state: it waits as REORGED with its
    // amount reserved, and the next tick that gets an answer decides.
    QTest::newRow("block reorg, no answer, classified later")
        << out
        << steps({included, step("tick", reorgTick.arg(C100, "\"@noanswer\"") + QStringLiteral(R"(,"expect":{"state":"REORGED","ledger":[%1]})").arg(kReserved)),
                  step("tick", QStringLiteral(R"("status":%1)").arg(C101))})
        << R"({"state":"CONFIRMED","blockHeight":101,"ledger":[],
               "signals":["mined:100:b100","reorged:100:-1","error","mined:101:b101"]})";
    // The credit was still pending while the row was CONFIRMED, so going back must leave one
    // PENDING_IN entry and not book a second.
    QTest::newRow("incoming block reorg, back in mempool")
        << in << steps({trackWith(P), step("tick", QStringLiteral(R"("status":%1)").arg(C100)),
                        step("tick", reorgTick.arg(C100, P))})
        << R"({"state":"MEMPOOL","ledger":["PENDING_IN:1000"],"signals":["seen","mined:100:b100","reorged:100:-1"]})";

    // A status that puts a CONFIRMED row elsewhere, or nowhere, sends the monitor to its
    // block: a block that stands holds it whatever the lookup says; a block gone is a
    // reorganisation.
    const QString gone100 = R"("blocks":{"100":{"hash":"x100"}})";
    // No "requery" is set, so the re-query gets the same reply as the lookup, and that reply puts
    // the row into block 101.
    QTest::newRow("status names another block, its own gone")
        << out << steps({included, step("tick", QStringLiteral(R"("status":%1,%2)").arg(C101, gone100))})
        << R"({"state":"CONFIRMED","blockHeight":101,"blockHash":"b101","ledger":[],
               "signals":["mined:100:b100","reorged:100:-1","mined:101:b101"]})";
    // The head is null in the first of these ticks, so the one block query comes from the
    // contradiction and not from the confirmation count. The lookup keeps naming b101 afterwards,
    // yet the row turns FINAL in b100.
    QTest::newRow("status names another block, its own stands")
        << out << steps({included, step("tick", QStringLiteral(R"("status":%1,"expect":{"blockQueries":1})").arg(C101)),
                         step("tick", R"("head":{"height":120})")})
        << R"({"state":"FINAL","blockHeight":100,"blockHash":"b100","ledger":[],"signals":["mined:100:b100","finalized"]})";
    // "reorged" and "reorged_out" are expected to mean the same; the rows use both.
    QTest::newRow("status reorged out, then pending")
        << out << steps({included, step("tick", QStringLiteral(R"("status":{"status":"reorged"},"requery":%1,%2)").arg(P, gone100))})
        << QStringLiteral(R"({"state":"MEMPOOL","ledger":[%1],"signals":["mined:100:b100","reorged:100:-1"]})").arg(kReserved);
    // The extra tick at the end shows that a dropped row is neither checked nor announced again.
    QTest::newRow("status reorged out, re-query rejected")
        << out << steps({included, step("tick", QStringLiteral(R"("status":{"status":"reorged_out"},"requery":{"status":"rejected"},%1)").arg(gone100)),
                         step("tick")})
        << R"({"state":"DROPPED","ledger":[],"signals":["mined:100:b100","reorged:100:-1","dropped:Transaction rejected"]})";

    // Writes the state rules refuse stop their step: nothing booked, nothing claimed.
    QTest::newRow("pending for a final row books nothing")
        << R"({"direction":"out","state":"FINAL","blockHash":"b100","blockHeight":100,"confirmations":10})"
        << steps({trackWith(P), step("tick")}) << R"({"state":"FINAL","ledger":[],"signals":[]})";
    // Block 100 still stands, so "pending" neither moves the row back to MEMPOOL nor books a new
    // reservation.
    QTest::newRow("pending for a confirmed row books nothing")
        << out << steps({included, step("tick", QStringLiteral(R"("status":%1)").arg(P))})
        << R"({"state":"CONFIRMED","ledger":[],"signals":["mined:100:b100"]})";
    // A CONFIRMED row whose block left the chain never goes on to FINAL, and no refused
    // change is tried again; one whose block stands is in it, whatever its lookup says.
    QTest::newRow("rejected for a confirmed row whose block is gone")
        << out << steps({included, step("tick", QStringLiteral(R"("status":{"status":"rejected"},%1)").arg(gone100)), step("tick", R"("head":{"height":200})")})
        << R"({"state":"DROPPED","ledger":[],"signals":["mined:100:b100","reorged:100:-1","dropped:Transaction rejected"]})";
    // A head of 200 would give 101 confirmations, far past the threshold. The missing block has to
    // count before the depth does, or the row would turn FINAL.
    QTest::newRow("not found for a confirmed row whose block is gone")
        << out << steps({included, step("tick", QStringLiteral(R"("status":"@notfound","head":{"height":200},%1)").arg(gone100))})
        << R"({"state":"DROPPED","reason":"Reorg: transaction not in new chain","ledger":[],
               "signals":["mined:100:b100","reorged:100:-1","dropped:Reorg: transaction not in new chain"]})";
    // Being refused by the lookup must not mark the intent either. The lookup still says rejected
    // in the last tick, when depth and a standing block make the row FINAL.
    QTest::newRow("rejected for a confirmed row whose block stands")
        << own << steps({ownIncluded, step("tick", R"("status":{"status":"rejected"},"expect":{"state":"CONFIRMED","notHeld":false})"),
                         step("tick", R"("head":{"height":200})")})
        << R"({"state":"FINAL","blockHash":"b100","notHeld":false,"ledger":[],"signals":["mined:100:b100","finalized"]})";
    // The count goes on from the head while the lookup finds nothing: 105 gives 6 and 109 gives
    // 10, which is enough for FINAL.
    QTest::newRow("not found for a confirmed row whose block stands")
        << own << steps({ownIncluded, step("tick", R"("status":"@notfound","head":{"height":105},"expect":{"state":"CONFIRMED","notHeld":false,"ledger":[],"confirmations":6})"),
                         step("tick", R"("head":{"height":109})")})
        << R"({"state":"FINAL","confirmations":10,"notHeld":false,"ledger":[],"signals":["mined:100:b100","finalized"]})";
    // At head 120 the count would be 21, but the block is compared before FINAL is written,
    // because a FINAL row is not taken back afterwards.
    QTest::newRow("block replaced as the row reaches the threshold")
        << out
        << steps({included, step("tick", QStringLiteral(R"("status":%1,"head":{"height":120},"blocks":{"100":{"hash":"x100"}},"requery":%2)").arg(C100, P))})
        << QStringLiteral(R"({"state":"MEMPOOL","blockHeight":-1,"ledger":[%1],"signals":["mined:100:b100","reorged:100:-1"]})").arg(kReserved);
    // A lookup naming a block found gone shows nothing: the row stays REORGED, holding its
    // amount back, and is not put back in that block round after round.
    QTest::newRow("lookups still name a block gone at the threshold")
        << out
        << steps({included, step("tick", QStringLiteral(R"("status":%1,"head":{"height":120},"blocks":{"100":null},"requery":%1)").arg(C100)),
                  step("tick", R"("head":{"height":130})"), step("tick")})
        << QStringLiteral(R"({"state":"REORGED","ledger":[%1],"signals":["mined:100:b100","reorged:100:-1"]})").arg(kReserved);
    // Both the lookup and the re-query still name the lost b100, so the row waits as REORGED. Only
    // the reply naming x100, which the chain answers too, includes it again.
    QTest::newRow("lookups name a block gone, then the new one")
        << out
        << steps({included, step("tick", QStringLiteral(R"("status":%1,"blocks":{"100":{"hash":"x100"}},"requery":%1)").arg(C100)),
                  step("tick", R"("status":{"status":"confirmed","blockHash":"x100","blockNumber":100})")})
        << R"({"state":"CONFIRMED","blockHash":"x100","ledger":[],"signals":["mined:100:b100","reorged:100:-1","mined:100:x100"]})";
    // A block found gone once is asked again whenever a lookup names it: where it stands,
    // the row is in it again and goes on to FINAL there, its amount no longer held back.
    QTest::newRow("block answered null once, then standing again")
        << out
        << steps({included, step("tick", QStringLiteral(R"("status":%1,"blocks":{"100":null},"requery":%1,"expect":{"state":"REORGED","ledger":[%2]})").arg(C100, kReserved)),
                  step("tick", QStringLiteral(R"("status":%1,"blocks":{},"head":{"height":105},"expect":{"state":"CONFIRMED","blockHash":"b100","ledger":[]})").arg(C100)),
                  step("tick", R"("head":{"height":130})")})
        << R"({"state":"FINAL","blockHash":"b100","ledger":[],"signals":["mined:100:b100","reorged:100:-1","mined:100:b100","finalized"]})";
    // The last tick does two steps at once: the row is included in b100 again and, with 31
    // confirmations at head 130, goes on to FINAL in the same round.
    QTest::newRow("block on a fork once, the chain back on it")
        << out
        << steps({included, step("tick", QStringLiteral(R"("status":%1,"blocks":{"100":{"hash":"x100"}},"requery":%1,"expect":{"state":"REORGED"})").arg(C100)),
                  step("tick", QStringLiteral(R"("status":%1,"blocks":{},"head":{"height":130})").arg(C100))})
        << R"({"state":"FINAL","blockHash":"b100","ledger":[],"signals":["mined:100:b100","reorged:100:-1","mined:100:b100","finalized"]})";
    // Here the row has already left REORGED for MEMPOOL, and having once lost b100 must not keep
    // it out of that block.
    QTest::newRow("back in the mempool, then its block found standing")
        << out
        << steps({included, step("tick", QStringLiteral(R"("status":%1,"blocks":{"100":null},"requery":%2,"expect":{"state":"MEMPOOL"})").arg(C100, P)),
                  step("tick", QStringLiteral(R"("status":%1,"blocks":{},"head":{"height":130})").arg(C100))})
        << R"({"state":"FINAL","blockHash":"b100","ledger":[],"signals":["mined:100:b100","reorged:100:-1","mined:100:b100","finalized"]})";
    // A row whose block hash the node never named is final only once it names it.
    QTest::newRow("confirmed without a block hash, lookup unanswered at the depth")
        << R"({"direction":"out","state":"CONFIRMED","blockHeight":100,"confirmations":1})"
        << steps({step("track", R"("status":"@noanswer","head":{"height":130},"expect":{"state":"CONFIRMED","blockHash":""})"),
                  step("tick", QStringLiteral(R"("status":%1,"head":{"height":130})").arg(C100))})
        << R"({"state":"FINAL","blockHash":"b100","blockHeight":100,"signals":["error","finalized"]})";
    // The count of 21 is written although the block could not be checked, but depth alone does not
    // make the row FINAL. The unanswered query raises the error signal.
    QTest::newRow("no answer for the block at the threshold")
        << out << steps({included, step("tick", QStringLiteral(R"("status":%1,"head":{"height":120},"blocks":"@noanswer")").arg(C100))})
        << R"({"state":"CONFIRMED","blockHash":"b100","confirmations":21,"signals":["mined:100:b100","error"]})";
    // A node that never answers for blocks holds no row for ever: the row's own lookup
    // naming its block, deep enough, is the chain's word. A method it lacks is no lost
    // connection; the count goes on from the head meanwhile.
    const QString F100 = R"({"status":"finalized","blockHash":"b100","blockNumber":100,"confirmations":12})";
    // The lookup names the row's own block with 12 confirmations, matching 111 - 100 + 1, and that
    // stands in for the block check. No error signal is expected.
    QTest::newRow("block query missing, lookup final in its block")
        << out << steps({included, step("tick", QStringLiteral(R"("status":%1,"head":{"height":111},"blocks":"@missing")").arg(F100))})
        << R"({"state":"FINAL","confirmations":12,"ledger":[],"signals":["mined:100:b100","finalized"]})";
    // Unlike the missing method, this failure does count as an error for the round. The signal
    // comes after "finalized", so the row is settled first.
    QTest::newRow("block query errs every time, lookup final in its block")
        << out << steps({included, step("tick", QStringLiteral(R"("status":%1,"head":{"height":111},"blocks":"@rpcerror")").arg(F100))})
        << R"({"state":"FINAL","confirmations":12,"ledger":[],"signals":["mined:100:b100","finalized","error"]})";
    // The reply gives no confirmations of its own, so nothing vouches for the block. The row stays
    // CONFIRMED even though head 115 counts 16, more than the 10 needed elsewhere.
    QTest::newRow("block query missing, lookup not deep yet")
        << out << steps({included, step("tick", QStringLiteral(R"("status":%1,"head":{"height":111},"blocks":"@missing")").arg(C100)),
                         step("tick", R"("head":{"height":115})")})
        << R"({"state":"CONFIRMED","confirmations":16,"signals":["mined:100:b100"]})";
    // With 13 confirmations in b99 (111 - 99 + 1) the lookup outweighs the stored b100. The row
    // still goes through the whole sequence of reorganisation, inclusion and finality, so
    // listeners hear about the move.
    QTest::newRow("block query missing, lookup final in another block")
        << out << steps({included, step("tick", R"("status":{"status":"finalized","blockHash":"b99","blockNumber":99,"confirmations":13},"head":{"height":111},"blocks":"@missing")")})
        << R"({"state":"FINAL","blockHash":"b99","blockHeight":99,"ledger":[],"signals":["mined:100:b100","reorged:100:-1","mined:99:b99","finalized"]})";
    // The node's own word that the transfer left its block holds it back again, and a
    // lookup still naming that block does not put it back.
    QTest::newRow("block query missing, the node says reorged out")
        << own << steps({ownIncluded,
                         step("tick", R"("status":{"status":"reorged_out"},"requery":{"status":"reorged_out"},"blocks":"@missing")"),
                         step("tick", QStringLiteral(R"("status":%1,"head":{"height":130})").arg(C100)), step("tick")})
        << QStringLiteral(R"({"state":"REORGED","ledger":[%1],"signals":["mined:100:b100","reorged:100:-1"]})").arg(kReserved);
    // A row that stands in no block has none to lose, so nothing is announced and the reservation
    // is not booked twice.
    QTest::newRow("reorged out for a mempool row")
        << out << steps({trackWith(P), step("tick", R"("status":{"status":"reorged_out"})")})
        << QStringLiteral(R"({"state":"MEMPOOL","ledger":[%1],"signals":["seen"]})").arg(kReserved);
    // FINAL is an end state: a lookup naming another block changes neither the row nor the credit.
    QTest::newRow("final incoming row named in another block")
        << R"({"direction":"in","state":"FINAL","blockHash":"b100","blockHeight":100,"entries":["AVAILABLE:1000"]})"
        << steps({trackWith(C101)}) << R"({"state":"FINAL","blockHash":"b100","ledger":["AVAILABLE:1000"],"signals":[]})";

    // The node does not answer: nothing changes, the round counts as an error.
    QTest::newRow("no answer to the status")
        << out << steps({trackWith("\"@noanswer\""), step("tick")})
        << QStringLiteral(R"({"state":"BROADCAST","ledger":[%1],"signals":["error","error"]})").arg(kReserved);
    // The call has to end by the client's timeout, and is then treated like a closed connection.
    QTest::newRow("status call hangs")
        << out << steps({trackWith("\"@hang\"")})
        << QStringLiteral(R"({"state":"BROADCAST","ledger":[%1],"signals":["error"]})").arg(kReserved);
    // The status was answered but the head was not: the old count stays, and the round still
    // counts as an error.
    QTest::newRow("no answer to the head")
        << out << steps({included, step("tick", QStringLiteral(R"("status":%1,"head":"@noanswer")").arg(C100))})
        << R"({"state":"CONFIRMED","confirmations":1,"signals":["mined:100:b100","error"]})";
    // One block deep is below the threshold, so the new count 101 - 100 + 1 = 2 is kept although
    // the block could not be checked.
    QTest::newRow("no answer to the block query")
        << out
        << steps({included, step("tick", QStringLiteral(R"("status":%1,"head":{"height":101},"blocks":"@noanswer")").arg(C100))})
        << R"({"state":"CONFIRMED","blockHash":"b100","confirmations":2,"signals":["mined:100:b100","error"]})";
    // A body that cannot be parsed is treated like no answer at all.
    QTest::newRow("garbage body")
        << out << steps({trackWith("\"@garbage\"")}) << R"({"state":"BROADCAST","signals":["error"]})";
    // The third error in a row brings "lost". The first answer after that sends "restored" before
    // the row's own "seen".
    QTest::newRow("back after three silent rounds")
        << out << steps({trackWith("\"@noanswer\""), step("tick"), step("tick"), step("tick", QStringLiteral(R"("status":%1)").arg(P))})
        << R"({"state":"MEMPOOL","signals":["error","error","error","lost","restored","seen"]})";

    // Malformed but answered replies.
    QTest::newRow("unknown word")
        << out << steps({trackWith(R"({"status":"queued","state":"mined"})")}) << R"({"state":"BROADCAST","signals":[]})";
    // A send that was only broadcast may not have reached the node yet, so not being found neither
    // drops it nor counts as an error.
    QTest::newRow("not found answer")
        << out << steps({trackWith("\"@notfound\"")}) << R"({"state":"BROADCAST","signals":[]})";
    // A string in place of the object cannot be read as a status and counts as an error, whereas
    // an object with an unknown word, as in the first row of this group, is an answer that changes
    // nothing.
    QTest::newRow("status not an object")
        << out << steps({trackWith("\"pending\"")}) << R"({"state":"BROADCAST","signals":["error"]})";
    // 0x64 is 100. The height is also accepted under the name "included_height".
    QTest::newRow("height as hex text")
        << out << steps({trackWith(R"({"status":"included","blockHash":"b100","included_height":"0x64"})")})
        << R"({"state":"CONFIRMED","blockHeight":100,"signals":["mined:100:b100"]})";
    // A block in the reply weighs more than the word "pending", and blanks around the number are
    // ignored.
    QTest::newRow("pending lifted by a block, height as text")
        << out << steps({trackWith(R"({"status":"pending","blockHash":"b100","blockNumber":" 100 "})")})
        << R"({"state":"CONFIRMED","blockHeight":100,"ledger":[],"signals":["mined:100:b100"]})";
    // Neither number fits its field, so the height becomes -1 and the count falls back to 1. The
    // tick at head 500 must not count from that -1, which would give 502 and a false FINAL.
    QTest::newRow("height too large")
        << out
        << steps({trackWith(R"({"status":"confirmed","blockHash":"b100","blockNumber":1e30,"confirmations":1e12})"),
                  step("tick", R"("head":{"height":500})")})
        << R"({"state":"CONFIRMED","blockHeight":-1,"confirmations":1,"ledger":[],"signals":["mined:-1:b100"]})";
    // Null fields are taken as not given: they neither clear the stored block nor count as naming
    // another one.
    QTest::newRow("null block fields name no move")
        << out << steps({included, step("tick", R"("status":{"status":"confirmed","blockHash":null,"blockNumber":null})")})
        << R"({"state":"CONFIRMED","blockHash":"b100","blockHeight":100,"signals":["mined:100:b100"]})";
    // Another letter case is another block; a lookup naming the block the round found gone
    // does not put the row back in it.
    QTest::newRow("block hash in another letter case")
        << out << steps({included, step("tick", QStringLiteral(R"("status":%1,"blocks":{"100":{"hash":"B100"}},"requery":%1)").arg(C100))})
        << QStringLiteral(R"({"state":"REORGED","blockHash":"","blockHeight":-1,"ledger":[%1],"signals":["mined:100:b100","reorged:100:-1"]})").arg(kReserved);
    // A block reply without a hash, and later a null reply, both count as the block being gone.
    // The second loss shows that a row can be reorganised more than once, each time from the
    // height it then had.
    QTest::newRow("block without hash, then null block")
        << out
        << steps({included, step("tick", QStringLiteral(R"("status":%1,"blocks":{"100":{"number":100}},"requery":%2)").arg(C100, C101)),
                  step("tick", R"("blocks":{"101":null},"requery":"@notfound")")})
        << R"({"state":"DROPPED","ledger":[],
               "signals":["mined:100:b100","reorged:100:-1","mined:101:b101","reorged:101:-1","dropped:Reorg: transaction not in new chain"]})";
    // A send of the wallet's own that the node's lookup no longer finds may be taken by
    // another node, or be on the node's list after all: it keeps its nonce and reservation
    // (booked again where a reorganisation gave it back) and is left for the resolver, which
    // reads the list too, to mark; a lookup alone never marks it. Once the node holds it
    // again, a mark it had goes.
    QTest::newRow("own send the node forgot")
        << own
        << steps({trackWith(P),
                  step("tick", QStringLiteral(R"("status":{"status":"not_found"},"head":{"height":200},"expect":{"state":"MEMPOOL","notHeld":false,"ledger":[%1]})").arg(kReserved)),
                  step("tick", R"("status":"@notfound")")})
        << QStringLiteral(R"({"state":"MEMPOOL","notHeld":false,"ledger":[%1],"signals":["seen"]})").arg(kReserved);
    // Not being found leaves an existing mark as it was; only the pending answer clears it.
    QTest::newRow("own send the node holds again")
        << R"({"direction":"out","state":"BROADCAST","reserve":true,"intent":true,"notHeld":true})"
        << steps({trackWith(R"({"status":"not_found"})", R"("expect":{"state":"BROADCAST","notHeld":true})"),
                  step("tick", QStringLiteral(R"("status":%1)").arg(P))})
        << QStringLiteral(R"({"state":"MEMPOOL","notHeld":false,"ledger":[%1],"signals":["seen"]})").arg(kReserved);
    // The repeated "reorged_out" at head 300 must neither announce the loss again nor book a
    // second reservation.
    QTest::newRow("own send reorged out stays reserved")
        << own
        << steps({ownIncluded,
                  step("tick", QStringLiteral(R"("status":{"status":"reorged_out"},"requery":{"status":"reorged_out"},%1,"expect":{"state":"REORGED"})").arg(gone100)),
                  step("tick", R"("status":{"status":"reorged_out"},"head":{"height":300})")})
        << QStringLiteral(R"({"state":"REORGED","ledger":[%1],"signals":["mined:100:b100","reorged:100:-1"]})").arg(kReserved);
    // The counterpart of the plain send that is dropped on the same answers: the intent keeps this
    // one REORGED with its amount reserved.
    QTest::newRow("own send not found after its block went")
        << own
        << steps({ownIncluded, step("tick", QStringLiteral(R"("status":%1,"blocks":{"100":null},"requery":"@notfound")").arg(C100))})
        << QStringLiteral(R"({"state":"REORGED","ledger":[%1],"signals":["mined:100:b100","reorged:100:-1"]})").arg(kReserved);
    // The re-query also says rejected, yet the send is not dropped as one without an intent would
    // be. Its block fields are cleared and the reservation is back.
    QTest::newRow("own send refused after its block was replaced")
        << own
        << steps({ownIncluded,
                  step("tick", R"("status":{"status":"rejected","reason":"nonce too low"},"blocks":{"100":{"hash":"x100"}},"expect":{"state":"REORGED","blockHash":"","confirmations":0})"),
                  step("tick", R"("head":{"height":300})")})
        << QStringLiteral(R"({"state":"REORGED","ledger":[%1],"signals":["mined:100:b100","reorged:100:-1"]})").arg(kReserved);
    // Neither answer touches a FINAL row or its intent, and no reservation is booked.
    QTest::newRow("final own send the lookups do not find")
        << R"({"direction":"out","state":"FINAL","blockHash":"b100","blockHeight":100,"confirmations":10,"intent":true})"
        << steps({trackWith("\"@notfound\""), step("tick", R"("status":{"status":"rejected"})")})
        << R"({"state":"FINAL","notHeld":false,"ledger":[],"signals":[]})";
    // Reservation and block go through a full cycle: released at 100, booked again when the block
    // is lost, and released once more at 101.
    QTest::newRow("own send reorged out, then back in a block")
        << own
        << steps({ownIncluded,
                  step("tick", QStringLiteral(R"("status":{"status":"reorged_out"},"requery":{"status":"reorged_out"},%1)").arg(gone100)),
                  step("tick", QStringLiteral(R"("status":%1)").arg(C101))})
        << R"({"state":"CONFIRMED","blockHeight":101,"notHeld":false,"ledger":[],"signals":["mined:100:b100","reorged:100:-1","mined:101:b101"]})";

    // Text that is no number counts as height 0, which gives 0 - 100 + 1 = -99, and the row stays
    // CONFIRMED.
    QTest::newRow("head height not a number")
        << out << steps({included, step("tick", QStringLiteral(R"("status":%1,"head":{"height":"tall"})").arg(C100))})
        << R"({"state":"CONFIRMED","confirmations":-99,"signals":["mined:100:b100"]})";
    // The difference is far too large for the int that holds the count, so the old value is kept
    // rather than a cut-off one.
    QTest::newRow("head height beyond any count")
        << out << steps({included, step("tick", QStringLiteral(R"("status":%1,"head":{"height":1e17})").arg(C100))})
        << R"({"state":"CONFIRMED","confirmations":1,"signals":["mined:100:b100"]})";
}

// Runs one table row. A step scripts the node, makes one monitor call and checks its own
// expectations, and after the last step the end state and the rule on reservations are checked.
void TestMonitor::scenarios()
{
    QFETCH(QString, setup);
    QFETCH(QString, script);
    QFETCH(QString, expect);

    Fixture f;
    // Started while the database is empty, so that start() finds nothing to follow and the first
    // "track" step makes the first check.
    f.monitor->start();
    f.addRow(parseJson(setup).toObject());
    // Needed because a failed check in addRow() returns from addRow() alone.
    if (QTest::currentTestFailed())
        return;

    const QJsonArray list = parseJson(script).toArray();
    for (int i = 0; i < list.size(); ++i) {
        const QJsonObject s = list.at(i).toObject();
        if (s.contains("status"))
            f.setStatus(s.value("status"));
        // The head goes through script() as well, so "@noanswer" works for it; without this key
        // the last head stays in force.
        if (s.contains("head"))
            f.script({QStringLiteral("chain.getHead")}, s.value("head"));
        if (s.contains("blocks")) {
            const QString blocks = s.value("blocks").toString();
            const QString method = QStringLiteral("chain.getBlockByNumber");
            // Block answers have markers of their own: an error saying that the method does not
            // exist, another RPC error, or for any other string a closed connection.
            if (blocks == QLatin1String("@missing")) {
                f.node.setError(method, -32601, QStringLiteral("Method not found"));
            } else if (blocks == QLatin1String("@rpcerror")) {
                f.node.setError(method, -32000, QStringLiteral("upstream unavailable"));
            } else if (s.value("blocks").isString()) {
                f.node.setCloseConnection(method, true);
            } else {
                // An empty object here means that every height answers its canonical block again.
                f.setBlocks(s.value("blocks").toObject());
            }
        }
        // Set in every step, so a re-query answer that no reorganisation used cannot leak into a
        // later step.
        f.requery = s.contains("requery") ? s.value("requery") : QJsonValue(QJsonValue::Undefined);
        const int blockQueries = f.requests(QStringLiteral("chain.getBlockByNumber"));

        const QString action = s.value("do").toString();
        if (action == QLatin1String("track"))
            f.monitor->trackTransaction(kTx, QStringLiteral("out"));
        else
            f.tick(action == QLatin1String("fast"));

        const QJsonObject stepExpect = s.value("expect").toObject();
        if (stepExpect.contains("blockQueries"))
            QCOMPARE(f.requests(QStringLiteral("chain.getBlockByNumber")) - blockQueries,
                     stepExpect.value("blockQueries").toInt());
        checkRow(f, stepExpect);
        // Without this the loop would go on after a failed step and bury the first difference
        // under later ones. The warning adds the step index, which the comparison alone does not
        // show.
        if (QTest::currentTestFailed()) {
            qWarning() << "after step" << i << "signals" << f.log;
            return;
        }
    }
    checkRow(f, parseJson(expect).toObject());
    checkNoStaleReservation(f);
}

// Each round without an answer slows the active timer and counts toward the lost
// connection; the signals reach direct listeners that call back into the monitor.
void TestMonitor::backoffAndConnectionSignals()
{
    // The default intervals are kept, as they are what the checks on 10000 and 2000 ms are about.
    Fixture f(false);
    f.addRow(QJsonObject{{"state", "BROADCAST"}, {"reserve", true}});
    f.setStatus(QStringLiteral("@noanswer"));
    // Direct listeners that take the monitor's lock: they would deadlock under it.
    int reentered = 0;
    // Adds 2 for each signal while one transaction is tracked and the monitor runs: 1 for the size
    // and 1 for isRunning().
    auto callBack = [&] { reentered += f.monitor->trackedTransactions().size() + (f.monitor->isRunning() ? 1 : 0); };
    connect(f.monitor.get(), &TransactionMonitor::error, this, callBack, Qt::DirectConnection);
    connect(f.monitor.get(), &TransactionMonitor::rpcConnectionLost, this, callBack, Qt::DirectConnection);
    connect(f.monitor.get(), &TransactionMonitor::rpcConnectionRestored, this, callBack, Qt::DirectConnection);

    f.monitor->start();
    QTimer* normal = f.timer("pollTimer");
    QTimer* fast = f.timer("fastPollTimer");
    QVERIFY(normal && fast);
    QVERIFY(normal->isActive());
    QCOMPARE(normal->interval(), 10000);

    // Interval after each failed round: the first error gives 10 s, each later one doubles it, and
    // it stops at 60 s.
    const QList<int> delays = {10000, 20000, 40000, 60000, 60000};
    for (int i = 0; i < delays.size(); ++i) {
        f.tick();
        QCOMPARE(normal->interval(), delays.at(i));
    }
    QCOMPARE(f.log, (QStringList{"error", "error", "error", "lost", "error", "error"}));
    // Five errors and one "lost" make six callbacks of 2 each.
    QCOMPARE(reentered, 12);

    // The node answers again: restored once, and the send moves on to fast polling.
    f.log.clear();
    f.setStatus(parseJson(P));
    f.node.setResult(QStringLiteral("chain.getHead"), QJsonValue::Null);
    // This single answered tick ends the lost state, moves the row to MEMPOOL and hands over from
    // the normal timer to the fast one.
    f.tick();
    QCOMPARE(f.log, (QStringList{"restored", "seen"}));
    QVERIFY(fast->isActive());
    QVERIFY(!normal->isActive());
    QCOMPARE(fast->interval(), 2000);

    // Errors add up across answered rounds; the first one slows the fast timer too.
    f.setStatus(QStringLiteral("@noanswer"));
    f.tick(true);
    // The first step of the back-off, 10 s, also applies in fast mode and replaces the 2 s
    // interval.
    QCOMPARE(fast->interval(), 10000);
    QCOMPARE(f.db.getTransaction(kTx).state, QStringLiteral("MEMPOOL"));
    f.monitor->stop();
}

void TestMonitor::fastPollingWindowAndRenewals()
{
    const QString second = QStringLiteral("0xtx2");
    Fixture f(false);
    // 100 s keeps the normal timer from firing within the test, so the requests seen come from the
    // first check or the fast timer.
    f.monitor->setPollInterval(100000);
    f.monitor->setFastPollInterval(40);
    f.monitor->setFastPollWindow(600);
    QTimer* normal = f.timer("pollTimer");
    QTimer* fast = f.timer("fastPollTimer");
    f.monitor->start();
    QVERIFY(normal->isActive());

    f.addRow(QJsonObject{{"state", "BROADCAST"}, {"reserve", true}});
    f.setStatus(parseJson(P));
    QElapsedTimer clock;
    clock.start();
    f.monitor->trackTransaction(kTx, QStringLiteral("out"));
    QVERIFY(fast->isActive());
    QVERIFY(!normal->isActive());

    // Halfway through the window the send is included, which renews it.
    QTest::qWait(300);
    // Stays -1 until the signal arrives, so the wait below cannot pass on a time of 0.
    qint64 minedAt = -1;
    connect(f.monitor.get(), &TransactionMonitor::transactionMined, this, [&] { minedAt = clock.elapsed(); });
    f.setStatus(parseJson(C100));
    QTRY_VERIFY_WITH_TIMEOUT(minedAt >= 0, 2000);
    QTRY_VERIFY_WITH_TIMEOUT(normal->isActive(), 4000);
    QVERIFY(!fast->isActive());
    // Proves the renewal: a window counted from trackTransaction() would have closed about 300 ms
    // after inclusion, since half of its 600 ms had already gone.
    QVERIFY2(clock.elapsed() - minedAt >= 600, qPrintable(QString::number(clock.elapsed() - minedAt)));
    QCOMPARE(normal->interval(), 100000);
    // A loose lower bound; polling each 40 ms for some 900 ms would allow over twenty requests,
    // which leaves room for a slow machine.
    QVERIFY(f.requests(QStringLiteral("tx.getStatus")) >= 5);

    // A second send renews fast polling; once the fast set empties it ends before the window.
    f.monitor->setFastPollWindow(60000);
    // A copy of the first row, set back to an unincluded send. Only the row is copied, not the
    // ledger entries.
    WalletTx tx = f.db.getTransaction(kTx);
    tx.txid = second;
    tx.state = QStringLiteral("BROADCAST");
    tx.blockHash.clear();
    tx.blockHeight = -1;
    QVERIFY(f.db.addTransaction(tx));
    // Both transactions ask the same method, so the answer now has to depend on the hash in the
    // first parameter.
    f.node.setHandler(QStringLiteral("tx.getStatus"), [second](const QJsonValue& params) -> QJsonValue {
        if (params.toArray().at(0).toString() == second)
            return QJsonObject{{"status", "rejected"}};
        return parseJson(C100);
    });
    clock.restart();
    f.monitor->trackTransaction(second, QStringLiteral("out"));
    // Read without waiting, because trackTransaction() has finished the first check when it
    // returns.
    QCOMPARE(f.db.getTransaction(second).state, QStringLiteral("DROPPED"));
    // The first send still sits in the fast set until it is final.
    f.node.setResult(QStringLiteral("chain.getHead"), QJsonObject{{"height", 120}});
    QTRY_VERIFY_WITH_TIMEOUT(normal->isActive(), 3000);
    QVERIFY(clock.elapsed() < 3000);
    QCOMPARE(f.db.getTransaction(kTx).state, QStringLiteral("FINAL"));
    f.monitor->stop();
    QVERIFY(!normal->isActive() && !fast->isActive());
}

// Checks what start() makes of rows already in the database: a MEMPOOL row calls for fast polling
// at once, a BROADCAST row is followed by normal polling and a FINAL one not at all.
void TestMonitor::startChoosesTimerAndFastSet()
{
    Fixture f(false);
    f.addRow(QJsonObject{{"state", "MEMPOOL"}, {"reserve", true}});
    WalletTx other = f.db.getTransaction(kTx);
    other.txid = QStringLiteral("0xbroadcast");
    other.state = QStringLiteral("BROADCAST");
    QVERIFY(f.db.addTransaction(other));
    WalletTx done = other;
    done.txid = QStringLiteral("0xfinal");
    done.state = QStringLiteral("FINAL");
    QVERIFY(f.db.addTransaction(done));

    f.setStatus(parseJson(P));
    f.monitor->setFastPollInterval(30);
    f.monitor->start();
    // The MEMPOOL and BROADCAST rows; the FINAL one is left out.
    QCOMPARE(f.monitor->trackedTransactions().size(), 2);
    QVERIFY(f.timer("fastPollTimer")->isActive());
    QVERIFY(!f.timer("pollTimer")->isActive());

    // While fast polling runs only the fast set is asked for.
    QTRY_VERIFY_WITH_TIMEOUT(f.requests(QStringLiteral("tx.getStatus"), kTx) >= 3, 3000);
    QCOMPARE(f.requests(QStringLiteral("tx.getStatus"), QStringLiteral("0xbroadcast")), 0);
    QCOMPARE(f.requests(QStringLiteral("tx.getStatus"), QStringLiteral("0xfinal")), 0);
    // Several pending answers in a row still leave a single reservation.
    QCOMPARE(f.ledger(), (QStringList{"PENDING_OUT:-1000", "FEE_RESERVED:-21"}));

    f.log.clear();
    f.monitor->start();   // a second start changes nothing
    QCOMPARE(f.log, QStringList());
    f.monitor->stop();
}

// Checks and ticks wait in a local event loop; a second entry for the same hash or a
// second tick while one runs is skipped, and rows are read after the wait.
void TestMonitor::reentrantChecksAndTicks()
{
    Fixture f;
    // The node answers after 250 ms; leave a loaded machine room before the time-out.
    f.rpc.setTimeoutMs(3000);
    f.monitor->start();
    f.addRow(QJsonObject{{"state", "BROADCAST"}, {"reserve", true}});
    // The 250 ms delay holds the check in its wait, so the timers set to 50 ms fire in the middle
    // of it.
    f.node.setHandler(QStringLiteral("tx.getStatus"), [](const QJsonValue&) -> QJsonValue {
        QThread::msleep(250);
        return QJsonObject{{"status", "pending"}};
    });

    // A tick during the first check of a new send skips that hash.
    QTimer::singleShot(50, this, [&] { f.tick(); });
    f.monitor->trackTransaction(kTx, QStringLiteral("out"));
    // The head request belongs to the nested tick, which shows that the tick did run and skipped
    // only the hash being checked.
    QTRY_COMPARE(f.requests(QStringLiteral("chain.getHead")), 1);
    QCOMPARE(f.requests(QStringLiteral("tx.getStatus"), kTx), 1);
    QCOMPARE(f.log, QStringList{"seen"});

    // A tick that fires while a tick waits is skipped whole.
    QTimer::singleShot(50, this, [&] { f.tick(); });
    f.tick();
    // Only one more status and one more head request than before, so the inner tick asked for
    // nothing.
    QCOMPARE(f.requests(QStringLiteral("tx.getStatus"), kTx), 2);
    QCOMPARE(f.requests(QStringLiteral("chain.getHead")), 2);
    QCOMPARE(f.ledger(), (QStringList{"PENDING_OUT:-1000", "FEE_RESERVED:-21"}));

    // Another writer includes the send while the check waits: the check works on the new
    // row, so its "pending" books no reservation for an included transaction.
    QTimer::singleShot(50, this, [&] {
        WalletTx tx = f.db.getTransaction(kTx);
        tx.state = QStringLiteral("CONFIRMED");
        tx.blockHash = QStringLiteral("b100");
        tx.blockHeight = 100;
        QVERIFY(f.db.updateTransaction(kTx, tx));
        for (const LedgerEntry& e : f.db.getLedgerEntries(kTx))
            QVERIFY(f.db.deleteLedgerEntry(e.entryId));
    });
    f.tick();
    QCOMPARE(f.db.getTransaction(kTx).state, QStringLiteral("CONFIRMED"));
    QCOMPARE(f.ledger(), QStringList());
    QCOMPARE(f.log, QStringList{"seen"});
}

// The FINAL write and the credit are one unit: a credit that fails leaves the row
// CONFIRMED with its pending entry, and the next tick finishes the job once.
void TestMonitor::finalityIsOneUnit()
{
    Fixture f;
    f.monitor->start();
    // One tick away from FINAL: at head 109 the count becomes 10.
    f.addRow(QJsonObject{{"direction", "in"}, {"state", "CONFIRMED"}, {"blockHash", "b100"}, {"blockHeight", 100},
                         {"confirmations", 1}, {"entries", QJsonArray{"PENDING_IN:1000"}}});
    f.node.setResult(QStringLiteral("chain.getHead"), QJsonObject{{"height", 109}, {"hash", "b109"}});

    {
        // A second connection to the same file. The trigger is stored in the database itself, so
        // it also applies to the inserts the monitor makes through its own connection.
        QSqlDatabase side = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("side"));
        side.setDatabaseName(f.env.filePath(QStringLiteral("wallet.db")));
        QVERIFY(side.open());
        QSqlQuery q(side);
        QVERIFY2(q.exec(QStringLiteral("CREATE TRIGGER no_available BEFORE INSERT ON wallet_ledger_entry "
                                       "WHEN NEW.type = 'AVAILABLE' BEGIN SELECT RAISE(ABORT, 'blocked'); END")),
                 qPrintable(q.lastError().text()));
        f.tick();
        // The credit fails after FINAL is due, so a state written separately would leave a final
        // row without its money.
        QCOMPARE(f.db.getTransaction(kTx).state, QStringLiteral("CONFIRMED"));
        QCOMPARE(f.ledger(), QStringList{"PENDING_IN:1000"});
        QCOMPARE(f.log, QStringList{"error"});
        QVERIFY(q.exec(QStringLiteral("DROP TRIGGER no_available")));
        side.close();
    }
    // Comes after the block because the connection must have no live QSqlDatabase or QSqlQuery
    // left when it is removed.
    QSqlDatabase::removeDatabase(QStringLiteral("side"));

    // The first tick finishes the job and the second must find nothing to do, or the credit would
    // be booked twice.
    f.tick();
    f.tick();
    QCOMPARE(f.db.getTransaction(kTx).state, QStringLiteral("FINAL"));
    QCOMPARE(f.ledger(), QStringList{"AVAILABLE:1000"});
    QCOMPARE(f.log, (QStringList{"error", "finalized"}));
}

// The confirmation count waits for the node on one row's block while the resolver takes
// another row out of its block: the count written afterwards leaves that row as it is now.
void TestMonitor::writesOnlyOverTheRowAsRead()
{
    Fixture f;
    f.rpc.setTimeoutMs(3000);
    f.monitor->start();
    // Read first (the newer update): at the depth, its block is asked about, slowly.
    f.addRow(QJsonObject{{"state", "CONFIRMED"}, {"blockHash", "b100"}, {"blockHeight", 100}, {"confirmations", 9}});
    WalletTx other = f.db.getTransaction(kTx);
    other.txid = QStringLiteral("0xtx2");
    other.blockHash = QStringLiteral("b105");
    other.blockHeight = 105;
    other.confirmations = 4;
    // One second older than the first row, so it is read in the same round but handled after it.
    other.lastUpdateAt -= 1000;
    QVERIFY(f.db.addTransaction(other));
    f.node.setHandler(QStringLiteral("chain.getBlockByNumber"), [](const QJsonValue& params) -> QJsonValue {
        const QString height = params.toArray().at(0).toString();
        if (height == QLatin1String("100"))
            QThread::msleep(250);
        return QJsonObject{{"hash", "b" + height}};
    });
    f.node.setResult(QStringLiteral("chain.getHead"), QJsonObject{{"height", 109}, {"hash", "b109"}});
    // Fires during the 250 ms wait for block 100, when the tick has already read the second row as
    // CONFIRMED in block 105.
    QTimer::singleShot(50, this, [&] { QVERIFY(SendIntents::recordReorged(&f.db, QStringLiteral("0xtx2"))); });
    f.tick();
    QCOMPARE(f.db.getTransaction(kTx).state, QStringLiteral("FINAL"));
    // The stale copy would have been written as CONFIRMED with 109 - 105 + 1 = 5 confirmations,
    // undoing the reorganisation. The reservation comes from recordReorged(), as the row had no
    // entries before.
    const WalletTx moved = f.db.getTransaction(QStringLiteral("0xtx2"));
    QCOMPARE(moved.state, QStringLiteral("REORGED"));
    QCOMPARE(moved.blockHeight, qint64(-1));
    QCOMPARE(f.ledger(QStringLiteral("0xtx2")), (QStringList{"PENDING_OUT:-1000", "FEE_RESERVED:-21"}));
}

// Sets up an application without a GUI but with the event loop that timers and network calls need.
// The generated moc file has to follow, because the Q_OBJECT class is defined in this source file
// and not in a header.
QTEST_GUILESS_MAIN(TestMonitor)
#include "tst_monitor.moc"
