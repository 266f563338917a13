// The Send tab's status line after a transfer whose outcome was unknown: it follows
// the row as the monitor settles it (on the node, or never to be included).
#include "SendWidget.h"

#include "SendIntents.h"
#include "TransactionStates.h"
#include "WalletDatabase.h"

#include <QLabel>

namespace {

QString statusOf(const WalletTx& row)
{
    if (SendIntents::isUnresolvedState(row.state))
        return SendRoad::unknownStatus();
    if (row.state == TxState::kFailed || row.state == TxState::kDropped) {
        return row.failureReason.isEmpty() ? QStringLiteral("Transaction failed.")
                                           : QStringLiteral("Transaction failed: %1").arg(row.failureReason);
    }
    return QStringLiteral("Submitted: %1").arg(row.txid);
}

} // namespace

void SendWidget::followUnknown(const SendIntent& intent)
{
    if (!database)
        return;
    followed = Followed{intent.key, intent.accountId, intent.txid, intent.createdAt, SendRoad::unknownStatus()};
    trackFollowedRow(WalletTx());
}

void SendWidget::trackFollowedRow(const WalletTx& changed)
{
    // The intent moves with its row when the placeholder becomes the hash.
    const QString txid = SendRoad::rowOf(database, followed.accountId, followed.key);
    if (!txid.isEmpty()) {
        followed.txid = txid;
        return;
    }
    // Renamed, then ended with its intent before this ran: the moved row keeps its first sighting.
    if (followed.createdAt > 0 && database->getTransaction(followed.txid).txid.isEmpty()
        && changed.fromAccountId == followed.accountId && changed.firstSeenAt == followed.createdAt)
        followed.txid = changed.txid;
}

void SendWidget::followOutcome(const WalletTx& changed)
{
    if (followed.key.isEmpty())
        return;
    trackFollowedRow(changed);
    showFollowedOutcome();
}

void SendWidget::showFollowedOutcome()
{
    if (followed.key.isEmpty())
        return;
    // Only the line this transfer last set is replaced (not another send's, nor a reset's).
    const WalletTx row = database->getTransaction(followed.txid);
    if (row.txid.isEmpty() || statusLabel->text() != followed.shown)
        return;
    followed.shown = statusOf(row);
    statusLabel->setText(followed.shown);
    if (SendIntents::isTerminalState(row.state))
        followed = Followed();
}
