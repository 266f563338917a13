#include "TransferStanding.h"

#include "IntentScan.h"
#include "SafeNumbers.h"
#include "TransactionStates.h"
#include "TransactionStatusVocabulary.h"

#include <limits>

namespace {

using Kind = TransferStanding::Kind;
using Verdict = TransferStanding::Verdict;

bool isInBlockWord(const QString& word)
{
    return word == QLatin1String("confirmed") || word == QLatin1String("finalized");
}

// The node has it in no block (or does not know it at all).
bool isOutOfBlockWord(const QString& word)
{
    return word == QLatin1String("not_found") || word == QLatin1String("rejected")
        || word == QLatin1String("reorged_out");
}

QString refusalReason(const QJsonObject& reply)
{
    for (const char* key : {"reason", "error", "details"}) {
        const QJsonValue value = reply.value(QLatin1String(key));
        if (value.isString() && !value.toString().isEmpty())
            return value.toString();
    }
    return QStringLiteral("Transaction rejected");
}

// Whether a status reply puts the transfer in the row's own block; a reply that names no
// block says nothing of a move.
bool namesRowBlock(const WalletTx& row, const QJsonObject& reply)
{
    const QString hash = statusBlockHash(reply);
    const qint64 height = TransferStanding::replyHeight(reply);
    return (hash.isEmpty() || hash == row.blockHash) && (height < 0 || height == row.blockHeight);
}

bool isGone(const GoneBlocks* gone, qint64 height, const QString& hash)
{
    return gone && gone->contains(height, hash);
}

} // namespace

// ---- Blocks found gone ----

QString GoneBlocks::keyOf(qint64 height, const QString& hash)
{
    return QString::number(height) + QLatin1Char(':') + hash;
}

void GoneBlocks::add(qint64 height, const QString& hash)
{
    const QString key = keyOf(height, hash);
    if (keys.contains(key))
        return;
    keys.insert(key, true);
    order.append(key);
    if (order.size() > kKept)
        keys.remove(order.takeFirst());
}

void GoneBlocks::remove(qint64 height, const QString& hash)
{
    const QString key = keyOf(height, hash);
    if (keys.remove(key) > 0)
        order.removeOne(key);
}

bool GoneBlocks::contains(qint64 height, const QString& hash) const
{
    return !hash.isEmpty() && keys.contains(keyOf(height, hash));
}

// ---- Reading a reply ----

qint64 TransferStanding::replyHeight(const QJsonObject& reply)
{
    qint64 height = parseStatusIntField(reply, "included_height", -1);
    if (height < 0)
        height = parseStatusIntField(reply, "includedHeight", -1);
    if (height < 0)
        height = parseStatusIntField(reply, "blockNumber", -1);
    return height;
}

int TransferStanding::replyConfirmations(const QJsonObject& reply)
{
    const qint64 count = parseStatusIntField(reply, "confirmations", 0);
    if (count < 1 || count > std::numeric_limits<int>::max())
        return 1;
    return static_cast<int>(count);
}

std::optional<int> TransferStanding::confirmationsAt(qint64 blockHeight, qint64 headHeight)
{
    if (blockHeight < 0)
        return std::nullopt;
    const qint64 count =
        SafeNumbers::saturatingAdd(SafeNumbers::saturatingAdd(headHeight, -blockHeight), qint64(1));
    if (count < std::numeric_limits<int>::min() || count > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(count);
}

// ---- The decision ----

TransferStanding::Verdict TransferStanding::judge(const Evidence& evidence)
{
    if (evidence.row.state == TxState::kConfirmed)
        return forConfirmed(evidence);
    // In no block of the chain as stored: the wallet's own transfer seen in a block first,
    // then what holds its nonce, then what the lookup says of it.
    const Verdict listed = fromListed(evidence);
    if (listed.kind == Kind::InBlock || listed.kind == Kind::Final)
        return listed;
    const Verdict looked = fromLookup(evidence);
    if (looked.kind == Kind::InBlock || listed.kind == Kind::UsedByAnother)
        return looked.kind == Kind::InBlock ? looked : listed;
    if (looked.kind == Kind::Held || listed.kind == Kind::TakenByAnother)
        return looked.kind == Kind::Held ? looked : listed;
    return looked;
}

TransferStanding::Verdict TransferStanding::fromListed(const Evidence& evidence)
{
    Verdict verdict;
    if (!evidence.listed)
        return verdict;
    const QJsonObject& tx = *evidence.listed;
    verdict.hash = tx.value(QLatin1String("hash")).toString();
    const std::optional<qint64> height = IntentScan::nodeNumber(tx.value(QLatin1String("blockNumber")));
    const QString blockHash = tx.value(QLatin1String("blockHash")).toString();
    // A list that still names a block found gone lags the chain as a lookup can.
    const bool inBlock = height && *height >= 0 && !isGone(evidence.gone, *height, blockHash);
    if (inBlock) {
        verdict.blockHeight = *height;
        verdict.blockHash = blockHash;
        verdict.confirmations = evidence.headHeight >= 0 ? confirmationsAt(*height, evidence.headHeight).value_or(1) : 1;
    }
    // Only a block the finality depth below the head read first can no longer be replaced.
    const bool final = inBlock && evidence.headHeight >= 0 && evidence.headHeight - *height >= evidence.finalityDepth;
    if (evidence.listedIsOwn) {
        // Listed but in no block: the node may hold it, which a nonce could not tell.
        if (inBlock)
            verdict.kind = final ? Kind::Final : Kind::InBlock;
        return verdict;
    }
    if (inBlock)
        verdict.kind = final ? Kind::UsedByAnother : Kind::TakenByAnother;
    // A refused or dropped one holds nothing.
    else if (normalizedStatus(tx) == QLatin1String("pending"))
        verdict.kind = Kind::TakenByAnother;
    return verdict;
}

TransferStanding::Verdict TransferStanding::fromLookup(const Evidence& evidence)
{
    Verdict verdict;
    if (!evidence.lookup)
        return verdict;
    const QJsonObject& reply = *evidence.lookup;
    verdict.hash = evidence.lookupHash;
    const QString word = normalizedStatus(reply);
    if (isInBlockWord(word)) {
        verdict.blockHeight = replyHeight(reply);
        verdict.blockHash = statusBlockHash(reply);
        if (isGone(evidence.gone, verdict.blockHeight, verdict.blockHash))
            return Verdict();
        verdict.kind = Kind::InBlock;
        verdict.confirmations = replyConfirmations(reply);
    } else if (word == QLatin1String("pending")) {
        verdict.kind = Kind::Held;
    } else if (word == QLatin1String("not_found") || word == QLatin1String("reorged_out")) {
        verdict.kind = Kind::NotHeld;
    } else if (word == QLatin1String("rejected")) {
        verdict.kind = Kind::Refused;
        verdict.reason = refusalReason(reply);
    }
    return verdict;
}

TransferStanding::Verdict TransferStanding::forConfirmed(const Evidence& evidence)
{
    const WalletTx& row = evidence.row;
    Verdict verdict;
    verdict.hash = row.txid;
    verdict.blockHeight = row.blockHeight;
    verdict.blockHash = row.blockHash;
    const std::optional<int> count =
        evidence.headHeight >= 0 ? confirmationsAt(row.blockHeight, evidence.headHeight) : std::nullopt;
    verdict.confirmations = count.value_or(row.confirmations);
    const bool deep = count && *count >= evidence.finalityDepth;
    const QString word = evidence.lookup ? normalizedStatus(*evidence.lookup) : QString();
    auto as = [&verdict](Kind kind) {
        verdict.kind = kind;
        return verdict;
    };

    // A row the node named no block hash for has nothing to ask about: its lookups decide.
    if (row.blockHash.isEmpty()) {
        const bool moved = isInBlockWord(word) && !namesRowBlock(row, *evidence.lookup);
        if (isOutOfBlockWord(word) || moved)
            return as(Kind::BlockGone);
        return as(deep ? Kind::Final : Kind::Unknown);
    }
    switch (evidence.block) {
    case BlockAnswer::Gone:
        return as(Kind::BlockGone);
    case BlockAnswer::Stands:
        // It is in that block, whatever a lookup says.
        return as(deep ? Kind::Final : Kind::Unknown);
    case BlockAnswer::NoAnswer: {
        // A node that never answers for blocks holds no row for ever: its own lookup is what
        // the chain says. "not_found" says nothing of a block the transfer was seen in.
        if (!evidence.lookup)
            return as(Kind::Unknown);
        const QJsonObject& reply = *evidence.lookup;
        if (isInBlockWord(word) && !namesRowBlock(row, reply)) {
            // In another block: its own is no longer where it is, unless that block is one
            // found gone, a lagging answer.
            const bool stale = isGone(evidence.gone, replyHeight(reply), statusBlockHash(reply));
            return as(stale ? Kind::Unknown : Kind::BlockGone);
        }
        if (word == QLatin1String("reorged_out") || word == QLatin1String("rejected"))
            return as(Kind::BlockGone);
        // Naming that block with the finality depth of confirmations of its own.
        const bool lookupFinal = isInBlockWord(word) && !statusBlockHash(reply).isEmpty()
            && replyConfirmations(reply) >= evidence.finalityDepth;
        return as(deep && lookupFinal ? Kind::Final : Kind::Unknown);
    }
    case BlockAnswer::NotAsked:
        break;
    }
    // A lookup that puts it elsewhere, or nowhere, is weighed against its block.
    const bool elsewhere = isInBlockWord(word) && !namesRowBlock(row, *evidence.lookup);
    return as(deep || elsewhere || isOutOfBlockWord(word) ? Kind::AskBlock : Kind::Unknown);
}
