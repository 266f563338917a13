#include "IntentResolver.h"

#include "LedgerLogging.h"
#include "QuorvelRpcClient.h"
#include "SafeNumbers.h"
#include "SendIntents.h"
#include "TransactionStates.h"
#include "TransactionStatusVocabulary.h"
#include "WalletDatabase.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutexLocker>

#include <optional>

namespace {

constexpr int kListLimit = 1000;
constexpr int kMaxPages = 20;

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Sends of this process, by idempotency key: running now, and sent again at least once.
struct AttemptMarks
{
    QMutex mutex;
    QSet<QString> running;
    QSet<QString> resent;
};

AttemptMarks& marks()
{
    static AttemptMarks all;
    return all;
}

// A whole number from the node: a JSON integer or decimal text; nothing else (no guess).
std::optional<qint64> nodeNumber(const QJsonValue& value)
{
    if (value.isDouble())
        return SafeNumbers::doubleToInt64(value.toDouble());
    if (value.isString())
        return SafeNumbers::textToInt64(value.toString().trimmed(), false);
    return std::nullopt;
}

} // namespace

IntentResolver::IntentResolver(QuorvelRpcClient* rpc, WalletDatabase* database)
    : rpc(rpc)
    , database(database)
{
}

void IntentResolver::beginAttempt(const QString& key, bool resend)
{
    QMutexLocker locker(&marks().mutex);
    marks().running.insert(key);
    if (resend)
        marks().resent.insert(key);
}

void IntentResolver::endAttempt(const QString& key)
{
    QMutexLocker locker(&marks().mutex);
    marks().running.remove(key);
}

bool IntentResolver::attemptRunning(const QString& key)
{
    QMutexLocker locker(&marks().mutex);
    return marks().running.contains(key);
}

bool IntentResolver::wasResent(const QString& key)
{
    QMutexLocker locker(&marks().mutex);
    return marks().resent.contains(key);
}

bool IntentResolver::settled(const SendIntent& intent) const
{
    const auto it = quietSince.constFind(intent.key);
    return it != quietSince.cend() && now() - it.value() >= settleWindowMs;
}

QStringList IntentResolver::resolveAll()
{
    QStringList onNode;
    for (const SendIntent& intent : database->listSendIntents(QString())) {
        if (attemptRunning(intent.key)) {
            quietSince.remove(intent.key);
            continue;
        }
        // Read after every wait of the loop: a send or the monitor may have moved it.
        const SendIntent fresh = database->getSendIntent(intent.txid);
        const WalletTx row = database->getTransaction(intent.txid);
        if (fresh.key.isEmpty() || row.txid.isEmpty() || attemptRunning(intent.key))
            continue;
        if (!SendIntents::isUnresolvedState(row.state)) {
            // Kept once sent (FINAL too), so a re-send of it is found sent; only a
            // transfer that can never be included lets its intent go.
            if (row.state == TxState::kFailed || row.state == TxState::kDropped)
                database->deleteSendIntent(row.txid);
            continue;
        }
        // The quiet window counts from the last attempt this resolver has seen.
        if (attemptsSeen.value(fresh.key, -1) != fresh.attempts || !quietSince.contains(fresh.key)) {
            attemptsSeen.insert(fresh.key, fresh.attempts);
            quietSince.insert(fresh.key, now());
        }
        QString hash;
        QString reason;
        const Verdict verdict = resolve(fresh, row, &hash, &reason);
        if (verdict == Verdict::NoAnswer)
            break;
        // The node was asked in a local event loop: a re-send may have begun (or even
        // ended) meanwhile, and then what the node said may predate it.
        if (attemptRunning(fresh.key) || !SendIntents::isUnresolvedState(database->getTransaction(row.txid).state)
            || database->getSendIntent(row.txid).attempts != fresh.attempts)
            continue;
        if (verdict == Verdict::OnNode) {
            QString error;
            if (SendIntents::recordSent(database, row.txid, hash, TxState::kBroadcast, QByteArray(), &error)) {
                qCInfo(lcLedger) << "Unresolved send found on the node:" << hash;
                quietSince.remove(fresh.key);
                onNode.append(hash);
            }
        } else if (verdict == Verdict::NeverIncluded) {
            if (SendIntents::recordNotSent(database, row.txid, reason))
                quietSince.remove(fresh.key);
        }
    }
    return onNode;
}

IntentResolver::Verdict IntentResolver::resolve(const SendIntent& intent, const WalletTx& row, QString* hash,
                                                QString* reason)
{
    if (!SendIntents::isPlaceholder(row.txid)) {
        const RpcCallResult status = rpc->getTransactionStatusResult(row.txid);
        if (!status.answered)
            return Verdict::NoAnswer;
        const QJsonObject reply = status.object();
        // Any stage the node names (also a refusal after it took it) means it was sent.
        if (!reply.isEmpty() && normalizedStatus(reply) != QLatin1String("not_found")) {
            *hash = row.txid;
            return Verdict::OnNode;
        }
    }
    return byNonce(intent, row, hash, reason);
}

IntentResolver::Verdict IntentResolver::byNonce(const SendIntent& intent, const WalletTx& row, QString* hash,
                                                QString* reason)
{
    const RpcCallResult used =
        rpc->rpcCallSyncResult(QStringLiteral("state.getNonce"), QJsonArray{intent.fromAddress, QStringLiteral("latest")});
    const std::optional<qint64> confirmedNonce = nodeNumber(used.value);
    if (!used.answered || !confirmedNonce)
        return Verdict::NoAnswer;
    // The address's whole list, page by page: a transfer of ours can lie past the
    // newest page. A list that ends early proves nothing.
    QJsonArray all;
    bool whole = false;
    for (int page = 0; page < kMaxPages && !whole; ++page) {
        const RpcCallResult listed = rpc->rpcCallSyncResult(
            QStringLiteral("tx.listByAddress"), QJsonArray{intent.fromAddress, kListLimit, page * kListLimit});
        if (!listed.answered || !listed.value.isArray())
            return Verdict::NoAnswer;
        const QJsonArray items = listed.value.toArray();
        for (const QJsonValue& item : items)
            all.append(item);
        whole = items.size() < kListLimit;
    }

    bool nonceHeld = false;
    for (const QJsonValue& value : std::as_const(all)) {
        const QJsonObject tx = value.toObject();
        if (tx.value(QLatin1String("from")).toString() != intent.fromAddress
            || nodeNumber(tx.value(QLatin1String("nonce"))) != intent.nonce)
            continue;
        const QString txHash = tx.value(QLatin1String("hash")).toString();
        const bool same = SendIntents::isPlaceholder(row.txid)
            ? tx.value(QLatin1String("to")).toString() == row.toAddress
                && nodeNumber(tx.value(QLatin1String("amount"))) == row.amount
            : txHash == row.txid;
        if (same && !txHash.isEmpty()) {
            *hash = txHash;
            return Verdict::OnNode;
        }
        const QString word = normalizedStatus(tx);
        nonceHeld = nonceHeld || word == QLatin1String("pending");
    }
    if (!whole)
        return Verdict::Waiting;
    if (*confirmedNonce > intent.nonce) {
        *reason = QStringLiteral("Nonce %1 was used by another transfer; this one can never be included.")
                      .arg(intent.nonce);
        return Verdict::NeverIncluded;
    }
    if (!nonceHeld && settled(intent)) {
        *reason = QStringLiteral("The transfer never reached the node.");
        return Verdict::NeverIncluded;
    }
    return Verdict::Waiting;
}
