#pragma once

#include "SendRoadTexts.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

class SendAttempts;

// The activity-database side of one transfer or contract write from a screen: the nonce
// is fixed and the intent row written (with its reservation) before the backend is asked;
// what the backend says is then recorded without ever calling a possibly sent transfer
// failed. It reads nothing from the node (SendNodeReads does) and shows nothing.
class SendRoad
{
public:
    // What a screen shows once an attempt has been recorded. AlreadySent: the attempt
    // signed the very transfer another row of the wallet holds (`hash`); its own intent
    // and reservation have ended.
    enum class Verdict { Sent, NotSent, Unknown, AlreadySent };

    struct Recorded
    {
        Verdict verdict = Verdict::NotSent;
        QString hash;
        QString message;       // the failure text for NotSent and Unknown
        bool recorded = true;  // false when the database refused the write
        QString reason;        // then the database's own words
    };

    using Words = SendRoadWords;

    // Gas every transfer and contract write is signed for.
    static constexpr qint64 kGasLimit = 21000;
    // Blocks a send stays valid when its form leaves "valid until" empty: well over half
    // an hour at a block every few seconds, so a late delivery still lands, and yet
    // every send has a height past which it can never be included.
    static constexpr qint64 kValidityBlocks = 600;
    // The fee a transfer of this fee per gas reserves (0 without one); saturates.
    static qint64 reserveFor(qint64 maxFee);

    // What the node said before the intent is written: its pending nonce (needed without
    // a nonce override) and its head height (needed without a "valid_until").
    struct NodeNumbers
    {
        std::optional<qint64> pendingNonce;
        std::optional<qint64> headHeight;
        // Where read: a nonce from here on that no live send holds is taken first.
        std::optional<qint64> confirmedNonce;
    };

    // Writes a new intent for `request` sent with `operation` from the account: the
    // nonce is `nonceOverride`, or the larger of the node's pending nonce and one past
    // the account's sends the node may still include, worked out now, unless a nonce below
    // that is unused by the chain and held by no live send (it comes first); it goes into the
    // request, and so does a "valid_until" of the head plus kValidityBlocks where it has
    // none. `row` carries the figures (recipient, amount, fee reserve); `callData` the hex
    // a contract write's transfer will carry, where known. The attempt is marked running
    // before the write. Nothing with *error when nothing was written.
    static std::optional<SendIntent> writeNew(WalletDatabase* database, SendAttempts* attempts, WalletTx row,
                                              const QString& fromAddress, const QString& operation,
                                              QJsonObject request, std::optional<qint64> nonceOverride,
                                              const NodeNumbers& node, QString* error,
                                              const QString& callData = QString());

    // The account's intents still unresolved, oldest first.
    static QList<SendIntent> unresolved(WalletDatabase* database, const QString& accountId);
    // The intent whose request `request` repeats in every key but the nonce, the fee per
    // gas (which the estimator may have moved since) and a "valid_until" the wallet chose:
    // an unresolved one, a sent one adrift that may still be on the node (the same details
    // are that transfer again), one whose outcome the user was told is unknown and that
    // has since reached the node, or one that may have been paid.
    static std::optional<SendIntent> retryOf(WalletDatabase* database, const QString& accountId,
                                             const QString& operation, const QJsonObject& request);
    // The intent's row is on the node already: a re-send would change nothing. A sent one
    // adrift (the node no longer holds it, or its block left the chain) is not.
    static bool isOnNode(WalletDatabase* database, const SendIntent& intent);
    // A sent one adrift that nothing seen on the node has replaced: sending its details
    // again sends that same transfer.
    static bool isAdrift(WalletDatabase* database, const SendIntent& intent);
    // Its nonce is used by a transfer the node never showed: it may have been paid, and the
    // same details are signed anew only on purpose.
    static bool mayHaveBeenPaid(WalletDatabase* database, const SendIntent& intent);
    // The intent's row is still CREATED or SIGNED.
    static bool isUnresolved(WalletDatabase* database, const SendIntent& intent);
    // The user has been told what became of it: a repeat is a new transfer from now on.
    static void forgetUnknownOutcome(WalletDatabase* database, const SendIntent& intent);
    // The current hash (or placeholder) of the row of the account's intent `key`; empty
    // once the intent is gone.
    static QString rowOf(WalletDatabase* database, const QString& accountId, const QString& key);
    static QString rowOf(WalletDatabase* database, const SendIntent& intent)
    {
        return rowOf(database, intent.accountId, intent.key);
    }
    static QJsonObject requestOf(const SendIntent& intent);

    // For a re-send: counts the attempt and marks it running; call just before the
    // backend is asked. False (nothing marked) when the count could not be written:
    // then it must not be sent.
    static bool beginAttempt(WalletDatabase* database, SendAttempts* attempts, const SendIntent& intent);
    // Records the attempt's end on the intent's row and ends the running mark. A refusal
    // behind an earlier transfer holding a lower nonce is recorded with the held-nonce
    // explanation first and the node's words after it; `nodePendingNonce`, the node's
    // pending nonce read before the send, if it was, finds a sent one the node no longer
    // holds before the monitor has looked.
    static Recorded record(WalletDatabase* database, SendAttempts* attempts, const SendIntent& intent,
                           const SendAttempt& attempt, int finalityDepth = 10, const Words& words = Words(),
                           std::optional<qint64> nodePendingNonce = std::nullopt);
};
