// The activity database's ledger entries and balances, idempotency keys and reconciliation runs.
#include "WalletDatabase.h"

#include "LedgerLogging.h"
#include "WalletDatabaseInternal.h"

#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include <limits>

using namespace WalletDatabaseInternal;

namespace {

// readEntry fetches these by position, so a change of order here needs the same change there.
const char kLedgerColumns[] =
    "entry_id, txid, account_id, asset, type, delta, state_version, created_at";

// The query must select kLedgerColumns and already stand on a row.
LedgerEntry readEntry(const QSqlQuery& q)
{
    LedgerEntry e{};
    e.entryId = q.value(0).toLongLong();
    e.txid = q.value(1).toString();
    e.accountId = q.value(2).toString();
    e.asset = q.value(3).toString();
    e.type = q.value(4).toString();
    e.delta = q.value(5).toLongLong();
    e.stateVersion = q.value(6).toLongLong();
    e.createdAt = q.value(7).toLongLong();
    return e;
}

// The exact sum of the two halves' sums, saturated to the 64-bit range.
qint64 joinedSum(qint64 highSum, qint64 lowSum)
{
    // Each delta was split as high * 2^32 + low with low never negative, so this puts the total
    // back together. A single delta of -1 arrives as high -1 and low 4294967295: -4294967296 +
    // 4294967295 = -1. Multiplying in 128 bits leaves room for sums beyond 64 bits and also
    // handles a negative high half.
    const __int128 total = static_cast<__int128>(highSum) * (__int128(1) << 32) + lowSum;
    // Clamping keeps the sign of a total that does not fit; a plain cast could turn a huge
    // positive balance into a negative one.
    if (total > std::numeric_limits<qint64>::max())
        return std::numeric_limits<qint64>::max();
    if (total < std::numeric_limits<qint64>::min())
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(total);
}

} // namespace

// ---- Ledger ----

qint64 WalletDatabase::nextStateVersion()
{
    // The counter lives in memory, so the mutex is enough and there is no wait for another
    // thread's SQL transaction.
    QMutexLocker locker(&mutex);
    // Increments before returning, so each call under the lock gets a number one above the last.
    return ++stateVersion;
}

// The caller must hold the mutex and have waited its turn. The type clause is spliced into the SQL
// and has to be a fixed condition; account and asset are bound.
qint64 WalletDatabase::sumDeltasUnlocked(const QString& accountId, const QString& asset, const char* typeClause,
                                         const char* failure)
{
    const QString where = QStringLiteral("FROM wallet_ledger_entry WHERE account_id = :account_id AND asset = :asset "
                                         "AND %1").arg(QLatin1String(typeClause));
    // Both attempts share this filter and binding, so they sum the same rows. The query belongs to
    // the caller, which reads the result or the error from it afterwards.
    const auto run = [&](const QString& select, QSqlQuery* q) {
        q->prepare(select + where);
        q->bindValue(QStringLiteral(":account_id"), accountId);
        q->bindValue(QStringLiteral(":asset"), asset);
        return q->exec() && q->next();
    };
    // SQLite's SUM() of integers is exact or fails as a whole with "integer
    // overflow" once a partial sum passes 64 bits; the balance index hands it
    // the deltas sorted, so even a balance that fits can fail that way. Only
    // then are the high and low 32 bits summed apart, which cannot overflow
    // below 2^31 rows, and joined with saturation.
    {
        // The inner scope ends the failed statement before the second one runs on the same
        // connection.
        QSqlQuery q(db);
        // SUM over no rows is NULL, so COALESCE makes an account without entries read as 0.
        if (run(QStringLiteral("SELECT COALESCE(SUM(delta), 0) "), &q))
            return q.value(0).toLongLong();
    }
    QSqlQuery q(db);
    // The shift keeps the sign and the mask takes the low 32 bits as a non-negative number: 5
    // splits into 0 and 5, -1 into -1 and 4294967295. If the first attempt failed for a reason
    // other than overflow, this one normally fails too and its error is the one logged.
    if (!run(QStringLiteral("SELECT COALESCE(SUM(delta >> 32), 0), COALESCE(SUM(delta & 4294967295), 0) "), &q)) {
        qCWarning(lcLedger) << failure << q.lastError().text();
        // A failed read gives 0, the same value as an account without entries; only the log shows
        // the difference.
        return 0;
    }
    return joinedSum(q.value(0).toLongLong(), q.value(1).toLongLong());
}

// Takes no lock, so that checkBalanceInvariant can use it inside a write that already holds the
// mutex; getBalance is the locking form.
qint64 WalletDatabase::getBalanceUnlocked(const QString& accountId, const QString& asset)
{
    return sumDeltasUnlocked(accountId, asset, "type = 'AVAILABLE'", "Failed to get balance:");
}

// Only AVAILABLE entries are tested; pending, reserved and other types pass without a balance
// read. With 100 available, a delta of -100 leaves 0 and is allowed, while -150 would leave -50
// and is refused.
bool WalletDatabase::checkBalanceInvariant(const LedgerEntry& entry)
{
    if (entry.type != QLatin1String("AVAILABLE"))
        return true;
    qint64 result = 0;
    // An overflowing sum is as wrong as a negative one.
    if (__builtin_add_overflow(getBalanceUnlocked(entry.accountId, entry.asset), entry.delta, &result)
        || result < 0) {
        // After an overflow the logged result is the wrapped 64-bit value, not the true sum.
        qCWarning(lcLedger) << "Balance invariant violation: account" << entry.accountId << "asset" << entry.asset
                            << "would have balance" << result;
        return false;
    }
    return true;
}

// Checks the balance and inserts within one locked section, so no other writer using this mutex
// can change the balance in between.
bool WalletDatabase::addLedgerEntry(const LedgerEntry& entry)
{
    return lockedThenEmit([&](std::vector<Emission>& out) {
        // Must come before the balance check: awaitIntegrity can let go of the mutex while it
        // waits, and a balance read earlier could be out of date by the time of the insert.
        if (!awaitIntegrity())
            return false;
        if (!checkBalanceInvariant(entry)) {
            reportError(out,
                        QStringLiteral("Cannot add ledger entry: would violate balance invariant for account %1")
                            .arg(entry.accountId),
                        QtWarningMsg);
            return false;
        }
        QSqlQuery q(db);
        // entry_id is not among the columns, so entry.entryId is ignored. The state version and
        // creation time are stored as the caller gave them.
        q.prepare(QStringLiteral("INSERT INTO wallet_ledger_entry (txid, account_id, asset, type, delta, "
                                 "state_version, created_at) VALUES (:txid, :account_id, :asset, :type, "
                                 ":delta, :state_version, :created_at)"));
        q.bindValue(QStringLiteral(":txid"), entry.txid);
        q.bindValue(QStringLiteral(":account_id"), entry.accountId);
        q.bindValue(QStringLiteral(":asset"), entry.asset);
        q.bindValue(QStringLiteral(":type"), entry.type);
        q.bindValue(QStringLiteral(":delta"), QVariant::fromValue<qint64>(entry.delta));
        q.bindValue(QStringLiteral(":state_version"), QVariant::fromValue<qint64>(entry.stateVersion));
        q.bindValue(QStringLiteral(":created_at"), QVariant::fromValue<qint64>(entry.createdAt));
        if (!q.exec()) {
            reportError(out, QStringLiteral("Failed to add ledger entry: %1").arg(q.lastError().text()));
            return false;
        }
        qCDebug(lcLedger) << "Added ledger entry: account" << entry.accountId << "type" << entry.type << "delta"
                          << entry.delta;
        // The queued signal gets its own copy of the account id, so it does not depend on the
        // caller's entry still existing when it is emitted.
        const QString accountId = entry.accountId;
        queueChange(out, [this, accountId] { emit ledgerUpdated(accountId); });
        return true;
    });
}

// Looks up the entry's account, then deletes the entry and queues the account's update signal.
bool WalletDatabase::deleteLedgerEntry(qint64 entryId)
{
    return lockedThenEmit([&](std::vector<Emission>& out) {
        if (!awaitIntegrity())
            return false;
        const QVariant id = QVariant::fromValue<qint64>(entryId);
        QSqlQuery q(db);
        // The account is read first because ledgerUpdated needs it and the row is gone after the
        // DELETE.
        q.prepare(QStringLiteral("SELECT account_id FROM wallet_ledger_entry WHERE entry_id = :entry_id"));
        q.bindValue(QStringLiteral(":entry_id"), id);
        if (!q.exec()) {
            reportError(out, QStringLiteral("Failed to fetch ledger entry %1: %2")
                                 .arg(QString::number(entryId), q.lastError().text()), QtWarningMsg);
            return false;
        }
        // A missing entry counts as success, so deleting twice is harmless; no signal is queued
        // because nothing changed.
        if (!q.next())
            return true;
        const QString accountId = q.value(0).toString();
        // Ends the SELECT before the same table is changed through a second query on this
        // connection.
        q.finish();
        QSqlQuery d(db);
        d.prepare(QStringLiteral("DELETE FROM wallet_ledger_entry WHERE entry_id = :entry_id"));
        d.bindValue(QStringLiteral(":entry_id"), id);
        if (!d.exec()) {
            reportError(out, QStringLiteral("Failed to delete ledger entry %1: %2")
                                 .arg(QString::number(entryId), d.lastError().text()), QtWarningMsg);
            return false;
        }
        // An entry stored without an account is still deleted, but there is no account to
        // announce.
        if (!accountId.isEmpty())
            queueChange(out, [this, accountId] { emit ledgerUpdated(accountId); });
        return true;
    });
}

// Counts AVAILABLE entries only. A sum beyond 64 bits comes back as the nearest limit.
qint64 WalletDatabase::getBalance(const QString& accountId, const QString& asset)
{
    QMutexLocker locker(&mutex);
    waitForTurn();
    return getBalanceUnlocked(accountId, asset);
}

// Adds both directions with the signs they are stored with, giving a net figure: a PENDING_IN of
// 30 and a PENDING_OUT of -10 make 20.
qint64 WalletDatabase::getPendingBalance(const QString& accountId, const QString& asset)
{
    QMutexLocker locker(&mutex);
    waitForTurn();
    return sumDeltasUnlocked(accountId, asset, "type IN ('PENDING_IN', 'PENDING_OUT')",
                             "Failed to get pending balance:");
}

// PENDING_OUT is counted here and in getPendingBalance as well, so adding the two results would
// count it twice. The sum keeps the stored signs.
qint64 WalletDatabase::getReservedBalance(const QString& accountId, const QString& asset)
{
    QMutexLocker locker(&mutex);
    waitForTurn();
    return sumDeltasUnlocked(accountId, asset, "type IN ('PENDING_OUT', 'FEE_RESERVED')",
                             "Failed to get reserved balance:");
}

// The WHERE text is spliced in and must be fixed; an empty name means it has no placeholder and
// nothing is bound. Entries come in state version order, and those sharing a version have no
// promised order among themselves.
QList<LedgerEntry> WalletDatabase::queryLedger(const QString& where, const QString& name,
                                               const QString& value, const char* failureText)
{
    QMutexLocker locker(&mutex);
    waitForTurn();
    QSqlQuery q(db);
    // Rows are read once from front to back, so Qt need not cache them for moving backwards. It
    // has to be set before the query runs.
    q.setForwardOnly(true);
    QList<LedgerEntry> result;
    if (!runBound(q, QStringLiteral("SELECT %1 FROM wallet_ledger_entry %2 ORDER BY state_version ASC")
                         .arg(QLatin1String(kLedgerColumns), where),
                  name.isEmpty() ? QVariantMap() : QVariantMap{{name, value}}, failureText))
        return result;
    while (q.next())
        result.append(readEntry(q));
    return result;
}

// Covers all assets and types of the account; like the other two listings it returns an empty list
// when the query fails.
QList<LedgerEntry> WalletDatabase::getAccountLedger(const QString& accountId)
{
    return queryLedger(QStringLiteral("WHERE account_id = :account_id"), QStringLiteral(":account_id"),
                       accountId, "Failed to get account ledger:");
}

// No filter and no binding, so the whole ledger is loaded into memory.
QList<LedgerEntry> WalletDatabase::listLedgerEntries()
{
    return queryLedger(QString(), QString(), QString(), "Failed to list ledger entries:");
}

QList<LedgerEntry> WalletDatabase::getLedgerEntries(const QString& txid)
{
    return queryLedger(QStringLiteral("WHERE txid = :txid"), QStringLiteral(":txid"), txid,
                       "Failed to get ledger entries:");
}

// ---- Idempotency keys ----

bool WalletDatabase::checkIdempotency(const QString& key)
{
    QMutexLocker locker(&mutex);
    waitForTurn();
    QSqlQuery q(db);
    // True only if the query ran and found the key. False therefore also covers a failed lookup,
    // which is logged.
    return runBound(q, QStringLiteral("SELECT key FROM idempotency_keys WHERE key = :key"),
                    {{QStringLiteral(":key"), key}}, "Failed to check idempotency:")
        && q.next();
}

// False means the key was not recorded, either because the integrity gate refused the write or
// because the INSERT failed.
bool WalletDatabase::markProcessed(const QString& key)
{
    return lockedThenEmit([&](std::vector<Emission>& out) {
        if (!awaitIntegrity())
            return false;
        QSqlQuery q(db);
        if (!runWrite(out, q,
                      QStringLiteral("INSERT INTO idempotency_keys (key, processed_at) VALUES (:key, :processed_at)"),
                      {{QStringLiteral(":key"), key},
                       {QStringLiteral(":processed_at"), QVariant::fromValue<qint64>(nowMs())}},
                      "Failed to mark processed:"))
            return false;
        qCDebug(lcLedger) << "Marked as processed:" << key;
        return true;
    });
}

// ---- Reconciliation runs ----

QString WalletDatabase::startReconciliation()
{
    // Emits no signal, so a plain lock is enough here and in the other reconciliation writes,
    // which do not use lockedThenEmit.
    QMutexLocker locker(&mutex);
    waitForTurn();
    // Follows waitForTurn because the gate may run the check on this connection. If it has to wait
    // and lets go of the mutex, it takes a new turn itself before returning.
    if (!awaitIntegrity())
        return QString();
    // The returned id is the only handle to the run: the later calls find the row by it. An empty
    // string means no run was started.
    const QString runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QSqlQuery q(db);
    if (!runBound(q, QStringLiteral("INSERT INTO reconciliation_runs (run_id, started_at, status) "
                                    "VALUES (:run_id, :started_at, 'running')"),
                  {{QStringLiteral(":run_id"), runId},
                   {QStringLiteral(":started_at"), QVariant::fromValue<qint64>(nowMs())}},
                  "Failed to start reconciliation:"))
        return QString();
    qCDebug(lcLedger) << "Started reconciliation run:" << runId;
    return runId;
}

// Shared by both endings, so the text goes into changes_applied whether it describes changes or an
// error. The run's current status is not looked at, so a second ending overwrites the first. An
// unknown run id matches no row and still returns true, since only the statement's success is
// tested.
bool WalletDatabase::endReconciliation(const QString& runId, const QString& status, const QString& text,
                                       const char* failure)
{
    QMutexLocker locker(&mutex);
    waitForTurn();
    if (!awaitIntegrity())
        return false;
    QSqlQuery q(db);
    return runBound(q, QStringLiteral("UPDATE reconciliation_runs SET status = :status, completed_at = :completed_at, "
                                      "changes_applied = :changes_applied WHERE run_id = :run_id"),
                    {{QStringLiteral(":status"), status},
                     {QStringLiteral(":completed_at"), QVariant::fromValue<qint64>(nowMs())},
                     {QStringLiteral(":changes_applied"), text},
                     {QStringLiteral(":run_id"), runId}},
                    failure);
}

// The success line is logged only after the update went through; a refused or failed one returns
// false with the run's row unchanged.
bool WalletDatabase::completeReconciliation(const QString& runId, const QString& changesApplied)
{
    if (!endReconciliation(runId, QStringLiteral("completed"), changesApplied, "Failed to complete reconciliation:"))
        return false;
    qCDebug(lcLedger) << "Completed reconciliation run:" << runId;
    return true;
}

// True means the failure was recorded, not that the run went well. The error message is stored in
// the changes_applied column.
bool WalletDatabase::failReconciliation(const QString& runId, const QString& errorMessage)
{
    if (!endReconciliation(runId, QStringLiteral("failed"), errorMessage, "Failed to mark reconciliation as failed:"))
        return false;
    qCDebug(lcLedger) << "Failed reconciliation run:" << runId << "error:" << errorMessage;
    return true;
}

// Writes both snapshots in one statement, replacing earlier ones, and leaves status and times
// alone, so it can be called before or after the run is ended.
bool WalletDatabase::recordReconciliationSnapshot(const QString& runId, const QString& beforeSnapshot,
                                                  const QString& afterSnapshot)
{
    QMutexLocker locker(&mutex);
    waitForTurn();
    if (!awaitIntegrity())
        return false;
    QSqlQuery q(db);
    return runBound(q, QStringLiteral("UPDATE reconciliation_runs SET before_snapshot = :before_snapshot, "
                                      "after_snapshot = :after_snapshot WHERE run_id = :run_id"),
                    {{QStringLiteral(":before_snapshot"), beforeSnapshot},
                     {QStringLiteral(":after_snapshot"), afterSnapshot},
                     {QStringLiteral(":run_id"), runId}},
                    "Failed to record reconciliation snapshot:");
}
