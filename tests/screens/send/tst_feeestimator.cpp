/*
 * Checks how a gas price is worked out from the base fee a node reports, and what comes back when
 * the node fails, stalls or answers nonsense. A lookup goes from the estimator through the RPC
 * client to a local test node, whose scripted replies and request counts show whether a value was
 * fetched or came from the cache. The tests share one rule: Slow pays the base fee, Normal twice
 * and Fast five times that, with a base of 1 when no usable figure arrives. A blocking lookup runs
 * an event loop while it waits, so timers and listeners can call back into the estimator before it
 * returns.
 */
#include "FeeEstimator.h"
#include "QuorvelRpcClient.h"
#include "TestEnv.h"
#include "TestRpcNode.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <limits>

namespace {

const QString kParams = QStringLiteral("chain.getParams");

// A JSON document holds an array or an object at its top level, so bare values such as "fast" or
// null are wrapped in brackets and taken out again as element 0. Text that does not parse gives an
// undefined value.
QJsonValue json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

// An estimator on a client pointed at a fresh test node.
struct Fixture
{
    // Declaration order matters: the estimator is built on the address of rpc, so rpc must come
    // before it and is destroyed after it.
    TestEnv env;
    TestRpcNode node;
    QuorvelRpcClient rpc;
    FeeEstimator estimator{&rpc};

    Fixture()
    {
        // With no retries a failed lookup makes a single request, which the request counts in
        // these tests rely on.
        rpc.setRetryPolicy(0, 0);
        rpc.setEndpoint(node.url().toString());
    }
};

} // namespace

class TestFeeEstimator : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { quorvelTestInit(); }

    void tierIsAnEnum();
    void baseFeeFromResult_data();
    void baseFeeFromResult();
    void failureFallsBackToOne_data();
    void failureFallsBackToOne();
    void slowNodeEndsAtTheBound();
    void withoutClient();
    void cacheAndItsDuration();
    void nestedLookupDuringFetchStartsNoSecond();
    void pricesSaturate();
    void listenerMayCallBack_data();
    void listenerMayCallBack();
    void backgroundFetchWaitsForASlowNode();
    void blockingLookupJoinsABackgroundFetch();
    void formatting();
};

void TestFeeEstimator::tierIsAnEnum()
{
    const QMetaEnum tiers = QMetaEnum::fromType<FeeEstimator::FeeTier>();
    // The exact count makes an added tier fail here, a reminder that the multipliers checked below
    // need a case for it.
    QCOMPARE(tiers.keyCount(), 3);
    QCOMPARE(tiers.keyToValue("Fast"), 2);
}

void TestFeeEstimator::baseFeeFromResult_data()
{
    QTest::addColumn<QString>("result");
    QTest::addColumn<qint64>("base");
    QTest::newRow("number") << R"({"min_gas_price": 3})" << qint64(3);
    // 0x3e8 is 3*256 + 14*16 + 8 = 1000.
    QTest::newRow("hex text") << R"({"minGasPrice": "0x3e8"})" << qint64(1000);
    QTest::newRow("upper-case hex prefix") << R"({"minGasPrice": "0X3E8"})" << qint64(1000);
    QTest::newRow("text with blanks") << R"({"min_gas_price": "  250 "})" << qint64(250);
    // The cut comes before the multiplication: 2.9 becomes 2 and Fast costs 10, not 14.
    QTest::newRow("fraction cut") << R"({"minGasPrice": 2.9})" << qint64(2);
    // A zero is no usable price, so the search goes on to the other spelling of the key.
    QTest::newRow("zero passed over") << R"({"min_gas_price": 0, "minGasPrice": 7})" << qint64(7);
    QTest::newRow("nested members") << R"({"block": {"min_gas_price": 0}, "fees": {"minGasPrice": 50}})" << qint64(50);
    QTest::newRow("mempool member") << R"({"mempool": {"min_gas_price": "12"}})" << qint64(12);
    QTest::newRow("top level wins") << R"({"min_gas_price": 4, "fees": {"minGasPrice": 50}})" << qint64(4);
    // 1e30 is far above the 64-bit maximum of about 9.2e18, and eighteen hex digits need 72 bits.
    // Both are skipped, which leaves the default of 1.
    QTest::newRow("past 64 bits passed over") << R"({"min_gas_price": 1e30, "minGasPrice": "0xffffffffffffffffff"})" << qint64(1);
    QTest::newRow("junk text and negative") << R"({"min_gas_price": "12abc", "minGasPrice": -5})" << qint64(1);
    // An answer without a usable price still counts as a successful fetch: the test expects the
    // base of 1 with no error signal and no error text.
    QTest::newRow("no keys") << R"({"other": 9})" << qint64(1);
    QTest::newRow("result no object") << R"("fast")" << qint64(1);
    QTest::newRow("result null") << R"(null)" << qint64(1);
}

void TestFeeEstimator::baseFeeFromResult()
{
    QFETCH(QString, result);
    QFETCH(qint64, base);
    Fixture f;
    f.node.setResult(kParams, json(result.toUtf8().constData()));
    QSignalSpy updated(&f.estimator, &FeeEstimator::baseFeeUpdated);
    QSignalSpy failed(&f.estimator, &FeeEstimator::error);

    // The first lookup finds an empty cache and blocks for the fetch; the lookups after it are
    // answered from the cache, so the request count at the end is 1.
    QCOMPARE(f.estimator.getGasPrice(FeeEstimator::Fast), base * 5);
    QCOMPARE(updated.count(), 1);
    QCOMPARE(updated.at(0).at(0).toLongLong(), base);
    QCOMPARE(failed.count(), 0);
    QVERIFY(f.estimator.lastFetchError().isEmpty());
    QCOMPARE(f.estimator.getGasPrice(FeeEstimator::Normal), base * 2);
    QCOMPARE(f.estimator.getGasPrice(FeeEstimator::Slow), base);
    // 3 is the one unnamed value the enum can hold (its values fit two bits).
    QCOMPARE(f.estimator.getGasPrice(static_cast<FeeEstimator::FeeTier>(3)), base);
    QCOMPARE(f.node.requestCount(kParams), 1);
}

void TestFeeEstimator::failureFallsBackToOne_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");
    QTest::newRow("error with result") << "error" << "RPC error: no params here";
    QTest::newRow("not json") << "garbage" << "Invalid JSON response";
    QTest::newRow("json array") << "array" << "Invalid JSON response";
    QTest::newRow("http 503") << "http" << "RPC error: Hosted RPC unavailable";
    // Just the prefix is compared for this row, because the rest is the network layer's own
    // wording.
    QTest::newRow("node down") << "down" << "RPC error: ";
    QTest::newRow("null error is none") << "null-error" << "";
}

// Each kind scripts one way for the reply to go wrong. The "error" body also carries a price of 9,
// which must be ignored, while the "null-error" body carries the same price beside a null error
// and must be used.
void TestFeeEstimator::failureFallsBackToOne()
{
    QFETCH(QString, kind);
    QFETCH(QString, error);
    Fixture f;
    if (kind == QLatin1String("error"))
        f.node.setRawBody(kParams, R"({"jsonrpc":"2.0","id":1,"result":{"min_gas_price":9},"error":{"code":-1,"message":"no params here"}})");
    else if (kind == QLatin1String("garbage"))
        f.node.setRawBody(kParams, "<html>oops</html>");
    else if (kind == QLatin1String("array"))
        f.node.setRawBody(kParams, "[1,2]");
    else if (kind == QLatin1String("down"))
        f.rpc.setEndpoint(TestRpcNode::closedUrl());
    else if (kind == QLatin1String("http"))
        f.node.setHttpStatus(kParams, 503, "Service Unavailable");
    else
        f.node.setRawBody(kParams, R"({"jsonrpc":"2.0","id":1,"result":{"min_gas_price":9},"error":null})");
    QSignalSpy failed(&f.estimator, &FeeEstimator::error);

    const qint64 slow = f.estimator.getGasPrice(FeeEstimator::Slow);
    // An empty expected error marks the row that succeeds, so the fallback checks below do not
    // apply to it.
    if (error.isEmpty()) {
        QVERIFY(f.estimator.lastFetchError().isEmpty());
        QCOMPARE(slow, qint64(9));
        QCOMPARE(failed.count(), 0);
        return;
    }
    QVERIFY2(f.estimator.lastFetchError().startsWith(error), qPrintable(f.estimator.lastFetchError()));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), f.estimator.lastFetchError());
    QCOMPARE(slow, qint64(1));
    QCOMPARE(f.estimator.getGasPrice(FeeEstimator::Normal), qint64(2));
    QCOMPARE(f.estimator.getGasPrice(FeeEstimator::Fast), qint64(5));
    // In the "down" row the client points at a closed address, so the test node sees no request.
    QCOMPARE(f.node.requestCount(kParams), kind == QLatin1String("down") ? 0 : 1);
}

void TestFeeEstimator::slowNodeEndsAtTheBound()
{
    Fixture f;
    // The client would wait 20 s, so an end after about 5 s can come only from the estimator's own
    // bound. The accepted range starts at 4900 ms to allow for timer slack and stays well below
    // the client's limit.
    f.rpc.setTimeoutMs(20000);
    f.node.setHang(kParams);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(f.estimator.getGasPrice(FeeEstimator::Fast), qint64(5));
    const qint64 waited = clock.elapsed();
    QVERIFY2(waited >= 4900 && waited < 9000, qPrintable(QString::number(waited)));
    QCOMPARE(f.estimator.lastFetchError(), QStringLiteral("RPC request timed out"));
    // The fallback holds for the cache's life without asking again.
    QCOMPARE(f.estimator.getGasPrice(FeeEstimator::Normal), qint64(2));
    QCOMPARE(f.node.requestCount(kParams), 1);
}

void TestFeeEstimator::withoutClient()
{
    TestEnv env;
    FeeEstimator estimator(nullptr);
    QSignalSpy failed(&estimator, &FeeEstimator::error);
    QCOMPARE(estimator.getGasPrice(FeeEstimator::Normal), qint64(2));
    QCOMPARE(estimator.lastFetchError(), QStringLiteral("RPC client not available"));
    QCOMPARE(failed.count(), 1);
    // A failure fills the cache as well, so a wallet without a client does not report the same
    // error on each lookup.
    QVERIFY(estimator.isCacheValid());
}

void TestFeeEstimator::cacheAndItsDuration()
{
    Fixture f;
    // The node gives these answers in turn and then repeats the last, as the two lookups returning
    // 4 below show.
    f.node.setResults(kParams, {json(R"({"min_gas_price": 3})"), json(R"({"min_gas_price": 4})")});
    QVERIFY(!f.estimator.isCacheValid());
    QCOMPARE(f.estimator.getBaseFee(), qint64(3));
    QVERIFY(f.estimator.isCacheValid());
    QCOMPARE(f.estimator.getBaseFee(), qint64(3));
    QCOMPARE(f.node.requestCount(kParams), 1);

    // With a duration of 0 nothing stays valid, so both lookups that follow go to the node: 1
    // request before plus 2 makes 3.
    f.estimator.setCacheDuration(0);
    QVERIFY(!f.estimator.isCacheValid());
    QCOMPARE(f.estimator.getBaseFee(), qint64(4));
    QCOMPARE(f.estimator.getBaseFee(), qint64(4));
    QCOMPARE(f.node.requestCount(kParams), 3);
    f.estimator.refreshBaseFee();
    QCOMPARE(f.node.requestCount(kParams), 4);
}

void TestFeeEstimator::nestedLookupDuringFetchStartsNoSecond()
{
    Fixture f;
    f.node.setResult(kParams, json(R"({"min_gas_price": 6})"));
    f.node.setDelay(kParams, 400);
    qint64 nested = -1;
    // The timer fires 100 ms into the 400 ms wait, inside the outer lookup's event loop. Starting
    // a second fetch there would nest another wait, so the inner call must return at once with 1 *
    // 2.
    QTimer::singleShot(100, &f.estimator, [&]() { nested = f.estimator.getGasPrice(FeeEstimator::Normal); });
    QCOMPARE(f.estimator.getGasPrice(FeeEstimator::Slow), qint64(6));
    QCOMPARE(nested, qint64(2));   // the value at hand: none yet, so 1 per gas
    QCOMPARE(f.node.requestCount(kParams), 1);
}

void TestFeeEstimator::pricesSaturate()
{
    Fixture f;
    const qint64 max = std::numeric_limits<qint64>::max();
    // Sent as text so that the figure cannot be rounded on its way through a double, which is
    // exact only up to 2^53.
    f.node.setResult(kParams, QJsonObject{{QStringLiteral("min_gas_price"), QString::number(max / 3)}});
    QCOMPARE(f.estimator.getGasPrice(FeeEstimator::Slow), max / 3);
    QCOMPARE(f.estimator.getGasPrice(FeeEstimator::Normal), (max / 3) * 2);
    // Twice a third of the maximum still fits, but five times it does not, so the price stops at
    // the maximum instead of wrapping to a negative number.
    QCOMPARE(f.estimator.getGasPrice(FeeEstimator::Fast), max);
    QCOMPARE(f.estimator.calculateFee(FeeEstimator::Slow, 21000), max);
    // A gas limit of 0 gives the price of one unit of gas, not a fee of zero.
    QCOMPARE(f.estimator.calculateFee(FeeEstimator::Slow, 0), max / 3);
}

// The signals go out after the lock is released: a listener connected
// directly may call straight back in.
void TestFeeEstimator::listenerMayCallBack_data()
{
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("base fee updated") << true;
    QTest::newRow("fetch failed") << false;
}

void TestFeeEstimator::listenerMayCallBack()
{
    QFETCH(bool, succeeds);
    Fixture f;
    if (succeeds)
        f.node.setResult(kParams, json(R"({"min_gas_price": 4})"));
    else
        f.node.setError(kParams, -32000, QStringLiteral("down"));
    qint64 seen = -1;
    // Both calls would hang on a lock still held by the emitter. The value must also be stored
    // before the signal goes out, or this lookup would start another fetch.
    const auto callBack = [&]() {
        f.estimator.setCacheDuration(30);
        seen = f.estimator.getBaseFee();
    };
    // A direct connection runs the listener inside the emit itself, the one moment when a held
    // lock would matter.
    connect(&f.estimator, &FeeEstimator::baseFeeUpdated, &f.estimator, callBack, Qt::DirectConnection);
    connect(&f.estimator, &FeeEstimator::error, &f.estimator, callBack, Qt::DirectConnection);
    QCOMPARE(f.estimator.getGasPrice(FeeEstimator::Fast), succeeds ? qint64(20) : qint64(5));
    QCOMPARE(seen, succeeds ? qint64(4) : qint64(1));
    QCOMPARE(f.node.requestCount(kParams), 1);

    // The same from a fetch in the background.
    f.estimator.setCacheDuration(0);
    seen = -1;
    // The cache is switched off to make the old value stale, but the listener sets 30 again before
    // it reads. Its lookup therefore uses the new value, and the count stops at 2.
    f.estimator.requestBaseFee();
    QTRY_COMPARE(seen, succeeds ? qint64(4) : qint64(1));
    QCOMPARE(f.node.requestCount(kParams), 2);
}

// A background fetch returns at once and waits as long as the client's own
// retry schedule, past the bound of a blocking lookup.
void TestFeeEstimator::backgroundFetchWaitsForASlowNode()
{
    Fixture f;
    // The 6 s delay lies between the 5 s bound of a blocking lookup and this 8 s timeout, so an
    // answer proves that the bound does not apply here.
    f.rpc.setTimeoutMs(8000);
    f.node.setResult(kParams, json(R"({"min_gas_price": 9})"));
    f.node.setDelay(kParams, 6000);
    QSignalSpy updated(&f.estimator, &FeeEstimator::baseFeeUpdated);
    QSignalSpy failed(&f.estimator, &FeeEstimator::error);
    f.estimator.requestBaseFee();
    QVERIFY(f.estimator.isFetching());
    // An empty optional says that no price is known yet; this call must neither wait nor fall back
    // to 1.
    QVERIFY(!f.estimator.gasPriceAtHand(FeeEstimator::Slow));
    f.estimator.requestBaseFee();   // one out is enough
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 1, 12000);
    QCOMPARE(updated.at(0).at(0).toLongLong(), 9);
    QCOMPARE(failed.count(), 0);
    QVERIFY(!f.estimator.isFetching());
    QCOMPARE(f.estimator.gasPriceAtHand(FeeEstimator::Normal), std::optional<qint64>(18));
    QCOMPARE(f.node.requestCount(kParams), 1);
}

void TestFeeEstimator::blockingLookupJoinsABackgroundFetch()
{
    Fixture f;
    f.node.setResult(kParams, json(R"({"min_gas_price": 3})"));
    f.node.setDelay(kParams, 300);
    f.estimator.requestBaseFee();
    // The lookup waits for the request already out and takes its answer, 3 * 5 = 15, so the node
    // is asked once.
    QCOMPARE(f.estimator.getGasPrice(FeeEstimator::Fast), qint64(15));
    QVERIFY(!f.estimator.isFetching());
    QCOMPARE(f.node.requestCount(kParams), 1);
}

void TestFeeEstimator::formatting()
{
    // The QVL form keeps nine decimals, one for each digit of the base unit, so even the 64-bit
    // maximum is printed without rounding.
    QCOMPARE(FeeEstimator::formatFeeQVL(0), QStringLiteral("0.000000000 QVL"));
    QCOMPARE(FeeEstimator::formatFeeQVL(21000), QStringLiteral("0.000021000 QVL"));
    QCOMPARE(FeeEstimator::formatFeeQVL(std::numeric_limits<qint64>::max()),
             QStringLiteral("9223372036.854775807 QVL"));
    // Amounts below 1000, negative ones included, stay in plain units. Above that the unit changes
    // at each factor of 1000, with three decimals up to mwei and six for gwei.
    QCOMPARE(FeeEstimator::formatFee(999), QStringLiteral("999 wei"));
    QCOMPARE(FeeEstimator::formatFee(-5), QStringLiteral("-5 wei"));
    QCOMPARE(FeeEstimator::formatFee(1500), QStringLiteral("1.500 kwei"));
    QCOMPARE(FeeEstimator::formatFee(2500000), QStringLiteral("2.500 mwei"));
    QCOMPARE(FeeEstimator::formatFee(3000000000), QStringLiteral("3.000000 gwei"));

    Fixture f;
    f.node.setResult(kParams, json(R"({"min_gas_price": 1})"));
    QCOMPARE(f.estimator.calculateFee(FeeEstimator::Slow, 21000), qint64(21000));
    QCOMPARE(f.estimator.calculateFee(FeeEstimator::Fast, 0), qint64(5));
}

// No widgets are used, but the network client and the timers still need the event loop of a core
// application.
QTEST_GUILESS_MAIN(TestFeeEstimator)
#include "tst_feeestimator.moc"
