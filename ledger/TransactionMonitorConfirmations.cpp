// The monitor's confirmation counts from the chain head, and its handling of reorganisations.
#include "TransactionMonitor.h"

#include "LedgerLogging.h"
#include "QuorvelRpcClient.h"
#include "SafeNumbers.h"
#include "SendIntents.h"
#include "TransactionMonitorInternal.h"
#include "TransactionStatusVocabulary.h"
#include "WalletDatabase.h"

#include <QJsonValue>
#include <QMutexLocker>
#include <QPair>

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
        for (const WalletTx& listed : rows) {
            // An earlier row's finality check waited for the node: this one is read again.
            const WalletTx row = database->getTransaction(listed.txid);
            if (!sameStanding(row, listed))
                continue;
            const std::optional<int> counted = TransferStanding::confirmationsAt(row.blockHeight, headHeight);
            if (!counted) {
                if (row.blockHeight >= 0)
                    qCWarning(lcLedger) << "Confirmation count out of range for" << row.txid << "head:" << headHeight;
                continue;
            }
            const int count = *counted;
            if (count >= required && finalizeIfStanding(row, count, headHeight, round))
                continue;
            // Counted from the head while finality waits too; read again after that wait.
            WalletTx tx = count >= required ? database->getTransaction(row.txid) : row;
            if (!sameStanding(tx, row) || tx.confirmations == count)
                continue;
            tx.confirmations = count;
            tx.lastUpdateAt = now();
            if (!whileUnchanged(row, [&] { return database->updateTransaction(row.txid, tx); }))
                continue;
            if (count % 5 == 0) {
                qCDebug(lcLedger) << "Transaction" << row.txid << "confirmations:" << count;
                emit transactionConfirmed(row.txid, count);
            }
        }
    } catch (const std::exception& e) {
        handleRpcError(QStringLiteral("Error updating confirmations: %1").arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        handleRpcError(QStringLiteral("Unknown error updating confirmations"));
    }
}

bool TransactionMonitor::finalizeIfStanding(const WalletTx& row, int count, qint64 headHeight, Round& round)
{
    HashGuard guard(this, row.txid);
    if (!guard.acquired())
        return false;
    TransferStanding::Evidence seen = evidenceFor(row);
    seen.headHeight = headHeight;
    if (!row.blockHash.isEmpty())
        seen.block = blockStands(row.blockHash, row.blockHeight, round);
    // Without an answer for its block, or without a block named at all, the row's own
    // lookup is what is left to go by: this round's, or one asked now.
    if (row.blockHash.isEmpty() || seen.block == TransferStanding::BlockAnswer::NoAnswer) {
        const auto looked = round.lookups.constFind(row.txid);
        if (looked != round.lookups.cend()) {
            seen.lookup = *looked;
        } else if (const RpcCallResult status = rpc->getTransactionStatusResult(row.txid); status.answered) {
            seen.lookup = status.object();
            round.lookups.insert(row.txid, *seen.lookup);
            askAgainIfGone(*seen.lookup, round);
        }
    }
    // Read after the waits: a check or a reorganisation may have moved it meanwhile.
    seen.row = database->getTransaction(row.txid);
    if (!sameStanding(seen.row, row))
        return false;
    const TransferStanding::Verdict verdict = TransferStanding::judge(seen);
    if (verdict.kind == TransferStanding::Kind::BlockGone) {
        qCWarning(lcLedger) << "Block of a transaction about to be final left the chain:" << row.txid
                            << row.blockHeight << row.blockHash;
        handleReorg(row.txid, seen.row, round);
        return false;
    }
    // Named at last: the block decides from the next round on.
    if (verdict.kind == TransferStanding::Kind::InBlock && row.blockHash.isEmpty()) {
        recordBlockNamed(seen.row, verdict);
        return false;
    }
    if (verdict.kind != TransferStanding::Kind::Final)
        return false;
    WalletTx tx = seen.row;
    tx.confirmations = count;
    tx.lastUpdateAt = now();
    applyFinal(seen.row, tx);
    return true;
}

void TransactionMonitor::applyFinal(const WalletTx& row, WalletTx tx)
{
    tx.state = kFinal;
    // The FINAL write and the credit or release stand or fall together.
    if (!whileUnchanged(row, [&] {
            return database->updateTransaction(row.txid, tx)
                && (row.direction != QLatin1String("in")
                    || creditConfirmed(row.txid, row.fromAccountId, row.amount))
                && (row.direction != QLatin1String("out")
                    || clearOutgoingReservation(row.txid, row.fromAccountId));
        }))
        return;
    SendIntents::markNotHeld(database, row.txid, false);
    qCDebug(lcLedger) << "Transaction finalized:" << row.txid << "confirmations:" << tx.confirmations;
    emit transactionFinalized(row.txid);
    QMutexLocker locker(&mutex);
    fastPollTxids.remove(row.txid);
}

void TransactionMonitor::detectReorgs(Round& round)
{
    // Read from the rows, not from what this process saw included: two rows of one height
    // can stand in different blocks (one of them replaced), and rows included before a
    // restart are asked about too.
    QList<QPair<qint64, QString>> blocks;
    for (const WalletTx& row : database->listTransactionsInState(kConfirmed)) {
        const QPair<qint64, QString> block{row.blockHeight, row.blockHash};
        if (row.blockHeight >= 0 && !row.blockHash.isEmpty() && !blocks.contains(block))
            blocks.append(block);
    }
    for (const auto& [height, hash] : blocks) {
        // No answer decides nothing: the block is asked about again next round.
        if (blockStands(hash, height, round) != TransferStanding::BlockAnswer::Gone)
            continue;
        qCWarning(lcLedger) << "Reorg detected at height" << height << "block" << hash << "is no longer canonical";
        const QList<WalletTx> rows = database->listTransactionsInBlock(height, hash);
        for (const WalletTx& row : rows) {
            qCDebug(lcLedger) << "Transaction affected by reorg:" << row.txid;
            // A row whose own check is under way is looked at again next round.
            HashGuard guard(this, row.txid);
            if (!guard.acquired())
                continue;
            // An earlier handling in this loop waited for the node: read the row again.
            const WalletTx fresh = database->getTransaction(row.txid);
            if (fresh.state != kConfirmed || fresh.blockHeight != height || fresh.blockHash != hash)
                continue;
            handleReorg(row.txid, fresh, round);
        }
    }
}

TransferStanding::BlockAnswer TransactionMonitor::blockStands(const QString& hash, qint64 height, Round& round)
{
    using Answer = TransferStanding::BlockAnswer;
    const QString key = GoneBlocks::keyOf(height, hash);
    const auto known = round.blocks.constFind(key);
    if (known != round.blocks.cend())
        return *known;
    Answer answer = Answer::NoAnswer;
    try {
        const RpcCallResult result = rpc->getBlockByNumberResult(height, false);
        if (result.answered) {
            const QJsonObject block = result.object();
            if (block.isEmpty())
                qCWarning(lcLedger) << "Block not found at height" << height;
            const QJsonValue blockHash = block.value(QLatin1String("hash"));
            answer = blockHash.isString() && blockHash.toString() == hash ? Answer::Stands : Answer::Gone;
            if (answer == Answer::Gone)
                goneBlocks.add(height, hash);
            else
                goneBlocks.remove(height, hash);
        } else if (result.lacksMethod()) {
            // A gateway that passes no block queries on: the node is there all the same.
            qCDebug(lcLedger) << "The node answers no block queries:" << result.error;
        } else {
            qCWarning(lcLedger) << "No answer checking block at height" << height << result.error;
            noteNoAnswer(round, QStringLiteral("the block at height %1").arg(height), result.error);
        }
    } catch (const std::exception& e) {
        qCWarning(lcLedger) << "Error checking canonical block:" << e.what();
    } catch (...) {
        qCWarning(lcLedger) << "Unknown error checking canonical block";
    }
    round.blocks.insert(key, answer);
    return answer;
}

void TransactionMonitor::handleReorg(const QString& txHash, const WalletTx& tx, Round& round)
{
    qCWarning(lcLedger) << "Handling reorg for transaction:" << txHash;
    const qint64 handledAt = now();
    WalletTx copy = tx;
    copy.state = kReorged;
    copy.lastUpdateAt = handledAt;
    // In no block now: an end it reaches from here names none that left the chain.
    copy.blockHash.clear();
    copy.blockHeight = -1;
    copy.confirmations = 0;
    const bool out = tx.direction == QLatin1String("out");
    if (!whileUnchanged(tx, [&] {
            // A row that may not become REORGED (FINAL, DROPPED, never included) keeps its
            // state and its ledger effects.
            if (!database->updateTransaction(txHash, copy)) {
                qCDebug(lcLedger) << "Reorg handling stopped, state change refused for:" << txHash;
                return false;
            }
            // Out of the chain, a send may still be taken: its amount and fee are held back
            // again until it ends. A credit it brought is taken back.
            return out ? ensureOutgoingReservation(txHash, tx.fromAccountId, tx.amount, tx.fee)
                       : rollBackEffects(tx);
        }))
        return;
    // A block that held the transfer and no longer does has left the chain: a lookup that
    // still names it lags, whether the block query or the node's own word said so.
    if (!tx.blockHash.isEmpty())
        goneBlocks.add(tx.blockHeight, tx.blockHash);
    emit transactionReorged(txHash, tx.blockHeight, -1);

    try {
        recheckAfterReorg(txHash, handledAt, round);
    } catch (const std::exception& e) {
        qCCritical(lcLedger) << "Error checking transaction after reorg:" << e.what();
        emit error(QStringLiteral("Reorg handling error: %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

void TransactionMonitor::recheckAfterReorg(const QString& txHash, qint64 handledAt, Round& round)
{
    const RpcCallResult result = rpc->getTransactionStatusResult(txHash);
    if (!result.answered) {
        qCWarning(lcLedger) << "No answer after reorg, transaction stays REORGED:" << txHash << result.error;
        noteNoAnswer(round, QStringLiteral("transaction %1").arg(txHash), result.error);
        return;
    }
    WalletTx fresh = database->getTransaction(txHash);
    if (fresh.txid.isEmpty() || fresh.state != kReorged) {
        qCDebug(lcLedger) << "Transaction changed during the reorg re-check:" << txHash;
        return;
    }
    fresh.lastUpdateAt = handledAt;
    const QJsonObject reply = result.object();
    round.lookups.insert(txHash, reply);
    askAgainIfGone(reply, round);
    // Read again after that wait: what moved it meanwhile is not written over.
    if (!sameStanding(database->getTransaction(txHash), fresh))
        return;
    TransferStanding::Evidence seen = evidenceFor(fresh);
    seen.lookup = reply;
    seen.lookupHash = txHash;
    const TransferStanding::Verdict verdict = TransferStanding::judge(seen);

    switch (verdict.kind) {
    case TransferStanding::Kind::NotHeld:
        // A send of the wallet's own may still be taken from another node; any other row
        // the node does not know is gone with the old chain.
        if (!noteNotHeld(fresh) && normalizedStatus(reply) == QLatin1String("not_found"))
            dropAfterReorg(fresh);
        break;
    case TransferStanding::Kind::Held:
    {
        qCDebug(lcLedger) << "Transaction back in mempool:" << txHash;
        WalletTx back = fresh;
        back.state = kMempool;
        if (bookPending(fresh, [&] {
                return database->updateTransaction(txHash, back) && SendIntents::markNotHeld(database, txHash, false);
            })) {
            QMutexLocker locker(&mutex);
            switchToFastPolling(txHash);
        }
        break;
    }
    case TransferStanding::Kind::InBlock:
        qCDebug(lcLedger) << "Transaction mined in new block:" << txHash << "height:" << verdict.blockHeight
                          << "hash:" << verdict.blockHash;
        recordInclusion(fresh, verdict, handledAt, Inclusion::AfterReorg);
        break;
    case TransferStanding::Kind::Refused:
        applyRefusalAfterReorg(fresh, verdict.reason);
        break;
    default:
        // A lookup that still names the block just found gone is behind the chain: the row
        // stays REORGED, holding its amount back, until the list or a later block decides.
        qCDebug(lcLedger) << "Nothing after the reorg tells where the transaction is; it stays REORGED:" << txHash;
        break;
    }
}

void TransactionMonitor::dropAfterReorg(WalletTx tx)
{
    qCWarning(lcLedger) << "Transaction not found after reorg:" << tx.txid;
    const QString reason = QStringLiteral("Reorg: transaction not in new chain");
    const WalletTx before = tx;
    tx.state = kDropped;
    tx.failureReason = reason;
    // Ended, its intent goes with it, as at any other end.
    if (!whileUnchanged(before, [&] {
            return database->updateTransaction(tx.txid, tx) && rollBackEffects(before)
                && database->deleteSendIntent(tx.txid);
        }))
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
