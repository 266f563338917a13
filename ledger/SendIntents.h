#pragma once

#include "WalletDatabase.h"

#include <QByteArray>
#include <QString>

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

    // The account's intents whose rows are still CREATED or SIGNED (outcome unknown), oldest first.
    static QList<SendIntent> unresolved(WalletDatabase* database, const QString& accountId);
    static bool isUnresolvedState(const QString& state);
    static bool isTerminalState(const QString& state);

    // The nonce of a new transfer: the node's pending nonce, or one past the highest
    // nonce among the account's unresolved intents when that is larger.
    static qint64 nextNonce(WalletDatabase* database, const QString& accountId, qint64 nodePendingNonce);

    // `row` (state CREATED, txid the placeholder of intent.key), its PENDING_OUT and
    // FEE_RESERVED entries, the intent and its idempotency key, as one unit.
    static bool write(WalletDatabase* database, const WalletTx& row, const SendIntent& intent, QString* error);

    // The node took the transfer: the row becomes `hash` in `state` (BROADCAST, MEMPOOL
    // or CONFIRMED) with its raw bytes; a transfer in a block gives its reservation
    // back. The intent stays with the row until it ends, so a re-send finds it sent.
    static bool recordSent(WalletDatabase* database, const QString& txid, const QString& hash,
                           const QString& state, const QByteArray& rawTx, QString* error);
    // Outcome unknown but the hash is known: the row becomes `hash`, SIGNED; the intent
    // and the reservation stay until the monitor resolves them.
    static bool recordSigned(WalletDatabase* database, const QString& txid, const QString& hash);
    // Certainly never included: FAILED with the reason, reservation released, intent resolved.
    static bool recordNotSent(WalletDatabase* database, const QString& txid, const QString& reason,
                              QString* error = nullptr);

private:
    // Moves the row forward along CREATED, SIGNED, BROADCAST to `state`, one allowed step at a time.
    static bool advance(WalletDatabase* database, WalletTx tx, const QString& state);
    static bool releaseReservation(WalletDatabase* database, const QString& txid);
    static bool inOneUnit(WalletDatabase* database, const std::function<bool()>& steps, QString* error);
};
