// The monitor's tracking, its poll rounds and error back-off, and the status check of one transaction.
#include "TransactionMonitor.h"

#include "IntentResolver.h"
#include "LedgerLogging.h"
#include "QuorvelRpcClient.h"
#include "SendIntents.h"
#include "TransactionMonitorInternal.h"
#include "TransactionStates.h"
#include "TransactionStatusVocabulary.h"
#include "WalletDatabase.h"

#include <QMutexLocker>
#include <QTimer>

#include <exception>
#include <limits>

using namespace TransactionMonitorInternal;

namespace {

constexpr qint64 kMaxBackoffMs = 60000;

// The reply's confirmation count, at least 1; a count that does not fit an int is unreadable.
int replyConfirmations(const QJsonObject& reply)
{
    const qint64 count = parseStatusIntField(reply, "confirmations", 0);
    if (count < 1 || count > std::numeric_limits<int>::max())
        return 1;
    return static_cast<int>(count);
}

// A send whose outcome is still unknown is the resolver's to settle.
bool isUnsettledSend(const WalletTx& row)
{
    return row.state == QLatin1String(TxState::kCreated) || row.state == QLatin1String(TxState::kSigned);
}

// Whether a reply for a row already in a block puts it in another one.
bool namesAnotherBlock(const WalletTx& row, const QJsonObject& reply)
{
    const QString hash = statusBlockHash(reply);
    const qint64 height = replyHeight(reply);
    // A reply that names no block says nothing about a move.
    const bool movedHash = !hash.isEmpty() && hash != row.blockHash;
    const bool movedHeight = height >= 0 && height != row.blockHeight;
    if (!movedHash && !movedHeight)
        return false;
    qCWarning(lcLedger) << "Transaction moved blocks (reorg?):" << row.txid << "old:" << row.blockHash
                        << row.blockHeight << "new:" << hash << height;
    return true;
}

} // namespace

// ---- Tracking ----

bool TransactionMonitor::beginTracking(const QString& txHash, const QString& direction)
{
    QMutexLocker locker(&mutex);
    qCDebug(lcLedger) << "Tracking transaction:" << txHash << "direction:" << direction;
    if (trackedTxids.contains(txHash)) {
        qCDebug(lcLedger) << "Transaction already tracked";
        return false;
    }
    trackedTxids.insert(txHash);
    switchToFastPolling(txHash);
    fastPollStartedAt = now();
    return true;
}

void TransactionMonitor::trackTransaction(const QString& txHash, const QString& direction)
{
    if (!beginTracking(txHash, direction))
        return;
    Round round;
    checkTransaction(txHash, round);
    finishRound(round);
}

void TransactionMonitor::trackOnNextTick(const QString& txHash, const QString& direction)
{
    if (beginTracking(txHash, direction))
        return;
    // Tracked already (a dropped transfer sent again under its hash): polled fast all the same.
    QMutexLocker locker(&mutex);
    switchToFastPolling(txHash);
}

void TransactionMonitor::resolveUnsettledSends()
{
    // One pass at a time: a pass still waiting for the node reads what changed when its
    // replies come, and the resolver's next timeout starts the one after it.
    try {
        intentResolver->startPass();
    } catch (const std::exception& e) {
        qCWarning(lcLedger) << "Error settling unresolved sends:" << e.what();
    }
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

void TransactionMonitor::paceResolver()
{
    // The poll's own interval, not its back-off: a pass that finds the node away stops early.
    const int ms = fastPollTimer->isActive() ? fastPollIntervalMs : normalPollIntervalMs;
    if (resolveTimer->interval() != ms)
        resolveTimer->setInterval(ms);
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

// ---- The status check ----

void TransactionMonitor::checkTransaction(const QString& txHash, Round& round)
{
    // A send whose hash is not known yet, or a row kept aside: nothing to ask the node by hash.
    if (SendIntents::isPlaceholder(txHash) || WalletDatabase::isRetiredTxid(txHash))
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
        if (reply.isEmpty())
            qCWarning(lcLedger) << "Transaction not found:" << txHash;
        else
            noteAnswer();
        // Read after the wait: a tick or another step may have changed the row meanwhile.
        const WalletTx row = database->getTransaction(txHash);
        if (row.txid.isEmpty()) {
            qCWarning(lcLedger) << "Transaction not in database:" << txHash;
            return;
        }
        // An ended row stays as it ended; a refused change is not tried round after round.
        if (isUnsettledSend(row) || SendIntents::isTerminalState(row.state))
            return;
        // An answer without a status object is the node's word that it knows no such transaction.
        const QString word = normalizedStatus(reply);
        qCDebug(lcLedger) << "Transaction" << txHash << "status:" << word;
        const bool held = word == QLatin1String("pending") || word == QLatin1String("confirmed")
            || word == QLatin1String("finalized");
        if (held)
            SendIntents::markNotHeld(database, row.txid, false);

        // A CONFIRMED row whose transfer the node no longer has in a block left the chain:
        // it never goes on to FINAL from a block that may be gone.
        const bool outOfBlock = word == QLatin1String("not_found") || word == QLatin1String("rejected")
            || word == QLatin1String("reorged_out");
        if (row.state == kConfirmed && outOfBlock) {
            handleReorg(txHash, row, round);
        } else if (word == QLatin1String("not_found")) {
            noteNotHeld(row);
        } else if (word == QLatin1String("pending")) {
            applyPending(row);
        } else if (word == QLatin1String("confirmed") || word == QLatin1String("finalized")) {
            if (row.state == kMempool || row.state == kBroadcast || row.state == kReorged) {
                applyFirstInclusion(row, reply);
                return;
            }
            if (!namesAnotherBlock(row, reply))
                return;
            handleReorg(txHash, row, round);
        } else if (word == QLatin1String("reorged_out")) {
            noteNotHeld(row);
        } else if (word == QLatin1String("rejected")) {
            if (row.state == kReorged)
                applyRefusalAfterReorg(row, reply, word);
            else
                applyDrop(row, reply, word);
        }
    } catch (const std::exception& e) {
        handleRpcError(QStringLiteral("Error checking transaction %1: %2").arg(txHash, QString::fromLocal8Bit(e.what())));
    } catch (...) {
        handleRpcError(QStringLiteral("Unknown error checking transaction %1").arg(txHash));
    }
}

bool TransactionMonitor::noteNotHeld(const WalletTx& row)
{
    const SendIntent intent = database->getSendIntent(row.txid);
    if (intent.key.isEmpty() || row.direction != QLatin1String("out") || !SendIntents::isSentState(row.state))
        return false;
    if (!intent.nodeLost)
        qCWarning(lcLedger) << "The node no longer holds transaction:" << row.txid << "state:" << row.state;
    // Another node may still take it: it keeps its nonce and reservation until the resolver
    // finds it can never be included. A reorganisation's handling gave the reservation back
    // (again, where the old block is found gone later): it is booked where missing.
    inOneUnit([&] {
        return SendIntents::markNotHeld(database, row.txid, true)
            && ensureOutgoingReservation(row.txid, row.fromAccountId, row.amount, row.fee);
    });
    return true;
}

void TransactionMonitor::applyPending(const WalletTx& row)
{
    // A lookup that lags the chain (another node behind the endpoint) may call a mined row
    // pending; whether its block still stands is the block check's to say.
    if (row.state == kConfirmed)
        return;
    if (row.state != kMempool) {
        // A refused change stops here: nothing is booked.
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

void TransactionMonitor::recordInclusion(const WalletTx& row, const QJsonObject& reply, qint64 updatedAt,
                                         Inclusion kind)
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
        return;
    emit transactionMined(tx.txid, tx.blockHeight, tx.blockHash);
    QMutexLocker locker(&mutex);
    switchToFastPolling(tx.txid);
    if (kind == Inclusion::First)
        fastPollStartedAt = now();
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

void TransactionMonitor::applyRefusalAfterReorg(const WalletTx& row, const QJsonObject& reply, const QString& word)
{
    // Refused once its block was replaced ("nonce too low": another transfer took its nonce
    // there). That block may be replaced in turn, so only a final one ends it.
    if (!noteNotHeld(row))
        applyDrop(row, reply, word);
}
