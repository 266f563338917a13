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

// The key of a block in Round::blocks.
QString blockKeyOf(qint64 height, const QString& hash)
{
    return QString::number(height) + QLatin1Char(':') + hash;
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

            if (count >= required) {
                finalizeIfStanding(row, count, round);
                continue;
            }
            WalletTx tx = row;
            tx.confirmations = count;
            tx.lastUpdateAt = now();
            if (!database->updateTransaction(row.txid, tx))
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

void TransactionMonitor::finalizeIfStanding(const WalletTx& row, int count, Round& round)
{
    HashGuard guard(this, row.txid);
    if (!guard.acquired())
        return;
    WalletTx fresh = row;
    // A row the node named no block hash for has nothing to compare.
    if (!row.blockHash.isEmpty()) {
        const std::optional<bool> standing = blockStands(row.blockHash, row.blockHeight, round);
        if (!standing)
            return;
        // Read after the wait: a check or a reorganisation may have moved it meanwhile.
        fresh = database->getTransaction(row.txid);
        if (fresh.state != kConfirmed || fresh.blockHash != row.blockHash || fresh.blockHeight != row.blockHeight)
            return;
        if (!*standing) {
            qCWarning(lcLedger) << "Block of a transaction about to be final left the chain:" << row.txid
                                << row.blockHeight << row.blockHash;
            handleReorg(row.txid, fresh, round);
            return;
        }
    }
    WalletTx tx = fresh;
    tx.confirmations = count;
    tx.lastUpdateAt = now();
    applyFinal(fresh, tx);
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
        if (blockStands(hash, height, round).value_or(true))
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

std::optional<bool> TransactionMonitor::blockStands(const QString& hash, qint64 height, Round& round)
{
    const QString key = blockKeyOf(height, hash);
    const auto known = round.blocks.constFind(key);
    if (known != round.blocks.cend())
        return *known;
    try {
        const RpcCallResult result = rpc->getBlockByNumberResult(height, false);
        if (!result.answered) {
            qCWarning(lcLedger) << "No answer checking block at height" << height << result.error;
            noteNoAnswer(round, QStringLiteral("the block at height %1").arg(height), result.error);
            return std::nullopt;
        }
        const QJsonObject block = result.object();
        if (block.isEmpty())
            qCWarning(lcLedger) << "Block not found at height" << height;
        const QJsonValue blockHash = block.value(QLatin1String("hash"));
        const bool stands = blockHash.isString() && blockHash.toString() == hash;
        round.blocks.insert(key, stands);
        return stands;
    } catch (const std::exception& e) {
        qCWarning(lcLedger) << "Error checking canonical block:" << e.what();
    } catch (...) {
        qCWarning(lcLedger) << "Unknown error checking canonical block";
    }
    return std::nullopt;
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
    if (!inOneUnit([&] {
            // A row that may not become REORGED (FINAL, DROPPED, never included) keeps its
            // state and its ledger effects.
            if (!database->updateTransaction(txHash, copy)) {
                qCDebug(lcLedger) << "Reorg handling stopped, state change refused for:" << txHash;
                return false;
            }
            return rollBackEffects(tx);
        }))
        return;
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
        const QString blockKey = blockKeyOf(replyHeight(reply), statusBlockHash(reply));
        // A lookup that still names the block this round found gone is behind the chain.
        if (!round.blocks.value(blockKey, true)) {
            qCWarning(lcLedger) << "Lookup names a block no longer in the chain, transaction stays REORGED:" << txHash;
            return;
        }
        qCDebug(lcLedger) << "Transaction mined in new block:" << txHash << "height:" << replyHeight(reply)
                          << "hash:" << statusBlockHash(reply);
        recordInclusion(fresh, reply, handledAt, Inclusion::AfterReorg);
    } else if (word == QLatin1String("rejected")) {
        applyRefusalAfterReorg(fresh, reply, word);
    }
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
