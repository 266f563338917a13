// The monitor's confirmation counts from the chain head, and its handling of reorganisations.
#include "TransactionMonitor.h"

#include "LedgerLogging.h"
#include "QuorvelRpcClient.h"
#include "SafeNumbers.h"
#include "TransactionMonitorInternal.h"
#include "TransactionStatusVocabulary.h"
#include "WalletDatabase.h"

#include <QJsonValue>
#include <QMutexLocker>

#include <exception>
#include <limits>
#include <optional>

using namespace TransactionMonitorInternal;

namespace {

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

// The row's confirmation count at that head; none for a row in no block, or a count
// that does not fit an int.
std::optional<int> confirmationsAt(const WalletTx& row, qint64 headHeight)
{
    if (row.blockHeight < 0)
        return std::nullopt;
    const qint64 count64 =
        SafeNumbers::saturatingAdd(SafeNumbers::saturatingAdd(headHeight, -row.blockHeight), qint64(1));
    if (count64 < std::numeric_limits<int>::min() || count64 > std::numeric_limits<int>::max()) {
        qCWarning(lcLedger) << "Confirmation count out of range for" << row.txid << "head:" << headHeight;
        return std::nullopt;
    }
    return static_cast<int>(count64);
}

} // namespace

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
            const std::optional<int> counted = confirmationsAt(row, headHeight);
            if (!counted)
                continue;
            const int count = *counted;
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
            applyFinal(row, tx);
        }
    } catch (const std::exception& e) {
        handleRpcError(QStringLiteral("Error updating confirmations: %1").arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        handleRpcError(QStringLiteral("Unknown error updating confirmations"));
    }
}

void TransactionMonitor::applyFinal(const WalletTx& row, WalletTx tx)
{
    tx.state = kFinal;
    // The FINAL write and the credit or release stand or fall together.
    if (!inOneUnit([&] {
            return database->updateTransaction(row.txid, tx)
                && (row.direction != QLatin1String("in")
                    || creditConfirmed(row.txid, row.fromAccountId, row.amount))
                && (row.direction != QLatin1String("out")
                    || clearOutgoingReservation(row.txid, row.fromAccountId));
        }))
        return;
    qCDebug(lcLedger) << "Transaction finalized:" << row.txid << "confirmations:" << tx.confirmations;
    emit transactionFinalized(row.txid);
    QMutexLocker locker(&mutex);
    fastPollTxids.remove(row.txid);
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

    if (word == QLatin1String("not_found") || word == QLatin1String("reorged_out")) {
        // A send of the wallet's own may still be taken from another node; any other row
        // the node does not know is gone with the old chain.
        if (!noteNotHeld(fresh) && word == QLatin1String("not_found"))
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
