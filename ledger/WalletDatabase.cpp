// The activity database's core: construction, opening and schema, the connection's lock, SQL transactions.
#include "WalletDatabase.h"

#include "LedgerLogging.h"
#include "WalletDatabaseInternal.h"

#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QThread>
#include <QUuid>
#include <QVariant>

#include <utility>

using namespace WalletDatabaseInternal;

namespace {

const char kCreateWalletTx[] =
    "CREATE TABLE IF NOT EXISTS wallet_tx ("
    "txid TEXT PRIMARY KEY, "
    "direction TEXT NOT NULL, "
    "from_account_id TEXT, "
    "to_address TEXT, "
    "amount INTEGER NOT NULL, "
    "fee INTEGER, "
    "state TEXT NOT NULL, "
    "first_seen_at INTEGER NOT NULL, "
    "last_update_at INTEGER NOT NULL, "
    "block_hash TEXT, "
    "block_height INTEGER, "
    "confirmations INTEGER DEFAULT 0, "
    "raw_tx BLOB, "
    "failure_reason TEXT, "
    "CHECK (direction IN ('in', 'out', 'self')), "
    "CHECK (state IN ('CREATED', 'SIGNED', 'BROADCAST', 'MEMPOOL', 'CONFIRMED', 'FINAL', "
    "'DROPPED', 'REORGED', 'FAILED')))";

const char kCreateLedger[] =
    "CREATE TABLE IF NOT EXISTS wallet_ledger_entry ("
    "entry_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "txid TEXT NOT NULL, "
    "account_id TEXT NOT NULL, "
    "asset TEXT NOT NULL, "
    "type TEXT NOT NULL, "
    "delta INTEGER NOT NULL, "
    "state_version INTEGER NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "FOREIGN KEY (txid) REFERENCES wallet_tx(txid), "
    "CHECK (type IN ('AVAILABLE', 'PENDING_IN', 'PENDING_OUT', 'FEE_RESERVED')))";

const char kCreateIdempotency[] =
    "CREATE TABLE IF NOT EXISTS idempotency_keys ("
    "key TEXT PRIMARY KEY, "
    "processed_at INTEGER NOT NULL)";

const char kCreateReconciliation[] =
    "CREATE TABLE IF NOT EXISTS reconciliation_runs ("
    "run_id TEXT PRIMARY KEY, "
    "started_at INTEGER NOT NULL, "
    "completed_at INTEGER, "
    "status TEXT NOT NULL, "
    "before_snapshot TEXT, "
    "after_snapshot TEXT, "
    "changes_applied TEXT, "
    "CHECK (status IN ('running', 'completed', 'failed')))";

const char kCreateSendIntent[] =
    "CREATE TABLE IF NOT EXISTS send_intent ("
    "txid TEXT PRIMARY KEY, "
    "idem_key TEXT NOT NULL UNIQUE, "
    "account_id TEXT NOT NULL, "
    "from_address TEXT NOT NULL, "
    "operation TEXT NOT NULL, "
    "request TEXT NOT NULL, "
    "nonce INTEGER NOT NULL, "
    "attempts INTEGER NOT NULL DEFAULT 0, "
    "created_at INTEGER NOT NULL, "
    "outcome_unknown INTEGER NOT NULL DEFAULT 0, "
    "signed_hashes TEXT NOT NULL DEFAULT '', "
    "call_data TEXT NOT NULL DEFAULT '', "
    "node_lost INTEGER NOT NULL DEFAULT 0, "
    "taken_by TEXT NOT NULL DEFAULT '', "
    "nonce_used INTEGER NOT NULL DEFAULT 0, "
    "behind_nonce INTEGER NOT NULL DEFAULT -1, "
    "FOREIGN KEY (txid) REFERENCES wallet_tx(txid))";

// Added after the first files were written: those get them on their next opening.
struct AddedColumn
{
    const char* name;
    const char* definition;
};
const AddedColumn kAddedIntentColumns[] = {
    {"outcome_unknown", "INTEGER NOT NULL DEFAULT 0"},
    {"signed_hashes", "TEXT NOT NULL DEFAULT ''"},
    {"call_data", "TEXT NOT NULL DEFAULT ''"},
    {"node_lost", "INTEGER NOT NULL DEFAULT 0"},
    {"taken_by", "TEXT NOT NULL DEFAULT ''"},
    {"nonce_used", "INTEGER NOT NULL DEFAULT 0"},
    {"behind_nonce", "INTEGER NOT NULL DEFAULT -1"},
};

const char* const kIntentIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_send_intent_nonce ON send_intent(account_id, nonce)",
    "CREATE INDEX IF NOT EXISTS idx_send_intent_unknown ON send_intent(outcome_unknown, account_id)",
};

struct SchemaStep
{
    const char* sql;
    const char* failure;   // a table: "%1" message; an index: warning prefix
    bool isTable;
};

const SchemaStep kSchema[] = {
    {kCreateWalletTx, "Failed to create wallet_tx table: %1", true},
    {"CREATE INDEX IF NOT EXISTS idx_wallet_tx_state ON wallet_tx(state)",
     "Failed to create index idx_wallet_tx_state:", false},
    {"CREATE INDEX IF NOT EXISTS idx_wallet_tx_account ON wallet_tx(from_account_id)",
     "Failed to create index idx_wallet_tx_account:", false},
    {"CREATE INDEX IF NOT EXISTS idx_wallet_tx_block ON wallet_tx(block_height)",
     "Failed to create index idx_wallet_tx_block:", false},
    {kCreateLedger, "Failed to create wallet_ledger_entry table: %1", true},
    {"CREATE INDEX IF NOT EXISTS idx_ledger_txid ON wallet_ledger_entry(txid)",
     "Failed to create index idx_ledger_txid:", false},
    {"CREATE INDEX IF NOT EXISTS idx_ledger_account ON wallet_ledger_entry(account_id)",
     "Failed to create index idx_ledger_account:", false},
    {"CREATE INDEX IF NOT EXISTS idx_ledger_version ON wallet_ledger_entry(state_version)",
     "Failed to create index idx_ledger_version:", false},
    // Beyond the six: the balance sums (and the invariant check before each AVAILABLE
    // entry) read only the index, and only the rows of the one type.
    {"CREATE INDEX IF NOT EXISTS idx_ledger_balance ON wallet_ledger_entry(account_id, asset, type, delta)",
     "Failed to create index idx_ledger_balance:", false},
    {kCreateIdempotency, "Failed to create idempotency_keys table: %1", true},
    {kCreateReconciliation, "Failed to create reconciliation_runs table: %1", true},
    {kCreateSendIntent, "Failed to create send_intent table: %1", true},
};

const char* const kTables[] = {"wallet_tx", "wallet_ledger_entry", "idempotency_keys",
                               "reconciliation_runs", "send_intent"};

// The activity database tells who paid whom: a new file is created owner-only
// before SQLite opens it, and SQLite gives its -wal and -shm files the same mode.
// An existing file is left as it is.
void createOwnerOnly(const QString& path)
{
    if (QFileInfo::exists(path))
        return;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        file.close();
}

QStringList intentColumns(const QSqlDatabase& db)
{
    QSqlQuery q(db);
    QStringList names;
    if (q.exec(QStringLiteral("PRAGMA table_info(send_intent)"))) {
        while (q.next())
            names << q.value(1).toString();
    }
    return names;
}

bool hasAddedIntentColumns(const QSqlDatabase& db)
{
    const QStringList present = intentColumns(db);
    for (const AddedColumn& column : kAddedIntentColumns) {
        if (!present.contains(QLatin1String(column.name)))
            return false;
    }
    return true;
}

template <typename List>
void emitAll(const List& emissions)
{
    for (const auto& emission : emissions)
        emission();
}

} // namespace

// ---- ScopedTransaction ----

WalletDatabase::ScopedTransaction::ScopedTransaction(WalletDatabase* database)
    : m_database(database)
{
    m_active = m_database && m_database->beginTransaction();
}

WalletDatabase::ScopedTransaction::~ScopedTransaction()
{
    if (m_active)
        rollback();
}

bool WalletDatabase::ScopedTransaction::commit()
{
    if (!m_active)
        return false;
    if (!m_database->commit())
        return false;
    m_active = false;
    return true;
}

void WalletDatabase::ScopedTransaction::rollback()
{
    if (!m_active)
        return;
    m_database->rollback();
    m_active = false;
}

// ---- WalletDatabase ----

WalletDatabase::WalletDatabase(const QString& dbPath, QObject* parent)
    : QObject(parent)
    , dbPath(dbPath)
    , connectionName(QUuid::createUuid().toString(QUuid::WithBraces))
{
}

WalletDatabase::~WalletDatabase()
{
    // The check's verdict is queued to this object, and dropped with it.
    if (integrityThread) {
        integrityThread->wait();
        delete integrityThread;
    }
    QMutexLocker locker(&mutex);
    if (db.isValid() && db.isOpen())
        db.close();
    db = QSqlDatabase();
}

bool WalletDatabase::lockedThenEmit(const std::function<bool(std::vector<Emission>&)>& body)
{
    std::vector<Emission> out;
    bool ok = false;
    {
        QMutexLocker locker(&mutex);
        waitForTurn();
        ok = body(out);
    }
    emitAll(out);
    return ok;
}

void WalletDatabase::waitForTurn()
{
    while (sqlTransactionOpen && sqlTransactionOwner != QThread::currentThread())
        sqlTransactionClosed.wait(&mutex);
}

void WalletDatabase::queueChange(std::vector<Emission>& now, Emission emission)
{
    if (sqlTransactionOpen)
        heldChanges.push_back(std::move(emission));
    else
        now.push_back(std::move(emission));
}

void WalletDatabase::reportError(std::vector<Emission>& out, const QString& message, QtMsgType level)
{
    if (level == QtCriticalMsg)
        qCCritical(lcLedger).noquote() << message;
    else
        qCWarning(lcLedger).noquote() << message;
    out.push_back([this, message] { emit error(message); });
}

bool WalletDatabase::runWrite(std::vector<Emission>& out, QSqlQuery& q, const QString& sql, const QVariantMap& values,
                              const char* failure)
{
    if (runBound(q, sql, values, failure))
        return true;
    // Logged by runBound already: only the signal is added.
    const QString message = QStringLiteral("%1 %2").arg(QLatin1String(failure), q.lastError().text());
    out.push_back([this, message] { emit error(message); });
    return false;
}

qint64 WalletDatabase::getCurrentTimestamp()
{
    return nowMs();
}

bool WalletDatabase::initialize(IntegrityCheck check)
{
    return lockedThenEmit([this, check](std::vector<Emission>& out) {
        if (!openConnection(out))
            return false;
        QString problem;
        bool ok = checkReadable(&problem);
        // Creating what is missing writes: then the pages are checked first, here.
        const bool checkNow = ok && (check == IntegrityCheck::Now || !schemaComplete());
        if (ok && checkNow)
            ok = quickCheck(db, &problem);
        if (!ok || !checkWritable(&problem)) {
            reportError(out, QStringLiteral("Failed to open database: %1").arg(problem));
            // A file we refuse stays untouched: no later operation may write to it.
            db.close();
            return false;
        }
        integrity = checkNow ? Integrity::Verified : Integrity::Pending;
        applyPragmas(out);
        qCDebug(lcLedger) << "Opened wallet database:" << dbPath;

        if (!createTables(out))
            return false;
        loadStateVersion();
        qCDebug(lcLedger) << "Initialized wallet database, current state version:" << stateVersion;
        return true;
    });
}

bool WalletDatabase::openConnection(std::vector<Emission>& out)
{
    if (QSqlDatabase::contains(connectionName)) {
        db = QSqlDatabase::database(connectionName, false);
        db.close();
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    }
    // SQLite opens its files through links: one planted at any of their names
    // would take the records (and the file's mode) wherever it points.
    for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        if (QFileInfo(dbPath + suffix).isSymLink()) {
            reportError(out, QStringLiteral("Failed to open database: %1 is a symbolic link.").arg(dbPath + suffix));
            return false;
        }
    }
    db.setDatabaseName(dbPath);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    createOwnerOnly(dbPath);
    if (db.open())
        return true;
    reportError(out, QStringLiteral("Failed to open database: %1").arg(db.lastError().text()));
    return false;
}

// Opening reads nothing; read the schema before any write, so a file that is not a
// database is refused rather than written to.
bool WalletDatabase::checkReadable(QString* problem)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master"))) {
        *problem = q.lastError().text();
        return false;
    }
    return true;
}

// A file we cannot write would lose every later record: refuse it at the start.
// Only a real page write shows it (in WAL mode BEGIN IMMEDIATE passes on a read-only
// file); rewriting user_version with its own value and rolling back leaves no trace.
bool WalletDatabase::checkWritable(QString* problem)
{
    QSqlQuery q(db);
    const qint64 userVersion = q.exec(QStringLiteral("PRAGMA user_version")) && q.next() ? q.value(0).toLongLong() : 0;
    q.finish();
    if (!q.exec(QStringLiteral("BEGIN IMMEDIATE")))
        *problem = q.lastError().text();
    else if (!q.exec(QStringLiteral("PRAGMA user_version = %1").arg(userVersion)))
        *problem = q.lastError().text();
    q.exec(QStringLiteral("ROLLBACK"));
    return problem->isEmpty();
}

// Every table and index there and the journal already WAL: initialize() then writes nothing.
bool WalletDatabase::schemaComplete()
{
    QSqlQuery q(db);
    QStringList present;
    if (q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type IN ('table', 'index')"))) {
        while (q.next())
            present << q.value(0).toString();
    }
    // CREATE X IF NOT EXISTS <name> ...
    auto named = [](const char* sql) { return QString::fromLatin1(sql).section(QLatin1Char(' '), 5, 5); };
    for (const SchemaStep& step : kSchema) {
        if (!present.contains(named(step.sql)))
            return false;
    }
    for (const char* index : kIntentIndexes) {
        if (!present.contains(named(index)))
            return false;
    }
    if (!hasAddedIntentColumns(db))
        return false;
    return q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next()
        && q.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
}

void WalletDatabase::applyPragmas(std::vector<Emission>& out)
{
    QSqlQuery q(db);
    QString problem;
    if (!q.exec(QStringLiteral("PRAGMA foreign_keys = ON")))
        problem = q.lastError().text();
    else if (!q.exec(QStringLiteral("PRAGMA foreign_keys")) || !q.next() || q.value(0).toInt() != 1)
        problem = QStringLiteral("foreign keys are not supported by this SQLite build");
    if (!problem.isEmpty())
        reportError(out, QStringLiteral("Failed to enable foreign key constraints: %1").arg(problem), QtWarningMsg);

    // WAL with FULL sync: each commit survives a power cut, and readers never block the writer.
    QSqlQuery wal(db);
    if (!wal.exec(QStringLiteral("PRAGMA journal_mode = WAL")) || !wal.next()
        || wal.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
        qCWarning(lcLedger) << "Failed to switch wallet database to WAL journal:" << wal.lastError().text();
    if (!wal.exec(QStringLiteral("PRAGMA synchronous = FULL")))
        qCWarning(lcLedger) << "Failed to set synchronous mode:" << wal.lastError().text();
}

void WalletDatabase::loadStateVersion()
{
    QSqlQuery q(db);
    if (q.prepare(QStringLiteral("SELECT COALESCE(MAX(state_version), 0) FROM wallet_ledger_entry"))
        && q.exec() && q.next())
        stateVersion = q.value(0).toLongLong();
}

bool WalletDatabase::createTables(std::vector<Emission>& out)
{
    for (const SchemaStep& step : kSchema) {
        QSqlQuery q(db);
        if (q.exec(QString::fromLatin1(step.sql)))
            continue;
        if (!step.isTable) {
            qCWarning(lcLedger) << step.failure << q.lastError().text();
            continue;
        }
        const QString message = QString::fromLatin1(step.failure).arg(q.lastError().text());
        reportError(out, message);
        return false;
    }

    const QStringList columns = intentColumns(db);
    for (const AddedColumn& column : kAddedIntentColumns) {
        if (columns.contains(QLatin1String(column.name)))
            continue;
        QSqlQuery alter(db);
        if (!alter.exec(QStringLiteral("ALTER TABLE send_intent ADD COLUMN %1 %2")
                            .arg(QLatin1String(column.name), QLatin1String(column.definition)))) {
            reportError(out, QStringLiteral("Failed to add the send intents' column %1: %2")
                                 .arg(QLatin1String(column.name), alter.lastError().text()));
            return false;
        }
    }

    // After the columns they cover exist. The send checks read the account's intents by
    // nonce, and those whose outcome is unknown, without walking its past.
    for (const char* index : kIntentIndexes) {
        QSqlQuery q(db);
        if (!q.exec(QString::fromLatin1(index)))
            qCWarning(lcLedger) << "Failed to create an index of send intents:" << q.lastError().text();
    }

    // "IF NOT EXISTS" also passes when the name is taken by something else: check the tables.
    QSqlQuery q(db);
    QStringList present;
    if (q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"))) {
        while (q.next())
            present << q.value(0).toString();
    }
    for (const char* table : kTables) {
        if (!present.contains(QLatin1String(table))) {
            const QString message = QStringLiteral("Wallet database table missing: %1").arg(QLatin1String(table));
            reportError(out, message);
            return false;
        }
    }

    qCDebug(lcLedger) << "Created wallet database tables";
    return true;
}

// ---- SQL transaction control ----

bool WalletDatabase::beginTransaction()
{
    return lockedThenEmit([this](std::vector<Emission>& out) {
        if (!awaitIntegrity())
            return false;
        if (!db.transaction()) {
            reportError(out, QStringLiteral("Failed to begin transaction: %1").arg(db.lastError().text()),
                        QtWarningMsg);
            return false;
        }
        sqlTransactionOpen = true;
        sqlTransactionOwner = QThread::currentThread();
        return true;
    });
}

bool WalletDatabase::commit()
{
    return lockedThenEmit([this](std::vector<Emission>& out) {
        if (!awaitIntegrity())
            return false;
        if (!db.commit()) {
            // The transaction stays open; the caller rolls it back. A full disk shows here.
            reportError(out, QStringLiteral("Failed to commit transaction: %1").arg(db.lastError().text()),
                        QtWarningMsg);
            return false;
        }
        if (sqlTransactionOpen) {
            out.swap(heldChanges);
            sqlTransactionOpen = false;
            sqlTransactionOwner = nullptr;
            sqlTransactionClosed.wakeAll();
        }
        return true;
    });
}

bool WalletDatabase::rollback()
{
    QMutexLocker locker(&mutex);
    waitForTurn();
    const bool ok = db.rollback();
    if (!ok)
        qCWarning(lcLedger) << "Failed to rollback transaction:" << db.lastError().text();
    // Whether it failed or not, no transaction is left open on the connection (a failed
    // rollback means there was none): release the other threads and drop the held signals.
    if (sqlTransactionOpen) {
        heldChanges.clear();
        sqlTransactionOpen = false;
        sqlTransactionOwner = nullptr;
        sqlTransactionClosed.wakeAll();
    }
    return ok;
}
