/*
 * Runs a BalanceTracker against a local test node through a real QuorvelRpcClient and judges it by
 * its stored balances, its signals and the requests that were sent. Each test gets a fresh node
 * and client, scripts the node's answers, and builds its own tracker as a local, so the tracker is
 * gone before cleanup() destroys the client it points to. Waiting has a fixed order: first for a
 * request count or a signal, then for the client to have no replies left, and only then are values
 * checked.
 */
#include "BalanceTracker.h"
#include "QuorvelRpcClient.h"
#include "RequestsOut.h"
#include "RpcReply.h"
#include "TestEnv.h"
#include "TestRpcNode.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

#include <limits>

namespace {

// kB sorts before kA, which followsTheAddressList() relies on when it compares sorted parameters;
// its handler also repeats kA's text as a literal, so change both together.
const QString kA = QStringLiteral("quor1qqqqq");
const QString kB = QStringLiteral("quor1ppppp");

// Every reply the tracker asked for has been handled and deleted.
bool allRepliesHandled(const QuorvelRpcClient& rpc)
{
    // This is also true before anything has been sent, so callers first wait for proof that the
    // request went out. It finds replies as children of the client, and one waiting in
    // deleteLater() still counts.
    return rpc.findChildren<RpcReply*>().isEmpty();
}

} // namespace

// Qt Test runs the private slots as tests, with init() and cleanup() around each one and around
// each data row, so no state passes from row to row.
class TestBalanceTracker : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { quorvelTestInit(); }
    void init();
    void cleanup();
    void balanceParse_data();
    void balanceParse();
    void syncFlag();
    void followsTheAddressList();
    void slowReplyNotOvertaken();
    void readNowSupersedesTheReplyOut();
    void oneRequestOutPerAddress();
    void probeNotQueuedBehindBalances();
    void manyAddressesBoundedAndSpread();
    void withoutClient();

private:
    std::unique_ptr<TestEnv> env;
    std::unique_ptr<TestRpcNode> node;
    std::unique_ptr<QuorvelRpcClient> rpc;
};

// The node has to exist before the client, because its URL becomes the client's endpoint.
void TestBalanceTracker::init()
{
    env = std::make_unique<TestEnv>();
    node = std::make_unique<TestRpcNode>();
    rpc = std::make_unique<QuorvelRpcClient>();
    rpc->setEndpoint(node->url().toString());
    rpc->setTimeoutMs(2000);
    // Tests compare exact request counts at the node, so an automatic second attempt would break
    // them.
    rpc->setRetryPolicy(0, 0);
    // A poll asks for the sync status as well as the balances; this gives tests that don't care
    // about it a plain "not syncing" answer.
    node->setResult("sync.getStatus", false);
}

void TestBalanceTracker::cleanup()
{
    // Reverse order of init(): the client goes while the node it talks to still exists, and the
    // environment goes last.
    rpc.reset();
    node.reset();
    env.reset();
}

void TestBalanceTracker::balanceParse_data()
{
    QTest::addColumn<QByteArray>("body");      // empty: an HTTP 503 instead
    QTest::addColumn<bool>("stored");
    QTest::addColumn<quint64>("amount");
    QTest::addColumn<QString>("errorMessage"); // empty: no error signal

    // The head stops after a comma, so each row adds the last member and the closing brace.
    const QByteArray head = R"({"jsonrpc":"2.0","id":1,)";
    // 0x1a is 1 * 16 + 10 = 26.
    QTest::newRow("hex") << head + R"("result":"0x1a"})" << true << quint64(26) << QString();
    QTest::newRow("spaced decimal") << head + R"("result":"  42 "})" << true << quint64(42) << QString();
    // A JSON number loses its fraction, while the same kind of value as text ("12.5" below) is
    // refused.
    QTest::newRow("number truncates") << head + R"("result":12.9})" << true << quint64(12) << QString();
    // 2^64 - 1 is given as text because a double can't hold it exactly; the "above u64 text" row
    // is one higher and must be refused, not wrapped to 0.
    QTest::newRow("max u64 text") << head + R"("result":"18446744073709551615"})" << true
                                  << std::numeric_limits<quint64>::max() << QString();
    QTest::newRow("null error is no error") << head + R"("error":null,"result":"7"})" << true << quint64(7) << QString();
    // The hex prefix is matched by case: "0x" is read, "0X" is not.
    QTest::newRow("upper-case 0X") << head + R"("result":"0X1A"})" << false << quint64(0) << QString();
    QTest::newRow("negative text") << head + R"("result":"-5"})" << false << quint64(0) << QString();
    QTest::newRow("empty text") << head + R"("result":""})" << false << quint64(0) << QString();
    QTest::newRow("fraction text") << head + R"("result":"12.5"})" << false << quint64(0) << QString();
    QTest::newRow("above u64 text") << head + R"("result":"18446744073709551616"})" << false << quint64(0) << QString();
    // 1e20 is beyond the quint64 limit of about 1.8e19.
    QTest::newRow("above u64 number") << head + R"("result":1e20})" << false << quint64(0) << QString();
    QTest::newRow("negative number") << head + R"("result":-3})" << false << quint64(0) << QString();
    QTest::newRow("boolean") << head + R"("result":true})" << false << quint64(0) << QString();
    QTest::newRow("null") << head + R"("result":null})" << false << quint64(0) << QString();
    QTest::newRow("not an object") << QByteArray("[1,2]") << false << quint64(0) << QString();
    QTest::newRow("not json") << QByteArray("<html>") << false << quint64(0) << QString();
    QTest::newRow("rpc error") << head + R"("error":{"code":-32000,"message":"unknown account"}})" << false
                               << quint64(0) << "unknown account";
    // The error is a string, not an object, so there is no message to pass on: the signal still
    // comes, with empty text. An empty errorMessage otherwise means no signal, so balanceParse()
    // knows this row by its tag.
    QTest::newRow("rpc error without message") << head + R"("error":"bad"})" << false << quint64(0) << "";
    QTest::newRow("http 503") << QByteArray() << false << quint64(0)
                              << "Failed to fetch balance: Hosted RPC unavailable (HTTP 503 Service Unavailable).";
}

// One poll per row. A refused value leaves the balance at 0 and raises no error signal; only RPC
// and HTTP errors do.
void TestBalanceTracker::balanceParse()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, stored);
    QFETCH(quint64, amount);
    QFETCH(QString, errorMessage);

    if (body.isEmpty())
        node->setHttpStatus("state.getBalance", 503, "Service Unavailable");
    else
        node->setRawBody("state.getBalance", body);

    BalanceTracker tracker(rpc.get());
    // A minute is far longer than the test, so the poll made by startTracking() is the only one
    // and the counts stay exact.
    tracker.setPollingInterval(60000);
    QSignalSpy updated(&tracker, &BalanceTracker::balanceUpdated);
    QSignalSpy errors(&tracker, &BalanceTracker::error);
    tracker.startTracking({kA});
    QTRY_COMPARE(node->requestCount("state.getBalance"), 1);
    QTRY_VERIFY(allRepliesHandled(*rpc));

    QCOMPARE(tracker.getBalance(kA).amount, stored ? amount : quint64(0));
    // A new entry starts at 0 and balanceUpdated reports changes, so a stored 0 would emit
    // nothing.
    QCOMPARE(updated.count(), stored && amount != 0 ? 1 : 0);
    if (!updated.isEmpty()) {
        QCOMPARE(updated.first().at(0).toString(), kA);
        QCOMPARE(updated.first().at(1).value<Balance>().amount, amount);
    }
    const bool expectError = !errorMessage.isEmpty() || QByteArray(QTest::currentDataTag()) == "rpc error without message";
    QCOMPARE(errors.count(), expectError ? 1 : 0);
    if (expectError)
        QCOMPARE(errors.first().at(0).toString(), errorMessage);
}

void TestBalanceTracker::syncFlag()
{
    // Answers are used up in order, one per poll: an object means syncing, and so does an empty
    // one; null means not syncing.
    node->setResults("sync.getStatus", {QJsonObject{{"currentBlock", 5}}, QJsonObject(), QJsonValue::Null, true});
    node->setResult("state.getBalance", "5");
    BalanceTracker tracker(rpc.get());
    tracker.setPollingInterval(60000);
    // The flag has to be copied inside the slot, because the entries are already rewritten by the
    // time the test checks them.
    QList<bool> entryFlagAtSignal;
    QSignalSpy changed(&tracker, &BalanceTracker::syncStatusChanged);
    connect(&tracker, &BalanceTracker::syncStatusChanged, this,
            [&] { entryFlagAtSignal << tracker.getBalance(kA).syncing; });

    tracker.startTracking({kA});
    QTRY_COMPARE(changed.count(), 1);
    QTRY_VERIFY(allRepliesHandled(*rpc));
    QVERIFY(tracker.getBalance(kA).syncing);

    tracker.refresh();                          // an empty object: still syncing
    // No signal is expected here, so the test waits for the second request and its reply before
    // checking that the count is still 1.
    QTRY_COMPARE(node->requestCount("sync.getStatus"), 2);
    QTRY_VERIFY(allRepliesHandled(*rpc));
    QCOMPARE(changed.count(), 1);

    tracker.refresh();                          // null: not syncing
    QTRY_COMPARE(changed.count(), 2);
    QTRY_VERIFY(allRepliesHandled(*rpc));
    QVERIFY(!tracker.getBalance(kA).syncing);

    node->setError("sync.getStatus", -32601, "Method not found");
    tracker.refresh();                          // an error reply reads as not syncing: no change
    QTRY_COMPARE(node->requestCount("sync.getStatus"), 4);
    QTRY_VERIFY(allRepliesHandled(*rpc));
    QCOMPARE(changed.count(), 2);

    QCOMPARE(changed.at(0).at(0).toBool(), true);
    QCOMPARE(changed.at(1).at(0).toBool(), false);
    // Listeners hear the change before the entries' flags are rewritten.
    QCOMPARE(entryFlagAtSignal, (QList<bool>{false, true}));
}

void TestBalanceTracker::followsTheAddressList()
{
    // The answer depends on the address, so the amounts are right in whatever order the requests
    // arrive.
    node->setHandler("state.getBalance", [](const QJsonValue& params) -> QJsonValue {
        return params.toArray().at(0).toString() == QLatin1String("quor1qqqqq") ? "100" : "200";
    });
    BalanceTracker tracker(rpc.get());
    tracker.setPollingInterval(60000);
    QSignalSpy updated(&tracker, &BalanceTracker::balanceUpdated);

    tracker.startTracking({kA, kB});
    QTRY_COMPARE(updated.count(), 2);
    // One status request per poll, not one per address.
    QCOMPARE(node->requestCount("sync.getStatus"), 1);
    const QList<TestRpcNode::Request> requests = node->requests();
    QStringList balanceParams;
    for (const TestRpcNode::Request& r : requests) {
        if (r.method == QLatin1String("state.getBalance"))
            balanceParams << r.params.toArray().at(0).toString() + '/' + r.params.toArray().at(1).toString();
    }
    // Requests may reach the node in either order, so they are sorted before comparing.
    balanceParams.sort();
    QCOMPARE(balanceParams, (QStringList{kB + "/latest", kA + "/latest"}));

    // A later list without kA keeps kA's last amount; a second poll of equal amounts emits nothing.
    node->clearRequests();
    // Only kB is asked now. It answers 200 again, so the update count stays at 2.
    tracker.startTracking({kB});
    QTRY_COMPARE(node->requestCount("state.getBalance"), 1);
    QTRY_VERIFY(allRepliesHandled(*rpc));
    QCOMPARE(updated.count(), 2);
    QCOMPARE(tracker.getBalances().size(), 2);
    QCOMPARE(tracker.getBalance(kA).amount, quint64(100));
    QCOMPARE(tracker.getBalance(kB).symbol, QStringLiteral("QVL"));

    // An address that was never tracked gives a default Balance, told apart by its empty address.
    const Balance unknown = tracker.getBalance("quor1zzzzz");
    QVERIFY(unknown.address.isEmpty());
    QCOMPARE(unknown.amount, quint64(0));
    QCOMPARE(unknown.symbol, QStringLiteral("QVL"));

    // Stopped: refresh sends nothing, but a reply still on its way is applied.
    node->clearRequests();
    // The delay keeps the reply on its way while tracking stops. 250 differs from kB's 200, so
    // applying it raises the update count from 2 to 3.
    node->setDelay("state.getBalance", 300);
    node->setResult("state.getBalance", "250");
    tracker.refresh();
    tracker.stopTracking();
    tracker.refresh();
    QTRY_COMPARE(updated.count(), 3);
    QCOMPARE(tracker.getBalance(kB).amount, quint64(250));
    QCOMPARE(node->requestCount("state.getBalance"), 1);

    // An empty list still asks for the sync status.
    node->clearRequests();
    // Starting again after stopTracking() resumes polling, even with nothing to read.
    tracker.startTracking({});
    QTRY_COMPARE(node->requestCount("sync.getStatus"), 1);
    QTRY_VERIFY(allRepliesHandled(*rpc));
    QCOMPARE(node->requestCount("state.getBalance"), 0);
}

void TestBalanceTracker::slowReplyNotOvertaken()
{
    // The first request gets "100" and the second "200", whichever reply arrives first.
    node->setResults("state.getBalance", {"100", "200"});
    node->setDelay("state.getBalance", 600);
    BalanceTracker tracker(rpc.get());
    tracker.setPollingInterval(60000);
    QSignalSpy updated(&tracker, &BalanceTracker::balanceUpdated);

    tracker.startTracking({kA});
    QTRY_COMPARE(node->requestCount("state.getBalance"), 1);
    // Lifted only once the first request has reached the node, so that one alone is slow. A second
    // request sent now would be answered at once, and the late "100" would then overwrite its
    // "200".
    node->setDelay("state.getBalance", 0);
    // The first reply is still out: no second request, so nothing can overtake it.
    tracker.refresh();
    QTRY_COMPARE(updated.count(), 1);
    QCOMPARE(updated.first().at(1).value<Balance>().amount, quint64(100));
    QCOMPARE(node->requestCount("state.getBalance"), 1);

    // Once it is in, the next poll asks again.
    tracker.refresh();
    QTRY_COMPARE(updated.count(), 2);
    QTRY_VERIFY(allRepliesHandled(*rpc));
    QCOMPARE(tracker.getBalance(kA).amount, quint64(200));
}

// A read asked for now is not undone by an older request's reply that comes after it,
// and every read is reported, changed or not.
void TestBalanceTracker::readNowSupersedesTheReplyOut()
{
    // Same set-up as in slowReplyNotOvertaken(), but here the second request is really sent, so
    // "200" arrives before "100".
    node->setResults("state.getBalance", {"100", "200"});
    node->setDelay("state.getBalance", 600);
    BalanceTracker tracker(rpc.get());
    tracker.setPollingInterval(60000);
    QSignalSpy read(&tracker, &BalanceTracker::balanceRead);
    QSignalSpy updated(&tracker, &BalanceTracker::balanceUpdated);

    tracker.startTracking({kA});
    QTRY_COMPARE(node->requestCount("state.getBalance"), 1);
    node->setDelay("state.getBalance", 0);
    tracker.readNow(kA);
    QCOMPARE(requestsOut(*rpc, "state.getBalance"), 2);   // asked at once, beside the one still out
    QTRY_VERIFY(allRepliesHandled(*rpc));   // the late "100" too
    QCOMPARE(tracker.getBalance(kA).amount, quint64(200));
    // The late "100" is dropped entirely: it changes no amount and emits neither balanceRead nor
    // balanceUpdated.
    QCOMPARE(read.count(), 1);
    QCOMPARE(read.first().at(1).value<Balance>().amount, quint64(200));
    QCOMPARE(updated.count(), 1);

    // The amount is 200 again, so this read shows up in balanceRead but not in balanceUpdated.
    tracker.readNow(kA);
    QTRY_COMPARE(read.count(), 2);
    QCOMPARE(read.last().at(0).toString(), kA);
    QCOMPARE(updated.count(), 1);
}

void TestBalanceTracker::oneRequestOutPerAddress()
{
    // The node never answers a balance; each attempt gives up after 300 ms.
    node->setHang("state.getBalance");
    // With a poll every 20 ms, about 15 polls fall within one attempt, and each must skip the
    // addresses still waiting.
    rpc->setTimeoutMs(300);
    BalanceTracker tracker(rpc.get());
    tracker.setPollingInterval(20);
    // Declared before the timer whose slot writes to it, so it outlives the timer.
    int most = 0;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, [&] { most = qMax(most, requestsOut(*rpc, "state.getBalance")); });
    sampler.start(5);

    // kA is listed twice but must still have one request out at a time.
    tracker.startTracking({kA, kB, kA});
    // Three rounds of time-outs, each followed by a fresh request per address.
    QTRY_VERIFY_WITH_TIMEOUT(node->requestCount("state.getBalance") >= 6, 20000);
    // Two addresses, so at most 2 out. Equality also shows that both were out together, not one
    // after the other.
    QCOMPARE(most, 2);
    // The sync status is still asked on every poll.
    QVERIFY(node->requestCount("sync.getStatus") > 6);
}

void TestBalanceTracker::probeNotQueuedBehindBalances()
{
    node->setHang("state.getBalance");
    node->setResult("chain.getChainId", 1);
    // Longer than the test, so no hanging request times out and frees a connection for the probe.
    rpc->setTimeoutMs(60000);
    BalanceTracker tracker(rpc.get());
    tracker.setPollingInterval(60000);
    QList<QString> addresses;
    for (int i = 0; i < 100; ++i)
        addresses << QStringLiteral("quor1acct%1").arg(i);
    tracker.startTracking(addresses);
    // Every connection the network layer opens to the node now hangs; the other requests wait for one.
    QTRY_COMPARE(node->requestCount("state.getBalance"), 6);
    // Counted at the client, so it includes requests still waiting for a connection, which the
    // node hasn't seen. The rest of the 100 addresses are held back by the tracker.
    QCOMPARE(requestsOut(*rpc, "state.getBalance"), BalanceTracker::kMaxInFlight);

    RpcReply* probe = rpc->getChainId();
    QSignalSpy finished(probe, &RpcReply::finished);
    // The six balance connections stay blocked throughout, so an answer within 5 s means the probe
    // did not wait for one of them.
    QVERIFY(finished.wait(5000));
    QCOMPARE(probe->networkError, 0);
    QVERIFY(probe->responseBody.contains("\"result\":1"));
    // The test asked for this reply itself, so it also has to delete it.
    probe->deleteLater();
}

// A poll of many addresses keeps a few requests out and sends the rest over
// the interval, not all in one go; every address is still read.
void TestBalanceTracker::manyAddressesBoundedAndSpread()
{
    node->setResult("state.getBalance", "7");
    BalanceTracker tracker(rpc.get());
    tracker.setPollingInterval(600);
    QSignalSpy updated(&tracker, &BalanceTracker::balanceUpdated);
    int most = 0;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, [&] { most = qMax(most, requestsOut(*rpc, "state.getBalance")); });
    sampler.start(1);
    QList<QString> addresses;
    for (int i = 0; i < 60; ++i)
        addresses << QStringLiteral("quor1many%1").arg(i);
    tracker.startTracking(addresses);
    // Checked before the event loop runs: startTracking() itself sends the first requests, up to
    // the limit.
    QCOMPARE(requestsOut(*rpc, "state.getBalance"), BalanceTracker::kMaxInFlight);
    // Each address changes once, from 0 to 7. Later polls bring the same 7 and add nothing, so the
    // count settles at 60.
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 60, 15000);
    QVERIFY(most <= BalanceTracker::kMaxInFlight);
    for (const QString& address : std::as_const(addresses))
        QCOMPARE(tracker.getBalance(address).amount, quint64(7));

    // Stopping drops what was not sent yet.
    tracker.stopTracking();
    // Replies still out must be in before the log is cleared, or their addresses would count as
    // busy in the next start and fewer requests would go out.
    QTRY_VERIFY(allRepliesHandled(*rpc));
    node->clearRequests();
    tracker.setPollingInterval(60000);
    tracker.startTracking(addresses);
    tracker.stopTracking();
    QTRY_COMPARE(node->requestCount("state.getBalance"), BalanceTracker::kMaxInFlight);
    // Gives any request that was wrongly kept time to reach the node before the count is checked
    // again.
    QTest::qWait(300);
    QCOMPARE(node->requestCount("state.getBalance"), BalanceTracker::kMaxInFlight);

    // So does a new list: of the old one's, only those already sent are ever asked.
    QTRY_VERIFY(allRepliesHandled(*rpc));
    node->clearRequests();
    tracker.setPollingInterval(300);
    tracker.startTracking(addresses);
    tracker.startTracking({kA});
    // One more than the first batch means that a request made for the new list has arrived.
    QTRY_VERIFY(node->requestCount("state.getBalance") > BalanceTracker::kMaxInFlight);
    // Two more intervals of 300 ms, in which leftovers of the old list would show up. kA may be
    // asked several times meanwhile, so addresses are collected in a set.
    QTest::qWait(700);
    QSet<QString> asked;
    for (const TestRpcNode::Request& r : node->requests()) {
        if (r.method == QLatin1String("state.getBalance"))
            asked.insert(r.params.toArray().at(0).toString());
    }
    // Addresses are sent in list order, so the ones already out are the first kMaxInFlight of the
    // old list.
    QSet<QString> expected(addresses.cbegin(), addresses.cbegin() + BalanceTracker::kMaxInFlight);
    expected.insert(kA);
    QCOMPARE(asked, expected);
}

// With a null client, tracking and refreshing must not crash. The entry for kA exists anyway,
// because startTracking() creates it without waiting for a reply.
void TestBalanceTracker::withoutClient()
{
    BalanceTracker tracker(nullptr);
    tracker.startTracking({kA});
    tracker.refresh();
    QCOMPARE(tracker.getBalance(kA).address, kA);
    QCOMPARE(tracker.getBalance(kA).amount, quint64(0));
}

// Network replies and timers need an event loop but no display, so a core application is enough.
QTEST_GUILESS_MAIN(TestBalanceTracker)
#include "tst_balancetracker.moc"
