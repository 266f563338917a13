#include "IntentResolver.h"

#include "LedgerLogging.h"
#include "QuorvelRpcClient.h"
#include "SafeNumbers.h"
#include "SendAttempts.h"
#include "SendIntents.h"
#include "TransactionStates.h"
#include "TransactionStatusVocabulary.h"
#include "WalletDatabase.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <limits>
#include <optional>

namespace {

constexpr int kListLimit = 1000;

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

IntentResolver::IntentResolver(QuorvelRpcClient* rpc, WalletDatabase* database, const SendAttempts* attempts)
    : rpc(rpc)
    , database(database)
    , attempts(attempts)
{
}

QStringList IntentResolver::resolveAll()
{
    QStringList onNode;
    pagesLeft = kPagesPerPass;
    QSet<QString> open;
    for (const SendIntent& intent : database->listSendIntents(QString())) {
        open.insert(intent.key);
        if (attempts->isRunning(intent.key))
            continue;
        // Read after every wait of the loop: a send or the monitor may have moved it.
        const SendIntent fresh = database->getSendIntent(intent.txid);
        const WalletTx row = database->getTransaction(intent.txid);
        if (fresh.key.isEmpty() || row.txid.isEmpty() || attempts->isRunning(intent.key))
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
        scans.remove(fresh.key);
        // The node was asked in a local event loop: a re-send may have begun (or even
        // ended) meanwhile, and then what the node said may predate it.
        if (attempts->isRunning(fresh.key) || !SendIntents::isUnresolvedState(database->getTransaction(row.txid).state)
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
    for (auto it = scans.begin(); it != scans.end();)
        it = open.contains(it.key()) ? std::next(it) : scans.erase(it);
    return onNode;
}

IntentResolver::Verdict IntentResolver::resolve(const SendIntent& intent, const WalletTx& row, QString* hash,
                                                QString* reason)
{
    const Verdict known = byKnownHash(intent, row, hash);
    if (known != Verdict::Waiting)
        return known;
    return byNonce(intent, row, hash, reason);
}

// Any hash the wallet signed for the intent that the node names at any stage (also a
// refusal after it took it) means it was sent.
IntentResolver::Verdict IntentResolver::byKnownHash(const SendIntent& intent, const WalletTx& row, QString* hash)
{
    for (const QString& signedHash : SendIntents::knownHashes(intent, row.txid)) {
        const RpcCallResult status = rpc->getTransactionStatusResult(signedHash);
        if (!status.reached)
            return Verdict::Unreachable;
        const QJsonObject reply = status.object();
        if (status.answered && !reply.isEmpty() && normalizedStatus(reply) != QLatin1String("not_found")) {
            *hash = signedHash;
            return Verdict::OnNode;
        }
        // A status the node could not give proves nothing: the nonce may still tell.
    }
    return Verdict::Waiting;
}

// The head first, then the nonce: a transfer taken while the nonce is read cannot be
// called expired by a head read after it.
IntentResolver::Verdict IntentResolver::byNonce(const SendIntent& intent, const WalletTx& row, QString* hash,
                                                QString* reason)
{
    const RpcCallResult head = rpc->getHeadResult();
    if (!head.answered)
        return head.reached ? Verdict::Unusable : Verdict::Unreachable;
    const std::optional<qint64> height = nodeNumber(head.object().value(QLatin1String("height")));
    if (!height)
        return Verdict::Unusable;
    const RpcCallResult used =
        rpc->rpcCallSyncResult(QStringLiteral("state.getNonce"), QJsonArray{intent.fromAddress, QStringLiteral("latest")});
    if (!used.answered)
        return used.reached ? Verdict::Unusable : Verdict::Unreachable;
    const std::optional<qint64> confirmedNonce = nodeNumber(used.value);
    if (!confirmedNonce)
        return Verdict::Unusable;
    if (*confirmedNonce > intent.nonce)
        return scanList(intent, row, *height, head.object().value(QLatin1String("hash")).toString(), hash, reason);

    // Unused: nothing at this nonce is in a block, so no list can tell more.
    scans.remove(intent.key);
    const QJsonValue bound = QJsonDocument::fromJson(intent.request).object().value(QLatin1String("valid_until"));
    const std::optional<qint64> validUntil = bound.isUndefined() ? std::nullopt : nodeNumber(bound);
    // Without a "valid_until" only a used nonce ends it.
    if (!validUntil || *validUntil > std::numeric_limits<qint64>::max() - finalityDepth
        || *height <= *validUntil + finalityDepth)
        return Verdict::Waiting;
    *reason = QStringLiteral("The transfer never reached the node and expired at height %1.").arg(*validUntil);
    return Verdict::NeverIncluded;
}

// The address's list, page by page, each page asked from where the last one ended (a
// node may give fewer than asked, so only an empty page ends the list), scanned as it
// comes. A pass reads at most its share of pages; the next one goes on from there.
IntentResolver::Verdict IntentResolver::scanList(const SendIntent& intent, const WalletTx& row, qint64 headHeight,
                                                 const QString& headHash, QString* hash, QString* reason)
{
    Scan scan = scans.value(intent.key, Scan{0, headHeight, headHash});
    if (scan.offset > 0 && !scanStillHolds(scan))
        scan = Scan{0, headHeight, headHash};
    const QString usedText =
        QStringLiteral("Nonce %1 was used by another transfer; this one can never be included.").arg(intent.nonce);
    while (pagesLeft > 0) {
        --pagesLeft;
        const RpcCallResult reply = rpc->rpcCallSyncResult(QStringLiteral("tx.listByAddress"),
                                                           QJsonArray{intent.fromAddress, kListLimit, scan.offset});
        if (!reply.answered)
            return reply.reached ? Verdict::Unusable : Verdict::Unreachable;
        if (!reply.value.isArray())
            return Verdict::Unusable;
        const QJsonArray items = reply.value.toArray();
        if (items.isEmpty()) {
            *reason = usedText;
            return Verdict::NeverIncluded;
        }
        for (const QJsonValue& value : items) {
            const QJsonObject tx = value.toObject();
            if (tx.value(QLatin1String("from")).toString() != intent.fromAddress
                || nodeNumber(tx.value(QLatin1String("nonce"))) != intent.nonce)
                continue;
            if (isOwn(intent, row, tx)) {
                *hash = tx.value(QLatin1String("hash")).toString();
                return Verdict::OnNode;
            }
            // Another transfer in a block at this nonce: the chain holds one per nonce.
            if (nodeNumber(tx.value(QLatin1String("blockNumber")))) {
                *reason = usedText;
                return Verdict::NeverIncluded;
            }
        }
        scan.offset += items.size();
        scans.insert(intent.key, scan);
    }
    return Verdict::Waiting;
}

bool IntentResolver::isOwn(const SendIntent& intent, const WalletTx& row, const QJsonObject& tx)
{
    const QString txHash = tx.value(QLatin1String("hash")).toString();
    if (txHash.isEmpty())
        return false;
    if (SendIntents::knownHashes(intent, row.txid).contains(txHash))
        return true;
    // Another row of this wallet, or a hash signed for another intent, is never this one.
    if (!database->getTransaction(txHash).txid.isEmpty())
        return false;
    for (const SendIntent& other : database->listSendIntents(intent.accountId)) {
        if (other.key != intent.key && other.signedHashes.contains(txHash))
            return false;
    }
    // Where an attempt's hash was never learnt (the wallet stopped before the backend
    // answered), what it pays is all there is to know it by.
    if (SendIntents::knowsEverySignedHash(intent))
        return false;
    if (tx.value(QLatin1String("to")).toString() != row.toAddress
        || nodeNumber(tx.value(QLatin1String("amount"))) != row.amount)
        return false;
    const std::optional<QString> data = SendIntents::callDataOf(intent);
    // A contract write whose call data was never written down matches by what it pays alone.
    return !data || SendIntents::normalizedCallData(tx.value(QLatin1String("data")).toString()) == *data;
}

// The chain still holds the block the scan began at, so nothing already read has moved.
bool IntentResolver::scanStillHolds(const Scan& scan)
{
    if (scan.height < 0 || scan.blockHash.isEmpty())
        return false;
    const RpcCallResult block = rpc->getBlockByNumberResult(scan.height, false);
    return block.answered && block.object().value(QLatin1String("hash")).toString() == scan.blockHash;
}
