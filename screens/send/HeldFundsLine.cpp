/*
 * Builds the notice naming an account's unsettled sends and keeps a word-wrapped label showing it.
 * One read of the live send intents feeds up to three lines: money held by sends the node lost,
 * money held by sends whose nonce was used unseen, and a send stuck behind an unheld nonce. Lines
 * with nothing to report drop out, and the label hides when none is left. Calling showFor() again
 * recomputes the text; nothing is cached beyond the label's own text.
 */
#include "HeldFundsLine.h"

#include "Money.h"
#include "SendIntents.h"
#include "SendRoadTexts.h"
#include "WalletDatabase.h"

#include <QResizeEvent>
#include <QStringList>

#include <algorithm>
#include <limits>
#include <optional>

namespace {

struct Held
{
    qint64 nonce = 0;
    QString named;   // amount, recipient, nonce
    // Empty when no height can be given; the texts then leave out the "until" part.
    std::optional<qint64> letsGoAt;
    qint64 units = 0;
};

// The sends that hold money back: those the node no longer holds or, with `usedUnseen`, those
// whose nonce the chain used where the node never showed which transfer used it.
QList<Held> heldBack(WalletDatabase* database, const QList<SendIntent>& live, int finalityDepth, bool usedUnseen)
{
    QList<Held> held;
    // Replaced ones count too: until the replacement is final they keep their reserve.
    for (const SendIntent& intent : live) {
        if (!SendIntents::isSentState(intent.rowState))
            continue;
        // The two cases exclude each other through nodeLost, so a send's reserve is never counted
        // in both lines.
        const bool counts = usedUnseen ? !intent.nodeLost && intent.nonceUsed && intent.takenBy.isEmpty()
                                       : intent.nodeLost;
        if (!counts)
            continue;
        // The row is read afresh because the intent's rowState dates from when the list was
        // loaded. A send that has since left the sent states gets 0 units and drops out below.
        const WalletTx row = database->getTransaction(intent.txid);
        const qint64 units = SendIntents::isSentState(row.state) ? SendIntents::reservedBy(database, row.txid) : 0;
        if (units > 0)
            held.append(Held{intent.nonce, SendRoadTexts::describe(row, intent.nonce),
                             SendRoadTexts::letsGoAt(intent, finalityDepth), units});
    }
    std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.nonce < b.nonce; });
    return held;
}

// The account's lowest live send that waits behind a nonce the chain has not used and no
// live send of the wallet holds, with how many more wait behind it; empty for none.
QString waitingText(WalletDatabase* database, const QList<SendIntent>& live)
{
    std::optional<SendIntent> first;
    int more = 0;
    for (const SendIntent& intent : live) {
        // A negative behindNonce marks a send that waits for no earlier nonce.
        if (intent.behindNonce < 0 || !SendIntents::isSentState(intent.rowState))
            continue;
        // As stored now: a send may have taken that nonce since it was read.
        if (SendIntents::unheldNonceAmong(live, intent.behindNonce, intent.behindNonce + 1) < 0)
            continue;
        // The list may come in any order. With waiting nonces 7, 5, 9: 7 becomes first, 5
        // displaces it and adds 1 to more, 9 adds another, giving nonce 5 and "2 later transfers".
        if (first && first->nonce <= intent.nonce) {
            ++more;
            continue;
        }
        more += first ? 1 : 0;
        first = intent;
    }
    if (!first)
        return QString();
    const QString others = more == 0 ? QString()
        : more == 1 ? QStringLiteral(" (and 1 later transfer)")
                    : QStringLiteral(" (and %1 later transfers)").arg(more);
    return QStringLiteral("Waiting: a transfer (%1)%2 cannot be included before nonce %3, which the chain has not "
                          "used and no transfer of this wallet holds. The next transfer takes nonce %3; or send one "
                          "with Nonce Override %3.")
        .arg(SendRoadTexts::describe(database, *first), others)
        .arg(first->behindNonce);
}

} // namespace

HeldFundsLine::HeldFundsLine(QWidget* parent)
    : QLabel(parent)
{
    // It names a recipient: wrapped, it never widens the page.
    setWordWrap(true);
    hide();
}

bool HeldFundsLine::showFor(WalletDatabase* database, const QString& accountId, int finalityDepth)
{
    const QString now = text(database, accountId, finalityDepth);
    // The base class is named because this class's own text() hides it. An unchanged text returns
    // false, so true tells the caller that the line changed, including to empty.
    if (now == QLabel::text())
        return false;
    setText(now);
    setVisible(!now.isEmpty());
    return true;
}

QSize HeldFundsLine::sizeHint() const
{
    // The height must follow the wrapped text at the present width; before the label has a width,
    // the plain hint stands.
    const QSize hint = QLabel::sizeHint();
    return width() > 0 ? QSize(hint.width(), heightForWidth(width())) : hint;
}

void HeldFundsLine::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    // Only a new width alters the wrapping. Reacting to height changes too would ask for another
    // layout pass after each one that merely adjusted the height.
    if (event->size().width() != event->oldSize().width())
        updateGeometry();
}

QString HeldFundsLine::text(WalletDatabase* database, const QString& accountId, int finalityDepth)
{
    if (!database || accountId.isEmpty())
        return QString();
    const QList<SendIntent> live = database->listLiveSendIntents(accountId);
    QStringList lines{heldBackText(database, live, finalityDepth, false),
                      heldBackText(database, live, finalityDepth, true), waitingText(database, live)};
    lines.removeAll(QString());
    return lines.join(QLatin1Char('\n'));
}

QString HeldFundsLine::heldBackText(WalletDatabase* database, const QList<SendIntent>& live, int finalityDepth,
                                    bool usedUnseen)
{
    const QList<Held> held = heldBack(database, live, finalityDepth, usedUnseen);
    if (held.isEmpty())
        return QString();
    qint64 total = 0;
    QStringList named;
    for (const Held& one : held) {
        // Units are above 0 here, so the subtraction cannot overflow. With total at the maximum
        // less 5 and 10 more units, the sum stops at the maximum instead of wrapping.
        total = total > std::numeric_limits<qint64>::max() - one.units ? std::numeric_limits<qint64>::max()
                                                                        : total + one.units;
        named << (one.letsGoAt ? QStringLiteral("%1, until height %2").arg(one.named).arg(*one.letsGoAt) : one.named);
    }
    const QString amount = Money::format(quint64(total));
    if (held.size() == 1) {
        const QString until = held.first().letsGoAt
            ? QStringLiteral(", until the chain passes height %1").arg(*held.first().letsGoAt)
            : QString();
        const QString which = usedUnseen
            ? QStringLiteral("a transfer whose nonce the chain has used, though the node never showed which transfer "
                             "used it")
            : QStringLiteral("a transfer the node no longer holds");
        return QStringLiteral("Held back: %1 QVL, for %2 (%3)%4.").arg(amount, which, held.first().named, until);
    }
    const QString which = usedUnseen
        ? QStringLiteral("transfers whose nonces the chain has used, though the node never showed which transfers "
                         "used them")
        : QStringLiteral("transfers the node no longer holds");
    // The descriptions go in with the last arg() call, so a percent sign inside one is not taken
    // for a placeholder.
    return QStringLiteral("Held back: %1 QVL, for %2 %3 (%4).")
        .arg(amount)
        .arg(held.size())
        .arg(which, named.join(QStringLiteral("; ")));
}
