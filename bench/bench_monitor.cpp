// One transaction-monitor tick against the number of tracked transactions (0, 100, 1000)
// over a ledger of 100000 entries, with the test node answering "tx.getStatus" directly
// after 1 ms. Prints the tick's wall time, its node calls, the status calls per tracked
// transaction and the share of the tick spent in the database.
//
// Usage: bench_monitor [historic-rows]   (default 50000 rows with 2 entries each)

#include "QuorvelRpcClient.h"
#include "TestRpcNode.h"
#include "TransactionMonitor.h"
#include "WalletDatabase.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// Shared out over the historic rows by integer division in bulkInsert, so the default 50000 rows
// carry 100000 / 50000 = 2 entries each.
constexpr int kLedgerEntries = 100000;
const QString kAccount = QStringLiteral("acct1");

// Writes rows straight into the SQLite file, past WalletDatabase, whose schema must already be
// there. main calls it once for the historic bulk with trackedRows 0, then before each measurement
// with historicRows 0 to add the missing tracked rows. Returns false when the file does not open,
// an insert fails or the commit fails.
bool bulkInsert(const QString& path, int historicRows, int firstTracked, int trackedRows)
{
    QSqlDatabase side = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bulk"));
    side.setDatabaseName(path);
    if (!side.open())
        return false;
    // One transaction around the whole batch. Without it SQLite would commit each insert on its
    // own, and the default 50000 rows with 100000 entries would take far longer to write.
    bool ok = side.transaction();
    QSqlQuery tx(side);
    // Prepared once and rebound for each row. The single :t value fills both first_seen_at and
    // last_update_at.
    tx.prepare(QStringLiteral(
        "INSERT INTO wallet_tx (txid, direction, from_account_id, to_address, amount, fee, state, "
        "first_seen_at, last_update_at, block_hash, block_height, confirmations, raw_tx, failure_reason) "
        "VALUES (:txid, :direction, :account, 'quor1dest', 1000, 21, :state, :t, :t, :hash, :height, :conf, NULL, '')"));
    QSqlQuery entry(side);
    entry.prepare(QStringLiteral(
        "INSERT INTO wallet_ledger_entry (txid, account_id, asset, type, delta, state_version, created_at) "
        "VALUES (:txid, :account, 'QVL', :type, :delta, :version, :t)"));
    const qint64 t = QDateTime::currentMSecsSinceEpoch();
    // Static, so state_version keeps rising over all calls in this process instead of starting
    // again at 1 with each batch.
    static qint64 version = 0;
    auto addTx = [&](const QString& id, const char* direction, const char* state, const QString& hash,
                     qint64 height, int conf) {
        tx.bindValue(":txid", id);
        tx.bindValue(":direction", QString::fromLatin1(direction));
        tx.bindValue(":account", kAccount);
        tx.bindValue(":state", QString::fromLatin1(state));
        tx.bindValue(":t", t);
        tx.bindValue(":hash", hash);
        tx.bindValue(":height", height);
        tx.bindValue(":conf", conf);
        return tx.exec();
    };
    auto addEntry = [&](const QString& id, const char* type, qint64 delta) {
        entry.bindValue(":txid", id);
        entry.bindValue(":account", kAccount);
        entry.bindValue(":type", QString::fromLatin1(type));
        entry.bindValue(":delta", delta);
        entry.bindValue(":version", ++version);
        entry.bindValue(":t", t);
        return entry.exec();
    };

    if (historicRows > 0) {
        const int perRow = kLedgerEntries / historicRows;
        for (int i = 0; ok && i < historicRows; ++i) {
            const QString id = QStringLiteral("0xhist%1").arg(i);
            // Historic rows are FINAL and give the tables their size; they are not meant to be
            // tracked. measure() compares the monitor's own list with the expected count and would
            // show it if they were.
            ok = addTx(id, "in", "FINAL", QStringLiteral("b%1").arg(i), i, 10);
            for (int e = 0; ok && e < perRow; ++e)
                ok = addEntry(id, "AVAILABLE", 1);
        }
    }
    // Ids go on from firstTracked, so a later batch does not repeat earlier ones: the 100 step
    // writes 0xtracked0 to 0xtracked99, the 1000 step 0xtracked100 to 0xtracked999.
    for (int i = firstTracked; ok && i < firstTracked + trackedRows; ++i) {
        const QString id = QStringLiteral("0xtracked%1").arg(i);
        // An outgoing transaction not yet in a block: null hash, height -1, no confirmations. Its
        // two entries mirror the amount 1000 and fee 21 fixed in the INSERT above.
        ok = addTx(id, "out", "MEMPOOL", QString(), -1, 0) && addEntry(id, "PENDING_OUT", -1000)
            && addEntry(id, "FEE_RESERVED", -21);
    }
    if (!ok)
        std::fprintf(stderr, "bulk insert failed: %s\n", qPrintable(tx.lastError().text() + entry.lastError().text()));
    // commit() stands on the left so that it runs even after a failed insert and ends the
    // transaction; ok then still makes the result false.
    ok = side.commit() && ok;
    side.close();
    side = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("bulk"));
    return ok;
}

// The three times are medians of three runs each, while the two call counts come from the last
// timed tick.
struct Figures
{
    double tickMs = 0;
    int calls = 0;
    int statusCalls = 0;
    double dbMs = 0;
    double rpcMs = 0;
};

// Takes a copy, so the caller's list keeps its order. The list must not be empty. Three runs of 4,
// 9 and 5 ms sort to 4, 5, 9 and index 3 / 2 = 1 gives 5; an even count gives the upper of the two
// middle values.
double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.at(v.size() / 2);
}

// Times whole monitor ticks first, then replays the database reads and the node calls separately
// over the same hashes, so that the tick can be set against its two parts.
Figures measure(const QString& path, TestRpcNode& node, QuorvelRpcClient& rpc, int tracked)
{
    WalletDatabase db(path);
    db.initialize();
    TransactionMonitor monitor(&rpc, &db);
    // An hour for both intervals keeps timer-driven polls out of the measurement; the ticks that
    // are timed are the ones invoked by hand below.
    monitor.setPollInterval(3600000);
    monitor.setFastPollInterval(3600000);
    monitor.start();
    const QStringList hashes = monitor.trackedTransactions();

    Figures f;
    QList<double> ticks;
    // Invoked by name through the meta-object, with a direct connection so that the slot runs
    // inside this call and the clock stops only after it has returned. This first tick is not
    // recorded.
    QMetaObject::invokeMethod(&monitor, "onPollTimer", Qt::DirectConnection);   // warm-up
    for (int run = 0; run < 3; ++run) {
        // Cleared before each tick, so the counts read afterwards belong to one tick and not to
        // the sum of them.
        node.clearRequests();
        QElapsedTimer clock;
        clock.start();
        QMetaObject::invokeMethod(&monitor, "onPollTimer", Qt::DirectConnection);
        ticks << clock.nsecsElapsed() / 1e6;
        f.calls = node.requestCount();
        f.statusCalls = node.requestCount(QStringLiteral("tx.getStatus"));
    }
    f.tickMs = median(ticks);
    monitor.stop();

    // The database work of one such tick, replayed alone: every check reads its row and
    // its entries inside one SQL transaction, then the confirmation pass lists the CONFIRMED rows.
    QList<double> dbRuns;
    QList<double> rpcRuns;
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer clock;
        clock.start();
        for (const QString& hash : hashes) {
            WalletDatabase::ScopedTransaction unit(&db);
            db.getTransaction(hash);
            db.getTransaction(hash);
            db.getLedgerEntries(hash);
            unit.commit();
        }
        db.listTransactionsInState(QStringLiteral("CONFIRMED"));
        dbRuns << clock.nsecsElapsed() / 1e6;

        // The node side alone: one status call per tracked hash and one head call, with no
        // database work in between.
        clock.restart();
        for (const QString& hash : hashes)
            rpc.getTransactionStatusResult(hash);
        rpc.getHeadResult();
        rpcRuns << clock.nsecsElapsed() / 1e6;
    }
    f.dbMs = median(dbRuns);
    f.rpcMs = median(rpcRuns);
    // A mismatch is only reported. The figures are still returned, and main divides the status
    // calls by the expected number, not by the number found.
    if (tracked != hashes.size())
        std::fprintf(stderr, "tracked %lld, expected %d\n", static_cast<long long>(hashes.size()), tracked);
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The monitor's per-step debug lines would dominate what is measured.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.warning=false"));
    // Clamped to at least 1 because bulkInsert divides by it. An argument that is not a number
    // parses as 0 and so becomes 1 row holding all 100000 entries.
    const int historicRows = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 50000;

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("wallet.db"));
    {
        // Creates the tables that bulkInsert's raw statements need. The inner scope ends this
        // database object before the bulk load begins.
        WalletDatabase schema(path);
        if (!schema.initialize())
            return 1;
    }
    if (!bulkInsert(path, historicRows, 0, 0))
        return 1;

    TestRpcNode node;
    node.setResult(QStringLiteral("tx.getStatus"), QJsonObject{{"status", "pending"}});
    node.setDelay(QStringLiteral("tx.getStatus"), 1);
    node.setResult(QStringLiteral("chain.getHead"), QJsonObject{{"height", 10}, {"hash", "h10"}});
    QuorvelRpcClient rpc;
    rpc.setEndpoint(node.url().toString());

    std::printf("ledger: %d entries on %d historic rows; node answers tx.getStatus after 1 ms\n",
                kLedgerEntries, historicRows);
    std::printf("%8s %10s %7s %13s %9s %9s %9s\n", "tracked", "tick ms", "calls", "status/track", "db ms",
                "db share", "rpc ms");
    double previous = 0;
    int previousTracked = 0;
    int have = 0;
    // The steps share one growing database, so each adds only the difference: 0, then 100, then
    // 900 rows. The values must therefore ascend.
    for (const int tracked : {0, 100, 1000}) {
        if (!bulkInsert(path, 0, have, tracked - have))
            return 1;
        have = tracked;
        const Figures f = measure(path, node, rpc, tracked);
        std::printf("%8d %10.1f %7d %13.2f %9.1f %8.1f%% %9.1f", tracked, f.tickMs, f.calls,
                    tracked ? double(f.statusCalls) / tracked : 0.0, f.dbMs, 100.0 * f.dbMs / f.tickMs, f.rpcMs);
        // Needs a previous step with tracked rows, so only the 1000 line shows it: x10 for 1000 /
        // 100. A time growth near 10 there means the tick scales linearly.
        if (previousTracked > 0)
            std::printf("   growth x%.2f for x%d tracked", f.tickMs / previous, tracked / previousTracked);
        std::printf("\n");
        previous = f.tickMs;
        previousTracked = tracked;
    }
    return 0;
}
