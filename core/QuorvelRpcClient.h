#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class RpcReply;

// Outcome of a blocking call. `answered` is false when the node gave no answer
// (time-out, network or HTTP failure, unreadable body, an error object, the
// wait ended by application exit); `value` is then Null and `error` says why.
// When `answered` is true, `value` is the node's "result", which may be null.
struct RpcCallResult
{
    bool answered = false;
    QJsonValue value;
    QString error;
    // The node's HTTP reply came (answered or not): false for time-outs and transport errors.
    bool reached = false;
    // The code of the node's error object, 0 without one.
    int errorCode = 0;

    // The node replied that it has no such method: it is there, but will never answer this.
    bool lacksMethod() const { return reached && errorCode == -32601; }

    QJsonObject object() const { return value.toObject(); }
};

// The wallet's JSON-RPC 2.0 client. Every request is an HTTP POST to one
// endpoint; each call gets one RpcReply (owned by the client until the
// receiver deletes it). Reachability is followed with connected(),
// disconnected() and error().
class QuorvelRpcClient : public QObject
{
    Q_OBJECT
public:
    explicit QuorvelRpcClient(QObject* parent = nullptr);
    ~QuorvelRpcClient() override;

    void setEndpoint(const QString& url);
    QString endpoint() const { return endpointUrl.toString(); }
    void setTimeoutMs(int ms) { timeoutMs = ms; }
    void setRetryPolicy(int maxRetries, int retryDelayMs);

    int nextId();
    void updateConnectionState(bool connected);
    QJsonObject buildRequest(const QString& method, const QJsonValue& params);
    QNetworkRequest buildNetworkRequest() const;
    RpcReply* createReply(const QJsonObject& request);

    RpcReply* call(const QString& method, const QJsonValue& params);
    RpcReply* call(const QString& method);

    // Asynchronous wrappers; the caller deletes the reply.
    RpcReply* ping();
    RpcReply* getChainId();
    RpcReply* getHead();
    RpcReply* getBlockByNumber(const QString& blockNumber, bool fullTransactions);
    RpcReply* getBlockByHash(const QString& blockHash, bool fullTransactions);
    RpcReply* getSyncStatus();
    RpcReply* getBalance(const QString& address, const QString& blockTag);
    RpcReply* getNonce(const QString& address, const QString& blockTag);
    RpcReply* sendRawTransaction(const QString& rawTx);
    RpcReply* getTransaction(const QString& txHash);
    RpcReply* getReceipt(const QString& txHash);
    RpcReply* listPeers();
    RpcReply* getPeerCount();
    RpcReply* getChainParams();

    // Blocking calls: they wait in a local event loop (which delivers every
    // event of this thread) for at most watchdogMs().
    RpcCallResult rpcCallSyncResult(const QString& method, const QJsonValue& params);
    RpcCallResult getHeadResult();
    RpcCallResult getBlockByNumberResult(qint64 height, bool fullTransactions);
    RpcCallResult getTransactionByHashResult(const QString& txHash);
    RpcCallResult getTransactionStatusResult(const QString& txHash);

    // The same results without a wait: `done` runs on this thread when the reply (or the
    // watchdog) ends the call, unless `context` is gone by then.
    using ResultHandler = std::function<void(const RpcCallResult&)>;
    void callResult(const QString& method, const QJsonValue& params, QObject* context, const ResultHandler& done);
    void transactionStatusResult(const QString& txHash, QObject* context, const ResultHandler& done);

    // Value-only forms: Null / an empty object stand for both "no answer" and
    // "the node answered null".
    QJsonValue rpcCallSync(const QString& method, const QJsonValue& params);
    QJsonObject getHeadJson();
    QJsonObject getBlockByNumberJson(qint64 height, bool fullTransactions);
    QJsonObject getTransactionByHash(const QString& txHash);
    QJsonObject getTransactionStatusByHash(const QString& txHash);

    // (maxRetries + 1) * timeoutMs + maxRetries * (maxRetries + 1) / 2 * retryDelayMs
    int watchdogMs() const;

signals:
    void connected();
    void disconnected();
    void error(QString message);

private:
    void applyProxy();
    RpcCallResult takeResult(RpcReply* reply, const QString& method);
    void transactionStatusStep(const QString& txHash, int step, QObject* context, const ResultHandler& done);
    static RpcCallResult statusFromTransaction(const RpcCallResult& byHash);
    void handleCallFinished(RpcReply* reply, const QString& method);
    RpcReply* createReplyOn(QNetworkAccessManager* via, const QJsonObject& request);
    RpcReply* callOn(QNetworkAccessManager* via, const QString& method, const QJsonValue& params);

    QNetworkAccessManager* manager = nullptr;
    // The chain-ID probe has connections of its own: the network layer opens at
    // most six per host, and the balance requests to a node that never answers
    // would otherwise keep the probe (and the banner) waiting behind them.
    QNetworkAccessManager* probeManager = nullptr;
    QUrl endpointUrl;
    QString username;
    QString password;
    int timeoutMs = 8000;
    int maxRetries = 2;
    int retryDelayMs = 500;
    int idCounter = 1;
    bool connectionState = false;
};
