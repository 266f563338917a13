#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

class QuorvelRpcClient;

// Turns a fee tier into a max fee per gas: the chain's minimum gas price, read
// with "chain.getParams" and kept for a while, times the tier's factor. A
// failed read leaves the price at 1 until the cache runs out, so callers always
// get a usable price. Every fetch waits in a local event loop on the caller's
// (GUI) thread.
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
    bool fetchBaseFee();
    void fail(const QString& message);

    QuorvelRpcClient* rpc;
    qint64 baseFee = 0;
    qint64 lastUpdate = 0;
    int cacheDuration = 60;
    QString lastError;
    QMutex mutex;
    // A price lookup made while a fetch waits (a nested event) uses the value at
    // hand instead of starting a second fetch.
    bool fetching = false;
};
