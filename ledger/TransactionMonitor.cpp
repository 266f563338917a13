#include "TransactionMonitor.h"

#include "IntentResolver.h"
#include "LedgerLogging.h"
#include "QuorvelRpcClient.h"
#include "SafeNumbers.h"
#include "SendIntents.h"
#include "TransactionStates.h"
#include "TransactionStatusVocabulary.h"
#include "WalletDatabase.h"

#include <QDateTime>
#include <QJsonValue>
#include <QMutexLocker>
#include <QTimer>

#include <exception>
#include <limits>
#include <optional>

namespace {

const QString kAsset = QStringLiteral("QVL");
// The database's words as strings, made once rather than at every call.
const QString kPendingIn = LedgerType::kPendingIn;
const QString kPendingOut = LedgerType::kPendingOut;
const QString kFeeReserved = LedgerType::kFeeReserved;
const QString kAvailable = LedgerType::kAvailable;

const QString kMempool = TxState::kMempool;
const QString kBroadcast = TxState::kBroadcast;
const QString kConfirmed = TxState::kConfirmed;
const QString kFinal = TxState::kFinal;
const QString kDropped = TxState::kDropped;
const QString kReorged = TxState::kReorged;

constexpr qint64 kMaxBackoffMs = 60000;

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString textOf(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// The block height of a status reply: the first of its three keys that reads 0 or more.
qint64 replyHeight(const QJsonObject& reply)
{
    qint64 height = parseStatusIntField(reply, "included_height", -1);
    if (height < 0)
        height = parseStatusIntField(reply, "includedHeight", -1);
    if (height < 0)
        height = parseStatusIntField(reply, "blockNumber", -1);
    return height;
}

// The reply's confirmation count, at least 1; a count that does not fit an int is unreadable.
int replyConfirmations(const QJsonObject& reply)
{
    const qint64 count = parseStatusIntField(reply, "confirmations", 0);
    if (count < 1 || count > std::numeric_limits<int>::max())
        return 1;
    return static_cast<int>(count);
}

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

// Marks a hash as being worked on; a second check or reorganisation handling of the same
// hash that starts while the first waits for the node is skipped.
class TransactionMonitor::HashGuard
{
public:
    HashGuard(TransactionMonitor* monitor, const QString& txHash)
        : m_monitor(monitor)
        , m_hash(txHash)
    {
        QMutexLocker locker(&m_monitor->mutex);
        m_acquired = !m_monitor->busyTxids.contains(txHash);
        if (m_acquired)
            m_monitor->busyTxids.insert(txHash);
    }
    ~HashGuard()
    {
        if (!m_acquired)
            return;
        QMutexLocker locker(&m_monitor->mutex);
        m_monitor->busyTxids.remove(m_hash);
    }
    HashGuard(const HashGuard&) = delete;
    HashGuard& operator=(const HashGuard&) = delete;

    bool acquired() const { return m_acquired; }

private:
    TransactionMonitor* m_monitor;
    QString m_hash;
    bool m_acquired = false;
};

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

void TransactionMonitor::trackTransaction(const QString& txHash, const QString& direction)
{
    {
        QMutexLocker locker(&mutex);
        qCDebug(lcLedger) << "Tracking transaction:" << txHash << "direction:" << direction;
        if (trackedTxids.contains(txHash)) {
            qCDebug(lcLedger) << "Transaction already tracked";
            return;
        }
        trackedTxids.insert(txHash);
        switchToFastPolling(txHash);
        fastPollStartedAt = now();
    }
    Round round;
    checkTransaction(txHash, round);
    finishRound(round);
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

void TransactionMonitor::resolveUnsettledSends()
{
    // The resolver waits for the node; a second entry meanwhile would only repeat it.
    if (resolvingIntents)
        return;
    resolvingIntents = true;
    QStringList onNode;
    try {
        onNode = intentResolver->resolveAll();
    } catch (const std::exception& e) {
        qCWarning(lcLedger) << "Error settling unresolved sends:" << e.what();
    }
    resolvingIntents = false;
    for (const QString& hash : onNode)
        trackTransaction(hash, QStringLiteral("out"));
}

// ---- Timers and rounds ----

void TransactionMonitor::onPollTimer()
{
    runTick(false);
}

void TransactionMonitor::onFastPollTimer()
{
    runTick(true);
}

void TransactionMonitor::runTick(bool fast)
{
    QList<QString> hashes;
    {
        QMutexLocker locker(&mutex);
        if (!running)
            return;
        // A tick that fires while an earlier one waits for the node would only repeat it.
        if (tickInProgress) {
            qCDebug(lcLedger) << "Previous poll still running - skipping tick";
            return;
        }
        const QSet<QString>& set = fast ? fastPollTxids : trackedTxids;
        qCDebug(lcLedger) << (fast ? "Fast poll timer fired - checking" : "Poll timer fired - checking")
                          << set.size() << "transactions";
        hashes = QList<QString>(set.cbegin(), set.cend());
        tickInProgress = true;
    }

    // Cleared however the round ends, so one failed tick cannot silence the timers.
    struct TickEnd
    {
        TransactionMonitor* monitor;
        ~TickEnd()
        {
            QMutexLocker locker(&monitor->mutex);
            monitor->tickInProgress = false;
        }
    } tickEnd{this};

    resolveUnsettledSends();
    Round round;
    for (const QString& txHash : hashes)
        checkTransaction(txHash, round);
    updateConfirmations(round);
    detectReorgs(round);
    finishRound(round);

    QMutexLocker locker(&mutex);
    if (fast && (fastPollTxids.isEmpty() || now() - fastPollStartedAt > fastPollWindowMs))
        switchToNormalPolling();
}

void TransactionMonitor::noteNoAnswer(Round& round, const QString& what, const QString& why)
{
    if (round.noAnswer)
        return;
    round.noAnswer = true;
    round.noAnswerText = why.isEmpty() ? QStringLiteral("No answer from the node for %1").arg(what)
                                       : QStringLiteral("No answer from the node for %1: %2").arg(what, why);
}

void TransactionMonitor::noteAnswer()
{
    bool restored = false;
    {
        QMutexLocker locker(&mutex);
        if (connectionLost) {
            qCDebug(lcLedger) << "RPC connection restored";
            connectionLost = false;
            consecutiveErrors = 0;
            restored = true;
        }
    }
    if (restored)
        emit rpcConnectionRestored();
}

// A round in which the node left a call unanswered counts once, like an exception.
void TransactionMonitor::finishRound(const Round& round)
{
    if (round.noAnswer)
        handleRpcError(round.noAnswerText);
}

void TransactionMonitor::handleRpcError(const QString& message)
{
    bool lost = false;
    {
        QMutexLocker locker(&mutex);
        qCWarning(lcLedger) << "RPC error:" << message;
        if (consecutiveErrors < std::numeric_limits<int>::max())
            ++consecutiveErrors;
        lastErrorAt = now();
        if (consecutiveErrors > 2 && !connectionLost) {
            qCCritical(lcLedger) << "RPC connection lost after" << consecutiveErrors << "consecutive errors";
            connectionLost = true;
            lost = true;
        }
        qint64 delay = normalPollIntervalMs;
        for (int i = 1; i < consecutiveErrors && delay > 0 && delay < kMaxBackoffMs; ++i)
            delay *= 2;
        delay = qMin(delay, kMaxBackoffMs);
        qCDebug(lcLedger) << "Backing off for" << delay << "ms";
        if (fastPollTimer->isActive())
            fastPollTimer->setInterval(static_cast<int>(delay));
        else if (pollTimer->isActive())
            pollTimer->setInterval(static_cast<int>(delay));
    }
    emit error(message);
    if (lost)
        emit rpcConnectionLost();
}

void TransactionMonitor::switchToFastPolling(const QString& txHash)
{
    if (!fastPollTxids.contains(txHash)) {
        qCDebug(lcLedger) << "Switching to fast polling for:" << txHash;
        fastPollTxids.insert(txHash);
        fastPollStartedAt = now();
    }
    if (!fastPollTimer->isActive() && running) {
        pollTimer->stop();
        fastPollTimer->start(fastPollIntervalMs);
        qCDebug(lcLedger) << "Started fast poll timer";
    }
}

void TransactionMonitor::switchToNormalPolling()
{
    if (!fastPollTimer->isActive())
        return;
    qCDebug(lcLedger) << "Switching to normal polling";
    fastPollTimer->stop();
    if (running && !pollTimer->isActive())
        pollTimer->start(normalPollIntervalMs);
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

// ---- The status check ----

void TransactionMonitor::checkTransaction(const QString& txHash, Round& round)
{
    // A send whose hash is not known yet: nothing to ask the node by hash.
    if (SendIntents::isPlaceholder(txHash))
        return;
    HashGuard guard(this, txHash);
    if (!guard.acquired()) {
        qCDebug(lcLedger) << "Transaction check already in progress:" << txHash;
        return;
    }
    try {
        const RpcCallResult result = rpc->getTransactionStatusResult(txHash);
        if (!result.answered) {
            qCWarning(lcLedger) << "No answer for the status of transaction:" << txHash << result.error;
            noteNoAnswer(round, QStringLiteral("transaction %1").arg(txHash), result.error);
            return;
        }
        const QJsonObject reply = result.object();
        if (reply.isEmpty()) {
            qCWarning(lcLedger) << "Transaction not found:" << txHash;
            return;
        }
        noteAnswer();
        // Read after the wait: a tick or another step may have changed the row meanwhile.
        const WalletTx row = database->getTransaction(txHash);
        if (row.txid.isEmpty()) {
            qCWarning(lcLedger) << "Transaction not in database:" << txHash;
            return;
        }
        // A send whose outcome is still unknown is the resolver's to settle.
        if (row.state == QLatin1String(TxState::kCreated) || row.state == QLatin1String(TxState::kSigned))
            return;
        const QString word = normalizedStatus(reply);
        qCDebug(lcLedger) << "Transaction" << txHash << "status:" << word;

        if (word == QLatin1String("pending")) {
            applyPending(row);
        } else if (word == QLatin1String("confirmed") || word == QLatin1String("finalized")) {
            if (row.state == kMempool || row.state == kBroadcast || row.state == kReorged) {
                applyFirstInclusion(row, reply);
                return;
            }
            const QString hash = statusBlockHash(reply);
            const qint64 height = replyHeight(reply);
            // A reply that names no block says nothing about a move.
            const bool movedHash = !hash.isEmpty() && hash != row.blockHash;
            const bool movedHeight = height >= 0 && height != row.blockHeight;
            if (!movedHash && !movedHeight)
                return;
            qCWarning(lcLedger) << "Transaction moved blocks (reorg?):" << txHash << "old:" << row.blockHash
                                << row.blockHeight << "new:" << hash << height;
            handleReorg(txHash, row, round);
        } else if (word == QLatin1String("reorged_out")) {
            if (row.state != kReorged)
                handleReorg(txHash, row, round);
        } else if (word == QLatin1String("rejected")) {
            if (row.state != kDropped)
                applyDrop(row, reply, word);
        }
    } catch (const std::exception& e) {
        handleRpcError(QStringLiteral("Error checking transaction %1: %2").arg(txHash, QString::fromLocal8Bit(e.what())));
    } catch (...) {
        handleRpcError(QStringLiteral("Unknown error checking transaction %1").arg(txHash));
    }
}

void TransactionMonitor::applyPending(const WalletTx& row)
{
    if (row.state != kMempool) {
        // A refused change (a CONFIRMED, FINAL or DROPPED row) stops here: nothing is booked.
        if (!bookPending(row, [&] { return updateTransactionState(row.txid, kMempool); }))
            return;
        emit transactionSeen(row.txid);
        QMutexLocker locker(&mutex);
        switchToFastPolling(row.txid);
        return;
    }
    if (row.direction == QLatin1String("out"))
        inOneUnit([&] { return ensureOutgoingReservation(row.txid, row.fromAccountId, row.amount, row.fee); });
}

bool TransactionMonitor::bookPending(const WalletTx& row, const std::function<bool()>& writeState)
{
    const bool in = row.direction == QLatin1String("in");
    const bool out = row.direction == QLatin1String("out");
    return inOneUnit([&] {
        return writeState() && (!in || creditPending(row.txid, row.fromAccountId, row.amount))
            && (!out || ensureOutgoingReservation(row.txid, row.fromAccountId, row.amount, row.fee));
    });
}

void TransactionMonitor::applyFirstInclusion(const WalletTx& row, const QJsonObject& reply)
{
    recordInclusion(row, reply, now(), Inclusion::First);
}

TransactionMonitor::BlockInfo TransactionMonitor::recordInclusion(const WalletTx& row, const QJsonObject& reply,
                                                                  qint64 updatedAt, Inclusion kind)
{
    WalletTx tx = row;
    tx.state = kConfirmed;
    tx.blockHash = statusBlockHash(reply);
    tx.blockHeight = replyHeight(reply);
    tx.confirmations = replyConfirmations(reply);
    tx.lastUpdateAt = updatedAt;
    // Back in a block after a reorganisation, whose handling took the pending credit back.
    const bool credit = kind == Inclusion::AfterReorg && tx.direction == QLatin1String("in");
    const bool out = tx.direction == QLatin1String("out");
    if (!inOneUnit([&] {
            return database->updateTransaction(tx.txid, tx)
                && (!credit || creditPending(tx.txid, tx.fromAccountId, tx.amount))
                && (!out || clearOutgoingReservation(tx.txid, tx.fromAccountId));
        }))
        return {};
    emit transactionMined(tx.txid, tx.blockHeight, tx.blockHash);
    BlockInfo written;
    QMutexLocker locker(&mutex);
    if (tx.blockHeight >= 0 && !tx.blockHash.isEmpty()) {
        written = BlockInfo{tx.blockHeight, tx.blockHash};
        blockCache.insert(tx.blockHeight, written);
    }
    switchToFastPolling(tx.txid);
    if (kind == Inclusion::First)
        fastPollStartedAt = now();
    return written;
}

void TransactionMonitor::applyDrop(const WalletTx& row, const QJsonObject& reply, const QString& word)
{
    QString reason;
    for (const char* key : {"reason", "error", "details"}) {
        reason = textOf(reply, key);
        if (!reason.isEmpty())
            break;
    }
    if (reason.isEmpty())
        reason = QStringLiteral("Transaction ") + word;

    WalletTx tx = row;
    tx.state = kDropped;
    tx.failureReason = reason;
    tx.lastUpdateAt = now();
    if (!inOneUnit([&] { return database->updateTransaction(row.txid, tx) && rollBackEffects(row); }))
        return;
    emit transactionDropped(row.txid, reason);
    QMutexLocker locker(&mutex);
    fastPollTxids.remove(row.txid);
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
