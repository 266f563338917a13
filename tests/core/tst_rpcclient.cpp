/*
 * Exercises the RPC client over real HTTP against a scripted node on loopback, then compares the
 * requests that arrived, the results and the signals. Before each test, init() builds a new
 * environment, node and client with retries off, and a test scripts the node before it sends.
 * Asynchronous calls hand back an RpcReply that finish() waits for and owns, while blocking calls
 * return an RpcCallResult or plain JSON. The two routes differ in their signals: both report
 * changes of the connection state, but only the asynchronous one emits error(). A few tests build
 * an RpcReply by hand to reach states the client does not normally produce.
 */
#include "QuorvelRpcClient.h"
#include "RpcReply.h"
#include "TestEnv.h"
#include "TestRpcNode.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QPointer>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Parses any JSON value, including bare ones such as 5 or null. The text is wrapped in an array
// because a document is expected to have an array or object at its top, and the first element is
// then taken out. Text that does not parse gives an undefined value, which differs from null in
// comparisons.
QJsonValue json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

// Waits for one asynchronous exchange; the reply is deleted by the caller's scope.
std::unique_ptr<RpcReply> finish(RpcReply* reply, int timeoutMs = 10000)
{
    // Ownership is taken before the wait, so the reply is freed even when a check in the caller
    // returns early.
    std::unique_ptr<RpcReply> owned(reply);
    QSignalSpy spy(reply, &RpcReply::finished);
    // The spy sees only signals sent after it was created, so waiting on a reply that is already
    // done would use up the whole timeout. If the time runs out, the reply comes back with done
    // still false.
    if (!reply->done)
        spy.wait(timeoutMs);
    return owned;
}

// Names the test node as the HTTP proxy for every host and counts the questions.
class CountingProxyFactory : public QNetworkProxyFactory
{
public:
    explicit CountingProxyFactory(quint16 port)
        : port(port)
    {
    }
    // Qt calls this whenever it needs a proxy for a request or connection. The query is ignored,
    // so every host is sent to the same port on loopback.
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery&) override
    {
        ++queries;
        return {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port)};
    }
    int queries = 0;
    quint16 port;
};

} // namespace

class TestRpcClient : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void framing();
    void wrappers();
    void repliesKeepTheirSettings();
    void retries_data();
    void retries();
    void retryThenSuccess();
    void describeNetworkError_data();
    void describeNetworkError();
    void failureTexts_data();
    void failureTexts();
    void connectionEdges();
    void blockingBodies_data();
    void blockingBodies();
    void blockingWatchdog();
    void blockingFailureSignals();
    void statusFallback_data();
    void statusFallback();
    void nestedBlockingCalls();
    void finishedIsQueuedAndOnce();
    void lostNetworkReply();
    void proxyLookedUpOncePerEndpoint();
    void destroyedReplyStopsExchange();
    void applicationExitIsNoAnswer();   // last: it ends every event loop of the process

private:
    // Declared in order of dependency, so that destruction in reverse order also takes the client
    // down before the node.
    std::unique_ptr<TestEnv> env;
    std::unique_ptr<TestRpcNode> node;
    std::unique_ptr<QuorvelRpcClient> client;
};

void TestRpcClient::initTestCase()
{
    quorvelTestInit();
}

void TestRpcClient::init()
{
    env = std::make_unique<TestEnv>();
    node = std::make_unique<TestRpcNode>();
    client = std::make_unique<QuorvelRpcClient>();
    // The defaults suit most tests: one attempt, so a scripted failure is one request, and a
    // timeout of 2000 ms, well inside the 10000 ms that finish() waits. Tests about retries or
    // timeouts set their own values.
    client->setEndpoint(node->url().toString());
    client->setTimeoutMs(2000);
    client->setRetryPolicy(0, 10);
}

void TestRpcClient::cleanup()
{
    // The client goes first, so that none of its exchanges is still open when the node it talks to
    // disappears.
    client.reset();
    node.reset();
    env.reset();
}

void TestRpcClient::framing()
{
    // The asterisk scripts the answer for every method that has none of its own.
    node->setResult(QStringLiteral("*"), QStringLiteral("0x10"));
    // The user info holds a space, an at sign, a colon and a non-ASCII letter, which a URL has to
    // escape. The client must strip it from the endpoint and send it decoded, as UTF-8, in the
    // Basic header.
    QUrl withUser = node->url();
    withUser.setUserName(QStringLiteral("al ice"));
    withUser.setPassword(QStringLiteral("p@ss:wörd"));
    client->setEndpoint(withUser.toString());
    QCOMPARE(client->endpoint(), node->url().toString());

    auto async = finish(client->getBalance(QStringLiteral("qvl1abc"), QStringLiteral("latest")));
    QCOMPARE(async->networkError, 0);
    // The scripted result is a string, so the JSON wrapper, which returns an object, yields an
    // empty one.
    QCOMPARE(client->getBlockByNumberJson(42, false), QJsonObject());

    const QList<TestRpcNode::Request> sent = node->requests();
    QCOMPARE(sent.size(), 2);
    // Bodies can be compared as bytes because QJsonObject keeps its keys sorted.
    QCOMPARE(sent[0].body, QByteArray(R"({"id":1,"jsonrpc":"2.0","method":"state.getBalance","params":["qvl1abc","latest"]})"));
    // The block number 42 is sent as text, and the id goes up by one per call, whether the call is
    // asynchronous or blocking.
    QCOMPARE(sent[1].body, QByteArray(R"({"id":2,"jsonrpc":"2.0","method":"chain.getBlockByNumber","params":["42",false]})"));
    QCOMPARE(sent[0].headers.value("content-type"), QByteArray("application/json"));
    QCOMPARE(sent[0].headers.value("authorization"),
             "Basic " + QStringLiteral("al ice:p@ss:wörd").toUtf8().toBase64());

    // A user name without a password still authorizes; dropping user info drops the header.
    QUrl userOnly = node->url();
    userOnly.setUserName(QStringLiteral("bob"));
    client->setEndpoint(userOnly.toString());
    finish(client->ping());
    client->setEndpoint(node->url().toString());
    finish(client->ping());
    const QList<TestRpcNode::Request> later = node->requests();
    // The colon stays even when the password is empty: "bob:" is what gets encoded.
    QCOMPARE(later[2].headers.value("authorization"), "Basic " + QByteArray("bob:").toBase64());
    QVERIFY(!later[3].headers.contains("authorization"));
    // This is the fourth call, so changing the endpoint does not restart the ids.
    QCOMPARE(later[3].id, QJsonValue(4));
}

void TestRpcClient::wrappers()
{
    // Pairs a wrapper with the method name and the JSON parameters it must put on the wire. The
    // call is stored as a function so that it is sent inside the loop, after the request log has
    // been cleared.
    struct Case { std::function<RpcReply*()> send; const char* method; const char* params; };
    QuorvelRpcClient* c = client.get();
    const QList<Case> cases = {
        {[c] { return c->ping(); }, "node.ping", "[]"},
        {[c] { return c->getChainId(); }, "chain.getChainId", "[]"},
        {[c] { return c->getHead(); }, "chain.getHead", "[]"},
        {[c] { return c->getBlockByNumber("7", true); }, "chain.getBlockByNumber", R"(["7",true])"},
        {[c] { return c->getBlockByHash("0xab", false); }, "chain.getBlockByHash", R"(["0xab",false])"},
        {[c] { return c->getSyncStatus(); }, "sync.getStatus", "[]"},
        {[c] { return c->getBalance("a", "latest"); }, "state.getBalance", R"(["a","latest"])"},
        {[c] { return c->getNonce("a", "pending"); }, "state.getNonce", R"(["a","pending"])"},
        {[c] { return c->sendRawTransaction("0xdead"); }, "tx.sendRawTransaction", R"(["0xdead"])"},
        {[c] { return c->getTransaction("0x1"); }, "tx.getTransactionByHash", R"(["0x1"])"},
        {[c] { return c->getReceipt("0x1"); }, "tx.getTransactionReceipt", R"(["0x1"])"},
        {[c] { return c->listPeers(); }, "p2p.listPeers", "[]"},
        {[c] { return c->getPeerCount(); }, "p2p.peerCount", "[]"},
        {[c] { return c->getChainParams(); }, "chain.getParams", "[]"},
        {[c] { return c->call("custom.method"); }, "custom.method", "[]"},
    };
    for (const Case& test : cases) {
        node->clearRequests();
        finish(test.send());
        // None of these methods is scripted, so the node answers with a JSON-RPC error. That is
        // still a completed exchange, and one request must be all there is.
        QCOMPARE(node->requestCount(), 1);
        const TestRpcNode::Request sent = node->requests().constFirst();
        QCOMPARE(sent.method, QString::fromLatin1(test.method));
        QCOMPARE(sent.params, json(test.params));
    }
}

// A reply takes the timeout and retry settings at the moment it is created; later changes to the
// client affect only later requests. The reply here is never started, since only its fields
// matter.
void TestRpcClient::repliesKeepTheirSettings()
{
    client->setTimeoutMs(1234);
    client->setRetryPolicy(3, 77);
    std::unique_ptr<RpcReply> reply(client->createReply(client->buildRequest("node.ping", QJsonArray())));
    client->setTimeoutMs(999);
    client->setRetryPolicy(-1, -5);
    QCOMPARE(reply->timeoutMs, 1234);
    QCOMPARE(reply->request.transferTimeout(), 1234);
    QCOMPARE(reply->maxRetries, 3);
    QCOMPARE(reply->retryDelayMs, 77);
    QCOMPARE(client->buildNetworkRequest().transferTimeout(), 999);
    QCOMPARE(client->watchdogMs(), 999);   // negative retry values count as 0
    client->setTimeoutMs(8000);
    client->setRetryPolicy(2, 500);
    // The watchdog allows for all attempts plus the growing waits between them: 3 * 8000 for the
    // attempts and 500 + 1000 for the two waits, 25500 in all.
    QCOMPARE(client->watchdogMs(), 25500);
}

// The first row has a long delay on purpose: with no retries it must not be waited for, so the
// call has to end in under 1000 ms. The second row should wait 150 ms and then 300 ms.
void TestRpcClient::retries_data()
{
    QTest::addColumn<int>("maxRetries");
    QTest::addColumn<int>("delayMs");
    QTest::newRow("no retries") << 0 << 1000;
    QTest::newRow("two retries") << 2 << 150;
}

void TestRpcClient::retries()
{
    QFETCH(int, maxRetries);
    QFETCH(int, delayMs);
    client->setRetryPolicy(maxRetries, delayMs);
    node->setHttpStatus("chain.getHead", 503, "Service Unavailable", "<html>down</html>");

    QElapsedTimer clock;
    clock.start();
    auto reply = finish(client->getHead());
    QCOMPARE(reply->networkError == 0, false);
    // Attempts are counted from 1, so two retries end at attempt 3.
    QCOMPARE(reply->attempt, maxRetries + 1);
    QCOMPARE(reply->httpStatus, 503);
    QCOMPARE(reply->errorString, QStringLiteral("Hosted RPC unavailable (HTTP 503 Service Unavailable)."));
    // The body of a failed answer is kept, even though the error text is made from the HTTP status
    // alone.
    QCOMPARE(reply->responseBody, QByteArray("<html>down</html>"));
    if (maxRetries == 0)
        QVERIFY(clock.elapsed() < delayMs);

    const QList<TestRpcNode::Request> sent = node->requests();
    QCOMPARE(sent.size(), maxRetries + 1);
    for (int i = 1; i < sent.size(); ++i) {
        // A retry repeats the same bytes, including the id, and is not a new call.
        QCOMPARE(sent[i].body, sent[0].body);
        // The n-th retry waits n times the base delay (timers may fire a hair early).
        QVERIFY2(sent[i].receivedMs - sent[i - 1].receivedMs >= i * delayMs - 5,
                 qPrintable(QString::number(sent[i].receivedMs - sent[i - 1].receivedMs)));
    }
}

void TestRpcClient::retryThenSuccess()
{
    client->setRetryPolicy(2, 300);
    node->setHttpStatus("chain.getHead", 502, "Bad Gateway");
    QSignalSpy errors(client.get(), &QuorvelRpcClient::error);
    QSignalSpy up(client.get(), &QuorvelRpcClient::connected);
    // The pointer is kept raw for now because finish() would block, and the node's answer has to
    // change while the exchange is running.
    RpcReply* raw = client->getHead();
    // Runs the event loop until the first attempt has arrived. The retry comes at least 300 ms
    // after the failure, which leaves time to script the good answer below.
    QTRY_COMPARE(node->requestCount(), 1);
    node->setResult("chain.getHead", json(R"({"height":5,"hash":"0x5"})"));
    auto reply = finish(raw);
    QCOMPARE(reply->networkError, 0);
    QCOMPARE(reply->attempt, 2);
    QCOMPARE(QJsonDocument::fromJson(reply->responseBody).object().value("result").toObject().value("height"),
             QJsonValue(5));
    // A failure that a retry makes good is never reported; listeners see just one connected().
    QCOMPARE(errors.count(), 0);
    QCOMPARE(up.count(), 1);
}

// An HTTP status, when there is one, decides the text whatever the error code: 429 means rate
// limited, 500 and above unavailable, and 404 a failed request. The reason is trimmed and left out
// if blank, so three spaces give plain "HTTP 500". Without a status the code picks the text, and a
// code that has no text of its own falls back to the trimmed Qt message, then to a general
// sentence.
void TestRpcClient::describeNetworkError_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("expected");
    QTest::newRow("503") << 403 << "" << 503 << "Service Unavailable"
                         << "Hosted RPC unavailable (HTTP 503 Service Unavailable).";
    QTest::newRow("429 no reason") << 299 << "" << 429 << "" << "Hosted RPC rate limited the request (HTTP 429).";
    QTest::newRow("404") << 203 << "x" << 404 << "Not Found" << "Hosted RPC request failed (HTTP 404 Not Found).";
    QTest::newRow("blank reason") << 401 << "" << 500 << "   " << "Hosted RPC unavailable (HTTP 500).";
    QTest::newRow("status wins over code") << 1 << "" << 502 << " Bad Gateway " << "Hosted RPC unavailable (HTTP 502 Bad Gateway).";
    QTest::newRow("refused") << 1 << "x" << 0 << "" << "Hosted RPC connection was refused.";
    QTest::newRow("host not found") << 3 << "x" << 0 << "" << "Could not resolve the hosted RPC hostname.";
    QTest::newRow("timeout") << 4 << "x" << 0 << "" << "Hosted RPC request timed out.";
    QTest::newRow("tls") << 6 << "x" << 0 << "" << "TLS handshake with the hosted RPC failed.";
    QTest::newRow("other with text") << 2 << "  Connection closed \n" << 0 << "" << "Connection closed";
    QTest::newRow("other without text") << 99 << " " << 0 << "" << "Hosted RPC request failed.";
}

void TestRpcClient::describeNetworkError()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(int, status);
    QFETCH(QString, reason);
    QFETCH(QString, expected);
    // The codes travel as plain int in the table and are cast back here. The function is static,
    // so the node plays no part.
    QCOMPARE(RpcReply::describeNetworkError(QNetworkReply::NetworkError(code), text, status, reason), expected);
}

// Runs some of the same texts through a real exchange, which also shows which Qt error code each
// fault ends in. An empty text in the last row means that the wording comes from Qt, so the test
// only asks for some message.
void TestRpcClient::failureTexts_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("networkError");
    QTest::addColumn<QString>("text");
    QTest::newRow("429 without reason") << "429" << int(QNetworkReply::UnknownContentError)
                                        << "Hosted RPC rate limited the request (HTTP 429).";
    QTest::newRow("404") << "404" << int(QNetworkReply::ContentNotFoundError)
                         << "Hosted RPC request failed (HTTP 404 Not Found).";
    QTest::newRow("refused") << "refused" << int(QNetworkReply::ConnectionRefusedError)
                             << "Hosted RPC connection was refused.";
    QTest::newRow("transfer timeout") << "hang" << int(QNetworkReply::TimeoutError)
                                      << "Hosted RPC request timed out.";
    QTest::newRow("closed") << "close" << int(QNetworkReply::RemoteHostClosedError) << "";
}

void TestRpcClient::failureTexts()
{
    QFETCH(QString, mode);
    QFETCH(int, networkError);
    QFETCH(QString, text);
    // Short enough for the hanging node to end in a transfer timeout quickly. With retries off,
    // the one timeout is final.
    client->setTimeoutMs(300);
    if (mode == "429")
        node->setHttpStatus("*", 429, "");
    else if (mode == "404")
        node->setHttpStatus("*", 404, "Not Found");
    else if (mode == "refused")
        client->setEndpoint(TestRpcNode::closedUrl());
    else if (mode == "hang")
        node->setHang("*");
    else if (mode == "close")
        node->setCloseConnection("*");

    QSignalSpy errors(client.get(), &QuorvelRpcClient::error);
    auto reply = finish(client->getChainId());
    QVERIFY(reply->done);
    QCOMPARE(reply->networkError, networkError);
    if (!text.isEmpty())
        QCOMPARE(reply->errorString, text);
    QVERIFY(!reply->errorString.isEmpty());
    QCOMPARE(errors.count(), 1);
    // The signal carries the same text as the reply, so a listener need not hold the reply to show
    // the reason.
    QCOMPARE(errors.at(0).at(0).toString(), reply->errorString);
}

// connected() and disconnected() mark changes of state, while error() comes once for each failed
// asynchronous call. The counts below are running totals over the whole test.
void TestRpcClient::connectionEdges()
{
    QSignalSpy up(client.get(), &QuorvelRpcClient::connected);
    QSignalSpy down(client.get(), &QuorvelRpcClient::disconnected);
    QSignalSpy errors(client.get(), &QuorvelRpcClient::error);

    // A failure before any success reports the error but no disconnection.
    node->setHttpStatus("node.ping", 500, "Internal Server Error");
    finish(client->ping());
    QCOMPARE(up.count(), 0);
    QCOMPARE(down.count(), 0);
    QCOMPARE(errors.count(), 1);

    // A JSON-RPC error inside HTTP 200 still means the node is reachable.
    node->setError("node.ping", -32000, "busy");
    finish(client->ping());
    finish(client->ping());
    // Two good exchanges in a row give a single connected(), as the second changes nothing.
    QCOMPARE(up.count(), 1);

    node->setCloseConnection("node.ping");
    finish(client->ping());
    finish(client->ping());
    // The second failure finds the client already disconnected, so down stays at 1 while errors
    // rises from 1 to 3.
    QCOMPARE(down.count(), 1);
    QCOMPARE(errors.count(), 3);

    // The fault is lifted before the result is scripted, so that the next ping is answered again.
    node->setCloseConnection("node.ping", false);
    node->setResult("node.ping", true);
    finish(client->ping());
    QCOMPARE(up.count(), 2);
    QCOMPARE(down.count(), 1);
    QCOMPARE(errors.count(), 3);
}

// An error member that is not null wins over any result. Failing that, a result member must be
// present, and null counts as one. Anything else, such as HTML, an array, cut-off text or an empty
// body, is an invalid response. The value column is "null" for every failure because the result
// then carries a JSON null.
void TestRpcClient::blockingBodies_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("value");   // JSON text of the value
    QTest::addColumn<QString>("error");
    QTest::newRow("result") << QByteArray(R"({"jsonrpc":"2.0","id":1,"result":{"height":3}})") << true
                            << R"({"height":3})" << "";
    QTest::newRow("null result") << QByteArray(R"({"result":null})") << true << "null" << "";
    QTest::newRow("null error, result") << QByteArray(R"({"error":null,"result":5})") << true << "5" << "";
    QTest::newRow("error object") << QByteArray(R"({"error":{"code":-32005,"message":"limit"},"result":1})")
                                  << false << "null" << "RPC error -32005: limit";
    // A code of 1.5 is not a whole number and a message of 7 is not text, so they are read as 0
    // and as empty. The expected text keeps the space after the colon.
    QTest::newRow("error without code") << QByteArray(R"({"error":{"code":1.5,"message":7}})") << false
                                        << "null" << "RPC error 0: ";
    QTest::newRow("error as text") << QByteArray(R"({"error":"boom"})") << false << "null" << "RPC error 0: ";
    // A null error counts as absent, and with no result either there is nothing left to return.
    QTest::newRow("null error only") << QByteArray(R"({"error":null})") << false << "null"
                                     << "Invalid JSON-RPC response.";
    QTest::newRow("no result") << QByteArray(R"({"jsonrpc":"2.0","id":1})") << false << "null"
                               << "Invalid JSON-RPC response.";
    QTest::newRow("html") << QByteArray("<html><body>502</body></html>") << false << "null"
                          << "Invalid JSON-RPC response.";
    QTest::newRow("array") << QByteArray(R"([{"result":1}])") << false << "null" << "Invalid JSON-RPC response.";
    QTest::newRow("truncated") << QByteArray(R"({"jsonrpc":"2.0","result":{"hei)") << false << "null"
                               << "Invalid JSON-RPC response.";
    QTest::newRow("empty") << QByteArray() << false << "null" << "Invalid JSON-RPC response.";
}

void TestRpcClient::blockingBodies()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, answered);
    QFETCH(QString, value);
    QFETCH(QString, error);
    // The bytes are sent as they are, under a successful HTTP status, so only the parsing of the
    // body is tested.
    node->setRawBody("chain.getHead", body);
    QSignalSpy up(client.get(), &QuorvelRpcClient::connected);
    QSignalSpy errors(client.get(), &QuorvelRpcClient::error);

    const RpcCallResult result = client->getHeadResult();
    QCOMPARE(result.answered, answered);
    QCOMPARE(result.value, json(value.toUtf8().constData()));
    QCOMPARE(result.error, error);
    // Sends a second request. Values that are not objects, such as 5 or null, become an empty
    // object here, so this form cannot tell a failure from an empty answer.
    QCOMPARE(client->getHeadJson(), result.value.toObject());
    // Any successful HTTP exchange counts as reachable; blocking calls never emit error().
    QCOMPARE(up.count(), 1);
    QCOMPARE(errors.count(), 0);
}

void TestRpcClient::blockingWatchdog()
{
    // Without a transfer timeout only the watchdog ends the wait: 0 + 2*3/2*100 ms.
    client->setTimeoutMs(0);
    client->setRetryPolicy(2, 100);
    QCOMPARE(client->watchdogMs(), 300);
    finish(client->ping());   // ping is unscripted: an error answer, but reachable
    node->setHang("chain.getHead");
    // The spies start after the ping, so its connected() is not counted. The client already counts
    // as connected, which means a wrong disconnected() would show up here.
    QSignalSpy down(client.get(), &QuorvelRpcClient::disconnected);
    QSignalSpy up(client.get(), &QuorvelRpcClient::connected);

    QElapsedTimer clock;
    clock.start();
    const RpcCallResult result = client->getHeadResult();
    const qint64 elapsed = clock.elapsed();
    QVERIFY(!result.answered);
    QCOMPARE(result.error, QStringLiteral("RPC call timed out."));
    // The lower bound allows for timers that fire slightly early; the upper one is loose so that a
    // slow machine does not fail the test.
    QVERIFY2(elapsed >= 295 && elapsed < 3000, qPrintable(QString::number(elapsed)));
    // Giving up on the wait is not taken as proof that the node is gone, so the connection state
    // stays as it was.
    QCOMPARE(down.count(), 0);
    QCOMPARE(up.count(), 0);

    // The abandoned exchange makes no further attempt.
    QTest::qWait(400);
    // The 400 ms wait is longer than both retry delays together, 100 + 200, so a retry set off by
    // ending the call would have been counted by now.
    QCOMPARE(node->requestCount("chain.getHead"), 1);
    QCOMPARE(down.count(), 0);
}

void TestRpcClient::blockingFailureSignals()
{
    node->setResult("chain.getHead", json(R"({"height":1,"hash":"0x1"})"));
    // This success comes before the spies and puts the client in the connected state; without it
    // the failure below would cause no disconnected().
    QCOMPARE(client->getHeadJson().value("height"), QJsonValue(1));
    QSignalSpy down(client.get(), &QuorvelRpcClient::disconnected);
    QSignalSpy errors(client.get(), &QuorvelRpcClient::error);
    node->setHttpStatus("chain.getHead", 503, "Service Unavailable");
    const RpcCallResult failed = client->getHeadResult();
    QVERIFY(!failed.answered);
    QCOMPARE(failed.error, QStringLiteral("Hosted RPC unavailable (HTTP 503 Service Unavailable)."));
    QVERIFY(client->getHeadJson().isEmpty());
    // Two blocking calls have failed by now, but only the first one changed the state.
    QCOMPARE(down.count(), 1);
    QCOMPARE(errors.count(), 0);
}

// The client asks tx.getStatus, then tx.getTransactionStatus, then tx.getTransactionByHash, and
// stops at the first of the two status methods that returns an object. The last method returns the
// transaction itself, from which a status is derived. An empty column leaves that method
// unscripted, and calls is the number of requests one lookup makes.
void TestRpcClient::statusFallback_data()
{
    QTest::addColumn<QString>("getStatus");          // JSON result, or "" for the error answer
    QTest::addColumn<QString>("getTransactionStatus");
    QTest::addColumn<QString>("byHash");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("calls");
    // Even an empty object is an answer and ends the search, so the second method's status is not
    // used.
    QTest::newRow("empty status object is final") << "{}" << R"({"status":"x"})" << "" << true << "{}" << 1;
    QTest::newRow("null falls through") << "null" << R"({"status":"mempool"})" << "" << true
                                        << R"({"status":"mempool"})" << 2;
    // A block number that is not null means confirmed. The block keys are copied into the status,
    // but the transaction hash is not.
    QTest::newRow("included by hash") << "" << "" << R"({"hash":"0x1","blockHash":"0xab","blockNumber":7})"
                                      << true << R"({"status":"confirmed","blockHash":"0xab","blockNumber":7})"
                                      << 3;
    QTest::newRow("null block number") << "" << "" << R"({"blockNumber":null})" << true
                                       << R"({"status":"pending","blockNumber":null})" << 3;
    // A bare number is no status object and is passed over. The block number is copied as it came,
    // here as text.
    QTest::newRow("number only") << "" << "3" << R"({"blockNumber":"0x2"})" << true
                                 << R"({"status":"confirmed","blockNumber":"0x2"})" << 3;
    QTest::newRow("no block keys") << "" << "" << R"({"hash":"0x1"})" << true << R"({"status":"pending"})" << 3;
    // A null transaction means that the node replied but does not know the hash: answered, with an
    // empty object. In the next row every method fails, so the same empty object comes with
    // answered false.
    QTest::newRow("unknown to node") << "" << "" << "null" << true << "{}" << 3;
    QTest::newRow("no answer") << "" << "" << "" << false << "{}" << 3;
}

void TestRpcClient::statusFallback()
{
    QFETCH(QString, getStatus);
    QFETCH(QString, getTransactionStatus);
    QFETCH(QString, byHash);
    QFETCH(bool, answered);
    QFETCH(QString, expected);
    QFETCH(int, calls);
    const QList<QPair<const char*, QString>> scripts = {
        {"tx.getStatus", getStatus}, {"tx.getTransactionStatus", getTransactionStatus},
        {"tx.getTransactionByHash", byHash}};
    for (const auto& script : scripts) {
        if (!script.second.isEmpty())
            node->setResult(script.first, json(script.second.toUtf8().constData()));
    }
    const RpcCallResult result = client->getTransactionStatusResult(QStringLiteral("0xfeed"));
    QCOMPARE(result.answered, answered);
    QCOMPARE(result.object(), json(expected.toUtf8().constData()).toObject());
    // Runs the whole lookup again through the plain JSON form, which is why twice the calls are
    // expected below.
    QCOMPARE(client->getTransactionStatusByHash(QStringLiteral("0xfeed")), result.object());

    const QList<TestRpcNode::Request> sent = node->requests();
    QCOMPARE(sent.size(), 2 * calls);
    // The first round is checked in order, so the sequence of methods is fixed as well as their
    // number.
    for (int i = 0; i < calls; ++i) {
        QCOMPARE(sent[i].method, QString::fromLatin1(scripts[i].first));
        QCOMPARE(sent[i].params, json(R"(["0xfeed"])"));
    }
}

void TestRpcClient::nestedBlockingCalls()
{
    node->setResult("chain.getHead", json(R"({"height":10})"));
    node->setDelay("chain.getHead", 400);
    node->setResult("chain.getBlockByNumber", json(R"({"hash":"0xb"})"));
    QJsonObject inner;
    // Fires 50 ms into the 400 ms wait of the outer call, so the inner call runs within the event
    // loop of the outer one. Each must get its own answer, and the inner one is complete before
    // the outer returns.
    QTimer::singleShot(50, client.get(), [&] { inner = client->getBlockByNumberJson(9, false); });
    const QJsonObject outer = client->getHeadJson();
    QCOMPARE(outer.value("height"), QJsonValue(10));
    QCOMPARE(inner.value("hash"), QJsonValue("0xb"));
}

// The proxy is asked for when the endpoint is set, not again for every request.
// The endpoint's host is never looked up: the proxy, the test node on loopback, takes
// the requests.
void TestRpcClient::proxyLookedUpOncePerEndpoint()
{
    node->setResult("chain.getHead", json(R"({"height": 1})"));
    // Kept as a raw pointer because Qt takes ownership. It may be read only until the factory is
    // replaced at the end of the test.
    auto* factory = new CountingProxyFactory(quint16(node->url().port()));
    QNetworkProxyFactory::setApplicationProxyFactory(factory);   // owned by the toolkit from here
    {
        // The client is created after the factory is installed, and the inner scope destroys it
        // before the factory goes away.
        QuorvelRpcClient proxied;
        proxied.setRetryPolicy(0, 0);
        // Names under .invalid are reserved and never resolve, so a good answer can only have come
        // through the proxy.
        proxied.setEndpoint(QStringLiteral("http://rpc.quorvel.invalid/rpc"));
        // The count after setting the endpoint serves as the base line, because just one or more
        // lookups are required and not an exact number.
        const int asked = factory->queries;
        QVERIFY(asked >= 1);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(finish(proxied.getHead())->networkError, 0);
        QCOMPARE(factory->queries, asked);
        proxied.setEndpoint(QStringLiteral("http://other.quorvel.invalid/rpc"));
        QVERIFY(factory->queries > asked);
    }
    QCOMPARE(node->requestCount("chain.getHead"), 4);
    // Installing another factory deletes the current one, so all reads of queries have to come
    // before this.
    QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
    keepToLoopback();
}

void TestRpcClient::finishedIsQueuedAndOnce()
{
    // There is no manager, so start() fails at once. The arguments after the body are the timeout,
    // the number of retries and the retry delay.
    RpcReply reply(nullptr, QNetworkRequest(node->url()), "{}", 100, 2, 10, nullptr);
    QSignalSpy spy(&reply, &RpcReply::finished);
    reply.start();
    QVERIFY(!reply.done);
    // The failure is known already, but the signal is sent from the event loop, so that a caller
    // who connects after start() still receives it.
    QCOMPARE(spy.count(), 0);
    QVERIFY(spy.wait(2000));
    QCOMPARE(reply.networkError, 99);
    QCOMPARE(reply.errorString, QStringLiteral("Network manager unavailable"));
    // Once a reply is done, starting it again or handling a late finish must change nothing; the
    // count is still 1 after 50 ms.
    reply.start();
    reply.handleReplyFinished();
    QTest::qWait(50);
    QCOMPARE(spy.count(), 1);
    // Two retries were allowed, yet without a manager not one request goes out.
    QCOMPARE(node->requestCount(), 0);

    // The same through the client's blocking path: it must not wait for the watchdog.
    QuorvelRpcClient orphan;
    orphan.setEndpoint(node->url().toString());
    std::unique_ptr<RpcReply> viaClient(orphan.createReply(orphan.buildRequest("node.ping", QJsonArray())));
    // Removing the manager after createReply() gives a reply with the client's own settings that
    // still cannot send.
    viaClient->manager = nullptr;
    QSignalSpy clientSpy(viaClient.get(), &RpcReply::finished);
    viaClient->start();
    QCOMPARE(clientSpy.count(), 0);
    QVERIFY(clientSpy.wait(2000));
}

void TestRpcClient::lostNetworkReply()
{
    QNetworkRequest request(node->url());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const QByteArray body = R"({"jsonrpc":"2.0","id":1,"method":"chain.getHead","params":[]})";

    // The manager goes away while an attempt is in flight, then while a retry waits.
    node->setHang("*");
    auto manager = std::make_unique<QNetworkAccessManager>();
    // With a timeout of 0 and no retries, nothing but the loss of the manager can end this
    // exchange.
    RpcReply inFlight(manager.get(), request, body, 0, 0, 10, nullptr);
    QSignalSpy spy(&inFlight, &RpcReply::finished);
    inFlight.start();
    QTRY_COMPARE(node->requestCount(), 1);
    // Deleting the manager also deletes the network reply it owns, so the RpcReply has to finish
    // without one.
    manager.reset();
    // The signal may come during the deletion or later from the event loop, and both are accepted.
    QVERIFY(spy.count() == 1 || spy.wait(2000));
    QCOMPARE(inFlight.networkError, 99);
    QCOMPARE(inFlight.errorString, QStringLiteral("RPC reply missing"));

    node->reset();
    node->setHttpStatus("*", 500, "Internal Server Error");
    manager = std::make_unique<QNetworkAccessManager>();
    RpcReply waiting(manager.get(), request, body, 0, 1, 300, nullptr);
    QSignalSpy waitSpy(&waiting, &RpcReply::finished);
    waiting.start();
    QTRY_COMPARE(node->requestCount(), 1);
    // No current reply means that the failed attempt has been dealt with and the 300 ms retry
    // delay is running. Deleting the manager earlier would test the first case again.
    QTRY_VERIFY(!waiting.currentReply);
    manager.reset();
    // The retry comes due, finds no manager and ends the exchange with a different text from the
    // one above.
    QVERIFY(waitSpy.wait(2000));
    QCOMPARE(waiting.networkError, 99);
    QCOMPARE(waiting.errorString, QStringLiteral("Network manager unavailable"));
    QCOMPARE(waitSpy.count(), 1);
}

void TestRpcClient::destroyedReplyStopsExchange()
{
    client->setTimeoutMs(150);
    client->setRetryPolicy(2, 10);
    node->setHang("chain.getHead");
    QSignalSpy errors(client.get(), &QuorvelRpcClient::error);
    QPointer<RpcReply> reply = client->getHead();
    QTRY_COMPARE(node->requestCount(), 1);
    // Deletes the reply in the middle of its first attempt, as an owner that goes away would do.
    delete reply.data();
    // Covers the whole life the exchange could have had: three attempts of 150 ms and waits of 10
    // and 20 ms make 480 ms.
    QTest::qWait(500);
    QCOMPARE(node->requestCount(), 1);
    QCOMPARE(errors.count(), 0);
}

void TestRpcClient::applicationExitIsNoAnswer()
{
    node->setHang("chain.getHead");
    client->setTimeoutMs(5000);
    // Ends the event loops, including the one in which the blocking call waits, long before the
    // 5000 ms timeout.
    QTimer::singleShot(100, qApp, [] { QCoreApplication::exit(0); });
    QElapsedTimer clock;
    clock.start();
    const RpcCallResult result = client->getHeadResult();
    QVERIFY(!result.answered);
    // The text differs from that of a timeout, so a caller can tell that the wait was cut short.
    QCOMPARE(result.error, QStringLiteral("RPC call abandoned."));
    QVERIFY(clock.elapsed() < 4000);
}

// The tests need an event loop but no GUI, and they run in the order in which the slots are
// declared.
QTEST_GUILESS_MAIN(TestRpcClient)
#include "tst_rpcclient.moc"
