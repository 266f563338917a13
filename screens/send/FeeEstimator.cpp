#include "FeeEstimator.h"

#include "Money.h"
#include "QuorvelRpcClient.h"
#include "RpcReply.h"
#include "SafeNumbers.h"
#include "ScreensLogging.h"
#include "SendNodeReads.h"

#include <QDateTime>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <limits>
#include <optional>

namespace {

constexpr int kFetchBoundMs = 5000;
constexpr qint64 kMaxSigned = std::numeric_limits<qint64>::max();

int tierFactor(FeeEstimator::FeeTier tier)
{
    switch (tier) {
    case FeeEstimator::Normal:
        return 2;
    case FeeEstimator::Fast:
        return 5;
    default:
        return 1;
    }
}

// The node's minimum gas price, 1 when it names none.
qint64 minimumGasPrice(const QJsonValue& result)
{
    return SendNodeReads::baseFeeIn(result).value_or(1);
}

// value / unit with `decimals` digits, cut toward zero.
QString scaled(qint64 value, qint64 unit, int decimals, const char* name)
{
    qint64 step = unit;
    for (int i = 0; i < decimals; ++i)
        step /= 10;
    return QStringLiteral("%1.%2 %3")
        .arg(value / unit)
        .arg((value % unit) / step, decimals, 10, QLatin1Char('0'))
        .arg(QLatin1String(name));
}

qint64 tierPrice(qint64 base, FeeEstimator::FeeTier tier)
{
    if (base <= 0)
        base = 1;
    qint64 price = 0;
    // A price past the signed range saturates rather than wrapping.
    return Money::multiply(base, tierFactor(tier), &price) ? price : kMaxSigned;
}

} // namespace

FeeEstimator::FeeEstimator(QuorvelRpcClient* rpc, QObject* parent)
    : QObject(parent)
    , rpc(rpc)
{
    fetchBound.setSingleShot(true);
    // A coarse timer may end the wait up to 5 % early.
    fetchBound.setTimerType(Qt::PreciseTimer);
    connect(&fetchBound, &QTimer::timeout, this, &FeeEstimator::handleFetchTimeout);
    // A failed fetch stands in for the fee until the cache runs out: once the node is
    // reachable again, ask it at once rather than showing the failure meanwhile.
    if (rpc) {
        connect(rpc, &QuorvelRpcClient::connected, this, [this]() {
            if (!lastError.isEmpty())
                requestBaseFee();
        });
    }
}

FeeEstimator::~FeeEstimator()
{
    if (fetchReply)
        fetchReply->deleteLater();
}

bool FeeEstimator::currentBaseFee(qint64* value)
{
    mutex.lock();
    const bool stale = baseFee == 0 || getCurrentTimestamp() - lastUpdate >= cacheDuration;
    if (stale && !waiting) {
        mutex.unlock();
        if (!fetchBaseFee())
            return false;
        mutex.lock();
    }
    *value = baseFee;
    mutex.unlock();
    return true;
}

qint64 FeeEstimator::getGasPrice(FeeTier tier)
{
    qint64 base = 1;
    if (!currentBaseFee(&base))
        return 1;
    return tierPrice(base, tier);
}

std::optional<qint64> FeeEstimator::gasPriceAtHand(FeeTier tier)
{
    mutex.lock();
    const qint64 base = baseFee;
    mutex.unlock();
    if (base == 0)
        return std::nullopt;
    return tierPrice(base, tier);
}

qint64 FeeEstimator::getBaseFee()
{
    qint64 base = 1;
    return currentBaseFee(&base) ? base : 1;
}

qint64 FeeEstimator::calculateFee(FeeTier tier, qint64 gasLimit)
{
    const qint64 price = getGasPrice(tier);
    if (gasLimit <= 0)
        return price;
    if (kMaxSigned / gasLimit < price)
        return kMaxSigned;
    return gasLimit * price;
}

void FeeEstimator::refreshBaseFee()
{
    fetchBaseFee();
}

void FeeEstimator::requestBaseFee()
{
    // The whole retry schedule of the client: nothing waits on this fetch.
    startFetch(rpc ? qMax(kFetchBoundMs, rpc->watchdogMs()) : kFetchBoundMs);
}

bool FeeEstimator::isFetching() const
{
    return !fetchReply.isNull();
}

void FeeEstimator::setCacheDuration(int seconds)
{
    QMutexLocker locker(&mutex);
    cacheDuration = seconds;
}

bool FeeEstimator::isCacheValid() const
{
    return baseFee != 0 && getCurrentTimestamp() - lastUpdate < cacheDuration;
}

qint64 FeeEstimator::getCurrentTimestamp() const
{
    return QDateTime::currentSecsSinceEpoch();
}

// The state changes under the lock; the signal goes out after it is released,
// so a listener may call straight back in.
void FeeEstimator::fail(const QString& message)
{
    {
        QMutexLocker locker(&mutex);
        baseFee = 1;
        lastUpdate = getCurrentTimestamp();
    }
    lastError = message;
    qCWarning(lcScreens) << "Base fee fetch failed:" << message;
    emit error(message);
}

void FeeEstimator::succeed(qint64 found)
{
    {
        QMutexLocker locker(&mutex);
        baseFee = found;
        lastUpdate = getCurrentTimestamp();
    }
    lastError.clear();
    qCDebug(lcScreens) << "Base fee updated:" << found << "wei";
    emit baseFeeUpdated(found);
}

bool FeeEstimator::fetchBaseFee()
{
    if (waiting)
        return true;
    if (fetchReply) {
        // A background fetch is out: wait for it, but no longer than for our own.
        if (fetchBound.remainingTime() > kFetchBoundMs)
            fetchBound.start(kFetchBoundMs);
    } else {
        startFetch(kFetchBoundMs);
    }
    if (!fetchReply)
        return true;   // ended at once

    QEventLoop loop;
    connect(this, &FeeEstimator::baseFeeUpdated, &loop, &QEventLoop::quit);
    connect(this, &FeeEstimator::error, &loop, &QEventLoop::quit);
    QPointer<FeeEstimator> self(this);
    waiting = true;
    loop.exec();
    if (!self)
        return false;
    waiting = false;
    return true;
}

void FeeEstimator::startFetch(int boundMs)
{
    if (fetchReply)
        return;
    if (!rpc) {
        fail(QStringLiteral("RPC client not available"));
        return;
    }
    RpcReply* reply = rpc->getChainParams();
    if (!reply) {
        fail(QStringLiteral("Failed to create RPC request"));
        return;
    }
    fetchReply = reply;
    connect(reply, &RpcReply::finished, this, &FeeEstimator::handleFetchFinished);
    connect(reply, &QObject::destroyed, this, [this]() {
        // Only a reply we did not let go of: ours are disconnected first.
        fetchBound.stop();
        fail(QStringLiteral("RPC error: the reply was destroyed"));
    });
    fetchBound.start(boundMs);
}

void FeeEstimator::handleFetchTimeout()
{
    RpcReply* reply = fetchReply;
    fetchReply = nullptr;
    if (reply) {
        disconnect(reply, nullptr, this, nullptr);
        reply->deleteLater();
    }
    fail(QStringLiteral("RPC request timed out"));
}

void FeeEstimator::handleFetchFinished()
{
    RpcReply* reply = fetchReply;
    if (!reply || sender() != reply)
        return;
    fetchBound.stop();
    fetchReply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();
    if (reply->networkError != 0) {
        fail(QStringLiteral("RPC error: ") + reply->errorString);
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(reply->responseBody);
    if (!document.isObject()) {
        fail(QStringLiteral("Invalid JSON response"));
        return;
    }
    const QJsonObject object = document.object();
    // A present but null "error" is no error; the result decides.
    const QJsonValue errorValue = object.value(QStringLiteral("error"));
    if (object.contains(QStringLiteral("error")) && !errorValue.isNull()) {
        fail(QStringLiteral("RPC error: ") + errorValue.toObject().value(QStringLiteral("message")).toString());
        return;
    }
    succeed(minimumGasPrice(object.value(QStringLiteral("result"))));
}

QString FeeEstimator::formatFeeQVL(qint64 value)
{
    return Money::formatSigned(value, Money::kMaxDecimals) + QStringLiteral(" QVL");
}

QString FeeEstimator::formatFee(qint64 value)
{
    if (value < 1000)
        return QStringLiteral("%1 wei").arg(value);
    if (value < 1000000)
        return scaled(value, 1000, 3, "kwei");
    if (value < 1000000000)
        return scaled(value, 1000000, 3, "mwei");
    return scaled(value, 1000000000, 6, "gwei");
}
