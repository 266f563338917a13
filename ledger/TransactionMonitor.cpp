// The transaction monitor's core: construction, start and stop, settings, state writes and ledger effects.
#include "TransactionMonitor.h"

#include "IntentResolver.h"
#include "SendAttempts.h"
#include "SendIntents.h"
#include "LedgerLogging.h"
#include "TransactionMonitorInternal.h"
#include "TransactionStates.h"
#include "WalletDatabase.h"

#include <QMutexLocker>
#include <QTimer>

#include <optional>

using namespace TransactionMonitorInternal;

namespace {

// Every ledger entry built in this file is booked in this one asset.
const QString kAsset = QStringLiteral("QVL");
// The database's words as strings, made once rather than at every call.
const QString kPendingIn = LedgerType::kPendingIn;
const QString kPendingOut = LedgerType::kPendingOut;
const QString kFeeReserved = LedgerType::kFeeReserved;
const QString kAvailable = LedgerType::kAvailable;

// Builds an entry in memory only; addCredit() stores it. The delta is signed, and the credits made
// here pass a positive amount, so it raises the balance it is summed into. Each call draws a fresh
// state version from the database, so build one entry for each one stored.
LedgerEntry makeEntry(WalletDatabase* database, const QString& txHash, const QString& accountId,
                      const QString& type, qint64 delta, qint64 createdAt)
{
    // Value-initialised so that fields not set below, such as entryId, hold their defaults and not
    // leftover memory. Later deletions use the entryId read back from the database.
    LedgerEntry entry{};
    entry.txid = txHash;
    entry.accountId = accountId;
    entry.asset = kAsset;
    entry.type = type;
    entry.delta = delta;
    entry.stateVersion = database->nextStateVersion();
    entry.createdAt = createdAt;
    return entry;
}

// The first of the transaction's entries of that type, if any.
std::optional<LedgerEntry> firstEntryOfType(WalletDatabase* database, const QString& txHash, const QString& type)
{
    // Reads only this transaction's entries and returns a copy, so the result stays valid after
    // the list is gone. No match gives nullopt, which callers take as "not booked yet".
    for (const LedgerEntry& entry : database->getLedgerEntries(txHash)) {
        if (entry.type == type)
            return entry;
    }
    return std::nullopt;
}

} // namespace

// Members are initialised in declaration order, whatever the order written here. The resolver is
// handed the raw pointer of attempts, so attempts has to stay declared before intentResolver. The
// timers are children of the monitor and Qt deletes them with it; the resolver gets no parent here
// and is deleted by hand in the destructor.
TransactionMonitor::TransactionMonitor(QuorvelRpcClient* rpc, WalletDatabase* database, QObject* parent)
    : QObject(parent)
    , rpc(rpc)
    , database(database)
    , pollTimer(new QTimer(this))
    , fastPollTimer(new QTimer(this))
    , resolveTimer(new QTimer(this))
    , attempts(std::make_unique<SendAttempts>())
    , intentResolver(new IntentResolver(rpc, database, attempts.get()))
{
    pollTimer->setObjectName(QStringLiteral("pollTimer"));
    fastPollTimer->setObjectName(QStringLiteral("fastPollTimer"));
    resolveTimer->setObjectName(QStringLiteral("resolveTimer"));
    connect(pollTimer, &QTimer::timeout, this, &TransactionMonitor::onPollTimer);
    connect(fastPollTimer, &QTimer::timeout, this, &TransactionMonitor::onFastPollTimer);
    // Two steps with different locking: the pace is adjusted under the mutex, then the inner scope
    // ends so that resolveUnsettledSends() runs without it.
    connect(resolveTimer, &QTimer::timeout, this, [this] {
        {
            QMutexLocker locker(&mutex);
            if (!running)
                return;
            // Called with the mutex held, here as in start() and the interval setters, so it must
            // not lock the mutex itself.
            paceResolver();
        }
        resolveUnsettledSends();
    });
    // Handed over as the send flow hands its hashes: a pass's end never waits for the node,
    // so a box open meanwhile is held by nothing.
    connect(intentResolver, &IntentResolver::passFinished, this, [this](const QStringList& onNode) {
        for (const QString& hash : onNode)
            trackOnNextTick(hash, QStringLiteral("out"));
    });
    connect(intentResolver, &IntentResolver::sentDropped, this, [this](const QString& hash, const QString& reason) {
        // Emitted before the mutex is taken: a directly connected slot may call back into methods
        // that lock it, such as trackedTransactions().
        emit transactionDropped(hash, reason);
        QMutexLocker locker(&mutex);
        fastPollTxids.remove(hash);
    });
    // The resolver gets the address of the monitor's own member, so both work on the same data.
    // The pointer stays good because the destructor body deletes the resolver before any member is
    // destroyed.
    intentResolver->setGoneBlocks(&goneBlocks);
    connect(intentResolver, &IntentResolver::sentIncluded, this,
            [this](const QString& txid, const QString& hash, qint64 height, const QString& block) {
        // The two differ when the transfer was included under another hash than its row had. The
        // row has then been renamed, so the old id leaves both sets; polling it would look for a
        // row that no longer exists. When they are equal the id stays tracked.
        if (txid != hash) {
            QMutexLocker locker(&mutex);
            trackedTxids.remove(txid);
            fastPollTxids.remove(txid);
        }
        emit transactionMined(hash, height, block);
    });
    connect(intentResolver, &IntentResolver::sentReorged, this, [this](const QString& txid, qint64 oldHeight) {
        emit transactionReorged(txid, oldHeight, -1);
        QMutexLocker locker(&mutex);
        // A transfer that lost its block has to be watched again, and closely. Both the set and
        // switchToFastPolling() are used under the mutex.
        trackedTxids.insert(txid);
        switchToFastPolling(txid);
    });
    connect(intentResolver, &IntentResolver::sentFinal, this, [this](const QString& txid, const QString& hash) {
        {
            // The inner scope releases the mutex before transactionFinalized goes out. The fast
            // set is cleared of both ids, since the transfer may have been polled under either
            // one.
            QMutexLocker locker(&mutex);
            trackedTxids.remove(txid);
            fastPollTxids.remove(txid);
            fastPollTxids.remove(hash);
        }
        emit transactionFinalized(hash);
    });
    qCDebug(lcLedger) << "TransactionMonitor created";
}

TransactionMonitor::~TransactionMonitor()
{
    // The timers are stopped first, so no new pass starts while the resolver is being taken down.
    // The resolver must also go before attempts, to which it holds a raw pointer; members are
    // destroyed only after this body ends.
    stop();
    // Its replies still out then run nothing: the resolver is their context.
    delete intentResolver;
    qCDebug(lcLedger) << "TransactionMonitor destroyed";
}

// Rebuilds the tracked sets from the database, then starts the timers. A second call while running
// changes nothing.
void TransactionMonitor::start()
{
    QMutexLocker locker(&mutex);
    if (running) {
        qCWarning(lcLedger) << "TransactionMonitor already running";
        return;
    }
    qCDebug(lcLedger) << "Starting TransactionMonitor";
    running = true;
    consecutiveErrors = 0;
    connectionLost = false;
    fastPollStartedAt = now();

    // The database never calls the monitor, so reading it under our mutex cannot deadlock.
    // Only the unfinished rows: start-up must not grow with the history.
    const QList<WalletTx> rows = database->listUnfinishedTransactions();
    for (const WalletTx& row : rows) {
        if (row.state == kFinal || row.state == kDropped || WalletDatabase::isRetiredTxid(row.txid))
            continue;
        trackedTxids.insert(row.txid);
        // Rows on the node or in a block change soonest, so they are polled fast. A BROADCAST row,
        // for example, is tracked but does not by itself start the fast timer.
        if (row.state == kMempool || row.state == kConfirmed)
            fastPollTxids.insert(row.txid);
    }
    qCDebug(lcLedger) << "Tracking" << trackedTxids.size() << "transactions," << fastPollTxids.size()
                      << "need fast polling";

    // Just one of the two polling timers is started: a single row in the fast set is enough to
    // choose the fast one.
    if (!fastPollTxids.isEmpty())
        fastPollTimer->start(fastPollIntervalMs);
    else
        pollTimer->start(normalPollIntervalMs);
    // start() without an argument runs at whatever interval the timer already has, so the pacing
    // has to come first.
    paceResolver();
    resolveTimer->start();

    if (webSocketEnabled)
        subscribeToEvents();
    // Sends left unsettled by an earlier run (a wallet that died mid-send) are settled
    // first, once the caller's start-up has returned.
    QTimer::singleShot(0, this, &TransactionMonitor::resolveUnsettledSends);
}

// Returns early when not running, so the destructor may call it after an explicit stop. The
// tracked sets are kept, and the next start() adds the database's unfinished rows to them.
void TransactionMonitor::stop()
{
    QMutexLocker locker(&mutex);
    if (!running)
        return;
    qCDebug(lcLedger) << "Stopping TransactionMonitor";
    running = false;
    pollTimer->stop();
    fastPollTimer->stop();
    resolveTimer->stop();
    if (webSocketEnabled)
        qCDebug(lcLedger) << "Unsubscribing from WebSocket events";
}

// Forgets the transaction in memory only: its row and ledger entries stay, so a later start()
// tracks it again if the row is still unfinished.
void TransactionMonitor::stopTracking(const QString& txHash)
{
    QMutexLocker locker(&mutex);
    qCDebug(lcLedger) << "Stop tracking transaction:" << txHash;
    trackedTxids.remove(txHash);
    fastPollTxids.remove(txHash);
}

QStringList TransactionMonitor::trackedTransactions() const
{
    QMutexLocker locker(&mutex);
    // A copy made under the mutex, so the caller can walk it while the set changes.
    return QStringList(trackedTxids.cbegin(), trackedTxids.cend());
}

bool TransactionMonitor::isRunning() const
{
    QMutexLocker locker(&mutex);
    return running;
}

bool TransactionMonitor::isWebSocketEnabled() const
{
    QMutexLocker locker(&mutex);
    return webSocketEnabled;
}

void TransactionMonitor::enableWebSocket(bool enabled)
{
    QMutexLocker locker(&mutex);
    if (enabled == webSocketEnabled)
        return;
    qCDebug(lcLedger) << "WebSocket support" << (enabled ? "enabled" : "disabled");
    webSocketEnabled = enabled;
    // While stopped only the flag is stored; start() reads it later.
    if (!running)
        return;
    if (enabled)
        subscribeToEvents();
    else
        qCDebug(lcLedger) << "Unsubscribing from WebSocket events";
}

void TransactionMonitor::setPollInterval(int ms)
{
    QMutexLocker locker(&mutex);
    normalPollIntervalMs = ms;
    // Only a ticking timer is changed, and Qt then begins its period anew. If the fast timer is
    // the active one, the new value is merely stored until the normal timer is next started.
    if (running && pollTimer->isActive())
        pollTimer->setInterval(ms);
    if (running)
        paceResolver();
}

void TransactionMonitor::setFastPollInterval(int ms)
{
    QMutexLocker locker(&mutex);
    fastPollIntervalMs = ms;
    if (running && fastPollTimer->isActive())
        fastPollTimer->setInterval(ms);
    if (running)
        paceResolver();
}

int TransactionMonitor::pollInterval() const
{
    QMutexLocker locker(&mutex);
    return normalPollIntervalMs;
}

void TransactionMonitor::setConfirmationThreshold(int confirmations)
{
    QMutexLocker locker(&mutex);
    qCDebug(lcLedger) << "Setting confirmation threshold to" << confirmations;
    requiredConfirmations = confirmations;
    // The resolver judges finality on its own, so it is given the same depth; otherwise the two
    // could disagree on when a transfer is final.
    intentResolver->setFinalityDepth(confirmations);
}

int TransactionMonitor::confirmationThreshold() const
{
    QMutexLocker locker(&mutex);
    return requiredConfirmations;
}

void TransactionMonitor::setFastPollWindow(int ms)
{
    QMutexLocker locker(&mutex);
    fastPollWindowMs = ms;
}

int TransactionMonitor::fastPollWindow() const
{
    QMutexLocker locker(&mutex);
    return fastPollWindowMs;
}

void TransactionMonitor::subscribeToEvents()
{
    qCDebug(lcLedger) << "Subscribing to WebSocket events";
    qCWarning(lcLedger) << "WebSocket subscription not yet implemented - using polling only";
}

void TransactionMonitor::unsubscribeFromEvents()
{
    qCDebug(lcLedger) << "Unsubscribing from WebSocket events";
}

// True means the row is in `state` now, not that it changed: a row already there is left
// unwritten, with its lastUpdateAt as it was. False means that the row is missing or the database
// refused the update.
bool TransactionMonitor::updateTransactionState(const QString& txHash, const QString& state)
{
    WalletTx tx = database->getTransaction(txHash);
    if (tx.txid.isEmpty()) {
        qCWarning(lcLedger) << "Transaction not found in database:" << txHash;
        return false;
    }
    if (tx.state == state)
        return true;
    qCDebug(lcLedger) << "Updating transaction state:" << txHash << "from" << tx.state << "to" << state;
    tx.state = state;
    tx.lastUpdateAt = now();
    return database->updateTransaction(txHash, tx);
}

void TransactionMonitor::onPendingTx(const QJsonObject& tx)
{
    // A missing hash reads as text that is not in the tracked set, so such a message ends at the
    // check below.
    const QString hash = textOf(tx, "hash");
    {
        QMutexLocker locker(&mutex);
        if (!trackedTxids.contains(hash))
            return;
        qCDebug(lcLedger) << "Tracked transaction seen in mempool:" << hash;
    }
    // Runs after the mutex is released, so neither the database write nor the slots hold it. A
    // repeated report for a row already in MEMPOOL emits transactionSeen again, because an
    // unchanged state also counts as success.
    if (updateTransactionState(hash, kMempool))
        emit transactionSeen(hash);
}

// ---- Ledger effects ----

bool TransactionMonitor::inOneUnit(const std::function<bool()>& steps)
{
    // The steps run only if the transaction could be opened, and commit() is reached only if they
    // return true. Otherwise the guard leaves scope uncommitted, so steps must report each failure
    // through their result.
    WalletDatabase::ScopedTransaction unit(database);
    return unit.isActive() && steps() && unit.commit();
}

// Undoes what the row booked, by direction: an incoming row loses all its entries, an outgoing one
// only what it held back. The wallet's account is in fromAccountId for both directions. Any other
// direction has nothing to undo and counts as success.
bool TransactionMonitor::rollBackEffects(const WalletTx& row)
{
    if (row.direction == QLatin1String("in"))
        return revertCredit(row.txid, row.fromAccountId);
    if (row.direction == QLatin1String("out"))
        return clearOutgoingReservation(row.txid, row.fromAccountId);
    return true;
}

bool TransactionMonitor::ensureOutgoingReservation(const QString& txHash, const QString& accountId,
                                                   qint64 amount, qint64 fee)
{
    // A scratch row carrying just what the reservation is built from; it is never stored. Entries
    // that exist already are left alone, so repeating the call does not hold the amount back
    // twice.
    WalletTx row;
    row.txid = txHash;
    row.fromAccountId = accountId;
    row.amount = amount;
    row.fee = fee;
    return SendIntents::ensureReservation(database, row, now());
}

// Removes the PENDING_OUT and FEE_RESERVED entries and leaves other types. An empty accountId
// matches every account, and no matching entry is a success.
bool TransactionMonitor::clearOutgoingReservation(const QString& txHash, const QString& accountId)
{
    bool ok = true;
    for (const LedgerEntry& entry : database->getLedgerEntries(txHash)) {
        if (entry.type != kPendingOut && entry.type != kFeeReserved)
            continue;
        if (!accountId.isEmpty() && entry.accountId != accountId)
            continue;
        // The deletion stands left of && so that it runs even after an earlier failure. If the
        // first of two fails, the second is still tried and the result stays false.
        ok = database->deleteLedgerEntry(entry.entryId) && ok;
    }
    return ok;
}

// The transaction's own entries are exactly the ledger's entries with its txid, so the
// lookups below read those (indexed) instead of the whole ledger.
bool TransactionMonitor::creditPending(const QString& txHash, const QString& accountId, qint64 amount)
{
    if (accountId.isEmpty() || amount <= 0)
        return true;
    qCDebug(lcLedger) << "Credit pending:" << accountId << "amount:" << amount << "tx:" << txHash;
    // Makes the call repeatable: seeing the same transaction again adds no second PENDING_IN.
    if (firstEntryOfType(database, txHash, kPendingIn)) {
        qCDebug(lcLedger) << "Already credited as pending";
        return true;
    }
    return addCredit(txHash, accountId, kPendingIn, amount, "Failed to add pending ledger entry",
                     QStringLiteral("Failed to credit pending balance"));
}

// Turns a pending credit into spendable balance: for 500, the PENDING_IN of 500 is deleted and an
// AVAILABLE of 500 added. A transfer first seen in a block has no pending entry and is simply
// added. These are two writes, so the caller needs inOneUnit() around them to keep them together.
bool TransactionMonitor::creditConfirmed(const QString& txHash, const QString& accountId, qint64 amount)
{
    if (accountId.isEmpty() || amount <= 0)
        return true;
    qCDebug(lcLedger) << "Credit confirmed:" << accountId << "amount:" << amount << "tx:" << txHash;
    const std::optional<LedgerEntry> pending = firstEntryOfType(database, txHash, kPendingIn);
    // If the pending entry cannot be removed nothing is added, or the same amount would count as
    // both pending and available.
    if (pending && !database->deleteLedgerEntry(pending->entryId))
        return false;
    return addCredit(txHash, accountId, kAvailable, amount, "Failed to add confirmed ledger entry",
                     QStringLiteral("Failed to credit confirmed balance"));
}

bool TransactionMonitor::addCredit(const QString& txHash, const QString& accountId, const QString& type,
                                   qint64 amount, const char* failure, const QString& errorText)
{
    if (database->addLedgerEntry(makeEntry(database, txHash, accountId, type, amount, now())))
        return true;
    qCCritical(lcLedger) << failure;
    emit error(errorText);
    return false;
}

// Deletes entries of every type, unlike clearOutgoingReservation(), so it works whether the credit
// was still PENDING_IN or already AVAILABLE. An empty accountId matches every account.
bool TransactionMonitor::revertCredit(const QString& txHash, const QString& accountId)
{
    qCDebug(lcLedger) << "Reverting credit for tx:" << txHash << "account:" << accountId;
    bool ok = true;
    for (const LedgerEntry& entry : database->getLedgerEntries(txHash)) {
        if (!accountId.isEmpty() && entry.accountId != accountId)
            continue;
        qCDebug(lcLedger) << "Removing ledger entry:" << entry.entryId << "type:" << entry.type << "delta:"
                          << entry.delta;
        // Deletes first and combines afterwards, so one failure does not keep the remaining
        // entries from being removed.
        ok = database->deleteLedgerEntry(entry.entryId) && ok;
    }
    return ok;
}
