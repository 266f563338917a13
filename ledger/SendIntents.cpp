/*
 * Carries an outgoing transfer through the database as three things that must agree: its
 * transaction row, the ledger entries reserving its amount and fee, and the intent with its nonce
 * and marks. A transfer enters through write, takes its hash in recordSigned or recordSent, and
 * from there the other record functions move it into a block, back out of one, or to an end. These
 * changes run through inOneUnit, so a step that fails keeps the whole change from being committed.
 * The nonce functions read the stored intents to tell which send stands in the way of a new one
 * and which nonce to use next. No state is held here between calls; it is all in the database
 * passed in.
 */
#include "SendIntents.h"

#include "LedgerLogging.h"
#include "TransactionStates.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QRegularExpression>
#include <QSet>

#include <QStringList>

#include <algorithm>
#include <functional>
#include <limits>

namespace {

const QString kPlaceholderPrefix = QStringLiteral("intent:");

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The entry carries the row's txid, by which reservedBy and releaseReservation find it again. The
// delta is signed, so a caller reserving funds passes a negative one. Without createdAt the entry
// is dated to when the row was first seen.
LedgerEntry reservationEntry(WalletDatabase* database, const WalletTx& row, const QString& type, qint64 delta,
                             std::optional<qint64> createdAt = std::nullopt)
{
    LedgerEntry entry{};
    entry.txid = row.txid;
    entry.accountId = row.fromAccountId;
    entry.asset = QStringLiteral("QVL");
    entry.type = type;
    entry.delta = delta;
    entry.stateVersion = database->nextStateVersion();
    entry.createdAt = createdAt.value_or(row.firstSeenAt);
    return entry;
}

} // namespace

QString SendIntents::placeholderFor(const QString& key)
{
    return kPlaceholderPrefix + key;
}

bool SendIntents::isPlaceholder(const QString& txid)
{
    return txid.startsWith(kPlaceholderPrefix);
}

bool SendIntents::isUnresolvedState(const QString& state)
{
    return state == TxState::kCreated || state == TxState::kSigned;
}

bool SendIntents::isTerminalState(const QString& state)
{
    return state == TxState::kFinal || state == TxState::kDropped || state == TxState::kFailed;
}

// REORGED counts as sent: the transfer left its block but may be included again. CONFIRMED does
// not, so functions that demand a sent state refuse a row that is in a block.
bool SendIntents::isSentState(const QString& state)
{
    return state == TxState::kBroadcast || state == TxState::kMempool || state == TxState::kReorged;
}

// A reorged transfer is adrift even without the nodeLost mark, since losing its block does not
// show that the node took it back.
bool SendIntents::isAdrift(const SendIntent& intent, const QString& state)
{
    return isSentState(state) && (intent.nodeLost || state == TxState::kReorged);
}

bool SendIntents::mayBeOnNode(const SendIntent& intent, const QString& state)
{
    return isAdrift(intent, state) && intent.takenBy.isEmpty() && !intent.nonceUsed;
}

// The nonce is gone, yet the row shows no block, so whether this transfer or another used it is
// open.
bool SendIntents::mayHaveBeenPaid(const SendIntent& intent)
{
    return intent.nonceUsed && intent.rowState != TxState::kFinal && intent.rowState != TxState::kConfirmed;
}

QList<SendIntent> SendIntents::notHeld(WalletDatabase* database, const QString& accountId)
{
    return notHeldAmong(database, database->listLiveSendIntents(accountId));
}

// Keeps the sent transfers the node lost and whose nonce is still free for them, lowest nonce
// first. Each candidate costs one more query for its nonce.
QList<SendIntent> SendIntents::notHeldAmong(WalletDatabase* database, const QList<SendIntent>& live)
{
    QList<SendIntent> lost;
    for (const SendIntent& intent : live) {
        // Another transfer seen at its nonce holds it, or the chain has used its nonce: this
        // one is in no send's way.
        if (!intent.nodeLost || !isSentState(intent.rowState) || !intent.takenBy.isEmpty() || intent.nonceUsed)
            continue;
        // Nor is one whose nonce another of the wallet's the node may still include holds,
        // a final one too.
        const QList<SendIntent> atNonce = database->listSendIntentsAtNonce(intent.accountId, intent.nonce);
        // With A lost at nonce 7 and B at 7 in MEMPOOL, B holds the nonce and A is left out. If
        // both are lost and sent, neither rules out the other and both are returned. A CREATED or
        // SIGNED one at the nonce holds it too.
        const bool takenAgain = std::any_of(atNonce.cbegin(), atNonce.cend(), [&intent](const SendIntent& other) {
            const QString& state = other.rowState;
            return other.key != intent.key && !(other.nodeLost && isSentState(state)) && !state.isEmpty()
                && state != TxState::kFailed && state != TxState::kDropped;
        });
        if (!takenAgain)
            lost.append(intent);
    }
    std::stable_sort(lost.begin(), lost.end(),
                     [](const SendIntent& a, const SendIntent& b) { return a.nonce < b.nonce; });
    return lost;
}

// Finds the live send with the lowest nonce below the given one, as that one has to be settled
// first. For nonce 9 with a signed send at 5 and a lost one at 7, the answer is 5 with the
// not-held flag false.
std::optional<SendIntents::NonceHolder> SendIntents::nonceHolder(WalletDatabase* database, const QString& accountId,
                                                                 qint64 nonce, std::optional<qint64> nodePendingNonce)
{
    std::optional<SendIntent> lowest;
    bool lowestNotHeld = false;
    auto consider = [&](const SendIntent& intent, bool notHeld) {
        // One whose nonce the chain has used holds none.
        if (intent.nonce < 0 || intent.nonce >= nonce || intent.nonceUsed || (lowest && lowest->nonce <= intent.nonce))
            return;
        // On equal nonces the one considered first stays, so the order of the three passes decides
        // the flag: an unresolved send wins over a lost one.
        lowest = intent;
        lowestNotHeld = notHeld;
    };
    const QList<SendIntent> live = database->listLiveSendIntents(accountId);
    for (const SendIntent& intent : live) {
        if (isUnresolvedState(intent.rowState))
            consider(intent, false);
    }
    for (const SendIntent& intent : notHeldAmong(database, live))
        consider(intent, true);
    // The node held nothing of the account's from its pending nonce on: a sent one there
    // is one it no longer holds, though the monitor may not have looked yet.
    if (nodePendingNonce) {
        // If the node's pending nonce is 6, a sent transfer at 6 is reported as not held even
        // while its nodeLost mark is unset.
        for (const SendIntent& intent : live) {
            if (intent.nonce >= *nodePendingNonce && isSentState(intent.rowState))
                consider(intent, true);
        }
    }
    if (!lowest)
        return std::nullopt;
    return NonceHolder{*lowest, database->getTransaction(lowest->txid), lowestNotHeld};
}

// Looks for another transfer competing for exactly this nonce; exceptKey keeps a send from being
// found as its own rival. The first match in the database's order is returned.
std::optional<SendIntents::NonceHolder> SendIntents::sameNonceHolder(WalletDatabase* database, const QString& accountId,
                                                                     qint64 nonce, const QString& exceptKey)
{
    for (const SendIntent& other : database->listSendIntentsAtNonce(accountId, nonce)) {
        const QString& state = other.rowState;
        // One in a block used the nonce: it no longer lets go at a height.
        const bool live = !state.isEmpty() && state != TxState::kFailed && state != TxState::kDropped
            && state != TxState::kFinal && state != TxState::kConfirmed;
        if (other.key != exceptKey && live && !other.nonceUsed)
            return NonceHolder{other, database->getTransaction(other.txid), other.nodeLost && isSentState(state)};
    }
    return std::nullopt;
}

// Adds up what is still reserved under the txid as a positive number: entries of -100 and -2 give
// 102. After releaseReservation it is 0.
qint64 SendIntents::reservedBy(WalletDatabase* database, const QString& txid)
{
    qint64 held = 0;
    for (const LedgerEntry& entry : database->getLedgerEntries(txid)) {
        // The sum is capped before it can overflow. The test adds the negative delta to the
        // maximum instead of negating it, so even the smallest qint64 works: maximum plus minimum
        // is -1, 0 is greater, and the result is the maximum.
        if ((entry.type == LedgerType::kPendingOut || entry.type == LedgerType::kFeeReserved) && entry.delta < 0)
            held = held > std::numeric_limits<qint64>::max() + entry.delta ? std::numeric_limits<qint64>::max()
                                                                           : held - entry.delta;
    }
    return held;
}

// A row without an intent counts as success, because callers chain this into a unit that would
// otherwise not be committed. Marking a transfer as held again also clears takenBy: if the node
// has it, no other transfer has its nonce. Values already as wanted are not written.
bool SendIntents::markNotHeld(WalletDatabase* database, const QString& txid, bool notHeld)
{
    const SendIntent intent = database->getSendIntent(txid);
    if (intent.key.isEmpty())
        return true;
    return (intent.nodeLost == notHeld || database->setSendIntentNodeLost(txid, notHeld))
        && (notHeld || intent.takenBy.isEmpty() || database->setSendIntentTakenBy(txid, QString()));
}

bool SendIntents::markTakenBy(WalletDatabase* database, const QString& txid, const QString& hash)
{
    const SendIntent intent = database->getSendIntent(txid);
    return intent.key.isEmpty() || intent.takenBy == hash || database->setSendIntentTakenBy(txid, hash);
}

// Sets both nonce marks together, writing just the one that changes. Callers here pass -1 as
// behind to clear that mark.
bool SendIntents::markNonce(WalletDatabase* database, const QString& txid, bool used, qint64 behind)
{
    const SendIntent intent = database->getSendIntent(txid);
    if (intent.key.isEmpty())
        return true;
    return (intent.nonceUsed == used || database->setSendIntentNonceUsed(txid, used))
        && (intent.behindNonce == behind || database->setSendIntentBehindNonce(txid, behind));
}

// The range is checked here as well as in unheldNonceAmong, so that an empty one costs no query.
// -1 means there is no gap.
qint64 SendIntents::unheldNonce(WalletDatabase* database, const QString& accountId, qint64 confirmedNonce, qint64 below)
{
    if (confirmedNonce < 0 || confirmedNonce >= below)
        return -1;
    return unheldNonceAmong(database->listLiveSendIntents(accountId), confirmedNonce, below);
}

// Searches from the confirmed nonce up to, but not including, below. With confirmed 4, below 8 and
// live sends at 4 and 6, the answer is 5.
qint64 SendIntents::unheldNonceAmong(const QList<SendIntent>& live, qint64 confirmedNonce, qint64 below)
{
    if (confirmedNonce < 0 || confirmedNonce >= below)
        return -1;
    QSet<qint64> held;
    for (const SendIntent& intent : live) {
        // The live list can contain failed and dropped rows, kept by recordUnexplained for their
        // unknown outcome; these hold no nonce.
        if (intent.rowState != TxState::kFailed && intent.rowState != TxState::kDropped)
            held.insert(intent.nonce);
    }
    // The first nonce missing ends the search, so it looks at most at one past every live send.
    for (qint64 nonce = confirmedNonce; nonce < below; ++nonce) {
        if (!held.contains(nonce))
            return nonce;
    }
    return -1;
}

// Marks a sent transfer as lost by the node but keeps its funds reserved, booking the reservation
// again if it is missing, since the transfer could still be paid. A row in another state gives
// false and changes nothing.
bool SendIntents::holdBack(WalletDatabase* database, const QString& txid)
{
    return inOneUnit(database, [&] {
        const WalletTx row = database->getTransaction(txid);
        return isSentState(row.state) && markNotHeld(database, txid, true) && ensureReservation(database, row);
    }, nullptr);
}

// The lookup goes by key alone, so a key that belongs to another account must be turned into "not
// found" here.
std::optional<SendIntent> SendIntents::byKey(WalletDatabase* database, const QString& accountId, const QString& key)
{
    const SendIntent stored = database->getSendIntentByKey(key);
    if (stored.key.isEmpty() || stored.accountId != accountId)
        return std::nullopt;
    return stored;
}

QList<SendIntent> SendIntents::unresolved(WalletDatabase* database, const QString& accountId)
{
    QList<SendIntent> open;
    for (const SendIntent& intent : database->listLiveSendIntents(accountId)) {
        if (isUnresolvedState(intent.rowState))
            open.append(intent);
    }
    return open;
}

// Starts from the node's pending nonce, goes past the wallet's own highest, then prefers a gap.
// With pending 5, highest 7, confirmed 4 and live sends at 4, 5 and 7, next becomes 8, but the gap
// at 6 is returned. Without a confirmed nonce the gap search is skipped and the result is 8.
qint64 SendIntents::nextNonce(WalletDatabase* database, const QString& accountId, qint64 nodePendingNonce,
                              std::optional<qint64> nodeConfirmedNonce)
{
    // Sent ones count too: the node's reply may predate a send recorded meanwhile.
    const std::optional<qint64> highest = database->highestSendIntentNonce(accountId);
    qint64 next = nodePendingNonce;
    // A highest nonce at the top of the range cannot be raised by one, so the node's value stays.
    if (highest && *highest >= nodePendingNonce && *highest < std::numeric_limits<qint64>::max())
        next = *highest + 1;
    // A nonce the chain has not used and nothing of the wallet's holds (a dropped transfer
    // left it) would hold back every later one: it is taken first.
    if (nodeConfirmedNonce) {
        const qint64 gap = unheldNonce(database, accountId, *nodeConfirmedNonce, next);
        if (gap >= 0)
            return gap;
    }
    return next;
}

// Runs the steps while listening for the database's error signal and reports the first message, as
// later ones tend to be consequences of it. An error text the caller or a step has already set is
// not overwritten.
bool SendIntents::withFirstError(WalletDatabase* database, const std::function<bool()>& steps, QString* error)
{
    QString firstError;
    const QMetaObject::Connection watch =
        QObject::connect(database, &WalletDatabase::error, database, [&firstError](const QString& message) {
            if (firstError.isEmpty())
                firstError = message;
        });
    const bool ok = steps();
    // The lambda writes to a local variable by reference, so the connection must be gone before
    // this function returns.
    QObject::disconnect(watch);
    if (!ok && error && error->isEmpty())
        *error = firstError.isEmpty() ? QStringLiteral("the database refused the write.") : firstError;
    return ok;
}

// The commit is reached only if the transaction opened and the steps returned true. The
// transaction object ends inside the watched call, so an error raised while it closes is still
// caught.
bool SendIntents::inOneUnit(WalletDatabase* database, const std::function<bool()>& steps, QString* error)
{
    return withFirstError(database, [&] {
        WalletDatabase::ScopedTransaction unit(database);
        return unit.isActive() && steps() && unit.commit();
    }, error);
}

// Books amount and fee as separate entries, also when one is zero: 100 with a fee of 2 gives -100
// and -2. It does not look for existing entries, so a second call would reserve twice;
// ensureReservation is the one to use on a row that may have its entries.
bool SendIntents::bookReservation(WalletDatabase* database, const WalletTx& row)
{
    return database->addLedgerEntry(reservationEntry(database, row, LedgerType::kPendingOut, -row.amount))
        && database->addLedgerEntry(reservationEntry(database, row, LedgerType::kFeeReserved, -row.fee));
}

// Adds just the part that is missing, so it can be repeated without reserving twice. A row with no
// sending account has nothing to reserve and succeeds.
bool SendIntents::ensureReservation(WalletDatabase* database, const WalletTx& row, std::optional<qint64> createdAt)
{
    if (row.fromAccountId.isEmpty())
        return true;
    bool hasAmount = false;
    bool hasFee = false;
    for (const LedgerEntry& entry : database->getLedgerEntries(row.txid)) {
        // An entry of another account under the same txid is not the sender's reservation and must
        // not stand in for it.
        if (entry.accountId != row.fromAccountId)
            continue;
        hasAmount = hasAmount || entry.type == LedgerType::kPendingOut;
        hasFee = hasFee || entry.type == LedgerType::kFeeReserved;
    }
    return (hasAmount || row.amount <= 0
            || database->addLedgerEntry(reservationEntry(database, row, LedgerType::kPendingOut, -row.amount, createdAt)))
        && (hasFee || row.fee <= 0
            || database->addLedgerEntry(reservationEntry(database, row, LedgerType::kFeeReserved, -row.fee, createdAt)));
}

// The row and its reservation must be committed with the intent, or a stored send could exist
// whose funds look free to spend.
bool SendIntents::write(WalletDatabase* database, const WalletTx& row, const SendIntent& intent, QString* error)
{
    return inOneUnit(database, [&] {
        return database->markProcessed(intent.key) && database->addTransaction(row)
            && bookReservation(database, row) && database->addSendIntent(intent);
    }, error);
}

// Writes each state in between instead of jumping. From CREATED to CONFIRMED the row is stored as
// SIGNED, BROADCAST and CONFIRMED. The row is taken by value, so the caller's copy keeps its old
// state.
bool SendIntents::advance(WalletDatabase* database, WalletTx tx, const QString& state)
{
    static const QStringList kRoad{TxState::kCreated, TxState::kSigned, TxState::kBroadcast};
    // A state that is not on the road gives -1, and the loop then goes to the target in one write.
    int step = kRoad.indexOf(tx.state);
    while (tx.state != state) {
        tx.state = step >= 0 && step + 1 < kRoad.size() ? kRoad.at(step + 1) : state;
        ++step;
        tx.lastUpdateAt = now();
        if (!database->updateTransaction(tx.txid, tx))
            return false;
    }
    return true;
}

// Deletes the amount and fee entries and leaves other types alone. With none left it succeeds, so
// it can be called again.
bool SendIntents::releaseReservation(WalletDatabase* database, const QString& txid)
{
    for (const LedgerEntry& entry : database->getLedgerEntries(txid)) {
        if ((entry.type == LedgerType::kPendingOut || entry.type == LedgerType::kFeeReserved)
            && !database->deleteLedgerEntry(entry.entryId))
            return false;
    }
    return true;
}

// The row is renamed first because everything after it looks the row up by hash. The reservation
// stays while the transfer waits for a block and is released here only if it is already CONFIRMED.
bool SendIntents::recordSent(WalletDatabase* database, const QString& txid, const QString& hash,
                             const QString& state, const QByteArray& rawTx, QString* error)
{
    return inOneUnit(database, [&] {
        if (!database->renameTransaction(txid, hash))
            return false;
        WalletTx tx = database->getTransaction(hash);
        // Already taken further (by the monitor): nothing left to move.
        if (!isUnresolvedState(tx.state))
            return true;
        // An empty rawTx leaves the bytes already stored in place.
        if (!rawTx.isEmpty())
            tx.rawTx = rawTx;
        if (state == TxState::kConfirmed)
            tx.confirmations = 1;
        return advance(database, tx, state) && (state != TxState::kConfirmed || releaseReservation(database, hash));
    }, error);
}

bool SendIntents::recordIncluded(WalletDatabase* database, const QString& txid, const QString& hash,
                                 qint64 blockHeight, const QString& blockHash, int confirmations, QString* error)
{
    return recordInBlock(database, txid, hash, blockHeight, blockHash, confirmations, TxState::kConfirmed, error);
}

bool SendIntents::recordFinal(WalletDatabase* database, const QString& txid, const QString& hash,
                              qint64 blockHeight, const QString& blockHash, int confirmations, QString* error)
{
    return recordInBlock(database, txid, hash, blockHeight, blockHash, confirmations, TxState::kFinal, error);
}

// Accepts sent and CONFIRMED rows. One still CREATED or SIGNED gives false, so recordSent has to
// come first; the rename made before that check is then not committed.
bool SendIntents::recordInBlock(WalletDatabase* database, const QString& txid, const QString& hash,
                                qint64 blockHeight, const QString& blockHash, int confirmations,
                                const QString& state, QString* error)
{
    return inOneUnit(database, [&] {
        if (!database->renameTransaction(txid, hash))
            return false;
        WalletTx tx = database->getTransaction(hash);
        if (!isSentState(tx.state) && tx.state != TxState::kConfirmed)
            return false;
        tx.blockHeight = blockHeight;
        tx.blockHash = blockHash;
        tx.confirmations = confirmations;
        tx.lastUpdateAt = now();
        // Through CONFIRMED, as the state rules walk it.
        for (const QString& step : {QString(TxState::kConfirmed), state}) {
            tx.state = step;
            if (!database->updateTransaction(hash, tx))
                return false;
        }
        // In a block the outcome is known, so the reservation and the marks for lost, taken and
        // used nonce all go. Left in place, a stale mark would keep feeding the checks that search
        // for lost transfers.
        return releaseReservation(database, hash) && markNotHeld(database, hash, false)
            && markNonce(database, hash, false, -1);
    }, error);
}

// The node has the transfer: BROADCAST and REORGED become MEMPOOL, a missing reservation is booked
// again and the lost mark is cleared. A row already in MEMPOOL is not rewritten, so its stored
// update time stays.
bool SendIntents::recordHeld(WalletDatabase* database, const QString& txid)
{
    return inOneUnit(database, [&] {
        WalletTx tx = database->getTransaction(txid);
        if (!isSentState(tx.state))
            return false;
        const bool moves = tx.state != TxState::kMempool;
        tx.state = TxState::kMempool;
        tx.lastUpdateAt = now();
        return (!moves || database->updateTransaction(txid, tx)) && ensureReservation(database, tx)
            && markNotHeld(database, txid, false);
    }, nullptr);
}

// Takes back what recordInBlock did: block data is cleared and the released reservation is booked
// again, because the transfer is unpaid once more. A FINAL row is refused.
bool SendIntents::recordReorged(WalletDatabase* database, const QString& txid)
{
    return inOneUnit(database, [&] {
        WalletTx tx = database->getTransaction(txid);
        if (tx.state != TxState::kConfirmed)
            return false;
        tx.state = TxState::kReorged;
        tx.blockHash.clear();
        tx.blockHeight = -1;
        tx.confirmations = 0;
        tx.lastUpdateAt = now();
        return database->updateTransaction(txid, tx) && ensureReservation(database, tx);
    }, nullptr);
}

// A row already past CREATED only gets its hash, so a late call cannot move it backwards.
bool SendIntents::recordSigned(WalletDatabase* database, const QString& txid, const QString& hash)
{
    return inOneUnit(database, [&] {
        if (!database->renameTransaction(txid, hash))
            return false;
        const WalletTx tx = database->getTransaction(hash);
        return tx.state != TxState::kCreated || advance(database, tx, TxState::kSigned);
    }, nullptr);
}

bool SendIntents::recordNotSent(WalletDatabase* database, const QString& txid, const QString& reason, QString* error)
{
    qCInfo(lcLedger) << "Send never reached the node:" << txid << reason;
    return endWith(database, txid, TxState::kFailed, reason, error);
}

bool SendIntents::recordDropped(WalletDatabase* database, const QString& txid, const QString& reason, QString* error)
{
    qCInfo(lcLedger) << "Sent transfer the node no longer holds can never be included:" << txid << reason;
    return endWith(database, txid, TxState::kDropped, reason, error);
}

// Unlike endWith this keeps the intent, marked as unknown in outcome and used in nonce, so
// mayHaveBeenPaid is true for it afterwards.
bool SendIntents::recordUnexplained(WalletDatabase* database, const QString& txid, const QString& reason)
{
    qCInfo(lcLedger) << "Nonce used by a transfer the node never showed:" << txid << reason;
    return inOneUnit(database, [&] {
        WalletTx tx = database->getTransaction(txid);
        if (!isUnresolvedState(tx.state) && !isSentState(tx.state))
            return false;
        // One that was sent ends as DROPPED, one never recorded as sent as FAILED.
        tx.state = isSentState(tx.state) ? TxState::kDropped : TxState::kFailed;
        tx.failureReason = reason;
        tx.lastUpdateAt = now();
        // Kept as one whose outcome is unknown and whose nonce is used: listed with the
        // live ones, so the same details ask first, also after a restart.
        return database->updateTransaction(txid, tx) && releaseReservation(database, txid)
            && database->setSendIntentOutcomeUnknown(txid, true) && markNotHeld(database, txid, false)
            && markNonce(database, txid, true, -1);
    }, nullptr);
}

// The row keeps its own txid; the hash already names the other row and goes only to the log here.
bool SendIntents::recordSameAs(WalletDatabase* database, const QString& txid, const QString& hash,
                               const QString& reason, QString* error)
{
    qCInfo(lcLedger) << "Send is the transfer already recorded as" << hash << ":" << txid;
    return endWith(database, txid, TxState::kFailed, reason, error);
}

// Closes a send for good: the row stays with its reason, while reservation and intent are removed.
// The row's current state is not checked, so callers must be sure that the transfer cannot be paid
// any more.
bool SendIntents::endWith(WalletDatabase* database, const QString& txid, const QString& state, const QString& reason,
                          QString* error)
{
    return inOneUnit(database, [&] {
        WalletTx tx = database->getTransaction(txid);
        if (tx.txid.isEmpty())
            return false;
        tx.state = state;
        tx.failureReason = reason;
        tx.lastUpdateAt = now();
        return database->updateTransaction(txid, tx) && releaseReservation(database, txid)
            && database->deleteSendIntent(txid);
    }, error);
}

// Brings call data to one form so that two texts can be compared: " 0xA1B2 " becomes "a1b2". An
// odd number of digits, as in "abc", or any other character gives nullopt. Empty text is valid and
// means no data.
std::optional<QString> SendIntents::normalizedCallData(const QString& text)
{
    static const QRegularExpression hex(QStringLiteral("^([0-9a-f]{2})*$"));
    QString data = text.trimmed().toLower();
    if (data.startsWith(QLatin1String("0x")))
        data.remove(0, 2);
    if (!hex.match(data).hasMatch())
        return std::nullopt;
    return data;
}

// An empty string means the transfer has no call data, nullopt that it cannot be told. The stored
// field comes first; the request is consulted only for send_transaction, where a missing data_hex
// means no data.
std::optional<QString> SendIntents::callDataOf(const SendIntent& intent)
{
    if (!intent.callData.isEmpty())
        return normalizedCallData(intent.callData);
    if (intent.operation != QLatin1String("send_transaction"))
        return std::nullopt;
    const QJsonValue data = QJsonDocument::fromJson(intent.request).object().value(QLatin1String("data_hex"));
    return data.isUndefined() ? std::optional<QString>(QString()) : normalizedCallData(data.toString());
}

// The row's own hash comes first, then the signed ones, without repeats.
QStringList SendIntents::knownHashes(const SendIntent& intent, const QString& rowTxid)
{
    QStringList hashes;
    if (!rowTxid.isEmpty() && !isPlaceholder(rowTxid))
        hashes.append(rowTxid);
    for (const QString& hash : intent.signedHashes) {
        if (!hashes.contains(hash))
            hashes.append(hash);
    }
    return hashes;
}

// Counts on from the record that current returns, not from the intent passed in, whose count may
// be out of date.
bool SendIntents::countAttempt(WalletDatabase* database, const SendIntent& intent)
{
    const std::optional<SendIntent> stored = current(database, intent);
    return stored && database->setSendIntentAttempts(stored->txid, stored->attempts + 1);
}

void SendIntents::keepSignedHash(WalletDatabase* database, const SendIntent& intent, const QString& hash)
{
    const std::optional<SendIntent> stored = current(database, intent);
    if (stored && !hash.isEmpty())
        database->addSendIntentSignedHash(stored->txid, hash);
}

// Each attempt may have signed a different transaction, so there must be at least one hash per
// attempt: two attempts with one hash give false. No counted attempt also gives false.
bool SendIntents::knowsEverySignedHash(const SendIntent& intent)
{
    return intent.attempts >= 1 && intent.signedHashes.size() >= intent.attempts;
}
