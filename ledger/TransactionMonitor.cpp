// The transaction monitor's core: construction, start and stop, settings, state writes and ledger effects.
#include "TransactionMonitor.h"

#include "IntentResolver.h"
#include "LedgerLogging.h"
#include "QuorvelRpcClient.h"
#include "SafeNumbers.h"
#include "TransactionMonitorInternal.h"
#include "TransactionStates.h"
#include "WalletDatabase.h"

#include <QDateTime>
#include <QJsonValue>
#include <QMutexLocker>
#include <QTimer>

#include <exception>
#include <limits>
#include <optional>

using namespace TransactionMonitorInternal;

namespace {

const QString kAsset = QStringLiteral("QVL");
// The database's words as strings, made once rather than at every call.
const QString kPendingIn = LedgerType::kPendingIn;
const QString kPendingOut = LedgerType::kPendingOut;
const QString kFeeReserved = LedgerType::kFeeReserved;
const QString kAvailable = LedgerType::kAvailable;

// A head's "height" read the way the toolkit turns a JSON value into a number; a value
// without such a reading, or one that does not fit, gives 0.
qint64 headHeightOf(const QJsonValue& value)
{
    if (value.isDouble())
        return SafeNumbers::doubleToInt64(value.toDouble()).value_or(0);
    if (value.isString())
        return SafeNumbers::textToInt64(value.toString(), false).value_or(0);
    if (value.isBool())
        return value.toBool() ? 1 : 0;
    return 0;
}

LedgerEntry makeEntry(WalletDatabase* database, const QString& txHash, const QString& accountId,
                      const QString& type, qint64 delta, qint64 createdAt)
{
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
    for (const LedgerEntry& entry : database->getLedgerEntries(txHash)) {
        if (entry.type == type)
            return entry;
    }
    return std::nullopt;
}

} // namespace

TransactionMonitor::TransactionMonitor(QuorvelRpcClient* rpc, WalletDatabase* database, QObject* parent)
    : QObject(parent)
    , rpc(rpc)
    , database(database)
    , pollTimer(new QTimer(this))
    , fastPollTimer(new QTimer(this))
    , intentResolver(new IntentResolver(rpc, database))
{
    pollTimer->setObjectName(QStringLiteral("pollTimer"));
    fastPollTimer->setObjectName(QStringLiteral("fastPollTimer"));
    connect(pollTimer, &QTimer::timeout, this, &TransactionMonitor::onPollTimer);
    connect(fastPollTimer, &QTimer::timeout, this, &TransactionMonitor::onFastPollTimer);
    qCDebug(lcLedger) << "TransactionMonitor created";
}

TransactionMonitor::~TransactionMonitor()
{
    stop();
    delete intentResolver;
    qCDebug(lcLedger) << "TransactionMonitor destroyed";
}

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
        if (row.state == kFinal || row.state == kDropped)
            continue;
        trackedTxids.insert(row.txid);
        if (row.state == kMempool || row.state == kConfirmed)
            fastPollTxids.insert(row.txid);
    }
    qCDebug(lcLedger) << "Tracking" << trackedTxids.size() << "transactions," << fastPollTxids.size()
                      << "need fast polling";

    if (!fastPollTxids.isEmpty())
        fastPollTimer->start(fastPollIntervalMs);
    else
        pollTimer->start(normalPollIntervalMs);

    if (webSocketEnabled)
        subscribeToEvents();
    // Sends left unsettled by an earlier run (a wallet that died mid-send) are settled
    // first, once the caller's start-up has returned.
    QTimer::singleShot(0, this, &TransactionMonitor::resolveUnsettledSends);
}

void TransactionMonitor::stop()
{
    QMutexLocker locker(&mutex);
    if (!running)
        return;
    qCDebug(lcLedger) << "Stopping TransactionMonitor";
    running = false;
    pollTimer->stop();
    fastPollTimer->stop();
    if (webSocketEnabled)
        qCDebug(lcLedger) << "Unsubscribing from WebSocket events";
}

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
    if (running && pollTimer->isActive())
        pollTimer->setInterval(ms);
}

void TransactionMonitor::setFastPollInterval(int ms)
{
    QMutexLocker locker(&mutex);
    fastPollIntervalMs = ms;
    if (running && fastPollTimer->isActive())
        fastPollTimer->setInterval(ms);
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

void TransactionMonitor::setIntentSettleWindow(int ms)
{
    intentResolver->setSettleWindow(ms);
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

// ---- Confirmations and reorganisations ----

void TransactionMonitor::updateConfirmations(Round& round)
{
    try {
        const RpcCallResult result = rpc->getHeadResult();
        if (!result.answered) {
            qCWarning(lcLedger) << "Failed to get chain head" << result.error;
            noteNoAnswer(round, QStringLiteral("the chain head"), result.error);
            return;
        }
        const QJsonObject head = result.object();
        if (head.isEmpty()) {
            qCWarning(lcLedger) << "Failed to get chain head";
            return;
        }
        noteAnswer();
        const qint64 headHeight = headHeightOf(head.value(QLatin1String("height")));
        const QString headHash = textOf(head, "hash");
        int required = 0;
        {
            QMutexLocker locker(&mutex);
            lastHeadHash = headHash;
            lastHeadHeight = headHeight;
            required = requiredConfirmations;
        }

        const QList<WalletTx> rows = database->listTransactionsInState(kConfirmed);
        for (const WalletTx& row : rows) {
            if (row.blockHeight < 0)
                continue;
            const qint64 count64 =
                SafeNumbers::saturatingAdd(SafeNumbers::saturatingAdd(headHeight, -row.blockHeight), qint64(1));
            if (count64 < std::numeric_limits<int>::min() || count64 > std::numeric_limits<int>::max()) {
                qCWarning(lcLedger) << "Confirmation count out of range for" << row.txid << "head:" << headHeight;
                continue;
            }
            const int count = static_cast<int>(count64);
            if (count < required && count == row.confirmations)
                continue;

            WalletTx tx = row;
            tx.confirmations = count;
            tx.lastUpdateAt = now();
            if (count < required) {
                if (!database->updateTransaction(row.txid, tx))
                    continue;
                if (count % 5 == 0) {
                    qCDebug(lcLedger) << "Transaction" << row.txid << "confirmations:" << count;
                    emit transactionConfirmed(row.txid, count);
                }
                continue;
            }

            tx.state = kFinal;
            // The FINAL write and the credit or release stand or fall together.
            if (!inOneUnit([&] {
                    return database->updateTransaction(row.txid, tx)
                        && (row.direction != QLatin1String("in")
                            || creditConfirmed(row.txid, row.fromAccountId, row.amount))
                        && (row.direction != QLatin1String("out")
                            || clearOutgoingReservation(row.txid, row.fromAccountId));
                }))
                continue;
            qCDebug(lcLedger) << "Transaction finalized:" << row.txid << "confirmations:" << count;
            emit transactionFinalized(row.txid);
            QMutexLocker locker(&mutex);
            fastPollTxids.remove(row.txid);
        }
    } catch (const std::exception& e) {
        handleRpcError(QStringLiteral("Error updating confirmations: %1").arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        handleRpcError(QStringLiteral("Unknown error updating confirmations"));
    }
}

void TransactionMonitor::detectReorgs(Round& round)
{
    QList<qint64> heights;
    {
        QMutexLocker locker(&mutex);
        heights = blockCache.keys();
    }
    for (const qint64 height : heights) {
        BlockInfo info;
        {
            QMutexLocker locker(&mutex);
            const auto it = blockCache.constFind(height);
            if (it == blockCache.cend())
                continue;
            info = it.value();
        }
        if (isBlockStillCanonical(info.hash, height, round))
            continue;
        qCWarning(lcLedger) << "Reorg detected at height" << height << "block" << info.hash << "is no longer canonical";

        bool deferred = false;
        QSet<QString> rewritten;   // hashes this pass wrote at the same height
        const QList<WalletTx> rows = database->listTransactionsInBlock(height, info.hash);
        for (const WalletTx& row : rows) {
            qCDebug(lcLedger) << "Transaction affected by reorg:" << row.txid;
            HashGuard guard(this, row.txid);
            if (!guard.acquired()) {
                // Its own check is under way; keep the block so the next pass looks again.
                deferred = true;
                continue;
            }
            // An earlier handling in this loop waited for the node: read the row again.
            const WalletTx fresh = database->getTransaction(row.txid);
            if (fresh.txid.isEmpty() || fresh.blockHeight != height || fresh.blockHash != info.hash)
                continue;
            const BlockInfo written = handleReorg(row.txid, fresh, round);
            if (written.height == height && !written.hash.isEmpty())
                rewritten.insert(written.hash);
        }

        QMutexLocker locker(&mutex);
        const auto it = blockCache.find(height);
        // An entry that something else wrote during the waits above is kept.
        if (!deferred && it != blockCache.end()
            && (it.value().hash == info.hash || rewritten.contains(it.value().hash)))
            blockCache.erase(it);
    }
}

bool TransactionMonitor::isBlockStillCanonical(const QString& hash, qint64 height, Round& round)
{
    try {
        const RpcCallResult result = rpc->getBlockByNumberResult(height, false);
        if (!result.answered) {
            // No answer decides nothing: the block stays cached and is asked again.
            qCWarning(lcLedger) << "No answer checking block at height" << height << result.error;
            noteNoAnswer(round, QStringLiteral("the block at height %1").arg(height), result.error);
            return true;
        }
        const QJsonObject block = result.object();
        if (block.isEmpty()) {
            qCWarning(lcLedger) << "Block not found at height" << height;
            return false;
        }
        const QJsonValue blockHash = block.value(QLatin1String("hash"));
        return blockHash.isString() && blockHash.toString() == hash;
    } catch (const std::exception& e) {
        qCWarning(lcLedger) << "Error checking canonical block:" << e.what();
    } catch (...) {
        qCWarning(lcLedger) << "Unknown error checking canonical block";
    }
    return true;
}

TransactionMonitor::BlockInfo TransactionMonitor::handleReorg(const QString& txHash, const WalletTx& tx,
                                                              Round& round)
{
    qCWarning(lcLedger) << "Handling reorg for transaction:" << txHash;
    const qint64 handledAt = now();
    WalletTx copy = tx;
    copy.state = kReorged;
    copy.lastUpdateAt = handledAt;
    if (!inOneUnit([&] {
            // A row that may not become REORGED (FINAL, DROPPED, never included) keeps its
            // state and its ledger effects.
            if (!database->updateTransaction(txHash, copy)) {
                qCDebug(lcLedger) << "Reorg handling stopped, state change refused for:" << txHash;
                return false;
            }
            return rollBackEffects(tx);
        }))
        return {};
    emit transactionReorged(txHash, tx.blockHeight, -1);

    try {
        return recheckAfterReorg(txHash, handledAt, round);
    } catch (const std::exception& e) {
        qCCritical(lcLedger) << "Error checking transaction after reorg:" << e.what();
        emit error(QStringLiteral("Reorg handling error: %1").arg(QString::fromLocal8Bit(e.what())));
    }
    return {};
}

TransactionMonitor::BlockInfo TransactionMonitor::recheckAfterReorg(const QString& txHash, qint64 handledAt,
                                                                    Round& round)
{
    const RpcCallResult result = rpc->getTransactionStatusResult(txHash);
    if (!result.answered) {
        qCWarning(lcLedger) << "No answer after reorg, transaction stays REORGED:" << txHash << result.error;
        noteNoAnswer(round, QStringLiteral("transaction %1").arg(txHash), result.error);
        return {};
    }
    WalletTx fresh = database->getTransaction(txHash);
    if (fresh.txid.isEmpty() || fresh.state != kReorged) {
        qCDebug(lcLedger) << "Transaction changed during the reorg re-check:" << txHash;
        return {};
    }
    fresh.lastUpdateAt = handledAt;
    const QJsonObject reply = result.object();
    const QString word = normalizedStatus(reply);

    if (word == QLatin1String("not_found")) {
        dropAfterReorg(fresh);
    } else if (word == QLatin1String("pending")) {
        qCDebug(lcLedger) << "Transaction back in mempool:" << txHash;
        fresh.state = kMempool;
        fresh.blockHash.clear();
        fresh.blockHeight = -1;
        fresh.confirmations = 0;
        if (bookPending(fresh, [&] { return database->updateTransaction(txHash, fresh); })) {
            QMutexLocker locker(&mutex);
            switchToFastPolling(txHash);
        }
    } else if (word == QLatin1String("confirmed") || word == QLatin1String("finalized")) {
        qCDebug(lcLedger) << "Transaction mined in new block:" << txHash << "height:" << replyHeight(reply)
                          << "hash:" << statusBlockHash(reply);
        return recordInclusion(fresh, reply, handledAt, Inclusion::AfterReorg);
    }
    return {};
}

void TransactionMonitor::dropAfterReorg(WalletTx tx)
{
    qCWarning(lcLedger) << "Transaction not found after reorg:" << tx.txid;
    const QString reason = QStringLiteral("Reorg: transaction not in new chain");
    tx.state = kDropped;
    tx.failureReason = reason;
    if (!database->updateTransaction(tx.txid, tx))
        return;
    emit transactionDropped(tx.txid, reason);
    QMutexLocker locker(&mutex);
    fastPollTxids.remove(tx.txid);
}

// ---- Slots nothing connects ----

void TransactionMonitor::onNewHead(const QJsonObject& head)
{
    const QString hash = textOf(head, "hash");
    const qint64 height = headHeightOf(head.value(QLatin1String("height")));
    qCDebug(lcLedger) << "New head received:" << hash << "height:" << height;
    {
        QMutexLocker locker(&mutex);
        lastHeadHash = hash;
        lastHeadHeight = height;
        if (tickInProgress)
            return;
        tickInProgress = true;
    }
    Round round;
    updateConfirmations(round);
    detectReorgs(round);
    finishRound(round);
    QMutexLocker locker(&mutex);
    tickInProgress = false;
}

void TransactionMonitor::onPendingTx(const QJsonObject& tx)
{
    const QString hash = textOf(tx, "hash");
    {
        QMutexLocker locker(&mutex);
        if (!trackedTxids.contains(hash))
            return;
        qCDebug(lcLedger) << "Tracked transaction seen in mempool:" << hash;
    }
    if (updateTransactionState(hash, kMempool))
        emit transactionSeen(hash);
}

// ---- Ledger effects ----

bool TransactionMonitor::inOneUnit(const std::function<bool()>& steps)
{
    WalletDatabase::ScopedTransaction unit(database);
    return unit.isActive() && steps() && unit.commit();
}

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
    if (accountId.isEmpty())
        return true;
    bool hasAmount = false;
    bool hasFee = false;
    for (const LedgerEntry& entry : database->getLedgerEntries(txHash)) {
        if (entry.accountId != accountId)
            continue;
        hasAmount = hasAmount || entry.type == kPendingOut;
        hasFee = hasFee || entry.type == kFeeReserved;
    }
    const qint64 createdAt = now();
    if (amount > 0 && !hasAmount
        && !database->addLedgerEntry(makeEntry(database, txHash, accountId, kPendingOut, -amount, createdAt)))
        return false;
    if (fee > 0 && !hasFee
        && !database->addLedgerEntry(makeEntry(database, txHash, accountId, kFeeReserved, -fee, createdAt)))
        return false;
    return true;
}

bool TransactionMonitor::clearOutgoingReservation(const QString& txHash, const QString& accountId)
{
    bool ok = true;
    for (const LedgerEntry& entry : database->getLedgerEntries(txHash)) {
        if (entry.type != kPendingOut && entry.type != kFeeReserved)
            continue;
        if (!accountId.isEmpty() && entry.accountId != accountId)
            continue;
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
    if (firstEntryOfType(database, txHash, kPendingIn)) {
        qCDebug(lcLedger) << "Already credited as pending";
        return true;
    }
    return addCredit(txHash, accountId, kPendingIn, amount, "Failed to add pending ledger entry",
                     QStringLiteral("Failed to credit pending balance"));
}

bool TransactionMonitor::creditConfirmed(const QString& txHash, const QString& accountId, qint64 amount)
{
    if (accountId.isEmpty() || amount <= 0)
        return true;
    qCDebug(lcLedger) << "Credit confirmed:" << accountId << "amount:" << amount << "tx:" << txHash;
    const std::optional<LedgerEntry> pending = firstEntryOfType(database, txHash, kPendingIn);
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

bool TransactionMonitor::revertCredit(const QString& txHash, const QString& accountId)
{
    qCDebug(lcLedger) << "Reverting credit for tx:" << txHash << "account:" << accountId;
    bool ok = true;
    for (const LedgerEntry& entry : database->getLedgerEntries(txHash)) {
        if (!accountId.isEmpty() && entry.accountId != accountId)
            continue;
        qCDebug(lcLedger) << "Removing ledger entry:" << entry.entryId << "type:" << entry.type << "delta:"
                          << entry.delta;
        ok = database->deleteLedgerEntry(entry.entryId) && ok;
    }
    return ok;
}
