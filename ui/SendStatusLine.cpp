#include "SendStatusLine.h"

#include "SendIntents.h"
#include "SendRoad.h"
#include "SendRoadTexts.h"
#include "TransactionStates.h"

#include <QLabel>

#include <algorithm>

namespace {

// Sent, and the node no longer holds it: it has reached nothing that lasts.
bool notHeld(WalletDatabase* database, const WalletTx& row)
{
    return SendIntents::isSentState(row.state) && database->getSendIntent(row.txid).nodeLost;
}

QString statusOf(WalletDatabase* database, const WalletTx& row)
{
    if (SendIntents::isUnresolvedState(row.state))
        return SendRoadTexts::unknownStatus();
    if (notHeld(database, row))
        return SendRoadTexts::notHeldStatus(row.txid);
    if (row.state == TxState::kFailed || row.state == TxState::kDropped) {
        // Ended without the node showing which transfer used its nonce: not a failure.
        if (SendIntents::mayHaveBeenPaid(database->getSendIntent(row.txid)))
            return QStringLiteral("Outcome unknown: %1").arg(row.failureReason);
        return row.failureReason.isEmpty() ? QStringLiteral("Transaction failed.")
                                           : QStringLiteral("Transaction failed: %1").arg(row.failureReason);
    }
    // A node's answer may name no height.
    const QString block = row.blockHeight >= 0 ? QStringLiteral("block %1").arg(row.blockHeight)
                                               : QStringLiteral("a block");
    if (row.state == TxState::kConfirmed)
        return QStringLiteral("In %1, not final yet: %2").arg(block, row.txid);
    if (row.state == TxState::kFinal)
        return QStringLiteral("Final in %1: %2").arg(block, row.txid);
    if (row.state == TxState::kReorged)
        return QStringLiteral("Its block left the chain; waiting for the node: %1").arg(row.txid);
    return QStringLiteral("Submitted: %1").arg(row.txid);
}

} // namespace

SendStatusLine::SendStatusLine(QLabel* label, QObject* parent)
    : QObject(parent)
    , status(label)
{
}

void SendStatusLine::setDatabase(WalletDatabase* activity)
{
    database = activity;
    disconnect(following);
    // The database emits while it holds its mutex: queued, so the handler may call back.
    if (database)
        following = connect(database, &WalletDatabase::transactionUpdated, this, &SendStatusLine::followOutcome,
                            Qt::QueuedConnection);
}

void SendStatusLine::beginPress()
{
    takeLineBack();
    followedSends.erase(std::remove_if(followedSends.begin(), followedSends.end(),
                                       [](const Followed& followed) { return followed.sent; }),
                        followedSends.end());
    // What an earlier press came to is not this one's (a press answered No must not read as
    // failed); a line that follows a send still unsettled stays with it.
    const bool stillFollowed = std::any_of(followedSends.cbegin(), followedSends.cend(),
                                           [this](const Followed& followed) { return followed.key == lineOwner; });
    const bool pressLineGoes = !pressLine.isEmpty() && !stillFollowed;
    if (!earlierNews.isEmpty() || pressLineGoes) {
        earlierNews.clear();
        if (pressLineGoes) {
            pressLine.clear();
            lineOwner.clear();
        }
        showLine();
    }
}

void SendStatusLine::follow(const SendIntent& intent)
{
    if (!database)
        return;
    stopFollowing(intent.key);
    followedSends.append(Followed{intent.key, intent.accountId, intent.txid, intent.createdAt, false});
    trackFollowedRow(followedSends.last(), WalletTx());
}

void SendStatusLine::followSent(const SendIntent& intent, const QString& hash)
{
    say(QStringLiteral("Submitted: %1").arg(hash), intent.key);
    if (!database)
        return;
    stopFollowing(intent.key);
    followedSends.append(Followed{intent.key, intent.accountId, hash, intent.createdAt, false, true});
    // Its row may already stand further (in a block, on the send's own answer).
    followOutcome(WalletTx());
}

void SendStatusLine::stopFollowing(const QString& key)
{
    followedSends.erase(std::remove_if(followedSends.begin(), followedSends.end(),
                                       [&key](const Followed& followed) { return followed.key == key; }),
                        followedSends.end());
}

void SendStatusLine::markReplaced(const QString& key)
{
    for (Followed& followed : followedSends)
        followed.replaced = followed.replaced || followed.key == key;
}

void SendStatusLine::refresh()
{
    followOutcome(WalletTx());
}

void SendStatusLine::trackFollowedRow(Followed& followed, const WalletTx& changed)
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

void SendStatusLine::followOutcome(const WalletTx& changed)
{
    if (!database)
        return;
    for (int i = followedSends.size() - 1; i >= 0; --i) {
        trackFollowedRow(followedSends[i], changed);
        if (!showFollowedOutcome(followedSends[i]))
            followedSends.removeAt(i);
    }
}

bool SendStatusLine::showFollowedOutcome(Followed& followed)
{
    const WalletTx row = database->getTransaction(followed.txid);
    if (row.txid.isEmpty())
        return true;
    takeLineBack();
    if (followed.key == lineOwner) {
        say(statusOf(database, row), followed.key);
        return !SendIntents::isTerminalState(row.state);
    }
    // The line has moved on (another send, a cleared form): it still hears how this one
    // ended, after what it says about the press now.
    if (SendIntents::isUnresolvedState(row.state) || notHeld(database, row))
        return true;
    earlierNews.append(SendRoadTexts::earlierEndedText(row, followed.replaced));
    showLine();
    return false;
}

void SendStatusLine::say(const QString& text, const QString& owner)
{
    takeLineBack();
    pressLine = text;
    lineOwner = owner;
    showLine();
}

void SendStatusLine::takeLineBack()
{
    if (status->text() == lineShown)
        return;
    // The screen wrote the line itself (a cleared form): that is the press's line now.
    pressLine = status->text();
    lineOwner.clear();
    earlierNews.clear();
    lineShown = pressLine;
}

void SendStatusLine::showLine()
{
    QStringList parts;
    if (!pressLine.isEmpty())
        parts << pressLine;
    parts << earlierNews;
    lineShown = parts.join(QLatin1Char('\n'));
    status->setText(lineShown);
}
