#include "IntentResolver.h"

#include "LedgerLogging.h"
#include "QuorvelRpcClient.h"
#include "SafeNumbers.h"
#include "SendIntents.h"
#include "TransactionStates.h"
#include "TransactionStatusVocabulary.h"
#include "WalletDatabase.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

#include <limits>
#include <optional>

namespace {

constexpr int kListLimit = 1000;
// Past this many pages nothing is concluded from the list.
constexpr int kMaxPages = 100;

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

QStringList IntentResolver::resolveAll()
{
    QStringList onNode;
    for (const SendIntent& intent : database->listSendIntents(QString())) {
        if (attemptRunning(intent.key))
            continue;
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
        QString hash;
        QString reason;
        const Verdict verdict = resolve(fresh, row, &hash, &reason);
        if (verdict == Verdict::Unreachable)
            break;
        if (verdict != Verdict::OnNode && verdict != Verdict::NeverIncluded)
            continue;
        // The node was asked in a local event loop: a re-send may have begun (or even
        // ended) meanwhile, and then what the node said may predate it.
        if (attemptRunning(fresh.key) || !SendIntents::isUnresolvedState(database->getTransaction(row.txid).state)
            || database->getSendIntent(row.txid).attempts != fresh.attempts)
            continue;
        if (verdict == Verdict::OnNode) {
            QString error;
            if (SendIntents::recordSent(database, row.txid, hash, TxState::kBroadcast, QByteArray(), &error)) {
                qCInfo(lcLedger) << "Unresolved send found on the node:" << hash;
                onNode.append(hash);
            }
        } else {
            SendIntents::recordNotSent(database, row.txid, reason);
        }
    }
    return onNode;
}

IntentResolver::Verdict IntentResolver::resolve(const SendIntent& intent, const WalletTx& row, QString* hash,
                                                QString* reason)
{
    if (!SendIntents::isPlaceholder(row.txid)) {
        const RpcCallResult status = rpc->getTransactionStatusResult(row.txid);
        if (!status.reached)
            return Verdict::Unreachable;
        const QJsonObject reply = status.object();
        // Any stage the node names (also a refusal after it took it) means it was sent.
        if (status.answered && !reply.isEmpty() && normalizedStatus(reply) != QLatin1String("not_found")) {
            *hash = row.txid;
            return Verdict::OnNode;
        }
        // A status the node could not give proves nothing: the nonce may still tell.
    }
    return byNonce(intent, row, hash, reason);
}

IntentResolver::Verdict IntentResolver::byNonce(const SendIntent& intent, const WalletTx& row, QString* hash,
                                                QString* reason)
{
    const RpcCallResult used =
        rpc->rpcCallSyncResult(QStringLiteral("state.getNonce"), QJsonArray{intent.fromAddress, QStringLiteral("latest")});
    if (!used.answered)
        return used.reached ? Verdict::Unusable : Verdict::Unreachable;
    const std::optional<qint64> confirmedNonce = nodeNumber(used.value);
    if (!confirmedNonce)
        return Verdict::Unusable;
    QJsonArray all;
    const Verdict read = listed(intent, &all);
    if (read != Verdict::Waiting)
        return read;

    for (const QJsonValue& value : std::as_const(all)) {
        const QJsonObject tx = value.toObject();
        if (tx.value(QLatin1String("from")).toString() != intent.fromAddress
            || nodeNumber(tx.value(QLatin1String("nonce"))) != intent.nonce)
            continue;
        const QString txHash = tx.value(QLatin1String("hash")).toString();
        // Ours by its hash, or by what it pays at our nonce: only this account signs
        // there, and a re-signed attempt (or a node that names it otherwise) pays the same.
        const bool same = txHash == row.txid
            || (tx.value(QLatin1String("to")).toString() == row.toAddress
                && nodeNumber(tx.value(QLatin1String("amount"))) == row.amount);
        if (same && !txHash.isEmpty()) {
            *hash = txHash;
            return Verdict::OnNode;
        }
    }
    if (*confirmedNonce > intent.nonce) {
        *reason = QStringLiteral("Nonce %1 was used by another transfer; this one can never be included.")
                      .arg(intent.nonce);
        return Verdict::NeverIncluded;
    }
    return byExpiry(intent, reason);
}

// The address's whole list, page by page, each page asked from where the last one
// ended: a node may give fewer than asked, so only an empty page ends the list.
// Waiting when all of it was read; a list left unfinished concludes nothing.
IntentResolver::Verdict IntentResolver::listed(const SendIntent& intent, QJsonArray* all)
{
    qint64 offset = 0;
    for (int page = 0; page < kMaxPages; ++page) {
        const RpcCallResult reply = rpc->rpcCallSyncResult(QStringLiteral("tx.listByAddress"),
                                                           QJsonArray{intent.fromAddress, kListLimit, offset});
        if (!reply.answered)
            return reply.reached ? Verdict::Unusable : Verdict::Unreachable;
        if (!reply.value.isArray())
            return Verdict::Unusable;
        const QJsonArray items = reply.value.toArray();
        if (items.isEmpty())
            return Verdict::Waiting;
        for (const QJsonValue& item : items)
            all->append(item);
        offset += items.size();
    }
    return Verdict::Unusable;
}

// Past its "valid_until" by the finality depth, a transfer the node never showed can
// never be in the chain. Without a "valid_until" only a used nonce ends it.
IntentResolver::Verdict IntentResolver::byExpiry(const SendIntent& intent, QString* reason)
{
    const QJsonValue bound = QJsonDocument::fromJson(intent.request).object().value(QLatin1String("valid_until"));
    const std::optional<qint64> validUntil = bound.isUndefined() ? std::nullopt : nodeNumber(bound);
    if (!validUntil)
        return Verdict::Waiting;
    const RpcCallResult head = rpc->getHeadResult();
    if (!head.answered)
        return head.reached ? Verdict::Unusable : Verdict::Unreachable;
    const std::optional<qint64> height = nodeNumber(head.object().value(QLatin1String("height")));
    if (!height)
        return Verdict::Unusable;
    if (*validUntil > std::numeric_limits<qint64>::max() - finalityDepth || *height <= *validUntil + finalityDepth)
        return Verdict::Waiting;
    *reason = QStringLiteral("The transfer never reached the node and expired at height %1.").arg(*validUntil);
    return Verdict::NeverIncluded;
}
