#include "BalanceTracker.h"

#include "CoreLogging.h"
#include "QuorvelRpcClient.h"
#include "RpcReply.h"
#include "SafeNumbers.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QVariant>

#include <optional>

namespace {

[[maybe_unused]] const int kBalanceMetaType = qRegisterMetaType<Balance>("Balance");

const char kAddressProperty[] = "address";

// A "result" the node gave as text (decimal, or hex after a lower-case "0x")
// or as a number; anything that does not fit 64 unsigned bits is unreadable.
std::optional<quint64> readAmount(const QJsonValue& result)
{
    if (result.isString() || result.isDouble())
        return SafeNumbers::jsonToUInt64(result, true);
    return std::nullopt;
}

} // namespace

BalanceTracker::BalanceTracker(QuorvelRpcClient* rpc, QObject* parent)
    : QObject(parent)
    , rpc(rpc)
{
    pollTimer.setSingleShot(false);
    pollTimer.setInterval(5000);
    connect(&pollTimer, &QTimer::timeout, this, &BalanceTracker::pollBalances);
    paceTimer.setSingleShot(false);
    connect(&paceTimer, &QTimer::timeout, this, &BalanceTracker::sendQueued);
}

BalanceTracker::~BalanceTracker() = default;

void BalanceTracker::startTracking(const QList<QString>& list)
{
    // A refresh hands over the same list again: what was made from it stands.
    if (!tracking || list != given) {
        given = list;
        // What waits its turn was of the old list; the poll below queues the new one.
        clearQueue();
        adoptAddresses(list);
        waiting.assign(static_cast<size_t>(addresses.size()), false);
    }
    tracking = true;
    if (rpc)
        pollBalances();
    pollTimer.start();
}

// The list's addresses each once, in order, and a fresh entry for each new one.
void BalanceTracker::adoptAddresses(const QList<QString>& list)
{
    addresses.clear();
    addresses.reserve(list.size());
    QSet<QString> seen;
    seen.reserve(list.size());
    for (const QString& address : list) {
        const qsizetype before = seen.size();
        seen.insert(address);
        if (seen.size() == before)
            continue;
        addresses.append(address);
        // One search an address, and its place is the hint for the insert.
        const auto at = balances.lowerBound(address);
        if (at == balances.end() || at.key() != address) {
            Balance entry;
            entry.address = address;
            balances.insert(at, address, entry);
        }
    }
}

void BalanceTracker::clearQueue()
{
    for (const qsizetype i : std::as_const(queue))
        waiting[static_cast<size_t>(i)] = false;
    queue.clear();
}

void BalanceTracker::stopTracking()
{
    tracking = false;
    pollTimer.stop();
    // Requests not sent yet are dropped; those out are handled as usual.
    paceTimer.stop();
    clearQueue();
}

void BalanceTracker::refresh()
{
    if (tracking && rpc)
        pollBalances();
}

void BalanceTracker::setPollingInterval(int ms)
{
    pollTimer.setInterval(ms);
}

Balance BalanceTracker::getBalance(const QString& address) const
{
    return balances.value(address, Balance());
}

QMap<QString, Balance> BalanceTracker::getBalances() const
{
    return balances;
}

void BalanceTracker::fetchSyncStatus()
{
    if (!rpc)
        return;
    RpcReply* reply = rpc->getSyncStatus();
    if (reply)
        connect(reply, &RpcReply::finished, this, &BalanceTracker::handleSyncStatusReply);
}

void BalanceTracker::fetchBalance(const QString& address)
{
    if (!rpc)
        return;
    const QPointer<RpcReply> previous = outstanding.value(address);
    if (previous && !previous->done)
        return;
    RpcReply* reply = rpc->getBalance(address, QStringLiteral("latest"));
    if (!reply)
        return;
    outstanding.insert(address, reply);
    reply->setProperty(kAddressProperty, address);
    connect(reply, &RpcReply::finished, this, &BalanceTracker::handleBalanceReply);
}

void BalanceTracker::readNow(const QString& address)
{
    outstanding.remove(address);
    fetchBalance(address);
}

void BalanceTracker::pollBalances()
{
    if (!rpc)
        return;
    fetchSyncStatus();
    for (auto it = outstanding.begin(); it != outstanding.end();) {
        if (!it.value() || it.value()->done)
            it = outstanding.erase(it);
        else
            ++it;
    }
    // An address still asked about, or still waiting its turn, is not asked twice.
    // The few requests out are compared, not hashed, and the waiting ones are
    // flagged by place: a poll of thousands of addresses hashes none of them.
    const QList<QString> asked = outstanding.keys();
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        const size_t at = static_cast<size_t>(i);
        if (waiting[at] || (!asked.isEmpty() && asked.contains(addresses.at(i))))
            continue;
        waiting[at] = true;
        queue.append(i);
    }
    const qsizetype queued = queue.size();
    sendQueued();
    if (queue.isEmpty()) {
        paceTimer.stop();
        return;
    }
    // One request per tick, so the whole poll takes about one interval.
    paceTimer.start(qMax(1, int(pollTimer.interval() / qMax<qsizetype>(1, queued))));
}

int BalanceTracker::balanceRequestsOut()
{
    return int(outstanding.size());
}

// The first call of a poll fills the free places; each later tick sends one.
void BalanceTracker::sendQueued()
{
    const bool tick = sender() == &paceTimer;
    int budget = tick ? 1 : kMaxInFlight;
    while (budget > 0 && !queue.isEmpty() && balanceRequestsOut() < kMaxInFlight) {
        const qsizetype next = queue.takeFirst();
        waiting[static_cast<size_t>(next)] = false;
        fetchBalance(addresses.at(next));
        --budget;
    }
    if (queue.isEmpty())
        paceTimer.stop();
}

void BalanceTracker::handleSyncStatusReply()
{
    auto* reply = qobject_cast<RpcReply*>(sender());
    if (!reply)
        return;
    if (reply->networkError != 0) {
        qCWarning(lcCore) << "Sync status fetch error:" << reply->errorString;
        reply->deleteLater();
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(reply->responseBody);
    reply->deleteLater();
    if (!document.isObject())
        return;

    const QJsonValue result = document.object().value(QStringLiteral("result"));
    const bool flag = result.isBool() ? result.toBool() : result.isObject();
    if (flag == syncing)
        return;
    syncing = flag;
    emit syncStatusChanged(flag);
    for (auto it = balances.begin(); it != balances.end(); ++it)
        it->syncing = flag;
}

void BalanceTracker::handleBalanceReply()
{
    auto* reply = qobject_cast<RpcReply*>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    const QString address = reply->property(kAddressProperty).toString();
    // Superseded by readNow: its amount may be older than the one asked for since.
    if (outstanding.value(address) != reply)
        return;
    outstanding.remove(address);

    if (reply->networkError != 0) {
        qCWarning(lcCore) << "Balance fetch error for" << address << ":" << reply->errorString;
        emit error(QStringLiteral("Failed to fetch balance: %1").arg(reply->errorString));
        return;
    }

    const QJsonDocument document = QJsonDocument::fromJson(reply->responseBody);
    if (!document.isObject()) {
        qCWarning(lcCore) << "Invalid balance response for" << address;
        return;
    }
    const QJsonObject object = document.object();
    // A null "error" is no error: the reply is judged by its "result".
    const QJsonValue errorValue = object.value(QStringLiteral("error"));
    if (object.contains(QStringLiteral("error")) && !errorValue.isNull()) {
        const QString message = errorValue.toObject().value(QStringLiteral("message")).toString();
        qCWarning(lcCore) << "RPC error:" << message;
        emit error(message);
        return;
    }

    const std::optional<quint64> amount = readAmount(object.value(QStringLiteral("result")));
    if (!amount)
        return;
    auto entry = balances.find(address);
    if (entry == balances.end())
        return;

    const bool changed = entry->amount != *amount;
    entry->amount = *amount;
    entry->syncing = syncing;
    // A copy: a listener may change the map.
    const Balance read = *entry;
    emit balanceRead(address, read);
    if (changed)
        emit balanceUpdated(address, read);
}
