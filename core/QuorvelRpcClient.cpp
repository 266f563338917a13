/*
 * Sends JSON-RPC requests to one node over HTTP and turns the replies into results, tracking
 * whether the node can be reached. There are three ways in: call() hands back the running
 * RpcReply, rpcCallSyncResult() waits in a local event loop, and callResult() reports to a
 * handler. The last two share takeResult(), which judges the body, and a watchdog over all
 * attempts; call() looks only at the network outcome. All three feed the same connection state.
 * The endpoint must be set first, as each request is built from the stored URL and credentials.
 */
#include "QuorvelRpcClient.h"

#include "CoreLogging.h"
#include "RpcReply.h"
#include "SafeNumbers.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QPointer>
#include <QTimer>

#include <cmath>
#include <limits>

namespace {

// For a call that yielded nothing: only the error text is set, and the flags keep their defaults.
RpcCallResult noAnswer(const QString& why)
{
    RpcCallResult result;
    result.error = why;
    return result;
}

// The node replied, but with nothing to use (an error object, a body that is no JSON-RPC).
RpcCallResult reachedNoAnswer(const QString& why)
{
    RpcCallResult result = noAnswer(why);
    result.reached = true;
    return result;
}

// A null value is a valid answer too, so callers must test `answered` and not the value to learn
// whether the call succeeded.
RpcCallResult answer(const QJsonValue& value)
{
    RpcCallResult result;
    result.answered = true;
    result.reached = true;
    result.value = value;
    return result;
}

// Gives 0 for a code that is not a whole number within int range: -32601 comes back unchanged,
// while 1.5, the string "-32601" and a missing code all become 0. The range is checked on the
// 64-bit value because narrowing first would lose the excess.
int errorCode(const QJsonValue& code)
{
    if (!code.isDouble())
        return 0;
    const double d = code.toDouble();
    if (d != std::floor(d))
        return 0;
    const auto value = SafeNumbers::doubleToInt64(d);
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        return 0;
    return int(*value);
}

} // namespace

QuorvelRpcClient::QuorvelRpcClient(QObject* parent)
    : QObject(parent)
    , manager(new QNetworkAccessManager(this))
    , probeManager(new QNetworkAccessManager(this))
{
}

QuorvelRpcClient::~QuorvelRpcClient() = default;

// Splits the credentials off the URL and keeps them decoded, since the Authorization header is
// built from the plain text and not from its percent-encoded form.
void QuorvelRpcClient::setEndpoint(const QString& url)
{
    QUrl parsed(url, QUrl::TolerantMode);
    username = parsed.userName(QUrl::FullyDecoded);
    password = parsed.password(QUrl::FullyDecoded);
    // Must follow the two reads above. The stored URL is written to the log and used for requests,
    // so it may not carry the password.
    parsed.setUserInfo(QString());
    endpointUrl = parsed;
    // Needs endpointUrl already updated, as the proxy is chosen for that URL.
    applyProxy();
    qCDebug(lcCore).noquote() << "RPC endpoint set to:" << endpointUrl.toString();
}

void QuorvelRpcClient::applyProxy()
{
    // Looked up once per endpoint: a manager without a proxy of its own asks the
    // application's (or the system's) proxy settings again for every request,
    // on this thread. Loopback comes back as no proxy.
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(endpointUrl));
    // Only the first proxy offered is used, with no fallback to later ones; an empty list means a
    // direct connection.
    const QNetworkProxy proxy = proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
    manager->setProxy(proxy);
    probeManager->setProxy(proxy);
}

// Retries come on top of the first attempt, so 0, or a negative value clamped to it, still sends
// the request once.
void QuorvelRpcClient::setRetryPolicy(int retries, int delayMs)
{
    maxRetries = qMax(0, retries);
    retryDelayMs = qMax(0, delayMs);
}

int QuorvelRpcClient::nextId()
{
    return idCounter++;
}

// Signals changes only: repeated successes or failures emit nothing. The new state is stored
// before the signal, so a slot that makes another call compares against the current value.
void QuorvelRpcClient::updateConnectionState(bool isConnected)
{
    if (connectionState == isConnected)
        return;
    connectionState = isConnected;
    if (isConnected)
        emit connected();
    else
        emit disconnected();
}

QJsonObject QuorvelRpcClient::buildRequest(const QString& method, const QJsonValue& params)
{
    QJsonObject request;
    request.insert(QStringLiteral("jsonrpc"), QStringLiteral("2.0"));
    request.insert(QStringLiteral("method"), method);
    request.insert(QStringLiteral("params"), params);
    request.insert(QStringLiteral("id"), nextId());
    return request;
}

QNetworkRequest QuorvelRpcClient::buildNetworkRequest() const
{
    QNetworkRequest request(endpointUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // The user name decides whether credentials are sent; a password without one is ignored. User
    // "a" with password "b" gives "Basic YTpi".
    if (!username.isEmpty()) {
        const QByteArray credentials = (username + QLatin1Char(':') + password).toUtf8();
        request.setRawHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Basic ") + credentials.toBase64());
    }
    request.setTransferTimeout(timeoutMs);
    return request;
}

RpcReply* QuorvelRpcClient::createReply(const QJsonObject& request)
{
    return createReplyOn(manager, request);
}

// Both managers share the endpoint, timeout and retry settings; `via` decides only whose
// connections carry the request. The reply is not started here, so that callers can connect their
// handlers first.
RpcReply* QuorvelRpcClient::createReplyOn(QNetworkAccessManager* via, const QJsonObject& request)
{
    const QByteArray body = QJsonDocument(request).toJson(QJsonDocument::Compact);
    return new RpcReply(via, buildNetworkRequest(), body, timeoutMs, maxRetries, retryDelayMs, this);
}

RpcReply* QuorvelRpcClient::call(const QString& method, const QJsonValue& params)
{
    return callOn(manager, method, params);
}

RpcReply* QuorvelRpcClient::callOn(QNetworkAccessManager* via, const QString& method, const QJsonValue& params)
{
    RpcReply* reply = createReplyOn(via, buildRequest(method, params));
    qCDebug(lcCore).noquote() << "RPC request:" << method << "to" << endpointUrl.toString();
    // Connected before the caller's own handlers, so the connection state is
    // current when they run.
    connect(reply, &RpcReply::finished, this, [this, reply, method] { handleCallFinished(reply, method); });
    reply->start();
    return reply;
}

RpcReply* QuorvelRpcClient::call(const QString& method)
{
    return call(method, QJsonArray());
}

// Serves replies made by callOn() only. Unlike takeResult() it does not dispose of the reply,
// whose body the caller still has to read, and it emits error() for a network failure.
void QuorvelRpcClient::handleCallFinished(RpcReply* reply, const QString& method)
{
    if (reply->networkError != 0) {
        updateConnectionState(false);
        qCWarning(lcCore).noquote() << "RPC error for" << method << ":" << reply->errorString;
        emit error(reply->errorString);
        return;
    }
    // The body is not examined: a JSON-RPC error still means the node is reachable.
    updateConnectionState(true);
}

RpcReply* QuorvelRpcClient::ping() { return call(QStringLiteral("node.ping"), QJsonArray()); }
RpcReply* QuorvelRpcClient::getChainId()
{
    // Uses its own manager because QNetworkAccessManager runs a limited number of requests to one
    // host in parallel; the probe would otherwise queue behind a burst of ordinary calls.
    return callOn(probeManager, QStringLiteral("chain.getChainId"), QJsonArray());
}
RpcReply* QuorvelRpcClient::getHead() { return call(QStringLiteral("chain.getHead"), QJsonArray()); }

RpcReply* QuorvelRpcClient::getBlockByNumber(const QString& blockNumber, bool fullTransactions)
{
    return call(QStringLiteral("chain.getBlockByNumber"), QJsonArray{blockNumber, fullTransactions});
}

RpcReply* QuorvelRpcClient::getBlockByHash(const QString& blockHash, bool fullTransactions)
{
    return call(QStringLiteral("chain.getBlockByHash"), QJsonArray{blockHash, fullTransactions});
}

RpcReply* QuorvelRpcClient::getSyncStatus() { return call(QStringLiteral("sync.getStatus"), QJsonArray()); }

RpcReply* QuorvelRpcClient::getBalance(const QString& address, const QString& blockTag)
{
    return call(QStringLiteral("state.getBalance"), QJsonArray{address, blockTag});
}

RpcReply* QuorvelRpcClient::getNonce(const QString& address, const QString& blockTag)
{
    return call(QStringLiteral("state.getNonce"), QJsonArray{address, blockTag});
}

RpcReply* QuorvelRpcClient::sendRawTransaction(const QString& rawTx)
{
    return call(QStringLiteral("tx.sendRawTransaction"), QJsonArray{rawTx});
}

RpcReply* QuorvelRpcClient::getTransaction(const QString& txHash)
{
    return call(QStringLiteral("tx.getTransactionByHash"), QJsonArray{txHash});
}

RpcReply* QuorvelRpcClient::getReceipt(const QString& txHash)
{
    return call(QStringLiteral("tx.getTransactionReceipt"), QJsonArray{txHash});
}

RpcReply* QuorvelRpcClient::listPeers() { return call(QStringLiteral("p2p.listPeers"), QJsonArray()); }
RpcReply* QuorvelRpcClient::getPeerCount() { return call(QStringLiteral("p2p.peerCount"), QJsonArray()); }
RpcReply* QuorvelRpcClient::getChainParams() { return call(QStringLiteral("chain.getParams"), QJsonArray()); }

// Upper bound for one call with all its retries: every attempt may take the full timeout, and the
// pauses are counted as 1, 2, 3... times retryDelayMs. With 2 retries, a 10000 ms timeout and a
// 500 ms delay that is 3 * 10000 + 3 * 500 = 31500 ms. The sum is done in 64 bits and capped at
// the largest int, which is what QTimer takes.
int QuorvelRpcClient::watchdogMs() const
{
    const qint64 retries = maxRetries;
    const qint64 total = (retries + 1) * qint64(timeoutMs) + (retries * (retries + 1) / 2) * qint64(retryDelayMs);
    return int(qBound(qint64(0), total, qint64(std::numeric_limits<int>::max())));
}

// Blocks the caller but not the thread's events: timers, signals and user input are still handled,
// so the caller's own state may have changed on return. It emits no error(); a failure is told in
// the result, and takeResult() updates the connection state.
RpcCallResult QuorvelRpcClient::rpcCallSyncResult(const QString& method, const QJsonValue& params)
{
    // Held by QPointer because a slot run during the wait may destroy the reply; the pointer then
    // reads null instead of dangling.
    QPointer<RpcReply> reply = createReply(buildRequest(method, params));

    QEventLoop loop;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // A coarse timer may fire 5% early, cutting the last attempt short.
    watchdog.setTimerType(Qt::PreciseTimer);
    connect(reply, &RpcReply::finished, &loop, &QEventLoop::quit);
    connect(&watchdog, &QTimer::timeout, &loop, &QEventLoop::quit);
    watchdog.start(watchdogMs());
    reply->start();
    // Slots that run during the wait may call back into this client; every
    // loop has its own reply and timer, so nested calls return in order.
    loop.exec();

    // Comes before any use of the reply, and returns without touching the client's members.
    if (!reply)
        return noAnswer(QStringLiteral("RPC reply lost."));
    if (!reply->done) {
        // Either the watchdog fired or the loop was ended by application exit.
        const bool timedOut = !watchdog.isActive();
        // A single-shot timer is inactive once it has fired, so one still active means something
        // else ended the loop. Neither case changes the connection state.
        if (timedOut)
            qCWarning(lcCore).noquote() << "RPC call timed out:" << method;
        else
            qCWarning(lcCore).noquote() << "RPC call abandoned:" << method;
        // Deleted at once and not later, so the request cannot finish after its caller was told
        // that it failed.
        delete reply.data();
        return noAnswer(timedOut ? QStringLiteral("RPC call timed out.") : QStringLiteral("RPC call abandoned."));
    }
    watchdog.stop();
    return takeResult(reply, method);
}

// The handler runs at most once, and only while `context` lives; a null context therefore gets no
// call at all. The request itself still runs to its end and updates the connection state, even
// when nobody is left to hear the result.
void QuorvelRpcClient::callResult(const QString& method, const QJsonValue& params, QObject* context,
                                  const ResultHandler& done)
{
    RpcReply* reply = createReply(buildRequest(method, params));
    // A child of the reply, so deleting the reply also removes the timer and no timeout can reach
    // a dead reply.
    auto* watchdog = new QTimer(reply);
    watchdog->setSingleShot(true);
    watchdog->setTimerType(Qt::PreciseTimer);
    QPointer<QObject> receiver(context);
    // Exactly one of the two ends it; the reply (and its watchdog) go with it.
    connect(reply, &RpcReply::finished, this, [this, reply, watchdog, method, receiver, done] {
        // Stopped before anything else: takeResult() emits signals and `done` may run an event
        // loop, in which the timer could otherwise fire and deliver a second result.
        watchdog->stop();
        const RpcCallResult result = takeResult(reply, method);
        if (receiver)
            done(result);
    });
    connect(watchdog, &QTimer::timeout, this, [reply, method, receiver, done] {
        qCWarning(lcCore).noquote() << "RPC call timed out:" << method;
        // deleteLater() leaves the reply alive until control is back in the event loop. Cutting
        // its finished() connections first keeps a late answer from calling the handler again.
        QObject::disconnect(reply, &RpcReply::finished, nullptr, nullptr);
        reply->deleteLater();
        if (receiver)
            done(noAnswer(QStringLiteral("RPC call timed out.")));
    });
    watchdog->start(watchdogMs());
    reply->start();
}

void QuorvelRpcClient::transactionStatusResult(const QString& txHash, QObject* context, const ResultHandler& done)
{
    transactionStatusStep(txHash, 0, context, done);
}

// Steps 0 and 1 try the two status methods, and step 2 builds a status from the transaction
// itself. Each step has its own watchdog, so the worst case takes three full waits.
void QuorvelRpcClient::transactionStatusStep(const QString& txHash, int step, QObject* context,
                                             const ResultHandler& done)
{
    const QJsonArray params{txHash};
    if (step < 2) {
        const QString method = step == 0 ? QStringLiteral("tx.getStatus") : QStringLiteral("tx.getTransactionStatus");
        // callResult() calls this lambda only while `context` lives, so the raw pointer is still
        // valid when passed to the next step. Any failure moves on, a network error as well as a
        // refused method, and so does an answer that is no object, such as null.
        callResult(method, params, context, [this, txHash, step, context, done](const RpcCallResult& status) {
            if (status.answered && status.value.isObject())
                done(status);
            else
                transactionStatusStep(txHash, step + 1, context, done);
        });
        return;
    }
    callResult(QStringLiteral("tx.getTransactionByHash"), params, context,
               [done](const RpcCallResult& byHash) { done(statusFromTransaction(byHash)); });
}

// Consumes the reply: every path schedules its deletion, so callers must not use it after
// returning to the event loop. The checks run from the network outward to "error" and then
// "result", and the first that fails decides the outcome.
RpcCallResult QuorvelRpcClient::takeResult(RpcReply* reply, const QString& method)
{
    if (reply->networkError != 0) {
        const QString text = reply->errorString;
        qCWarning(lcCore).noquote() << "RPC error for" << method << ":" << text;
        reply->deleteLater();
        updateConnectionState(false);
        return noAnswer(text);
    }

    // Any completed HTTP exchange counts as connected, even if the body turns out to be unusable
    // below.
    updateConnectionState(true);
    const QByteArray body = reply->responseBody;
    reply->deleteLater();

    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject()) {
        qCWarning(lcCore).noquote() << "Invalid JSON-RPC response for" << method;
        return reachedNoAnswer(QStringLiteral("Invalid JSON-RPC response."));
    }
    const QJsonObject object = document.object();
    const QJsonValue errorValue = object.value(QStringLiteral("error"));
    // A present but null "error" is no error; the reply is judged by "result".
    if (object.contains(QStringLiteral("error")) && !errorValue.isNull()) {
        // An "error" that is no object, such as a plain string, converts to an empty one and is
        // reported as code 0 with an empty message.
        const QJsonObject errorObject = errorValue.toObject();
        const int code = errorCode(errorObject.value(QStringLiteral("code")));
        const QString text = QStringLiteral("RPC error %1: %2")
                                 .arg(code)
                                 .arg(errorObject.value(QStringLiteral("message")).toString());
        qCWarning(lcCore).noquote() << text;
        RpcCallResult refused = reachedNoAnswer(text);
        refused.errorCode = code;
        return refused;
    }
    // Tests for presence and not for null, because "result": null is a proper answer, for instance
    // to a lookup that found nothing.
    if (!object.contains(QStringLiteral("result"))) {
        qCWarning(lcCore).noquote() << "Invalid JSON-RPC response for" << method;
        return reachedNoAnswer(QStringLiteral("Invalid JSON-RPC response."));
    }
    return answer(object.value(QStringLiteral("result")));
}

RpcCallResult QuorvelRpcClient::getHeadResult()
{
    return rpcCallSyncResult(QStringLiteral("chain.getHead"), QJsonArray());
}

RpcCallResult QuorvelRpcClient::getBlockByNumberResult(qint64 height, bool fullTransactions)
{
    // The height travels as a decimal string, so 12 is sent as "12".
    return rpcCallSyncResult(QStringLiteral("chain.getBlockByNumber"),
                             QJsonArray{QString::number(height), fullTransactions});
}

RpcCallResult QuorvelRpcClient::getTransactionByHashResult(const QString& txHash)
{
    return rpcCallSyncResult(QStringLiteral("tx.getTransactionByHash"), QJsonArray{txHash});
}

// The blocking twin of transactionStatusStep(), with the same methods in the same order; a change
// to one belongs in the other. It can block for three watchdog periods.
RpcCallResult QuorvelRpcClient::getTransactionStatusResult(const QString& txHash)
{
    const QJsonArray params{txHash};
    for (const QString& method : {QStringLiteral("tx.getStatus"), QStringLiteral("tx.getTransactionStatus")}) {
        const RpcCallResult status = rpcCallSyncResult(method, params);
        if (status.answered && status.value.isObject())
            return status;
    }
    return statusFromTransaction(rpcCallSyncResult(QStringLiteral("tx.getTransactionByHash"), params));
}

// Shared by the blocking and the handler-based lookups. A failed call passes through unchanged, so
// its error text and flags reach the caller.
RpcCallResult QuorvelRpcClient::statusFromTransaction(const RpcCallResult& byHash)
{
    if (!byHash.answered)
        return byHash;
    const QJsonObject tx = byHash.object();
    // An answer without a transaction becomes an answered, empty object, which callers can tell
    // from a failure by `answered`.
    if (tx.isEmpty())
        return answer(QJsonObject());

    const QString blockHashKey = QStringLiteral("blockHash");
    const QString blockNumberKey = QStringLiteral("blockNumber");
    // A missing or null block reference means the transaction is not in a block.
    const bool included = (tx.contains(blockHashKey) && !tx.value(blockHashKey).isNull())
        || (tx.contains(blockNumberKey) && !tx.value(blockNumberKey).isNull());
    // One non-null reference is enough: a null blockHash with blockNumber "12" gives "confirmed".
    // Both fields are copied as they came, nulls included.
    QJsonObject status;
    status.insert(QStringLiteral("status"), included ? QStringLiteral("confirmed") : QStringLiteral("pending"));
    if (tx.contains(blockHashKey))
        status.insert(blockHashKey, tx.value(blockHashKey));
    if (tx.contains(blockNumberKey))
        status.insert(blockNumberKey, tx.value(blockNumberKey));
    return answer(status);
}

// Drops the flags and the error text, as do the JSON getters below; a caller that must tell a
// failure from an empty answer needs the Result variants.
QJsonValue QuorvelRpcClient::rpcCallSync(const QString& method, const QJsonValue& params)
{
    return rpcCallSyncResult(method, params).value;
}

QJsonObject QuorvelRpcClient::getHeadJson()
{
    return getHeadResult().object();
}

QJsonObject QuorvelRpcClient::getBlockByNumberJson(qint64 height, bool fullTransactions)
{
    return getBlockByNumberResult(height, fullTransactions).object();
}

QJsonObject QuorvelRpcClient::getTransactionByHash(const QString& txHash)
{
    return getTransactionByHashResult(txHash).object();
}

QJsonObject QuorvelRpcClient::getTransactionStatusByHash(const QString& txHash)
{
    return getTransactionStatusResult(txHash).object();
}
