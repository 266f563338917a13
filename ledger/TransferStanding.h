#pragma once

#include "WalletDatabase.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// Blocks the wallet has found no longer in the chain, by height and hash. A lookup or a
// list entry that names one of them is asked about again: an answer holds for its moment,
// and the chain may go back to a block it left. Until then such a sighting shows nothing
// of where the transfer is now. The newest few hundred are kept.
class GoneBlocks
{
public:
    void add(qint64 height, const QString& hash);
    // Found in the chain again (the chain went back to it).
    void remove(qint64 height, const QString& hash);
    bool contains(qint64 height, const QString& hash) const;
    // A block's key, by height and hash.
    static QString keyOf(qint64 height, const QString& hash);

private:
    static constexpr int kKept = 512;
    QList<QString> order;
    QHash<QString, bool> keys;
};

// Where a row's transfer stands, decided in this one place from what the node showed of
// the transfers the wallet signed for it: a lookup by hash, the node's list, the block the
// row stands in, and the head. The monitor's checks and the resolver's passes both ask it,
// so neither undoes what the other wrote.
//
// What the node shows of the wallet's own transfer outweighs what its numbers suggest: a
// nonce read only says that some transfer holds a nonce, never which. The wallet's own
// transfer seen in a block is included, whatever another lookup says; a CONFIRMED row
// stands or falls with its block, and a sighting that names a block found gone (and not
// found standing when asked again) shows nothing. The confirmed nonce says only that the
// row's nonce is used: the row then blocks nothing, and ends unexplained only once nothing
// the node can still show would change it.
class TransferStanding
{
public:
    enum class Kind {
        Unknown,          // nothing here moves the row: it stays as stored
        Held,             // the node holds it, in no block
        InBlock,          // in `block`, not final yet
        Final,            // in `block`, deep enough that it can no longer be replaced
        NotHeld,          // the node does not hold it; another node may still take it
        Refused,          // the node refused it for good (`reason`)
        AskBlock,         // a CONFIRMED row: only its block can say; ask whether it stands
        BlockGone,        // the block it stood in is no longer in the chain
        TakenByAnother,   // another transfer holds its nonce, pending or in a block not final
        UsedByAnother,    // another transfer at its nonce is in a final block: never included
        NonceUsed,        // its nonce is used in a block by a transfer not seen: it blocks nothing
        UsedUnseen,       // ... and the head is past its valid_until by the depth: it can no longer change
        Expired,          // its nonce unused and the head past its valid_until by the depth
    };

    struct Verdict
    {
        Kind kind = Kind::Unknown;
        QString hash;             // the transfer seen: the row's own, or the other at its nonce
        qint64 blockHeight = -1;
        QString blockHash;
        int confirmations = 0;
        QString reason;
    };

    enum class BlockAnswer { NotAsked, Stands, Gone, NoAnswer };

    // What the node showed; what was not asked is left empty.
    struct Evidence
    {
        WalletTx row;                        // as stored now
        std::optional<QJsonObject> lookup;   // the node's answered status of `lookupHash`
        QString lookupHash;
        std::optional<QJsonObject> listed;   // the list's transfer at the row's nonce
        bool listedIsOwn = false;            // signed for the row's intent
        // The list was asked for the row's nonce and shows nothing there: read to its end,
        // or not answered (a node without one).
        bool listShowsNothing = false;
        BlockAnswer block = BlockAnswer::NotAsked;   // the row's own block (CONFIRMED)
        qint64 headHeight = -1;              // -1: not read
        int finalityDepth = 10;
        const GoneBlocks* gone = nullptr;
        // The row's nonce and its valid_until, and the sender's confirmed nonce read after
        // the head; what is unknown is left empty.
        qint64 nonce = -1;
        std::optional<qint64> validUntil;
        std::optional<qint64> confirmedNonce;
    };

    static Verdict judge(const Evidence& evidence);

    // The block height a status reply names: the first of its keys that reads 0 or more.
    static qint64 replyHeight(const QJsonObject& reply);
    // Its confirmation count, at least 1; a count that does not fit an int reads 1.
    static int replyConfirmations(const QJsonObject& reply);
    // A row's confirmations at the head, counting its own block; none without a block.
    static std::optional<int> confirmationsAt(qint64 blockHeight, qint64 headHeight);
    // The block a lookup or list entry names, if it names one (a hash, or at least a height).
    struct NamedBlock
    {
        qint64 height = -1;
        QString hash;
    };
    static std::optional<NamedBlock> namedBlock(const QJsonObject& sighting);

private:
    static Verdict fromListed(const Evidence& evidence);
    static Verdict fromLookup(const Evidence& evidence);
    static Verdict forConfirmed(const Evidence& evidence);
    static Verdict forConfirmedWithoutHash(const Evidence& evidence, Verdict verdict);
    // What the confirmed nonce and the row's validity add to a verdict.
    static Verdict withNonce(const Evidence& evidence, Verdict verdict);
};
