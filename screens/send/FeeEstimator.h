#pragma once

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <optional>

class QuorvelRpcClient;
class RpcReply;

// Turns a fee tier into a max fee per gas: the chain's minimum gas price, read
// with "chain.getParams" and kept for a while, times the tier's factor. A
// failed read leaves the price at 1 until the cache runs out, so callers always
// get a usable price. getGasPrice() and its kin wait for a stale value in a
// local event loop; requestBaseFee() fetches in the background and tells the
// end through baseFeeUpdated() or error(). After a failed fetch, the client's
// reconnection starts a new one.
class FeeEstimator : public QObject
{
    Q_OBJECT

public:
    enum FeeTier { Slow = 0, Normal = 1, Fast = 2 };
    Q_ENUM(FeeTier)

    FeeEstimator(QuorvelRpcClient* rpc, QObject* parent = nullptr);
    ~FeeEstimator() override;

    qint64 getGasPrice(FeeTier tier);
    qint64 getBaseFee();
    qint64 calculateFee(FeeTier tier, qint64 gasLimit);
    void refreshBaseFee();
    void setCacheDuration(int seconds);
    bool isCacheValid() const;
    qint64 getCurrentTimestamp() const;

    // Starts a fetch without waiting for it, unless one is already out. Its
    // bound is the client's whole retry schedule, so a slow node is waited for.
    void requestBaseFee();
    bool isFetching() const;
    // The tier's price from the base fee in hand, stale or not, without asking
    // the node; none before the first fetch has ended.
    std::optional<qint64> gasPriceAtHand(FeeTier tier);

    // Empty after a successful fetch; the text of the failure otherwise.
    QString lastFetchError() const { return lastError; }

    static QString formatFeeQVL(qint64 value);
    static QString formatFee(qint64 value);

signals:
    void baseFeeUpdated(qlonglong newBaseFee);
    void error(const QString& message);

private:
    // Steps 1-2 of a price lookup: fetches when stale. False when the estimator
    // was destroyed while it waited for the node.
    bool currentBaseFee(qint64* value);
    // One fetch, waited for at most kFetchBoundMs; false when destroyed meanwhile.
    bool fetchBaseFee();
    void startFetch(int boundMs);
    void handleFetchFinished();
    void handleFetchTimeout();
    void succeed(qint64 found);
    void fail(const QString& message);

    QuorvelRpcClient* rpc;
    qint64 baseFee = 0;
    qint64 lastUpdate = 0;
    int cacheDuration = 60;
    QString lastError;
    QMutex mutex;
    QPointer<RpcReply> fetchReply;
    QTimer fetchBound;
    // A blocking lookup made while another one waits (a nested event) uses the
    // value at hand instead of waiting a second time.
    bool waiting = false;
};
