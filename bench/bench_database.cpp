// Activity database beside the sqlite3 shell: the same statements on files with the same
// pragmas, timed in one run. Run by hand: bench_database [path-to-sqlite3]
#include "WalletDatabase.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>

namespace {

// Goes in front of the timed scripts because foreign_keys and synchronous belong to a connection,
// and each shell run opens a new one.
const char kShellPragmas[] =
    "PRAGMA foreign_keys = ON;\nPRAGMA journal_mode = WAL;\nPRAGMA synchronous = FULL;\n";

// Three ledger entries go with each transaction, so the write part stores 60000 entries and the
// read part 300000. The row and run counts are repeated as text in the report labels and must be
// changed there too.
constexpr int kWriteTx = 20000;
constexpr int kReadTx = 100000;
constexpr int kAccounts = 20;
constexpr int kListRuns = 20;
constexpr int kSumRuns = 200;

// The number in hex, padded to 64 digits: 255 gives 0x, 62 zeros and ff. Distinct numbers give
// distinct ids, and a transaction and its entries share one.
QString txid(int i) { return QStringLiteral("0x%1").arg(i, 64, 16, QLatin1Char('0')); }
// Deals rows out in turn, so 7, 27 and 47 all land on acct-7 and the accounts end up equally full.
QString account(int i) { return QStringLiteral("acct-%1").arg(i % kAccounts); }

// Everything follows from the number alone, so the class and the shell are given identical rows.
// The update times rise by one, which leaves no ties for the list query to sort.
WalletTx makeTx(int i)
{
    WalletTx tx;
    tx.txid = txid(i);
    tx.direction = QStringLiteral("out");
    tx.fromAccountId = account(i);
    tx.toAddress = QStringLiteral("qvl1q%1").arg(i, 38, 10, QLatin1Char('0'));
    tx.amount = 1000 + i;
    tx.fee = 21000;
    tx.state = QStringLiteral("MEMPOOL");
    tx.firstSeenAt = 1700000000000LL + i;
    tx.lastUpdateAt = 1700000000000LL + i;
    tx.rawTx = QByteArray(120, char(i & 0x7f));
    return tx;
}

// Send-screen reservations plus the monitor's settled credit: three entries per transaction.
LedgerEntry makeEntry(int i, int k)
{
    static const char* const kTypes[] = {"PENDING_OUT", "FEE_RESERVED", "AVAILABLE"};
    LedgerEntry e{};
    e.txid = txid(i);
    e.accountId = account(i);
    e.asset = QStringLiteral("QVL");
    e.type = QString::fromLatin1(kTypes[k]);
    // For transaction 5 the three deltas are -1005, -21000 and 1005.
    e.delta = k == 0 ? -(1000 + i) : k == 1 ? -21000 : 1000 + i;
    // Numbers the entries without gaps or repeats: transaction 0 gets 1, 2, 3 and transaction 1
    // gets 4, 5, 6.
    e.stateVersion = qint64(i) * 3 + k + 1;
    e.createdAt = 1700000000000LL + i;
    return e;
}

// Makes an SQL string literal by doubling inner quotes, so it's becomes 'it''s'. It works on a
// copy because replace() changes the string in place.
QString sqlText(const QString& s) { return QLatin1Char('\'') + QString(s).replace(QLatin1Char('\''), QLatin1String("''")) + QLatin1Char('\''); }

// Each arg() call fills the lowest marker still open, so the calls must keep the column order. The
// raw bytes go in as a hex blob literal, 120 bytes making 240 digits.
QString txInsert(const WalletTx& t)
{
    return QStringLiteral("INSERT INTO wallet_tx (txid, direction, from_account_id, to_address, amount, fee, state, "
                          "first_seen_at, last_update_at, block_hash, block_height, confirmations, raw_tx, "
                          "failure_reason) VALUES (%1, %2, %3, %4, %5, %6, %7, %8, %9, NULL, %10, %11, X'%12', NULL);\n")
        .arg(sqlText(t.txid), sqlText(t.direction), sqlText(t.fromAccountId), sqlText(t.toAddress))
        .arg(t.amount).arg(t.fee).arg(sqlText(t.state)).arg(t.firstSeenAt).arg(t.lastUpdateAt)
        .arg(t.blockHeight).arg(t.confirmations).arg(QString::fromLatin1(t.rawTx.toHex()));
}

// The four texts fill the first four markers in one call, then the numbers follow unquoted, so a
// delta of -1005 stays a signed number.
QString entryInsert(const LedgerEntry& e)
{
    return QStringLiteral("INSERT INTO wallet_ledger_entry (txid, account_id, asset, type, delta, state_version, "
                          "created_at) VALUES (%1, %2, %3, %4, %5, %6, %7);\n")
        .arg(sqlText(e.txid), sqlText(e.accountId), sqlText(e.asset), sqlText(e.type))
        .arg(e.delta).arg(e.stateVersion).arg(e.createdAt);
}

// Runs the shell on `db` with `script` on stdin, output discarded; returns the elapsed ms.
double runShell(const QString& shell, const QString& db, const QByteArray& script)
{
    QProcess p;
    // Discarding the rows here means no output pipe has to be drained while the script is being
    // fed in.
    p.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    p.start(shell, {QStringLiteral("-batch"), db});
    p.waitForStarted();
    p.write(script);
    // End of input is what makes the shell quit. Without it the unlimited wait below would not
    // return.
    p.closeWriteChannel();
    p.waitForFinished(-1);
    const double ms = t.nsecsElapsed() / 1e6;
    const QByteArray err = p.readAllStandardError();
    // Text on stderr counts as a failure even when the exit code is 0. The elapsed time is
    // returned regardless, so read the figures together with these messages.
    if (p.exitCode() != 0 || !err.isEmpty())
        std::fprintf(stderr, "sqlite3 failed: %s\n", err.constData());
    return ms;
}

// An empty file with the class's schema, closed again.
void makeSchema(const QString& path)
{
    WalletDatabase db(path);
    db.initialize();
}

// In WAL mode recent pages may sit in the -wal file, so the companions are counted too. A missing
// one has size 0.
qint64 fileSize(const QString& path)
{
    qint64 total = 0;
    for (const char* suffix : {"", "-wal", "-shm"})
        total += QFileInfo(path + QLatin1String(suffix)).size();
    return total;
}

// Shell times arrive with the start-up already taken off. Against a target of 1.5, 300 ms over 200
// ms is 1.50 and ok, while 310 ms is 1.55 and OVER.
void report(const char* what, double classMs, double shellMs, double target)
{
    const double ratio = classMs / shellMs;
    std::printf("%-44s class %9.1f ms   sqlite3 %9.1f ms   ratio %.2f (target <= %.1f) %s\n", what, classMs, shellMs,
                ratio, target, ratio <= target ? "ok" : "OVER");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Line buffering shows each result as it is ready even through a pipe, and keeps it in step
    // with the errors on stderr.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Keeps debug logging out of the measured times.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    const QString shell = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/usr/bin/sqlite3");
    QTemporaryDir dir;

    std::printf("sqlite3 shell: %s; pragmas foreign_keys=ON journal_mode=WAL synchronous=FULL\n", qPrintable(shell));

    // ---- writes: each call its own transaction, as the class commits it ----
    {
        const QString classFile = dir.filePath(QStringLiteral("class-write.db"));
        const QString shellFile = dir.filePath(QStringLiteral("shell-write.db"));
        // The shell's file needs its tables up front; the class's file gets them from initialize()
        // below, before the timer starts.
        makeSchema(shellFile);

        // Both scripts are built before the clock runs. They have no BEGIN, so SQLite commits each
        // INSERT by itself.
        QByteArray txScript = kShellPragmas, entryScript = kShellPragmas;
        for (int i = 0; i < kWriteTx; ++i)
            txScript += txInsert(makeTx(i)).toUtf8();
        for (int i = 0; i < kWriteTx; ++i)
            for (int k = 0; k < 3; ++k)
                entryScript += entryInsert(makeEntry(i, k)).toUtf8();

        WalletDatabase db(classFile);
        db.initialize();
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < kWriteTx; ++i)
            db.addTransaction(makeTx(i));
        const double classTx = t.nsecsElapsed() / 1e6;
        t.restart();
        for (int i = 0; i < kWriteTx; ++i)
            for (int k = 0; k < 3; ++k)
                db.addLedgerEntry(makeEntry(i, k));
        const double classEntries = t.nsecsElapsed() / 1e6;

        const double startup = runShell(shell, shellFile, kShellPragmas);
        const double shellTx = runShell(shell, shellFile, txScript) - startup;
        // Runs after the transaction script, so the txids these entries name are already in the
        // file.
        const double shellEntries = runShell(shell, shellFile, entryScript) - startup;
        report("20000 addTransaction vs INSERT", classTx, shellTx, 1.5);
        report("60000 addLedgerEntry vs INSERT", classEntries, shellEntries, 1.5);
        report("writes together", classTx + classEntries, shellTx + shellEntries, 1.5);
        std::printf("rows check: class %lld ledger entries\n", static_cast<long long>(db.listLedgerEntries().size()));
    }

    // ---- reads on 100000 transactions and 300000 entries ----
    {
        const QString file = dir.filePath(QStringLiteral("read.db"));
        const QString bare = dir.filePath(QStringLiteral("read-six-indexes.db"));
        {
            // Filled by the shell in one transaction; the class's schema came first.
            makeSchema(file);
            // One transaction around all 400000 inserts avoids a commit, with its sync to disk,
            // for each row.
            QByteArray fill = QByteArray(kShellPragmas) + "BEGIN;\n";
            for (int i = 0; i < kReadTx; ++i) {
                fill += txInsert(makeTx(i)).toUtf8();
                for (int k = 0; k < 3; ++k)
                    fill += entryInsert(makeEntry(i, k)).toUtf8();
            }
            fill += "COMMIT;\n";
            runShell(shell, file, fill);
            // The shell has exited by now, and SQLite folds the WAL into the main file when the
            // last connection closes, so copying that one file takes all the rows.
            QFile::copy(file, bare);
            // Taking one index out of the copy shows what it contributes to the same queries.
            runShell(shell, bare, "DROP INDEX idx_ledger_balance;\n");
        }
        std::printf("file with %d transactions and %d ledger entries: %.1f MiB\n", kReadTx, kReadTx * 3,
                    fileSize(file) / 1048576.0);

        WalletDatabase db(file);
        QElapsedTimer open;
        open.start();
        // Opening the filled file is timed separately, so it does not count towards the reads.
        db.initialize();
        std::printf("initialize() on it: %.1f ms\n", open.nsecsElapsed() / 1e6);

        const QString acc = account(7);
        // Collects something from each class call and is printed at the end, so the results are
        // really used.
        qint64 sink = 0;
        QElapsedTimer t;
        t.start();
        // The account owns 5000 of the 100000 transactions, so the 20 calls cover 100000 rows
        // together.
        for (int r = 0; r < kListRuns; ++r)
            sink += db.listTransactions(acc).size();
        const double classList = t.nsecsElapsed() / 1e6;
        t.restart();
        for (int r = 0; r < kSumRuns; ++r)
            sink += db.getBalance(acc, QStringLiteral("QVL"));
        const double classAvail = t.nsecsElapsed() / 1e6;
        t.restart();
        for (int r = 0; r < kSumRuns; ++r)
            sink += db.getPendingBalance(acc, QStringLiteral("QVL"));
        const double classPending = t.nsecsElapsed() / 1e6;

        const QByteArray list = QStringLiteral(
            "SELECT txid, direction, from_account_id, to_address, amount, fee, state, first_seen_at, last_update_at, "
            "block_hash, block_height, confirmations, raw_tx, failure_reason FROM wallet_tx WHERE from_account_id = "
            "'%1' ORDER BY last_update_at DESC;\n").arg(acc).toUtf8();
        // For acct-7 this adds 1000 + i over i = 7, 27, up to 99987, which is 254985000. COALESCE
        // turns the NULL that SUM gives for no rows into 0.
        const QByteArray avail = QStringLiteral(
            "SELECT COALESCE(SUM(delta), 0) FROM wallet_ledger_entry WHERE account_id = '%1' AND asset = 'QVL' "
            "AND type = 'AVAILABLE';\n").arg(acc).toUtf8();
        // The fill makes no PENDING_IN rows and FEE_RESERVED is not in the list, so for acct-7 the
        // sum is -254985000.
        const QByteArray pending = QStringLiteral(
            "SELECT COALESCE(SUM(delta), 0) FROM wallet_ledger_entry WHERE account_id = '%1' AND asset = 'QVL' "
            "AND type IN ('PENDING_IN', 'PENDING_OUT');\n").arg(acc).toUtf8();
        const double startup = runShell(shell, file, kShellPragmas);
        // All repeats run in one shell process, so the start-up is subtracted once and not per
        // query.
        const double shellList = runShell(shell, file, kShellPragmas + list.repeated(kListRuns)) - startup;
        const double shellAvail = runShell(shell, file, kShellPragmas + avail.repeated(kSumRuns)) - startup;
        const double shellPending = runShell(shell, file, kShellPragmas + pending.repeated(kSumRuns)) - startup;

        // The same scripts on the copy without the index. These figures are printed for comparison
        // and are not held to a target.
        const double bareList = runShell(shell, bare, kShellPragmas + list.repeated(kListRuns)) - startup;
        const double bareAvail = runShell(shell, bare, kShellPragmas + avail.repeated(kSumRuns)) - startup;
        const double barePending = runShell(shell, bare, kShellPragmas + pending.repeated(kSumRuns)) - startup;
        std::printf("sqlite3 without idx_ledger_balance (the six base indexes only): list %.1f ms, available %.1f ms, pending %.1f ms\n",
                    bareList, bareAvail, barePending);
        std::printf("one account holds %d transactions, %d ledger entries\n", kReadTx / kAccounts, kReadTx * 3 / kAccounts);
        report("20 x listTransactions(account)", classList, shellList, 2.0);
        report("200 x getBalance (available sum)", classAvail, shellAvail, 2.0);
        report("200 x getPendingBalance (pending sum)", classPending, shellPending, 2.0);
        std::printf("(checksum %lld)\n", static_cast<long long>(sink));
    }
    return 0;
}
