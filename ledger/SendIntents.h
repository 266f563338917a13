#pragma once

#include "WalletDatabase.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The activity-database side of a send that is durable before it leaves: the intent
// row is written first, then moved to what the backend or the node says. Every step is
// one SQL transaction and walks the state rules (CREATED, SIGNED, BROADCAST, ...); the
// reservations end in the same step that resolves the row.
class SendIntents
{
public:
    // The row key of an intent whose hash is not known yet; never looks like a hash.
    static QString placeholderFor(const QString& key);
    static bool isPlaceholder(const QString& txid);

    // The account's intent `key` as stored now (its row may have been renamed meanwhile);
    // nothing once the intent is gone.
    static std::optional<SendIntent> byKey(WalletDatabase* database, const QString& accountId, const QString& key);
    static std::optional<SendIntent> current(WalletDatabase* database, const SendIntent& intent)
    {
        return byKey(database, intent.accountId, intent.key);
    }

    // The account's intents whose rows are still CREATED or SIGNED (outcome unknown), oldest first.
    static QList<SendIntent> unresolved(WalletDatabase* database, const QString& accountId);
    static bool isUnresolvedState(const QString& state);
    static bool isTerminalState(const QString& state);
    // Sent and not in a block that stands: the states in which the node may stop holding it.
    static bool isSentState(const QString& state);
    // Sent, and the node no longer holds it or its block left the chain: it may still be
    // taken (from another node, or again), so it keeps its nonce until it can never be.
    static bool isAdrift(const SendIntent& intent, const QString& state);
    // ... and nothing seen on the node says another transfer holds its nonce, nor that its
    // nonce is used: the same details pressed again are that transfer again.
    static bool mayBeOnNode(const SendIntent& intent, const QString& state);
    // Its nonce is used by a transfer the node has not shown, or it ended so (never one in a
    // block): it may have been paid, so the same details ask before they are signed anew.
    static bool mayHaveBeenPaid(const SendIntent& intent);

    // The account's sent intents that the node no longer holds and whose nonce no other
    // transfer holds: not one of the wallet's the node may still include, nor one seen on
    // the node. Each holds its nonce, so a new transfer behind it cannot be included.
    // Lowest nonce first.
    static QList<SendIntent> notHeld(WalletDatabase* database, const QString& accountId);
    // The same, among `live` (the account's live intents, as listLiveSendIntents reads them).
    static QList<SendIntent> notHeldAmong(WalletDatabase* database, const QList<SendIntent>& live);
    // An earlier send of the account holding a nonce that no transfer on the node holds:
    // one whose outcome is unknown, or a sent one the node no longer holds.
    struct NonceHolder
    {
        SendIntent intent;
        WalletTx row;
        bool notHeld = false;   // sent, and no longer held by the node
    };
    // The one with the lowest nonce below `nonce`, if any: a transfer at `nonce` waits behind it.
    // With the node's pending nonce read before that transfer was sent, a sent one at or
    // past it counts as no longer held too, whether or not the monitor has marked it yet.
    static std::optional<NonceHolder> nonceHolder(WalletDatabase* database, const QString& accountId, qint64 nonce,
                                                  std::optional<qint64> nodePendingNonce = std::nullopt);
    // Another live send of the account at exactly `nonce` (not `exceptKey`), one the node
    // may still include: a transfer refused for that nonce was refused because of it.
    static std::optional<NonceHolder> sameNonceHolder(WalletDatabase* database, const QString& accountId, qint64 nonce,
                                                      const QString& exceptKey);
    // The row's PENDING_OUT of its amount and FEE_RESERVED of its fee reserve, for the
    // entries its sender does not have yet (dated `createdAt`, else its first sighting).
    static bool ensureReservation(WalletDatabase* database, const WalletTx& row,
                                  std::optional<qint64> createdAt = std::nullopt);
    // What the row's PENDING_OUT and FEE_RESERVED entries hold back, as a positive figure.
    static qint64 reservedBy(WalletDatabase* database, const QString& txid);
    // The node said it holds (or no longer holds) the intent's sent transfer `txid`; a row
    // without an intent has no mark. Held again, no other transfer holds its nonce either.
    // False when the mark could not be written.
    static bool markNotHeld(WalletDatabase* database, const QString& txid, bool notHeld);
    // Another transfer, `hash` (empty: none), was seen holding the nonce of `txid`.
    static bool markTakenBy(WalletDatabase* database, const QString& txid, const QString& hash);
    // What the node's confirmed nonce, as just read, says of the intent of `txid`: whether
    // its nonce is used, and the lowest nonce below its own that the chain has not used
    // and no live send of the account holds (-1: none).
    static bool markNonce(WalletDatabase* database, const QString& txid, bool used, qint64 behind);
    // The lowest nonce from `confirmedNonce` up to (not including) `below` that no live
    // send of the account holds; -1 for none.
    static qint64 unheldNonce(WalletDatabase* database, const QString& accountId, qint64 confirmedNonce, qint64 below);
    // The same among the account's live sends as listed.
    static qint64 unheldNonceAmong(const QList<SendIntent>& live, qint64 confirmedNonce, qint64 below);
    // The node does not hold the sent transfer `txid`: marked so, its reservation kept, as one unit.
    static bool holdBack(WalletDatabase* database, const QString& txid);
    // The node holds it, in no block: MEMPOOL (from BROADCAST or REORGED), its mark cleared,
    // its reservation kept, as one unit.
    static bool recordHeld(WalletDatabase* database, const QString& txid);

    // The nonce of a new transfer: the node's pending nonce, or one past the highest
    // nonce among the account's sends the node may still include (every intent whose row
    // is not FAILED or DROPPED, sent ones too) when that is larger; but a nonce below that
    // which the chain has not used (from `nodeConfirmedNonce` on) and no live send holds
    // comes first, as nothing later can be included before it.
    static qint64 nextNonce(WalletDatabase* database, const QString& accountId, qint64 nodePendingNonce,
                            std::optional<qint64> nodeConfirmedNonce = std::nullopt);

    // `row` (state CREATED, txid the placeholder of intent.key), its PENDING_OUT and
    // FEE_RESERVED entries, the intent and its idempotency key, as one unit.
    static bool write(WalletDatabase* database, const WalletTx& row, const SendIntent& intent, QString* error);

    // The node took the transfer: the row becomes `hash` in `state` (BROADCAST, MEMPOOL
    // or CONFIRMED) with its raw bytes; a transfer in a block gives its reservation
    // back. The intent stays with the row until it ends, so a re-send finds it sent.
    static bool recordSent(WalletDatabase* database, const QString& txid, const QString& hash,
                           const QString& state, const QByteArray& rawTx, QString* error);
    // A sent transfer the node's lookups had lost is in a block under `hash` (its own, or
    // another hash the wallet signed for it): the row becomes `hash`, CONFIRMED in that
    // block, its reservation settled and its mark cleared, as one unit.
    static bool recordIncluded(WalletDatabase* database, const QString& txid, const QString& hash,
                               qint64 blockHeight, const QString& blockHash, int confirmations,
                               QString* error = nullptr);
    // ... in a block the finality depth below the head: it paid. The row becomes `hash`,
    // FINAL in that block, its reservation released and its mark cleared, as one unit.
    static bool recordFinal(WalletDatabase* database, const QString& txid, const QString& hash, qint64 blockHeight,
                            const QString& blockHash, int confirmations, QString* error = nullptr);
    // A CONFIRMED sent transfer the node no longer has in a block: REORGED, in no block, its
    // amount and fee held back again until it ends, as one unit.
    static bool recordReorged(WalletDatabase* database, const QString& txid);
    // Outcome unknown but the hash is known: the row becomes `hash`, SIGNED; the intent
    // and the reservation stay until the monitor resolves them.
    static bool recordSigned(WalletDatabase* database, const QString& txid, const QString& hash);
    // Certainly never included: FAILED with the reason, reservation released, intent resolved.
    static bool recordNotSent(WalletDatabase* database, const QString& txid, const QString& reason,
                              QString* error = nullptr);
    // A sent transfer the node no longer holds can never be included now (its nonce is
    // used in a final block, or it expired): DROPPED with the reason, reservation
    // released, intent gone, as one unit.
    static bool recordDropped(WalletDatabase* database, const QString& txid, const QString& reason,
                              QString* error = nullptr);
    // Its nonce is used, and it can no longer change, but the node never showed which
    // transfer used it: DROPPED (a sent one) or FAILED, its reservation released, with
    // `reason`. It may have been paid, so its intent stays, asking before the same details
    // are signed anew.
    static bool recordUnexplained(WalletDatabase* database, const QString& txid, const QString& reason);
    // The attempt signed the very transfer another row (`hash`) holds: nothing of this
    // intent's own went out. Ended as recordNotSent ends it, with `reason`.
    static bool recordSameAs(WalletDatabase* database, const QString& txid, const QString& hash,
                             const QString& reason, QString* error);

    // Runs `steps`; when they fail, *error (if still empty) gets the database's first complaint.
    static bool withFirstError(WalletDatabase* database, const std::function<bool()>& steps, QString* error);

    // Hex call data (lower case, no "0x") as the chain shows it; nothing for text that is not hex.
    static std::optional<QString> normalizedCallData(const QString& text);
    // The call data the intent's transfer carries: a transfer's from its request ("" for
    // none), a contract write's as stored; nothing when the wallet does not know it.
    static std::optional<QString> callDataOf(const SendIntent& intent);
    // What the wallet knows it signed for an intent. Every attempt is counted before it
    // leaves and every hash an answer names is kept, so fewer hashes than attempts means
    // something was signed that the wallet cannot name.
    // Counts a re-send; false when the count could not be written: then it must not leave.
    static bool countAttempt(WalletDatabase* database, const SendIntent& intent);
    // Keeps a hash an attempt's answer named; one that cannot be written leaves the intent
    // matched by what it pays, which is the safe side.
    static void keepSignedHash(WalletDatabase* database, const SendIntent& intent, const QString& hash);
    // Every hash the wallet has learnt for the intent's transfers (its row's too).
    static QStringList knownHashes(const SendIntent& intent, const QString& rowTxid);
    // True when each attempt's backend answer named the hash it signed: nothing of the
    // intent's can be on the node under another hash.
    static bool knowsEverySignedHash(const SendIntent& intent);

private:
    // The row renamed to `hash` and walked, through CONFIRMED, to `state` in that block.
    static bool recordInBlock(WalletDatabase* database, const QString& txid, const QString& hash,
                              qint64 blockHeight, const QString& blockHash, int confirmations,
                              const QString& state, QString* error);
    // Moves the row forward along CREATED, SIGNED, BROADCAST to `state`, one allowed step at a time.
    static bool advance(WalletDatabase* database, WalletTx tx, const QString& state);
    static bool releaseReservation(WalletDatabase* database, const QString& txid);
    // The row's PENDING_OUT of its amount and FEE_RESERVED of its fee reserve.
    static bool bookReservation(WalletDatabase* database, const WalletTx& row);
    // `state` (FAILED or DROPPED) with the reason, reservation released, intent gone, as one unit.
    static bool endWith(WalletDatabase* database, const QString& txid, const QString& state, const QString& reason,
                        QString* error);
    static bool inOneUnit(WalletDatabase* database, const std::function<bool()>& steps, QString* error);
};
