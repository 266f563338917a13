// The activity database's transaction rows, and the rule for which state may follow which.
#include "WalletDatabase.h"

#include "LedgerLogging.h"
#include "TransactionStates.h"
#include "WalletDatabaseInternal.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <utility>

using namespace WalletDatabaseInternal;

namespace {

// The order here is a contract. readTx picks values by position, from 0 for txid to 13 for
// failure_reason, and prepareInsert lists its placeholders in the same sequence. A column added or
// moved here must change in both places, or values land in the wrong fields.
const char kTxColumns[] =
    "txid, direction, from_account_id, to_address, amount, fee, state, first_seen_at, "
    "last_update_at, block_hash, block_height, confirmations, raw_tx, failure_reason";

// Values are bound by name, so the order of calls is free, but each name must match a placeholder
// in both the INSERT of prepareInsert and the UPDATE of updateTransaction.
void bindTxFields(QSqlQuery& q, const WalletTx& tx, bool withFirstSeen)
{
    q.bindValue(QStringLiteral(":txid"), tx.txid);
    q.bindValue(QStringLiteral(":direction"), tx.direction);
    q.bindValue(QStringLiteral(":from_account_id"), tx.fromAccountId);
    q.bindValue(QStringLiteral(":to_address"), tx.toAddress);
    q.bindValue(QStringLiteral(":amount"), QVariant::fromValue<qint64>(tx.amount));
    q.bindValue(QStringLiteral(":fee"), QVariant::fromValue<qint64>(tx.fee));
    q.bindValue(QStringLiteral(":state"), tx.state);
    // The UPDATE text has no :first_seen_at, so updateTransaction passes false and the stored
    // first-seen time survives the update. Only an insert writes it.
    if (withFirstSeen)
        q.bindValue(QStringLiteral(":first_seen_at"), QVariant::fromValue<qint64>(tx.firstSeenAt));
    q.bindValue(QStringLiteral(":last_update_at"), QVariant::fromValue<qint64>(tx.lastUpdateAt));
    q.bindValue(QStringLiteral(":block_hash"), tx.blockHash);
    q.bindValue(QStringLiteral(":block_height"), QVariant::fromValue<qint64>(tx.blockHeight));
    q.bindValue(QStringLiteral(":confirmations"), tx.confirmations);
    q.bindValue(QStringLiteral(":raw_tx"), tx.rawTx);
    q.bindValue(QStringLiteral(":failure_reason"), tx.failureReason);
}

// The query must already stand on a row, as after a successful next(), and must have selected
// exactly kTxColumns. NULL text reads as an empty string and NULL numbers as 0, apart from the
// height.
WalletTx readTx(const QSqlQuery& q)
{
    WalletTx tx;
    tx.txid = q.value(0).toString();
    tx.direction = q.value(1).toString();
    tx.fromAccountId = q.value(2).toString();
    tx.toAddress = q.value(3).toString();
    tx.amount = q.value(4).toLongLong();
    tx.fee = q.value(5).toLongLong();
    tx.state = q.value(6).toString();
    tx.firstSeenAt = q.value(7).toLongLong();
    tx.lastUpdateAt = q.value(8).toLongLong();
    tx.blockHash = q.value(9).toString();
    // A row written elsewhere may leave the height NULL: that is "in no block".
    tx.blockHeight = q.value(10).isNull() ? -1 : q.value(10).toLongLong();
    tx.confirmations = q.value(11).toInt();
    tx.rawTx = q.value(12).toByteArray();
    tx.failureReason = q.value(13).toString();
    return tx;
}

// Stored rows carry this prefix in their txid, so changing the text would make isRetiredTxid miss
// the rows already set aside.
const char kRetiredPrefix[] = "retired:";

// Prepares and binds only. The caller runs exec(), because addTransaction and moveRow report a
// failure in different ways.
void prepareInsert(QSqlQuery& q, const WalletTx& tx)
{
    q.prepare(QStringLiteral("INSERT INTO wallet_tx (%1) VALUES (:txid, :direction, :from_account_id, "
                             ":to_address, :amount, :fee, :state, :first_seen_at, :last_update_at, "
                             ":block_hash, :block_height, :confirmations, :raw_tx, :failure_reason)")
                  .arg(QLatin1String(kTxColumns)));
    bindTxFields(q, tx, true);
}

// Moves `row` (read at its old txid) with its ledger entries and intent to `newTxid`.
// The children follow the new row before the old one goes, so the keys always hold.
// Empty on success, else the failing statement's error.
QString moveRow(QSqlDatabase& db, const WalletTx& row, const QString& newTxid)
{
    // The copy keeps every other field, first-seen time included. The insert does give it a fresh
    // rowid, so its place among rows with the same last_update_at can change in queryTransactions.
    WalletTx moved = row;
    moved.txid = newTxid;
    QSqlQuery q(db);
    prepareInsert(q, moved);
    if (!q.exec())
        return q.lastError().text();
    const QVariantMap both{{QStringLiteral(":old"), row.txid}, {QStringLiteral(":new"), newTxid}};
    const QList<std::pair<const char*, QVariantMap>> steps{
        {"UPDATE wallet_ledger_entry SET txid = :new WHERE txid = :old", both},
        {"UPDATE send_intent SET txid = :new WHERE txid = :old", both},
        {"DELETE FROM wallet_tx WHERE txid = :txid", {{QStringLiteral(":txid"), row.txid}}}};
    // The first failing step ends the move. Nothing is rolled back here, so what becomes of the
    // earlier statements depends on the transaction around the call.
    for (const auto& [sql, values] : steps) {
        QSqlQuery step(db);
        if (!runBound(step, QLatin1String(sql), values, "Failed to move transaction:"))
            return step.lastError().text();
    }
    return QString();
}

} // namespace

// ---- Transactions ----

bool WalletDatabase::addTransaction(const WalletTx& tx)
{
    return lockedThenEmit([&](std::vector<Emission>& out) {
        // Waits before any read or write of the table; a false answer refuses the insert and
        // leaves the row unwritten.
        if (!awaitIntegrity())
            return false;
        // An empty txid is how getTransactionUnlocked says "no such row", so a row stored under
        // one could not be told from a missing row.
        if (tx.txid.isEmpty()) {
            qCWarning(lcLedger) << "Cannot add invalid transaction";
            return false;
        }
        QSqlQuery q(db);
        prepareInsert(q, tx);
        // The starting state is not checked against the transition table. Whatever the table's own
        // constraints refuse shows up as a failed exec(), which is reported and returned as false.
        if (!q.exec()) {
            reportError(out, QStringLiteral("Failed to add transaction %1: %2").arg(tx.txid, q.lastError().text()));
            return false;
        }
        qCDebug(lcLedger) << "Added transaction:" << tx.txid << "state:" << tx.state;
        // The signal is queued rather than emitted on the spot, and tx is captured by copy so the
        // lambda does not depend on the caller's reference.
        queueChange(out, [this, tx] { emit transactionAdded(tx); });
        return true;
    });
}

// Takes no lock itself: getTransaction locks first, and the other callers run inside
// lockedThenEmit. A missing row and a failed query both give a default WalletTx, so callers test
// for an empty txid.
WalletTx WalletDatabase::getTransactionUnlocked(const QString& txid)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT %1 FROM wallet_tx WHERE txid = :txid").arg(QLatin1String(kTxColumns)));
    q.bindValue(QStringLiteral(":txid"), txid);
    if (!q.exec()) {
        qCWarning(lcLedger) << "Failed to get transaction:" << q.lastError().text();
        return WalletTx();
    }
    if (!q.next())
        return WalletTx();
    return readTx(q);
}

WalletTx WalletDatabase::getTransaction(const QString& txid)
{
    // The locked way in for outside callers. Code that already runs under the lock uses
    // getTransactionUnlocked directly.
    QMutexLocker locker(&mutex);
    waitForTurn();
    return getTransactionUnlocked(txid);
}

bool WalletDatabase::updateTransaction(const QString& txid, const WalletTx& tx)
{
    return lockedThenEmit([&](std::vector<Emission>& out) {
        if (!awaitIntegrity())
            return false;
        // The key cannot be changed through an update; a new txid goes through renameTransaction,
        // which also moves the rows that refer to it.
        if (tx.txid.isEmpty() || tx.txid != txid) {
            qCWarning(lcLedger) << "Invalid transaction update";
            return false;
        }
        // The old state comes from the database, not from the caller, so an update built on an
        // outdated copy is judged against what is really stored.
        const WalletTx stored = getTransactionUnlocked(txid);
        if (stored.txid.isEmpty()) {
            qCWarning(lcLedger) << "Transaction not found:" << txid;
            return false;
        }
        // For example, a stored CONFIRMED row refuses MEMPOOL, since it must pass through REORGED
        // first. CONFIRMED to CONFIRMED is accepted, which lets a new confirmation count be
        // written.
        if (!isValidStateTransition(stored.state, tx.state)) {
            qCWarning(lcLedger) << "Invalid state transition:" << stored.state << "->" << tx.state;
            return false;
        }
        QSqlQuery q(db);
        q.prepare(QStringLiteral("UPDATE wallet_tx SET direction = :direction, from_account_id = :from_account_id, "
                                 "to_address = :to_address, amount = :amount, fee = :fee, state = :state, "
                                 "last_update_at = :last_update_at, block_hash = :block_hash, "
                                 "block_height = :block_height, confirmations = :confirmations, "
                                 "raw_tx = :raw_tx, failure_reason = :failure_reason WHERE txid = :txid"));
        bindTxFields(q, tx, false);
        if (!q.exec()) {
            reportError(out, QStringLiteral("Failed to update transaction %1: %2").arg(txid, q.lastError().text()));
            return false;
        }
        qCDebug(lcLedger) << "Updated transaction:" << txid << "state:" << stored.state << "->" << tx.state;
        queueChange(out, [this, tx] { emit transactionUpdated(tx); });
        return true;
    });
}

// The where text goes into the SQL as it stands, so it must be fixed text from this class, with
// data passed through values. An empty where selects all rows. A failed query returns an empty
// list, just like one without matches.
QList<WalletTx> WalletDatabase::queryTransactions(const QString& where, const QVariantMap& values)
{
    QMutexLocker locker(&mutex);
    waitForTurn();
    QSqlQuery q(db);
    // Rows are read once from front to back, so Qt need not cache those already passed.
    q.setForwardOnly(true);
    // rowid breaks ties, so a filtered read is exactly a subsequence of the full list.
    QList<WalletTx> result;
    if (!runBound(q, QStringLiteral("SELECT %1 FROM wallet_tx %2 ORDER BY last_update_at DESC, rowid ASC")
                         .arg(QLatin1String(kTxColumns), where),
                  values, "Failed to list transactions:"))
        return result;
    while (q.next())
        result.append(readTx(q));
    return result;
}

QList<WalletTx> WalletDatabase::listTransactions(const QString& accountId)
{
    // An empty account id means every account, not the rows whose account is empty.
    if (accountId.isEmpty())
        return queryTransactions(QString(), {});
    return queryTransactions(QStringLiteral("WHERE from_account_id = :account_id"),
                             {{QStringLiteral(":account_id"), accountId}});
}

QList<WalletTx> WalletDatabase::listTransactionsInState(const QString& state)
{
    return queryTransactions(QStringLiteral("WHERE state = :state"), {{QStringLiteral(":state"), state}});
}

// FAILED is included although isValidStateTransition lets it go nowhere; FINAL and DROPPED are
// left out. A new state in the transition table must be added here as well if it counts as
// unfinished.
QList<WalletTx> WalletDatabase::listUnfinishedTransactions()
{
    // Named states rather than NOT IN, so the state index serves it: the final rows,
    // which grow with the years, are never read.
    return queryTransactions(QStringLiteral("WHERE state IN ('CREATED', 'SIGNED', 'BROADCAST', 'MEMPOOL', "
                                            "'CONFIRMED', 'REORGED', 'FAILED')"),
                             {});
}

// Height alone is not enough: after a reorganisation another block can stand at the same height,
// and rows still recorded under the old hash must not match it.
QList<WalletTx> WalletDatabase::listTransactionsInBlock(qint64 height, const QString& hash)
{
    return queryTransactions(QStringLiteral("WHERE block_height = :block_height AND block_hash = :block_hash"),
                             {{QStringLiteral(":block_height"), QVariant::fromValue<qint64>(height)},
                              {QStringLiteral(":block_hash"), hash}});
}

bool WalletDatabase::deleteTransaction(const QString& txid)
{
    // Locks directly instead of using lockedThenEmit, since a deletion queues no signal.
    QMutexLocker locker(&mutex);
    waitForTurn();
    if (!awaitIntegrity())
        return false;
    // A savepoint makes the two deletes one unit, alone or inside an open transaction.
    QSqlQuery sp(db);
    if (!sp.exec(QStringLiteral("SAVEPOINT delete_transaction"))) {
        qCWarning(lcLedger) << "Failed to delete transaction:" << sp.lastError().text();
        return false;
    }
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must follow to
    // close it. Otherwise later statements would still run inside it.
    auto undo = [&] {
        sp.exec(QStringLiteral("ROLLBACK TO delete_transaction"));
        sp.exec(QStringLiteral("RELEASE delete_transaction"));
    };

    const QVariantMap key{{QStringLiteral(":txid"), txid}};
    QSqlQuery q(db);
    QSqlQuery d(db);
    // The entries go first because they refer to the transaction by txid. If that delete fails,
    // the || skips the second one and undo() restores whatever was removed.
    if (!runBound(q, QStringLiteral("DELETE FROM wallet_ledger_entry WHERE txid = :txid"), key,
                  "Failed to delete ledger entries:")
        || !runBound(d, QStringLiteral("DELETE FROM wallet_tx WHERE txid = :txid"), key,
                     "Failed to delete transaction:")) {
        undo();
        return false;
    }
    // When no outer transaction is open, releasing the savepoint is the commit itself, so it can
    // fail and its result decides the return value.
    if (!sp.exec(QStringLiteral("RELEASE delete_transaction"))) {
        qCWarning(lcLedger) << "Failed to delete transaction:" << sp.lastError().text();
        undo();
        return false;
    }
    qCDebug(lcLedger) << "Deleted transaction:" << txid;
    return true;
}

// Compares names only and reads no stored row. For example, CREATED to SIGNED passes, while
// CREATED to BROADCAST is refused because it skips SIGNED.
bool WalletDatabase::isValidStateTransition(const QString& fromState, const QString& toState)
{
    // Staying in a state is allowed even for ended or unknown ones, so the other fields of a row
    // can be updated without a state change.
    if (fromState == toState)
        return true;
    // Thread-safe static initialisation; built once, kept for the process.
    static const QHash<QString, QStringList> validTransitions = {
        {QStringLiteral("CREATED"), {QStringLiteral("SIGNED"), QStringLiteral("FAILED")}},
        {QStringLiteral("SIGNED"), {QStringLiteral("BROADCAST"), QStringLiteral("FAILED")}},
        {QStringLiteral("BROADCAST"), {QStringLiteral("MEMPOOL"), QStringLiteral("CONFIRMED"),
                                       QStringLiteral("DROPPED"), QStringLiteral("FAILED")}},
        {QStringLiteral("MEMPOOL"), {QStringLiteral("CONFIRMED"), QStringLiteral("DROPPED"), QStringLiteral("FAILED")}},
        {QStringLiteral("CONFIRMED"), {QStringLiteral("FINAL"), QStringLiteral("REORGED")}},
        {QStringLiteral("FINAL"), {}},
        {QStringLiteral("DROPPED"), {}},
        {QStringLiteral("REORGED"), {QStringLiteral("MEMPOOL"), QStringLiteral("CONFIRMED"), QStringLiteral("DROPPED")}},
        {QStringLiteral("FAILED"), {}},
    };
    // An unknown starting state is not in the table and may go nowhere. A state with an empty
    // list, such as FINAL, gives the same answer.
    const auto it = validTransitions.constFind(fromState);
    return it != validTransitions.constEnd() && it->contains(toState);
}

// An ended row under the hash a send now takes: the same signed transfer, sent again
// after it was judged never sent (FAILED) or after the node dropped it (DROPPED). It holds
// nothing (its reservation was released), so it moves aside under a retired name, with
// its ledger entries and intent, and the hash is free for the row of the transfer that
// went out. Any other row stays and the rename is refused.
bool WalletDatabase::retireEndedUnlocked(const QString& txid, std::vector<Emission>& out)
{
    // No row under this hash means that the name is free already, and the rename can go ahead.
    const WalletTx existing = getTransactionUnlocked(txid);
    if (existing.txid.isEmpty())
        return true;
    // The entries must cancel out before the row may move. A reservation of -500 with its release
    // of +500 sums to 0 and passes; -500 alone still holds funds and is refused. COALESCE turns
    // the NULL sum of a row without entries into 0.
    QSqlQuery sum(db);
    const bool ended = existing.state == TxState::kFailed || existing.state == TxState::kDropped;
    if (!ended
        || !runBound(sum, QStringLiteral("SELECT COALESCE(SUM(delta), 0) FROM wallet_ledger_entry WHERE txid = :txid"),
                     {{QStringLiteral(":txid"), txid}}, "Failed to read ledger entries:")
        || !sum.next() || sum.value(0).toLongLong() != 0) {
        reportError(out, QStringLiteral("Transaction %1 is recorded already").arg(txid));
        return false;
    }
    // The counter finds the first free name, so one hash can be retired repeatedly. For txid abc
    // the first try is retired:1:abc, and if that exists the next is retired:2:abc.
    QString retired;
    for (int n = 1; retired.isEmpty() || !getTransactionUnlocked(retired).txid.isEmpty(); ++n)
        retired = QStringLiteral("%1%2:%3").arg(kRetiredPrefix).arg(n).arg(txid);
    const QString failed = moveRow(db, existing, retired);
    if (!failed.isEmpty()) {
        reportError(out, QStringLiteral("Failed to keep the ended transaction %1 aside: %2").arg(txid, failed));
        return false;
    }
    qCDebug(lcLedger) << "Kept ended transaction aside:" << txid << "->" << retired;
    return true;
}

// Tests the name alone, without the database, so no lock is needed.
bool WalletDatabase::isRetiredTxid(const QString& txid)
{
    return txid.startsWith(QLatin1String(kRetiredPrefix));
}

bool WalletDatabase::renameTransaction(const QString& txid, const QString& newTxid)
{
    return lockedThenEmit([&](std::vector<Emission>& out) {
        // The source is read before the target is touched, so a missing source is refused without
        // setting aside the row under newTxid.
        WalletTx tx = getTransactionUnlocked(txid);
        if (tx.txid.isEmpty() || newTxid.isEmpty()) {
            qCWarning(lcLedger) << "Transaction not found:" << txid;
            return false;
        }
        // This must come before retireEndedUnlocked, which would otherwise find the very row being
        // renamed and either refuse it or move it aside.
        if (txid == newTxid)
            return true;
        // The new hash has to be free before moveRow inserts under it.
        if (!retireEndedUnlocked(newTxid, out))
            return false;
        const QString failed = moveRow(db, tx, newTxid);
        if (!failed.isEmpty()) {
            reportError(out, QStringLiteral("Failed to rename transaction %1 to %2: %3").arg(txid, newTxid, failed));
            return false;
        }
        tx.txid = newTxid;
        qCDebug(lcLedger) << "Renamed transaction:" << txid << "->" << newTxid;
        // The signal carries the row under its new txid only; nothing in it names the old one.
        queueChange(out, [this, tx] { emit transactionUpdated(tx); });
        return true;
    });
}
