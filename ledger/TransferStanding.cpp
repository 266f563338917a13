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

std::optional<TransferStanding::NamedBlock> TransferStanding::namedBlock(const QJsonObject& sighting)
{
    NamedBlock named{replyHeight(sighting), statusBlockHash(sighting)};
    if (named.height < 0 && named.hash.isEmpty())
        return std::nullopt;
    return named;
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
        return withNonce(evidence, looked.kind == Kind::InBlock ? looked : listed);
    if (looked.kind == Kind::Held || listed.kind == Kind::TakenByAnother || listed.kind == Kind::Held)
        return withNonce(evidence, looked.kind == Kind::Held ? looked : listed);
    // The list's own word that it left or was refused counts where the lookup says nothing.
    return withNonce(evidence, looked.kind == Kind::Unknown && listed.kind != Kind::Unknown ? listed : looked);
}

TransferStanding::Verdict TransferStanding::withNonce(const Evidence& evidence, Verdict verdict)
{
    if (!evidence.confirmedNonce || evidence.nonce < 0)
        return verdict;
    const bool past = evidence.validUntil && evidence.headHeight >= 0
        && *evidence.validUntil <= std::numeric_limits<qint64>::max() - evidence.finalityDepth
        && evidence.headHeight > *evidence.validUntil + evidence.finalityDepth;
    if (*evidence.confirmedNonce <= evidence.nonce) {
        // Unused: nothing at its nonce is in a block, and past its validity nothing can be.
        const bool open = verdict.kind == Kind::Unknown || verdict.kind == Kind::NotHeld
            || verdict.kind == Kind::Held || verdict.kind == Kind::TakenByAnother;
        if (open && past)
            verdict.kind = Kind::Expired;
        return verdict;
    }
    // Used in a block: what was seen there stands; a transfer seen only out of a block lags.
    const bool seenInBlock = verdict.kind == Kind::InBlock || verdict.kind == Kind::Final
        || verdict.kind == Kind::UsedByAnother || (verdict.kind == Kind::TakenByAnother && verdict.blockHeight >= 0);
    // A refusal ends a row, but one whose block was replaced keeps its nonce until the chain
    // shows what took it.
    if (seenInBlock || (verdict.kind == Kind::Refused && evidence.row.state != TxState::kReorged))
        return verdict;
    Verdict used;
    // Its own transfer, if that is what used the nonce, was included by its valid_until:
    // past it by the depth, nothing the node can still show would change the row.
    used.kind = past && evidence.listShowsNothing ? Kind::UsedUnseen : Kind::NonceUsed;
    return used;
}

TransferStanding::Verdict TransferStanding::fromListed(const Evidence& evidence)
{
    Verdict verdict;
    if (!evidence.listed)
        return verdict;
    const QJsonObject& tx = *evidence.listed;
    verdict.hash = tx.value(QLatin1String("hash")).toString();
    const std::optional<NamedBlock> named = namedBlock(tx);
    // A list that still names a block found gone lags the chain as a lookup can.
    if (named && isGone(evidence.gone, named->height, named->hash))
        return verdict;
    const bool inBlock = named && named->height >= 0;
    if (inBlock) {
        verdict.blockHeight = named->height;
        verdict.blockHash = named->hash;
        verdict.confirmations =
            evidence.headHeight >= 0 ? confirmationsAt(named->height, evidence.headHeight).value_or(1) : 1;
    }
    // Only a block the finality depth below the head read first can no longer be replaced.
    const bool final = inBlock && evidence.headHeight >= 0 && evidence.headHeight - named->height >= evidence.finalityDepth;
    const QString word = normalizedStatus(tx);
    if (evidence.listedIsOwn) {
        if (inBlock)
            verdict.kind = final ? Kind::Final : Kind::InBlock;
        else if (word == QLatin1String("pending"))
            verdict.kind = Kind::Held;   // the node holds it, whatever its lookups say
        else if (word == QLatin1String("rejected")) {
            verdict.kind = Kind::Refused;
            verdict.reason = refusalReason(tx);
        } else if (isOutOfBlockWord(word))
            verdict.kind = Kind::NotHeld;
        return verdict;
    }
    if (inBlock)
        verdict.kind = final ? Kind::UsedByAnother : Kind::TakenByAnother;
    // A refused or dropped one holds nothing.
    else if (word == QLatin1String("pending"))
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
        const std::optional<NamedBlock> named = namedBlock(reply);
        // In a block it does not name: the node has it, and where is not said.
        if (!named) {
            verdict.kind = Kind::Held;
            return verdict;
        }
        if (isGone(evidence.gone, named->height, named->hash))
            return Verdict();
        verdict.blockHeight = named->height;
        verdict.blockHash = named->hash;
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

namespace {

// What the list shows of a CONFIRMED row's transfer, weighed against the row's block.
enum class ListedAt { Nothing, Here, Away };

ListedAt listedAt(const TransferStanding::Evidence& evidence)
{
    if (!evidence.listed)
        return ListedAt::Nothing;
    const WalletTx& row = evidence.row;
    const std::optional<TransferStanding::NamedBlock> named = TransferStanding::namedBlock(*evidence.listed);
    if (named && isGone(evidence.gone, named->height, named->hash))
        return ListedAt::Nothing;
    const bool inBlock = named && named->height >= 0;
    if (!evidence.listedIsOwn)
        // Another transfer at its nonce in a block: its own is in none.
        return inBlock ? ListedAt::Away : ListedAt::Nothing;
    if (!inBlock)
        return ListedAt::Away;
    const bool here = named->height == row.blockHeight && (named->hash.isEmpty() || named->hash == row.blockHash);
    return here ? ListedAt::Here : ListedAt::Away;
}

} // namespace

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

    // A row the node named no block hash for is final only once its block is named.
    if (row.blockHash.isEmpty())
        return forConfirmedWithoutHash(evidence, verdict);
    switch (evidence.block) {
    case BlockAnswer::Gone:
        return as(Kind::BlockGone);
    case BlockAnswer::Stands:
        // It is in that block, whatever a lookup says.
        return as(deep ? Kind::Final : Kind::Unknown);
    case BlockAnswer::NoAnswer: {
        // A node that never answers for blocks holds no row for ever: its own lookup and
        // its list are what the chain says. "not_found" says nothing of a block the
        // transfer was seen in.
        bool lookupHere = false;
        if (evidence.lookup) {
            const QJsonObject& reply = *evidence.lookup;
            if (isInBlockWord(word) && !namesRowBlock(row, reply)) {
                // In another block: its own is no longer where it is, unless that block is
                // one found gone, a lagging answer.
                if (!isGone(evidence.gone, replyHeight(reply), statusBlockHash(reply)))
                    return as(Kind::BlockGone);
            } else if (word == QLatin1String("reorged_out") || word == QLatin1String("rejected")) {
                return as(Kind::BlockGone);
            } else if (isInBlockWord(word)) {
                lookupHere = true;
                // Naming that block with the finality depth of confirmations of its own.
                const bool lookupFinal = !statusBlockHash(reply).isEmpty()
                    && replyConfirmations(reply) >= evidence.finalityDepth;
                if (deep && lookupFinal)
                    return as(Kind::Final);
            }
        }
        switch (listedAt(evidence)) {
        case ListedAt::Here:
            return as(deep ? Kind::Final : Kind::Unknown);
        case ListedAt::Away:
            // The lookup's sighting in its block outweighs the list's.
            return as(lookupHere ? Kind::Unknown : Kind::BlockGone);
        case ListedAt::Nothing:
            break;
        }
        // Nothing at its nonce is in a block of the chain: neither is its own transfer.
        const bool nonceUnused = evidence.confirmedNonce && evidence.nonce >= 0 && *evidence.confirmedNonce <= evidence.nonce;
        return as(nonceUnused && !lookupHere ? Kind::BlockGone : Kind::Unknown);
    }
    case BlockAnswer::NotAsked:
        break;
    }
    // A lookup that puts it elsewhere, or nowhere, is weighed against its block.
    const bool elsewhere = isInBlockWord(word) && !namesRowBlock(row, *evidence.lookup);
    return as(deep || elsewhere || isOutOfBlockWord(word) ? Kind::AskBlock : Kind::Unknown);
}

TransferStanding::Verdict TransferStanding::forConfirmedWithoutHash(const Evidence& evidence, Verdict verdict)
{
    const WalletTx& row = evidence.row;
    auto as = [&verdict](Kind kind) {
        verdict.kind = kind;
        return verdict;
    };
    // Where a sighting names its block, the caller records it; then the block decides.
    auto named = [&](const NamedBlock& block) {
        if (block.height >= 0 && row.blockHeight >= 0 && block.height != row.blockHeight)
            return as(Kind::BlockGone);
        if (block.hash.isEmpty() || isGone(evidence.gone, block.height, block.hash))
            return as(Kind::Unknown);
        verdict.blockHash = block.hash;
        verdict.blockHeight = row.blockHeight >= 0 ? row.blockHeight : block.height;
        return as(Kind::InBlock);
    };
    if (evidence.lookup) {
        const QString word = normalizedStatus(*evidence.lookup);
        if (isOutOfBlockWord(word))
            return as(Kind::BlockGone);
        if (isInBlockWord(word)) {
            if (const std::optional<NamedBlock> block = namedBlock(*evidence.lookup))
                return named(*block);
        }
    }
    if (evidence.listed && evidence.listedIsOwn) {
        const std::optional<NamedBlock> block = namedBlock(*evidence.listed);
        if (block && block->height >= 0)
            return named(*block);
        return as(Kind::BlockGone);
    }
    return as(Kind::Unknown);
}
