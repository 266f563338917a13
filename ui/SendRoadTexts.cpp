/*
 * Builds the wording a screen shows about a send: titles, questions, status lines and failure
 * reasons. Nothing here writes to the database; functions that take one read the row or intent at
 * the moment of the call, so the text follows the state found then. Phrases that differ between
 * screens arrive in Words, while describe names a transfer and waitText supplies the clause about
 * the height at which it ends. SendRoad::record puts such an explanation in front of the node's
 * own words with withDetails, and the result is also what it hands on as the refused row's reason.
 */
#include "SendRoadTexts.h"

#include "Money.h"
#include "SafeNumbers.h"
#include "SendIntents.h"
#include "TransactionStates.h"
#include "WalletDatabase.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <limits>

namespace {

// Both written and searched for: withDetails splits incoming text on exactly this string, so a
// change here must be matched wherever such text is composed, or the paragraphs no longer merge.
const QString kDetails = QStringLiteral("\n\nDetails: ");

QString qvl(qint64 units)
{
    // Clamped before the cast, because a negative amount turned into quint64 would wrap: -1 would
    // be formatted as 18446744073709551615 units.
    return Money::format(quint64(std::max<qint64>(units, 0)));
}

} // namespace

// Looks the row up by intent.txid, which changes when a placeholder gives way to a real hash. An
// intent kept across a send must therefore carry the row's current id, which SendRoad::rowOf finds
// by key. The nonce comes from the intent, not from the row.
QString SendRoadTexts::describe(WalletDatabase* database, const SendIntent& intent)
{
    return describe(database->getTransaction(intent.txid), intent.nonce);
}

QString SendRoadTexts::describe(const WalletTx& row, qint64 nonce)
{
    return QStringLiteral("%1 QVL to %2, nonce %3").arg(qvl(row.amount), row.toAddress).arg(nonce);
}

// The promise of the same nonce rests on SendRoad: record leaves the intent unresolved with its
// outcome marked unknown, and retryOf finds it again by its details. paysAmount decides whether
// the text says that amount and fee are reserved, or the fee alone.
QString SendRoadTexts::unknownText(const QString& details, const Words& words, bool paysAmount)
{
    // One arg call fills all four places in a single pass. `details` is free text, and with
    // chained calls a "%4" inside it would be taken for a place to fill.
    return QStringLiteral("The %1 may have been sent. The wallet is checking with the node, and keeps "
                          "its %4 reserved until it knows.\n\nPressing %2 again with the same "
                          "details re-sends this same %1 with the same nonce, so the node can include "
                          "it at most once.\n\nWhat happened: %3")
        .arg(words.noun, words.button,
             details.isEmpty() ? QStringLiteral("no answer from the wallet backend.") : details,
             paysAmount ? QStringLiteral("amount and fee") : QStringLiteral("fee"));
}

QString SendRoadTexts::unknownStatus()
{
    return QStringLiteral("May have been sent; checking with the node.");
}

QString SendRoadTexts::lockedStatus()
{
    return QStringLiteral("Nothing was sent: the wallet was locked.");
}

// For a repeat of an intent that was reported as unknown and has since reached the node. The
// answer decides on a second payment, so this must be asked before a new intent is written.
// words.payAgain opens a sentence and needs its capital letter.
QString SendRoadTexts::paidText(const QString& hash, const Words& words)
{
    return QStringLiteral("A %1 with these details, whose outcome was not known when it was sent, has "
                          "reached the node: %2\n\n%3 the same again, as a new and separate %1?")
        .arg(words.noun, hash, words.payAgain);
}

QString SendRoadTexts::recordingFailedTitle()
{
    return QStringLiteral("Recording Failed");
}

QString SendRoadTexts::sameTransferTitle()
{
    return QStringLiteral("Already Sent");
}

// For an attempt under a new intent that signed the transfer another row already holds, as in
// Verdict::AlreadySent; sentAgainText is for handing the same transfer to the node again on
// purpose.
QString SendRoadTexts::sameTransferText(const QString& hash, const Words& words)
{
    return QStringLiteral("This is the same %1 as %2, which was already sent: the same details at the same nonce. "
                          "Nothing new went out, and nothing more is held back for it.")
        .arg(words.noun, hash);
}

QString SendRoadTexts::sentAgainText(const QString& hash, const Words& words)
{
    return QStringLiteral("This is the same %1 as %2: the same details at the same nonce, so the node was given "
                          "that %1 again, not a new one. It can be paid only once, and the wallet follows it until "
                          "it ends.")
        .arg(words.noun, hash);
}

QString SendRoadTexts::sameTransferStatus(const QString& hash)
{
    return QStringLiteral("Already sent: %1").arg(hash);
}

QString SendRoadTexts::sentAgainStatus(const QString& hash)
{
    return QStringLiteral("Sent again: %1").arg(hash);
}

// The short form that record stores through recordSameAs as well as returning to the screen, so it
// has to make sense later, without the dialog around it.
QString SendRoadTexts::sameTransferReason(const QString& hash, const Words& words)
{
    return QStringLiteral("The same %1 as %2, already sent; nothing new went out.").arg(words.noun, hash);
}

// Height at which the wallet gives up on an intent: the last height it may be included at plus the
// finality depth. With the head at 1000, writeNew sets valid_until to 1600, and a depth of 10
// gives 1610. Returns nothing when there is no usable valid_until, the depth is negative or the
// sum would overflow.
std::optional<qint64> SendRoadTexts::letsGoAt(const SendIntent& intent, int finalityDepth)
{
    const std::optional<qint64> validUntil = SafeNumbers::jsonToInt64(
        QJsonDocument::fromJson(intent.request).object().value(QLatin1String("valid_until")), false);
    // An intent of an older file has no height past which it ends.
    if (!validUntil || finalityDepth < 0 || *validUntil > std::numeric_limits<qint64>::max() - finalityDepth)
        return std::nullopt;
    // Cannot overflow: the test above compares with the maximum less the depth, and that
    // subtraction is itself sound only because a negative depth was ruled out first.
    return *validUntil + finalityDepth;
}

// Yields a clause, not a sentence: no capital and no full stop. Empty when no height is known, so
// a caller must drop its ", or " along with it.
QString SendRoadTexts::waitText(const SendIntent& intent, int finalityDepth)
{
    const std::optional<qint64> lettingGo = letsGoAt(intent, finalityDepth);
    return lettingGo ? QStringLiteral("wait until the chain passes height %1, when it can no longer be included and "
                                      "the wallet lets it go")
                           .arg(*lettingGo)
                     : QString();
}

// Explains a refusal caused by an earlier transfer that blocks the account's later nonces. If the
// node once had that transfer and lost it, the ways out are replacing it or waiting; if it was
// never seen, sending it again comes first.
QString SendRoadTexts::heldNonceText(const SendIntents::NonceHolder& held, int finalityDepth, const Words& words)
{
    const qint64 nonce = held.intent.nonce;
    // replaceHow is itself a template and must contain %1 for the nonce.
    const QString replace = words.replaceHow.arg(nonce);
    const QString wait = waitText(held.intent, finalityDepth);
    QString ways;
    QString standing;
    if (held.notHeld) {
        // Here the replace phrase opens the sentence, so its first letter is raised; in the other
        // branch it stands in the middle and stays as it is.
        ways = replace.left(1).toUpper() + replace.mid(1) + (wait.isEmpty() ? QString() : QStringLiteral(", or ") + wait);
        standing = QStringLiteral("was sent, but the node no longer holds it, and it still holds nonce %1").arg(nonce);
    } else {
        // The "or" belongs before the last choice: "..., replace, or wait" when a height is known,
        // "..., or replace" when it is not.
        ways = QStringLiteral("Send it again with the same details, ")
            + (wait.isEmpty() ? QStringLiteral("or %1").arg(replace) : QStringLiteral("%1, or %2").arg(replace, wait));
        standing = QStringLiteral("has not been seen on the node and holds nonce %1").arg(nonce);
    }
    return QStringLiteral("This %1 was not sent. An earlier transfer from this account (%2) %3, so no later transfer "
                          "can be included before it. %4.")
        .arg(words.noun, describe(held.row, nonce), standing, ways);
}

// For an intent whose nonce the chain has used without the node showing by which transfer. Neither
// paid nor unpaid can be claimed, so the question spells out the risk of paying twice.
QString SendRoadTexts::maybePaidText(WalletDatabase* database, const SendIntent& earlier, const Words& words)
{
    const WalletTx row = database->getTransaction(earlier.txid);
    return QStringLiteral("A %1 with these details (%2) may have been paid: the chain has used its nonce %3, but the "
                          "node never showed which transfer used it.\n\n%4 the same again, as a new and separate %1? "
                          "If the earlier one was paid, both will be.")
        .arg(words.noun, describe(row, earlier.nonce))
        .arg(earlier.nonce)
        .arg(words.payAgain);
}

// Unlike heldNonceText, the clash is over this transfer's own nonce, so the way out is another
// nonce. record turns to it only when no blocking holder was found and the refusal mentions a
// nonce.
QString SendRoadTexts::takenNonceText(const SendIntents::NonceHolder& held, int finalityDepth, const Words& words)
{
    const qint64 nonce = held.intent.nonce;
    const QString wait = waitText(held.intent, finalityDepth);
    return QStringLiteral("This %1 was not sent. Nonce %2 is held by an earlier transfer from this account (%3). "
                          "To send this one, %4%5.")
        .arg(words.noun)
        .arg(nonce)
        .arg(describe(held.row, nonce), words.nextNonceHow,
             wait.isEmpty() ? QString() : QStringLiteral(", or ") + wait);
}

QString SendRoadTexts::notHeldTitle()
{
    return QStringLiteral("Earlier Transfer Not on the Node");
}

// Asks to reuse the nonce of a sent transfer the node has lost. The caller must send nothing on
// No, as the text promises, and on Yes must use exactly this nonce, since only a transfer at the
// same nonce rules the earlier one out.
QString SendRoadTexts::notHeldText(const SendIntents::NonceHolder& earlier, const Words& words)
{
    return QStringLiteral("An earlier transfer from this account (%1) was sent, but the node no longer holds it. "
                          "It still holds nonce %2, so no later %3 can be included before it.\n\n"
                          "Use nonce %2 for this %3, in the earlier one's place? Once this one is in the chain, "
                          "the earlier one can never be paid, and the wallet gives back what it holds reserved "
                          "for it.\n\nIf you answer No, nothing is sent.")
        .arg(describe(earlier.row, earlier.intent.nonce))
        .arg(earlier.intent.nonce)
        .arg(words.noun);
}

QString SendRoadTexts::sendAgainText(WalletDatabase* database, const SendIntent& adrift, const Words& words)
{
    const WalletTx row = database->getTransaction(adrift.txid);
    // A reorganised row is described by its lost block only while the node still has the transfer;
    // once nodeLost is set, that is the more telling fact and the second wording applies.
    const QString standing = row.state == TxState::kReorged && !database->getSendIntent(adrift.txid).nodeLost
        ? QStringLiteral("the block it was in is no longer in the chain")
        : QStringLiteral("the node no longer holds it");
    // True only if the stored request goes out unchanged: another max_fee would be signed as a
    // different transfer.
    return QStringLiteral("This %1 (%2) was sent, but %3. Sending the same details again gives the node that "
                          "same %1 again: the same nonce and the same signature, so it can be paid only once.\n\n"
                          "Send it to the node again? If you answer No, nothing is sent.")
        .arg(words.noun, describe(row, adrift.nonce), standing);
}

QString SendRoadTexts::notHeldStatus(const QString& hash)
{
    return QStringLiteral("Sent, but the node no longer holds it: %1").arg(hash);
}

// The counterpart of notHeldText for when replacing is impossible because the node already has
// another transfer at that nonce, and the reserve still held leaves too little for the new one.
QString SendRoadTexts::notHeldStillReservedText(WalletDatabase* database, const SendIntent& earlier,
                                                const Words& words)
{
    return QStringLiteral("Nothing was sent. An earlier transfer from this account (%1) was sent, and the node no "
                          "longer holds it, but another transfer already holds nonce %2 on the node, so this %3 "
                          "cannot take its place. What the earlier one holds reserved stays held until it can never "
                          "be included, and without it the available balance does not cover this %3 and its fee "
                          "reserve.")
        .arg(describe(database, earlier))
        .arg(earlier.nonce)
        .arg(words.noun);
}

QString SendRoadTexts::withDetails(const QString& explanation, const QString& details)
{
    if (explanation.isEmpty())
        return details;
    // The engine's words may carry a Details paragraph of their own: it joins this one.
    QStringList parts = details.split(kDetails);
    // Splitting always yields at least one part, even for empty text, so taking the first cannot
    // fail.
    const QString lead = parts.takeFirst();
    const QString more = parts.join(QStringLiteral("; "));
    // Keeps a single Details paragraph: "refused", "nonce gap" and "code 5", each split off at the
    // separator, come out as "refused (nonce gap; code 5)".
    return explanation + kDetails + (more.isEmpty() ? lead : QStringLiteral("%1 (%2)").arg(lead, more));
}

QString SendRoadTexts::unresolvedTitle()
{
    return QStringLiteral("Earlier Transfer Unresolved");
}

// `earlier` must not be empty, since its first entry is read unconditionally, and must run oldest
// first, as SendRoad::unresolved returns it, for the replace advice to name the right nonce.
QString SendRoadTexts::unresolvedText(WalletDatabase* database, const QList<SendIntent>& earlier, const Words& words)
{
    QStringList named;
    for (const SendIntent& intent : earlier)
        named << describe(database, intent);
    const bool one = earlier.size() == 1;
    // Of several, the oldest: this one then pays in its place. One whose nonce the chain
    // has used can no longer be replaced.
    const QString replace = earlier.first().nonceUsed
        ? QString()
        : QStringLiteral("\n\nTo pay one of the two, never both, %1 instead.").arg(words.replaceHow.arg(earlier.first().nonce));
    return QStringLiteral("%1 from this account (%2) may have been sent and %3 still being checked.\n\n"
                          "%4 this as a new, separate %5? If %6 went out, both will be paid.%7")
        .arg(one ? QStringLiteral("An earlier transfer") : QStringLiteral("Earlier transfers"),
             named.join(QStringLiteral("; ")), one ? QStringLiteral("is") : QStringLiteral("are"), words.verb,
             words.noun, one ? QStringLiteral("the earlier one") : QStringLiteral("an earlier one"), replace);
}

QString SendRoadTexts::replaceTitle()
{
    return QStringLiteral("Replace Earlier Transfer");
}

QString SendRoadTexts::replaceText(WalletDatabase* database, const SendIntent& earlier)
{
    return QStringLiteral("An earlier transfer from this account (%1) has not been seen on the node. This transfer "
                          "takes the same nonce %2: once it is final, the earlier one can never be included, and the "
                          "wallet gives back what it holds reserved for it.\n\nSend this transfer in its place?")
        .arg(describe(database, earlier))
        .arg(earlier.nonce);
}

QString SendRoadTexts::replacingText(WalletDatabase* database, const SendIntent& earlier)
{
    const WalletTx row = database->getTransaction(earlier.txid);
    return QStringLiteral("Nonce %1, in place of the earlier transfer of %2 QVL to %3, which can never be included "
                          "once this one is final.")
        .arg(earlier.nonce)
        .arg(qvl(row.amount), row.toAddress);
}

// For an earlier transfer that arrived while the replace question was open. The caller has to look
// at the row again after the answer, because a Yes given to the old state no longer holds.
QString SendRoadTexts::replacedArrivedText(WalletDatabase* database, const SendIntent& earlier, const QString& hash)
{
    return QStringLiteral("Nothing was sent. While you were asked, the earlier transfer (%1) reached the node as "
                          "%2, so nonce %3 is its own and cannot be given to another transfer.")
        .arg(describe(database, earlier), hash)
        .arg(earlier.nonce);
}

QString SendRoadTexts::earlierEndedText(const WalletTx& row, bool replaced)
{
    const QString lead = QStringLiteral("Earlier transfer of %1 QVL to %2: ").arg(qvl(row.amount), row.toAddress);
    // Any state but these two is reported as having reached the node, so call this only once the
    // transfer has arrived or ended; a row still CREATED or SIGNED would be misdescribed.
    if (row.state != TxState::kFailed && row.state != TxState::kDropped)
        return lead + QStringLiteral("it reached the node as %1.").arg(row.txid);
    // Replacement takes precedence over the stored reason, and an empty reason falls back to a
    // plain "it failed".
    QString why = replaced ? QStringLiteral("its nonce was used by the transfer that replaced it")
                           : row.failureReason.isEmpty() ? QStringLiteral("it failed") : row.failureReason;
    // The sentence goes on after the reason, so its full stop is dropped: "Refused." becomes
    // "Refused; its reserve is released."
    if (why.endsWith(QLatin1Char('.')))
        why.chop(1);
    return lead + why + QStringLiteral("; its reserve is released.");
}
