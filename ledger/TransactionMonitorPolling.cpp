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

// A send whose outcome is still unknown is the resolver's to settle.
bool isUnsettledSend(const WalletTx& row)
{
    return row.state == QLatin1String(TxState::kCreated) || row.state == QLatin1String(TxState::kSigned);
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
        round.lookups.insert(txHash, reply);
        // A block found gone that the lookup names is asked about again before it counts.
        askAgainIfGone(reply, round);
        // Read after the waits: a tick or another step may have changed the row meanwhile.
        const WalletTx row = database->getTransaction(txHash);
        if (row.txid.isEmpty()) {
            qCWarning(lcLedger) << "Transaction not in database:" << txHash;
            return;
        }
        // An ended row stays as it ended; a refused change is not tried round after round.
        if (isUnsettledSend(row) || SendIntents::isTerminalState(row.state))
            return;
        qCDebug(lcLedger) << "Transaction" << txHash << "status:" << normalizedStatus(reply);
        TransferStanding::Evidence seen = evidenceFor(row);
        seen.lookup = reply;
        seen.lookupHash = txHash;
        TransferStanding::Verdict verdict = TransferStanding::judge(seen);
        if (verdict.kind == TransferStanding::Kind::AskBlock) {
            // A CONFIRMED row stands or falls with its block, whatever a lookup says.
            seen.block = blockStands(row.blockHash, row.blockHeight, round);
            seen.row = database->getTransaction(txHash);
            if (!sameStanding(seen.row, row))
                return;
            verdict = TransferStanding::judge(seen);
        }
        applyStanding(seen.row, verdict, round);
    } catch (const std::exception& e) {
        handleRpcError(QStringLiteral("Error checking transaction %1: %2").arg(txHash, QString::fromLocal8Bit(e.what())));
    } catch (...) {
        handleRpcError(QStringLiteral("Unknown error checking transaction %1").arg(txHash));
    }
}

void TransactionMonitor::askAgainIfGone(const QJsonObject& sighting, Round& round)
{
    const std::optional<TransferStanding::NamedBlock> named = TransferStanding::namedBlock(sighting);
    if (named && named->height >= 0 && goneBlocks.contains(named->height, named->hash))
        blockStands(named->hash, named->height, round);
}

bool TransactionMonitor::sameStanding(const WalletTx& now, const WalletTx& read)
{
    return !now.txid.isEmpty() && now.txid == read.txid && now.state == read.state
        && now.blockHash == read.blockHash && now.blockHeight == read.blockHeight;
}

bool TransactionMonitor::whileUnchanged(const WalletTx& read, const std::function<bool()>& steps)
{
    // Checked in the same unit as the write: nothing that moved the row since it was read
    // (a resolver pass or a check while this one waited for the node) is written over.
    return inOneUnit([&] {
        if (!sameStanding(database->getTransaction(read.txid), read)) {
            qCDebug(lcLedger) << "Transaction moved while the node was asked; left as it is now:" << read.txid;
            return false;
        }
        return steps();
    });
}

TransferStanding::Evidence TransactionMonitor::evidenceFor(const WalletTx& row) const
{
    TransferStanding::Evidence seen;
    seen.row = row;
    seen.finalityDepth = confirmationThreshold();
    seen.gone = &goneBlocks;
    return seen;
}

void TransactionMonitor::applyStanding(const WalletTx& row, const TransferStanding::Verdict& verdict, Round& round)
{
    using Kind = TransferStanding::Kind;
    if (verdict.kind == Kind::Held || verdict.kind == Kind::InBlock)
        whileUnchanged(row, [&] { return SendIntents::markNotHeld(database, row.txid, false); });
    switch (verdict.kind) {
    case Kind::BlockGone:
        handleReorg(row.txid, row, round);
        break;
    case Kind::InBlock:
        // Only a row in no block is moved by a lookup; a CONFIRMED one's block decides,
        // once a lookup has named it.
        if (row.state != kConfirmed)
            recordInclusion(row, verdict, now(), Inclusion::First);
        else if (row.blockHash.isEmpty())
            recordBlockNamed(row, verdict);
        break;
    case Kind::Held:
        applyPending(row);
        break;
    case Kind::NotHeld:
        noteNotHeld(row);
        break;
    case Kind::Refused:
        if (row.state == kReorged)
            applyRefusalAfterReorg(row, verdict.reason);
        else
            applyDrop(row, verdict.reason);
        break;
    default:
        // A lookup that names a block found gone, an unknown word, a block that stands:
        // the row stays as it is.
        break;
    }
}

bool TransactionMonitor::noteNotHeld(const WalletTx& row)
{
    const SendIntent intent = database->getSendIntent(row.txid);
    if (intent.key.isEmpty() || row.direction != QLatin1String("out") || !SendIntents::isSentState(row.state))
        return false;
    // Another node may still take it: it keeps its nonce and reservation. Whether the node
    // holds it after all is the resolver's to say, from the list as well as the lookup.
    whileUnchanged(row, [&] { return ensureOutgoingReservation(row.txid, row.fromAccountId, row.amount, row.fee); });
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
        whileUnchanged(row, [&] { return ensureOutgoingReservation(row.txid, row.fromAccountId, row.amount, row.fee); });
}

bool TransactionMonitor::bookPending(const WalletTx& row, const std::function<bool()>& writeState)
{
    const bool in = row.direction == QLatin1String("in");
    const bool out = row.direction == QLatin1String("out");
    return whileUnchanged(row, [&] {
        return writeState() && (!in || creditPending(row.txid, row.fromAccountId, row.amount))
            && (!out || ensureOutgoingReservation(row.txid, row.fromAccountId, row.amount, row.fee));
    });
}

void TransactionMonitor::recordInclusion(const WalletTx& row, const TransferStanding::Verdict& seen, qint64 updatedAt,
                                         Inclusion kind)
{
    WalletTx tx = row;
    tx.state = kConfirmed;
    tx.blockHash = seen.blockHash;
    tx.blockHeight = seen.blockHeight;
    tx.confirmations = seen.confirmations;
    tx.lastUpdateAt = updatedAt;
    // Back in a block after a reorganisation, whose handling took the pending credit back.
    const bool credit = kind == Inclusion::AfterReorg && tx.direction == QLatin1String("in");
    const bool out = tx.direction == QLatin1String("out");
    if (!whileUnchanged(row, [&] {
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

void TransactionMonitor::recordBlockNamed(const WalletTx& row, const TransferStanding::Verdict& seen)
{
    WalletTx tx = row;
    tx.blockHash = seen.blockHash;
    tx.blockHeight = seen.blockHeight;
    tx.lastUpdateAt = now();
    if (whileUnchanged(row, [&] { return database->updateTransaction(tx.txid, tx); }))
        qCDebug(lcLedger) << "The node named the block of" << tx.txid << ":" << tx.blockHeight << tx.blockHash;
}

void TransactionMonitor::applyDrop(const WalletTx& row, const QString& reason)
{
    WalletTx tx = row;
    tx.state = kDropped;
    tx.failureReason = reason;
    tx.lastUpdateAt = now();
    // Ended, its intent goes with it, as at any other end.
    if (!whileUnchanged(row, [&] {
            return database->updateTransaction(row.txid, tx) && rollBackEffects(row)
                && database->deleteSendIntent(row.txid);
        }))
        return;
    emit transactionDropped(row.txid, reason);
    QMutexLocker locker(&mutex);
    fastPollTxids.remove(row.txid);
}

void TransactionMonitor::applyRefusalAfterReorg(const WalletTx& row, const QString& reason)
{
    // Refused once its block was replaced ("nonce too low": another transfer took its nonce
    // there). That block may be replaced in turn, so only a final one ends it.
    if (!noteNotHeld(row))
        applyDrop(row, reason);
}
