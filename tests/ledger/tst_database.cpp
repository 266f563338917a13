/*
 * Exercises WalletDatabase against real SQLite files: schema creation and upgrade, refusal of
 * damaged or read-only files, transaction states, ledger sums, send intents and commit or
 * rollback. QtTest runs init and cleanup around each test row, so a row starts with a new TestEnv
 * and the same relative file name, wallet.db. A test usually seeds rows through small builders,
 * attaches QSignalSpy objects after the seeding so that just the step under test is counted, and
 * then compares return values, stored rows and signals. Where the class's own view is not enough,
 * a second connection or a raw byte read looks at the same file. Seeding order matters, because a
 * ledger entry or send intent refers to a transaction row that must already exist.
 */
#include "SendIntents.h"
#include "WalletDatabase.h"
#include "TestEnv.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include <atomic>
#include <memory>

#include <unistd.h>

namespace {

// State names in the exact spelling the table constraint accepts; comparison is case-sensitive.
// transitions_data crosses the list with itself, so nine names give 81 from/to pairs, and a name
// added here also needs its permitted moves there.
const QStringList kStates = {"CREATED", "SIGNED", "BROADCAST", "MEMPOOL", "CONFIRMED",
                             "FINAL", "DROPPED", "REORGED", "FAILED"};

// Builds a plain outgoing transaction that a test then adjusts. Block height, hash, confirmations
// and failure reason stay at the struct's defaults, and other tests lean on the fixed values:
// transitions expects confirmations 0 and firstSeenAt 900 to survive in the stored row.
WalletTx makeTx(const QString& txid, const QString& state = QStringLiteral("BROADCAST"),
                const QString& account = QStringLiteral("acc-1"), qint64 updatedAt = 1000)
{
    WalletTx tx;
    tx.txid = txid;
    tx.direction = QStringLiteral("out");
    tx.fromAccountId = account;
    tx.toAddress = QStringLiteral("qvl1recipient");
    tx.amount = 500;
    tx.fee = 21;
    tx.state = state;
    tx.firstSeenAt = 900;
    tx.lastUpdateAt = updatedAt;
    // The length is given because the bytes begin with a NUL: two escaped bytes plus "raw" make 5.
    // Without it QByteArray would stop at the first byte and the blob round trip would compare
    // empty data.
    tx.rawTx = QByteArray("\x00\x01raw", 5);
    return tx;
}

// Builds an entry without an entryId, since the table assigns that on insert. Tests that need the
// id read it back from a list. The default version 1 may repeat, as several tests store many
// entries with it.
LedgerEntry makeEntry(const QString& txid, const QString& account, const QString& type, qint64 delta,
                      qint64 version = 1, const QString& asset = QStringLiteral("QVL"))
{
    // The braces zero whatever is not assigned below, so entryId does not carry an indeterminate
    // value.
    LedgerEntry e{};
    e.txid = txid;
    e.accountId = account;
    e.asset = asset;
    e.type = type;
    e.delta = delta;
    e.stateVersion = version;
    e.createdAt = 1234;
    return e;
}

// Field-by-field equality for round-trip checks, covering the block fields, raw bytes and failure
// reason as well as the basics. A field added to WalletTx has to be added here too, or a lost
// value would pass unnoticed.
bool sameTx(const WalletTx& a, const WalletTx& b)
{
    return a.txid == b.txid && a.direction == b.direction && a.fromAccountId == b.fromAccountId
        && a.toAddress == b.toAddress && a.amount == b.amount && a.fee == b.fee && a.state == b.state
        && a.firstSeenAt == b.firstSeenAt && a.lastUpdateAt == b.lastUpdateAt && a.blockHash == b.blockHash
        && a.blockHeight == b.blockHeight && a.confirmations == b.confirmations && a.rawTx == b.rawTx
        && a.failureReason == b.failureReason;
}

// wallet_tx as every version of the file has had it.
const char kWalletTxTable[] =
    "CREATE TABLE wallet_tx (txid TEXT PRIMARY KEY, direction TEXT NOT NULL, from_account_id TEXT, "
    "to_address TEXT, amount INTEGER NOT NULL, fee INTEGER, state TEXT NOT NULL, first_seen_at INTEGER NOT NULL, "
    "last_update_at INTEGER NOT NULL, block_hash TEXT, block_height INTEGER, confirmations INTEGER DEFAULT 0, "
    "raw_tx BLOB, failure_reason TEXT)";

// A second, independent connection to look at the file as another program would.
class SideDb
{
public:
    // Qt keeps connections in a process-wide registry by name, and adding a name already in use
    // replaces the older connection. A fresh UUID lets several of these objects, and the class
    // under test, coexist. SQLite creates a missing file, which is how tests lay down an old
    // layout before WalletDatabase sees it.
    explicit SideDb(const QString& path)
        : m_name(QUuid::createUuid().toString())
    {
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        m_db.setDatabaseName(path);
        m_db.open();
    }
    ~SideDb()
    {
        m_db.close();
        // The member must let go of its handle before removeDatabase, because Qt warns that a
        // connection is still in use while any QSqlDatabase copy refers to it. The queries in the
        // methods below are locals, so they are gone by then.
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }
    // Logs the statement and the driver's message on failure, since the caller's QVERIFY would
    // otherwise show nothing but a false result.
    bool exec(const QString& sql)
    {
        QSqlQuery q(m_db);
        const bool ok = q.exec(sql);
        if (!ok)
            qWarning() << sql << q.lastError().text();
        return ok;
    }
    // Returns the first column of the first row. A failed statement and an empty result both give
    // an invalid QVariant, which converts to an empty string or 0, so a comparison with a
    // non-empty expectation fails in either case.
    QVariant scalar(const QString& sql)
    {
        QSqlQuery q(m_db);
        return q.exec(sql) && q.next() ? q.value(0) : QVariant();
    }
    // Collects the first column in result order. A failed statement yields an empty list, so
    // callers compare with a non-empty list and put ORDER BY in the SQL.
    QStringList column(const QString& sql)
    {
        QStringList out;
        QSqlQuery q(m_db);
        if (q.exec(sql))
            while (q.next())
                out << q.value(0).toString();
        return out;
    }

private:
    QString m_name;
    QSqlDatabase m_db;
};

// Rows with ties in last_update_at, so the filtered reads must keep the full list's order.
void fillForFilteredReads(WalletDatabase& db)
{
    // Plain literals keep the table below readable; they are converted to QString when the
    // WalletTx is filled.
    struct Row { const char* txid; const char* state; qint64 updatedAt; qint64 height; const char* hash; };
    // The rows differ in just the ways a sloppy filter would miss: "b5", "b5x" and "B5" at height
    // 5 probe prefix and case matching, and f has hash "b5" at height 6. Newest first with ties in
    // insertion order, the full list is f, b, c, d, a, e, g, which the expected lists of the
    // filter tests are cut from.
    const Row rows[] = {
        {"a", "CONFIRMED", 100, 5, "b5"}, {"b", "FINAL", 300, 4, "b4"}, {"c", "CONFIRMED", 300, 5, "b5x"},
        {"d", "MEMPOOL", 200, -1, ""},    {"e", "CONFIRMED", 100, 5, "B5"}, {"f", "CONFIRMED", 400, 6, "b5"},
        {"g", "REORGED", 100, 5, "b5"},
    };
    for (const Row& r : rows) {
        WalletTx tx = makeTx(r.txid, r.state, "acc-1", r.updatedAt);
        tx.blockHeight = r.height;
        tx.blockHash = r.hash;
        // QVERIFY returns from the enclosing function on failure, so this helper must return void.
        // The calling test carries on after such a return, with the failure already recorded.
        QVERIFY(db.addTransaction(tx));
    }
}

// Reduces rows to their ids in list order, so a comparison checks the order as well as the
// selection.
QStringList ids(const QList<WalletTx>& rows)
{
    QStringList out;
    for (const WalletTx& tx : rows)
        out << tx.txid;
    return out;
}

// Returns the raw bytes, or an empty array if the file cannot be opened. The refusal tests compare
// a copy taken before with one taken after to show that not a byte changed.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes a file unwritable even for root (immutable flag); false when that is not possible here.
bool makeReadOnly(const QString& path)
{
    // Root ignores permission bits, so clearing the write bit would not stop it. The immutable
    // flag does, but needs the chattr tool and a file system that supports it; a non-zero exit
    // means neither can be relied on.
    if (geteuid() == 0) {
        if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), path}) != 0)
            return false;
    } else {
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadUser);
    }
    // Tries a real open for writing instead of relying on the exit code or the permission call.
    // ReadWrite does not truncate, so a probe that does succeed leaves the contents as they were.
    QFile probe(path);
    return !probe.open(QIODevice::ReadWrite);
}

// Undoes makeReadOnly. For root the flag has to come off first, since an immutable file refuses
// permission changes and deletion alike.
void makeWritable(const QString& path)
{
    if (geteuid() == 0)
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), path});
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

// Shared members are limited to what a single test row needs, and both are reset between rows. The
// databases themselves are locals of the tests, so they are closed before cleanup runs.
class TestDatabase : public QObject
{
    Q_OBJECT

private:
    // Replaced in init and dropped in cleanup, so it is null outside a running test; dbFile and
    // fillFile callers must be inside one.
    std::unique_ptr<TestEnv> env;
    // Paths a test made unwritable. They are kept in a member and not in a local because cleanup
    // runs even when a check fails and leaves the test early.
    QStringList lockedFiles;

    // Gives the same path throughout one test, which is what lets a second WalletDatabase or a
    // SideDb open the file the first one wrote.
    QString dbFile() const { return env->filePath(QStringLiteral("wallet.db")); }

    // A closed wallet file holding `rows` transactions, each with one ledger entry.
    void fillFile(const QString& path, int rows)
    {
        // The object is local so that the file is closed on return; the callers go on to cut,
        // overwrite or lock it.
        WalletDatabase db(path);
        QVERIFY(db.initialize());
        // One transaction around the loop spares a commit to disk for each insert, which would be
        // slow at 2000 rows.
        QVERIFY(db.beginTransaction());
        for (int i = 0; i < rows; ++i) {
            // The 200 padding characters are there for size. At 2000 rows the ids in wallet_tx
            // alone take over 400,000 bytes, so the file spans many pages and half of it can be
            // damaged while the beginning stays readable.
            const QString txid = QStringLiteral("tx-%1-%2").arg(i).arg(QString(200, QLatin1Char('x')));
            QVERIFY(db.addTransaction(makeTx(txid)));
            // Versions run from 1 to rows. PENDING_OUT is used because a negative entry of that
            // type needs no balance to cover it.
            QVERIFY(db.addLedgerEntry(makeEntry(txid, "acc-1", "PENDING_OUT", -5, i + 1)));
        }
        QVERIFY(db.commit());
    }

private slots:
    void initTestCase()
    {
        quorvelTestInit();
        // QSignalSpy stores signal arguments as QVariant, so WalletTx must be a known metatype
        // before a spy watches transactionAdded or transactionUpdated.
        qRegisterMetaType<WalletTx>();
    }

    // Runs before each data row too, not just each test function, so rows of a table-driven test
    // do not see one another's files.
    void init() { env = std::make_unique<TestEnv>(); }

    // A send re-signed after it was judged never sent, or sent again after the node dropped
    // it, can take the hash of its own ended row, which is kept aside under a retired name;
    // a row that holds anything, or is under way, is never overwritten.
    void renameOntoAnExistingHash_data()
    {
        QTest::addColumn<QString>("state");
        // What the existing row still holds after its two ledger entries: -500 is reserved and 500
        // + heldDelta is given back, so -5 means 495 was returned and 5 is still reserved.
        QTest::addColumn<qint64>("heldDelta");
        QTest::addColumn<bool>("renamed");
        QTest::newRow("failed, released") << "FAILED" << qint64(0) << true;
        QTest::newRow("failed, still holding") << "FAILED" << qint64(-5) << false;
        QTest::newRow("dropped, released") << "DROPPED" << qint64(0) << true;
        QTest::newRow("dropped, still holding") << "DROPPED" << qint64(-5) << false;
        QTest::newRow("final") << "FINAL" << qint64(0) << false;
        QTest::newRow("mempool") << "MEMPOOL" << qint64(0) << false;
    }

    // Sets up the target row with its entries and an intent row holding another 500, then renames
    // the intent onto the target. Versions 1 to 3 keep the entries distinct.
    void renameOntoAnExistingHash()
    {
        QFETCH(QString, state);
        QFETCH(qint64, heldDelta);
        QFETCH(bool, renamed);
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        QVERIFY(db.addTransaction(makeTx("0xhash", state)));
        QVERIFY(db.addLedgerEntry(makeEntry("0xhash", "acc-1", "PENDING_OUT", -500, 1)));
        QVERIFY(db.addLedgerEntry(makeEntry("0xhash", "acc-1", "PENDING_OUT", 500 + heldDelta, 2)));
        QVERIFY(db.addTransaction(makeTx("intent:1", "CREATED")));
        QVERIFY(db.addLedgerEntry(makeEntry("intent:1", "acc-1", "PENDING_OUT", -500, 3)));

        // The rename needs both conditions: a state of FAILED or DROPPED and a zero sum. FINAL and
        // MEMPOOL are refused here even though they hold nothing.
        QCOMPARE(db.renameTransaction("intent:1", "0xhash"), renamed);
        QCOMPARE(db.getTransaction("0xhash").state, renamed ? QStringLiteral("CREATED") : state);
        // After a successful rename the old name must be gone; after a refusal the intent must
        // still be found under it.
        QCOMPARE(db.getTransaction("intent:1").txid.isEmpty(), renamed);
        // Nothing held is lost either way, and no row is deleted.
        QCOMPARE(db.getPendingBalance("acc-1", "QVL"), renamed ? qint64(-500) : qint64(-500 + heldDelta));
        const QList<WalletTx> rows = db.listTransactions(QString());
        QCOMPARE(rows.size(), 2);
        if (renamed) {
            // Both rows were built with the same lastUpdateAt, so the test does not count on which
            // comes first and picks the one that is not the new hash.
            const WalletTx kept = rows.at(0).txid == "0xhash" ? rows.at(1) : rows.at(0);
            QVERIFY2(WalletDatabase::isRetiredTxid(kept.txid), qPrintable(kept.txid));
            QCOMPARE(kept.state, state);
            // The two original entries must have moved along with the retired row. Left under
            // "0xhash" they would be counted as belonging to the new send.
            QCOMPARE(db.getLedgerEntries(kept.txid).size(), 2);
        }
    }

    void cleanup()
    {
        // Must precede env.reset(), so the files are writable again by the time the environment
        // object goes away.
        for (const QString& f : std::as_const(lockedFiles))
            makeWritable(f);
        lockedFiles.clear();
        env.reset();
    }

    // The inner block closes the class's connection before the file is inspected from outside, so
    // what is checked is what was really stored.
    void newFileHasSchema()
    {
        {
            WalletDatabase db(dbFile());
            QSignalSpy errors(&db, &WalletDatabase::error);
            QVERIFY(db.initialize());
            QCOMPARE(errors.count(), 0);
            // Each call uses up a number even though no entry has been written with it, so two
            // callers that both ask before writing do not get the same version.
            QCOMPARE(db.nextStateVersion(), 1);
            QCOMPARE(db.nextStateVersion(), 2);

            // Foreign keys are on for the class's own connection: an orphan entry is refused.
            QVERIFY(!db.addLedgerEntry(makeEntry("no-such-tx", "acc-1", "PENDING_OUT", -1)));
        }
        SideDb side(dbFile());
        // The name filter drops SQLite's own tables, such as sqlite_sequence, which exists because
        // entry_id is AUTOINCREMENT.
        QCOMPARE(side.column("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                             "ORDER BY name"),
                 QStringList({"idempotency_keys", "reconciliation_runs", "send_intent", "wallet_ledger_entry", "wallet_tx"}));
        // Indexes SQLite makes for PRIMARY KEY and UNIQUE have no SQL text, so they are filtered
        // out. The rest are compared as full text, which makes column order part of the check:
        // idx_ledger_balance ends in delta, so a sum per account, asset and type can be answered
        // from the index.
        QCOMPARE(side.column("SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
                 QStringList({"CREATE INDEX idx_ledger_account ON wallet_ledger_entry(account_id)",
                              "CREATE INDEX idx_ledger_balance ON wallet_ledger_entry(account_id, asset, type, delta)",
                              "CREATE INDEX idx_ledger_txid ON wallet_ledger_entry(txid)",
                              "CREATE INDEX idx_ledger_version ON wallet_ledger_entry(state_version)",
                              "CREATE INDEX idx_send_intent_nonce ON send_intent(account_id, nonce)",
                              "CREATE INDEX idx_send_intent_unknown ON send_intent(outcome_unknown, account_id)",
                              "CREATE INDEX idx_wallet_tx_account ON wallet_tx(from_account_id)",
                              "CREATE INDEX idx_wallet_tx_block ON wallet_tx(block_height)",
                              "CREATE INDEX idx_wallet_tx_state ON wallet_tx(state)"}));
        // sqlite_master keeps the CREATE statement as it was written, so these checks depend on
        // spacing and on the order of the constraints as well as on their meaning.
        const QString txSql = side.scalar("SELECT sql FROM sqlite_master WHERE name = 'wallet_tx'").toString();
        QVERIFY(txSql.contains("txid TEXT PRIMARY KEY"));
        QVERIFY(txSql.contains("confirmations INTEGER DEFAULT 0"));
        QVERIFY(txSql.contains("CHECK (direction IN ('in', 'out', 'self')), CHECK (state IN ('CREATED', 'SIGNED', "
                               "'BROADCAST', 'MEMPOOL', 'CONFIRMED', 'FINAL', 'DROPPED', 'REORGED', 'FAILED'))"));
        const QString ledgerSql =
            side.scalar("SELECT sql FROM sqlite_master WHERE name = 'wallet_ledger_entry'").toString();
        QVERIFY(ledgerSql.contains("entry_id INTEGER PRIMARY KEY AUTOINCREMENT"));
        QVERIFY(ledgerSql.contains("FOREIGN KEY (txid) REFERENCES wallet_tx(txid), CHECK (type IN ('AVAILABLE', "
                                   "'PENDING_IN', 'PENDING_OUT', 'FEE_RESERVED'))"));
        QVERIFY(side.scalar("SELECT sql FROM sqlite_master WHERE name = 'reconciliation_runs'")
                    .toString()
                    .contains("CHECK (status IN ('running', 'completed', 'failed'))"));
        // WAL mode is recorded in the file itself, which is why a separate connection reports it
        // after the class has closed its own.
        QCOMPARE(side.scalar("PRAGMA journal_mode").toString(), QStringLiteral("wal"));
    }

    void reopenKeepsDataAndVersion()
    {
        WalletTx tx = makeTx("tx-a");
        // The largest 64-bit value shows that amounts stay integers all the way; a detour through
        // double would round it.
        tx.amount = std::numeric_limits<qint64>::max();
        tx.blockHeight = 77;
        tx.blockHash = "0xblock";
        tx.failureReason = "none";
        {
            WalletDatabase db(dbFile());
            QVERIFY(db.initialize());
            QVERIFY(db.addTransaction(tx));
            // Versions are stored out of order so that the restart value has to be the highest
            // plus one. From 3, 7, 5 the next is 8; taking the last inserted would give 6, and
            // counting rows would give 4. The deltas add up to -15.
            for (qint64 v : {3, 7, 5})
                QVERIFY(db.addLedgerEntry(makeEntry("tx-a", "acc-1", "PENDING_OUT", -v, v)));
        }
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        QVERIFY(sameTx(db.getTransaction("tx-a"), tx));
        QCOMPARE(db.listLedgerEntries().size(), 3);
        QCOMPARE(db.getPendingBalance("acc-1", "QVL"), -15);
        QCOMPARE(db.nextStateVersion(), 8);
    }

    // SQLite creates a missing file but not missing directories, so the open itself fails. Exactly
    // one error is signalled, and the object stays usable enough to refuse a write instead of
    // crashing.
    void missingDirectoryFailsToOpen()
    {
        WalletDatabase db(env->filePath("no/such/dir/wallet.db"));
        QSignalSpy errors(&db, &WalletDatabase::error);
        QVERIFY(!db.initialize());
        QCOMPARE(errors.count(), 1);
        QVERIFY(errors.at(0).at(0).toString().startsWith("Failed to open database: "));
        QVERIFY(!db.addTransaction(makeTx("tx")));
    }

    // The first four kinds damage the contents, the last two leave a readable file that cannot be
    // written. All six must end the same way: refusal, with the file left for someone to recover.
    void badFileIsRefusedAndKept_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("not a database") << "garbage";
        QTest::newRow("text file") << "text";
        QTest::newRow("truncated") << "truncated";
        QTest::newRow("header only") << "header";
        QTest::newRow("read-only") << "readonly";
        QTest::newRow("read-only, table missing") << "readonly-missing";
    }

    // Prepares the file for the kind, copies its bytes, and then expects initialize and both later
    // writes to fail without altering it.
    void badFileIsRefusedAndKept()
    {
        QFETCH(QString, kind);
        const QString path = dbFile();
        // The text kind is 13 bytes repeated 500 times, 6500 in all; the garbage kind is 8192
        // random bytes. Neither starts with SQLite's header string, leaving aside a vanishingly
        // unlikely random match.
        if (kind == "garbage" || kind == "text") {
            QByteArray bytes = kind == "text" ? QByteArray("wallet notes\n").repeated(500)
                                              : QByteArray(8192, '\0');
            if (kind == "garbage")
                for (char& c : bytes)
                    c = char(QRandomGenerator::global()->bounded(256));
            QVERIFY(!env->writeFile("wallet.db", bytes).isEmpty());
        } else if (kind == "truncated" || kind == "header") {
            fillFile(path, 2000);
            QFile f(path);
            const qint64 size = f.size();
            // Guards the setup: with a file this large, cutting it in half really removes pages
            // that the header still counts.
            QVERIFY(size > 200000);
            // 100 bytes is the length of the SQLite file header, so that kind keeps a valid header
            // with no page contents behind it.
            QVERIFY(f.resize(kind == "header" ? 100 : size / 2));
        } else {
            // With "readonly-missing" just a one-column wallet_tx exists, so start-up would have
            // to create the other tables and cannot. The plain read-only kind already has its full
            // schema and must be refused all the same.
            if (kind == "readonly-missing") {
                SideDb side(path);
                QVERIFY(side.exec("CREATE TABLE wallet_tx (txid TEXT PRIMARY KEY)"));
            } else {
                fillFile(path, 3);
            }
            if (!makeReadOnly(path))
                QSKIP("cannot make a file read-only here");
            // Recorded before any further check can fail, so that cleanup can unlock the file.
            lockedFiles << path;
        }

        // Taken after the file is prepared and before WalletDatabase touches it, since opening is
        // itself a moment when a write could happen.
        const QByteArray before = readAll(path);
        WalletDatabase db(path);
        QSignalSpy errors(&db, &WalletDatabase::error);
        QVERIFY(!db.initialize());
        // The number of errors depends on where start-up gives up, so at least one is required and
        // not an exact count.
        QVERIFY(errors.count() >= 1);
        QVERIFY(!db.addTransaction(makeTx("tx-new")));
        QVERIFY(!db.addLedgerEntry(makeEntry("tx-new", "acc-1", "PENDING_OUT", -1)));
        QCOMPARE(readAll(path), before);
    }

    // The page check after start-up: until it has passed nothing writes, and a file
    // that fails it is never written to, whether a write comes while it runs or
    // before anyone started it.
    void deferredCheckGuardsWrites_data()
    {
        QTest::addColumn<bool>("damaged");
        // When false, startIntegrityCheck is not called, and the first write has to bring about
        // the check and wait for its verdict.
        QTest::addColumn<bool>("started");
        QTest::newRow("damaged, check started") << true << true;
        QTest::newRow("damaged, the write runs the check") << true << false;
        QTest::newRow("intact, check started") << false << true;
        QTest::newRow("intact, the write runs the check") << false << false;
    }

    // Uses one file with 2000 rows for both outcomes, so the sole difference between damaged and
    // intact is the overwritten stretch in the middle.
    void deferredCheckGuardsWrites()
    {
        QFETCH(bool, damaged);
        QFETCH(bool, started);
        const QString path = dbFile();
        fillFile(path, 2000);
        if (damaged) {
            // Pages past the schema overwritten: the schema still reads, the rows do not.
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            // Starting at the middle leaves the first page and its schema alone. The same fill is
            // asserted elsewhere to exceed 200,000 bytes, so 64 KiB from the middle ends before
            // the end of the file: 100,000 + 65,536 is still below 200,000.
            QVERIFY(f.seek(f.size() / 2));
            QVERIFY(f.write(QByteArray(64 * 1024, '\x5a')) > 0);
            // Closing flushes Qt's write buffer; without it the byte copy below, and the database,
            // could see the file before the damage.
            f.close();
        }
        const QByteArray before = readAll(path);
        WalletDatabase db(path);
        QSignalSpy verdicts(&db, &WalletDatabase::integrityChecked);
        QSignalSpy errors(&db, &WalletDatabase::error);
        // A deferred start succeeds even on the damaged file, because the pages have not been
        // looked at yet. The verdict comes later through integrityChecked or through the first
        // write.
        QVERIFY(db.initialize(WalletDatabase::IntegrityCheck::Deferred));
        if (started)
            db.startIntegrityCheck();
        // The result must already be right on return, whether the check is running or not yet
        // begun, so the write cannot go ahead on an undecided file.
        QCOMPARE(db.addTransaction(makeTx("tx-new")), !damaged);
        // On an intact file this relies on the row stored just above, as the entry's txid must
        // exist.
        QCOMPARE(db.addLedgerEntry(makeEntry("tx-new", "acc-1", "PENDING_OUT", -1)), !damaged);
        if (damaged) {
            QCOMPARE(readAll(path), before);
            // Opening a transaction and starting a reconciliation run are writes as well and need
            // the same guard; the latter reports refusal with an empty run id.
            QVERIFY(!db.beginTransaction());
            QVERIFY(db.startReconciliation().isEmpty());
        }
        if (started) {
            // The signal may be delivered through the event loop, so QTRY_COMPARE keeps it turning
            // until the count matches or time runs out. One start must give exactly one verdict.
            QTRY_COMPARE(verdicts.count(), 1);
            QCOMPARE(verdicts.at(0).at(0).toBool(), !damaged);
        }
        if (damaged) {
            // After the failed check the object reports the same message as a failed open and
            // keeps refusing, so callers can treat the two alike. The last byte comparison covers
            // the later write attempt too.
            QTRY_VERIFY(errors.count() >= 1);
            QVERIFY(errors.last().at(0).toString().startsWith("Failed to open database: "));
            QVERIFY(!db.addTransaction(makeTx("tx-later")));
            QCOMPARE(readAll(path), before);
        } else {
            QCOMPARE(db.getTransaction("tx-new").txid, QStringLiteral("tx-new"));
        }
    }

    // Starts from a file holding just wallet_tx with one sparse row. The block closes that
    // connection before WalletDatabase adds what is absent.
    void missingTableIsCreatedKeepingRows()
    {
        {
            SideDb side(dbFile());
            QVERIFY(side.exec(kWalletTxTable));
            QVERIFY(side.exec("INSERT INTO wallet_tx (txid, direction, amount, state, first_seen_at, last_update_at) "
                              "VALUES ('old', 'out', 9, 'MEMPOOL', 1, 2)"));
        }
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        const WalletTx old = db.getTransaction("old");
        QCOMPARE(old.amount, 9);
        QCOMPARE(old.blockHeight, -1);   // NULL height reads as "in no block"
        // Succeeds only if the ledger table was created and the old row still satisfies its
        // foreign key.
        QVERIFY(db.addLedgerEntry(makeEntry("old", "acc-1", "PENDING_OUT", -9)));
    }

    // A file of the previous version: its intents lack the unknown-outcome mark, the
    // signed hashes, the call data and the not-held mark. They are added, and its intent
    // reads as one whose signed transfers are not known and that the node still holds.
    void previousIntentTableGainsItsColumns()
    {
        {
            SideDb side(dbFile());
            QVERIFY(side.exec(kWalletTxTable));
            QVERIFY(side.exec("CREATE TABLE send_intent (txid TEXT PRIMARY KEY, idem_key TEXT NOT NULL UNIQUE, "
                              "account_id TEXT NOT NULL, from_address TEXT NOT NULL, operation TEXT NOT NULL, "
                              "request TEXT NOT NULL, nonce INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, "
                              "created_at INTEGER NOT NULL, FOREIGN KEY (txid) REFERENCES wallet_tx(txid))"));
            // The intent's parent row is written first. The class turns foreign keys on for its
            // own connection, so the later updates and inserts run with that link enforced.
            QVERIFY(side.exec("INSERT INTO wallet_tx (txid, direction, from_account_id, amount, state, first_seen_at, "
                              "last_update_at) VALUES ('intent:k', 'out', 'acc-1', 9, 'CREATED', 1, 2)"));
            // Positional values, nine for the nine columns above: the last three are nonce 0,
            // attempts 1 and created_at 1. The single attempt matters below, as one transfer was
            // signed but its hash was not recorded.
            QVERIFY(side.exec("INSERT INTO send_intent VALUES ('intent:k', 'k', 'acc-1', 'quor1x', "
                              "'send_transaction', '{\"nonce\":0}', 0, 1, 1)"));
        }
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        SendIntent intent = db.getSendIntent(QStringLiteral("intent:k"));
        QCOMPARE(intent.key, QStringLiteral("k"));
        QVERIFY(!intent.outcomeUnknown);
        QVERIFY(intent.signedHashes.isEmpty());
        // One attempt with an empty hash list means a signed transfer is unaccounted for. Once
        // "0xab" is added below, one attempt matches one hash and the same question is answered
        // with yes.
        QVERIFY(!SendIntents::knowsEverySignedHash(intent));
        // For an old plain send the result is a present but empty string, not an absent optional,
        // so a caller can tell that no call data was involved from not knowing it.
        QCOMPARE(SendIntents::callDataOf(intent), std::optional<QString>(QString()));
        QVERIFY(!intent.nodeLost);
        QVERIFY(db.setSendIntentNodeLost(intent.txid, true));
        QVERIFY(db.getSendIntent(intent.txid).nodeLost);
        QVERIFY(db.setSendIntentOutcomeUnknown(intent.txid, true));
        QVERIFY(db.addSendIntentSignedHash(intent.txid, QStringLiteral("0xab")));
        // The earlier object is a copy and does not follow the setters, so the intent is read
        // again before its new values are checked.
        intent = db.getSendIntent(intent.txid);
        QVERIFY(intent.outcomeUnknown);
        QCOMPARE(intent.signedHashes, QStringList{QStringLiteral("0xab")});
        QVERIFY(SendIntents::knowsEverySignedHash(intent));
        // A new intent in the same file keeps what it was written with.
        SendIntent fresh = intent;
        // The copy needs its own txid and key: both are unique in the table, the first as primary
        // key and the second by constraint.
        fresh.txid = QStringLiteral("intent:m");
        fresh.key = QStringLiteral("m");
        fresh.operation = QStringLiteral("contract_write");
        fresh.callData = QStringLiteral("0a0b");
        QVERIFY(db.addTransaction(makeTx(fresh.txid)));
        QVERIFY(db.addSendIntent(fresh));
        QCOMPARE(SendIntents::callDataOf(db.getSendIntent(fresh.txid)), std::optional<QString>(QStringLiteral("0a0b")));
        // Both intents are live because their rows are CREATED and BROADCAST, neither of which is
        // an ended state.
        QCOMPARE(db.listLiveSendIntents(QStringLiteral("acc-1")).size(), 2);
        SideDb side(dbFile());
        // The unknown-outcome index covers a column the old table did not have, so it can only be
        // created after the column has been added; finding it here shows that order was kept.
        QCOMPARE(side.column("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'send_intent' "
                             "AND sql IS NOT NULL ORDER BY name"),
                 QStringList({"idx_send_intent_nonce", "idx_send_intent_unknown"}));
    }

    // What the send checks read: the intents of rows not ended and those whose outcome
    // the user was told is unknown, each with its row's state; ended ones only by nonce.
    void liveIntents()
    {
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        // One line of the scenario: an intent, the state of its transaction row, and whether its
        // outcome was marked unknown.
        struct Seed
        {
            const char* key;
            const char* state;
            const char* account;
            qint64 nonce;
            bool outcomeUnknown;
        };
        // Nonces are deliberately not in insertion order, so sorting by nonce would show up:
        // "created" has 7 and is expected before "signed" with 2. The highest nonces of acc-1
        // belong to ended sends, 9 dropped and 8 failed, to test that they are passed over.
        const Seed seeds[] = {
            {"final", "FINAL", "acc-1", 0, false},        {"created", "CREATED", "acc-1", 7, false},
            {"signed", "SIGNED", "acc-1", 2, false},      {"mempool", "MEMPOOL", "acc-1", 3, false},
            {"confirmed", "CONFIRMED", "acc-1", 1, false}, {"reorged", "REORGED", "acc-1", 4, false},
            {"paid-unknown", "FINAL", "acc-1", 5, true},  {"dropped", "DROPPED", "acc-1", 9, false},
            {"failed", "FAILED", "acc-1", 8, true},       {"other", "MEMPOOL", "acc-2", 20, false},
        };
        // Creation times rise by one per seed from 100, giving the lists a definite order that
        // matches the table above.
        qint64 at = 100;
        for (const Seed& seed : seeds) {
            WalletTx row = makeTx(QStringLiteral("0x%1").arg(QLatin1String(seed.key)), QLatin1String(seed.state),
                                  QLatin1String(seed.account));
            SendIntent intent;
            intent.txid = row.txid;
            intent.key = QLatin1String(seed.key);
            intent.accountId = row.fromAccountId;
            intent.fromAddress = QStringLiteral("quor1from");
            intent.operation = QStringLiteral("send_transaction");
            intent.request = "{}";
            intent.nonce = seed.nonce;
            intent.createdAt = at++;
            intent.outcomeUnknown = seed.outcomeUnknown;
            // The transaction row goes in before its intent, which refers to it by txid.
            QVERIFY(db.addTransaction(row));
            QVERIFY(db.addSendIntent(intent));
        }
        // Joins key and row state, so one list comparison checks selection, order and that the
        // state was taken from the right transaction row.
        auto keys = [](const QList<SendIntent>& intents) {
            QStringList out;
            for (const SendIntent& intent : intents)
                out << intent.key + QLatin1Char('=') + intent.rowState;
            return out;
        };
        // "final" and "dropped" are absent as ended and not marked. "paid-unknown" and "failed"
        // have ended as well but stay in, because their unknown mark is set.
        const QStringList live{"created=CREATED", "signed=SIGNED", "mempool=MEMPOOL", "confirmed=CONFIRMED",
                               "reorged=REORGED", "paid-unknown=FINAL", "failed=FAILED"};
        QCOMPARE(keys(db.listLiveSendIntents(QStringLiteral("acc-1"))), live);
        // An empty account id means no account filter, which brings in the one live intent of
        // acc-2.
        QCOMPARE(keys(db.listLiveSendIntents(QString())), QStringList(live) << "other=MEMPOOL");
        // The account id must be bound as a value. Pasted into the SQL this text would make the
        // condition true for all rows.
        QVERIFY(db.listLiveSendIntents(QStringLiteral("acc-' OR '1'='1")).isEmpty());
        QCOMPARE(keys(db.listSendIntentsAtNonce(QStringLiteral("acc-1"), 0)), QStringList{"final=FINAL"});
        QVERIFY(db.listSendIntentsAtNonce(QStringLiteral("acc-2"), 0).isEmpty());
        QCOMPARE(db.getSendIntentByKey(QStringLiteral("confirmed")).rowState, QStringLiteral("CONFIRMED"));
        QVERIFY(db.getSendIntentByKey(QStringLiteral("none")).key.isEmpty());
        // Ended FAILED or DROPPED, a send's nonce is free again.
        QCOMPARE(db.highestSendIntentNonce(QStringLiteral("acc-1")), std::optional<qint64>(7));
        // An account without intents gives an absent value and not 0, since 0 is itself a valid
        // nonce.
        QCOMPARE(db.highestSendIntentNonce(QStringLiteral("acc-3")), std::optional<qint64>());
        // Removes the intents of FAILED and DROPPED rows, including "failed" with its unknown
        // mark. FINAL ones stay, so the nonce of a completed send can still be looked up.
        QVERIFY(db.deleteEndedSendIntents());
        QStringList left;
        for (const SendIntent& intent : db.listSendIntents(QStringLiteral("acc-1")))
            left << intent.key;
        QCOMPARE(left, QStringList({"final", "created", "signed", "mempool", "confirmed", "reorged", "paid-unknown"}));
    }

    // One object is held by pointer so that it can be destroyed while the other is in use. Closing
    // the first must not take away the second's connection, and a row committed by one must be
    // visible to the other.
    void twoObjectsOnOneFile()
    {
        auto a = std::make_unique<WalletDatabase>(dbFile());
        WalletDatabase b(dbFile());
        QVERIFY(a->initialize());
        QVERIFY(b.initialize());
        QVERIFY(a->addTransaction(makeTx("tx-a")));
        QCOMPARE(b.getTransaction("tx-a").txid, QStringLiteral("tx-a"));
        a.reset();
        QVERIFY(b.addTransaction(makeTx("tx-b")));
        QCOMPARE(b.listTransactions(QString()).size(), 2);
    }

    void transitions_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("allowed");

        // The permitted moves besides staying put. FINAL, DROPPED and FAILED have no key, so
        // value() gives an empty list and they cannot be left. With 16 moves here and 9 states
        // that may stay, 25 of the 81 pairs are allowed and 56 refused.
        const QHash<QString, QStringList> allowed = {
            {"CREATED", {"SIGNED", "FAILED"}},
            {"SIGNED", {"BROADCAST", "FAILED"}},
            {"BROADCAST", {"MEMPOOL", "CONFIRMED", "DROPPED", "FAILED"}},
            {"MEMPOOL", {"CONFIRMED", "DROPPED", "FAILED"}},
            {"CONFIRMED", {"FINAL", "REORGED"}},
            {"REORGED", {"MEMPOOL", "CONFIRMED", "DROPPED"}},
        };
        for (const QString& from : kStates)
            for (const QString& to : kStates)
                QTest::addRow("%s->%s", qPrintable(from), qPrintable(to))
                    << from << to << (from == to || allowed.value(from).contains(to));
        // Two names outside the nine show that the match is exact: a different case or an empty
        // string is not taken as a valid target.
        QTest::newRow("CONFIRMED->confirmed") << "CONFIRMED" << "confirmed" << false;
        QTest::newRow("MEMPOOL->empty") << "MEMPOOL" << "" << false;
    }

    // Checks the rule twice, through the static function and through a real update, so the two
    // cannot drift apart.
    void transitions()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, allowed);
        QCOMPARE(WalletDatabase::isValidStateTransition(from, to), allowed);

        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        // A new row may begin in any of the nine states; the transition rule applies to updates
        // and not to the first insert.
        QVERIFY(db.addTransaction(makeTx("tx", from)));
        QSignalSpy updated(&db, &WalletDatabase::transactionUpdated);
        QSignalSpy errors(&db, &WalletDatabase::error);

        // Starting from the stored record means the fields set below are the sole differences, and
        // a refusal can be put down to the state.
        WalletTx next = db.getTransaction("tx");
        next.state = to;
        next.confirmations = 3;
        next.lastUpdateAt = 2000;
        next.firstSeenAt = 1;   // never rewritten
        QCOMPARE(db.updateTransaction("tx", next), allowed);

        const WalletTx stored = db.getTransaction("tx");
        // A refused move must leave the whole row as it was, so the confirmations are checked
        // along with the state: 0 stays 0 and does not become 3.
        QCOMPARE(stored.state, allowed ? to : from);
        QCOMPARE(stored.confirmations, allowed ? 3 : 0);
        QCOMPARE(stored.firstSeenAt, 900);
        QCOMPARE(updated.count(), allowed ? 1 : 0);
        // A refused move is an ordinary false result and raises no error signal, unlike a
        // statement the database rejects.
        QCOMPARE(errors.count(), 0);
        // The signal carries the record the caller passed, not one read back: its firstSeenAt is 1
        // here while the stored row keeps 900. A listener needing the stored value has to fetch
        // it.
        if (allowed)
            QVERIFY(sameTx(updated.at(0).at(0).value<WalletTx>(), next));
    }

    // The rule looks at equality first, so an unknown name may stay as it is. Keeping such names
    // out of the table is left to its CHECK constraint.
    void unknownStateNames()
    {
        QVERIFY(WalletDatabase::isValidStateTransition("WHATEVER", "WHATEVER"));
        QVERIFY(!WalletDatabase::isValidStateTransition("WHATEVER", "MEMPOOL"));
        QVERIFY(!WalletDatabase::isValidStateTransition("mempool", "CONFIRMED"));
    }

    void addRefusals_data()
    {
        QTest::addColumn<QString>("txid");
        QTest::addColumn<QString>("direction");
        QTest::addColumn<QString>("state");
        // An empty txid is turned away without a signal. The other cases get as far as the
        // database, whose refusal is passed on as an error.
        QTest::addColumn<bool>("signalsError");
        QTest::newRow("empty txid") << "" << "out" << "BROADCAST" << false;
        QTest::newRow("duplicate txid") << "dup" << "out" << "BROADCAST" << true;
        QTest::newRow("direction in capitals") << "t2" << "OUT" << "BROADCAST" << true;
        QTest::newRow("empty direction") << "t3" << "" << "BROADCAST" << true;
        QTest::newRow("empty state") << "t4" << "out" << "" << true;
        QTest::newRow("state outside nine") << "t5" << "out" << "PENDING" << true;
        // The state "bad" makes this row fail as well, so the point is how it fails: the error
        // must quote the txid whole, and the row count at the end shows that wallet_tx still
        // exists.
        QTest::newRow("quote in txid is data") << "x'); DROP TABLE wallet_tx; --" << "out" << "bad" << true;
    }

    void addRefusals()
    {
        QFETCH(QString, txid);
        QFETCH(QString, direction);
        QFETCH(QString, state);
        QFETCH(bool, signalsError);
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        // Serves two purposes: it is the row the duplicate case collides with, and the one row
        // that must be left at the end. It is added before the spies so it is not counted.
        QVERIFY(db.addTransaction(makeTx("dup")));
        QSignalSpy added(&db, &WalletDatabase::transactionAdded);
        QSignalSpy errors(&db, &WalletDatabase::error);

        WalletTx tx = makeTx(txid, state);
        tx.direction = direction;
        QVERIFY(!db.addTransaction(tx));
        QCOMPARE(added.count(), 0);
        QCOMPARE(errors.count(), signalsError ? 1 : 0);
        if (signalsError)
            QVERIFY(errors.at(0).at(0).toString().startsWith(QStringLiteral("Failed to add transaction %1: ").arg(txid)));
        QCOMPARE(db.listTransactions(QString()).size(), 1);
    }

    // Covers updates that cannot find their row. None of them may change anything or signal,
    // neither as an update nor as an error.
    void updateRefusals()
    {
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        QVERIFY(db.addTransaction(makeTx("tx-1", "MEMPOOL")));
        QSignalSpy updated(&db, &WalletDatabase::transactionUpdated);
        QSignalSpy errors(&db, &WalletDatabase::error);

        WalletTx tx = db.getTransaction("tx-1");
        // MEMPOOL to CONFIRMED is a permitted move, so the refusals below come from the txid and
        // not from the state.
        tx.state = "CONFIRMED";
        QVERIFY(!db.updateTransaction("tx-2", tx));          // record and argument differ
        QVERIFY(!db.updateTransaction("TX-1", tx));          // case-sensitive
        QVERIFY(!db.updateTransaction("", WalletTx()));
        WalletTx missing = makeTx("nope", "CONFIRMED");
        QVERIFY(!db.updateTransaction("nope", missing));
        QCOMPARE(db.getTransaction("tx-1").state, QStringLiteral("MEMPOOL"));
        QCOMPARE(updated.count(), 0);
        QCOMPARE(errors.count(), 0);

        // A lookup that finds nothing returns a default record. Callers recognise it by the empty
        // txid; height -1 also keeps it from looking like a transaction in block 0.
        const WalletTx none = db.getTransaction("nope");
        QVERIFY(none.txid.isEmpty());
        QCOMPARE(none.blockHeight, -1);
        QCOMPARE(none.confirmations, 0);
    }

    void listOrderAndFilter()
    {
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        // Inserted as old, new, mid so that neither insertion order nor its reverse matches the
        // expected newest-first list.
        QVERIFY(db.addTransaction(makeTx("old", "MEMPOOL", "acc-1", 100)));
        QVERIFY(db.addTransaction(makeTx("new", "MEMPOOL", "acc-2", 300)));
        QVERIFY(db.addTransaction(makeTx("mid", "MEMPOOL", "acc-1", 200)));
        QStringList all;
        for (const WalletTx& tx : db.listTransactions(QString()))
            all << tx.txid;
        QCOMPARE(all, QStringList({"new", "mid", "old"}));
        QStringList one;
        for (const WalletTx& tx : db.listTransactions("acc-1"))
            one << tx.txid;
        QCOMPARE(one, QStringList({"mid", "old"}));
        QVERIFY(db.listTransactions("acc-' OR '1'='1").isEmpty());
    }

    void listInState_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QStringList>("expected");
        // From the shared rows: f at 400, c at 300, then a and e, which tie at 100 and keep their
        // order.
        QTest::newRow("CONFIRMED") << "CONFIRMED" << QStringList({"f", "c", "a", "e"});
        QTest::newRow("FINAL") << "FINAL" << QStringList({"b"});
        QTest::newRow("MEMPOOL") << "MEMPOOL" << QStringList({"d"});
        QTest::newRow("REORGED") << "REORGED" << QStringList({"g"});
        QTest::newRow("none stored") << "DROPPED" << QStringList();
        QTest::newRow("other case") << "confirmed" << QStringList();
        QTest::newRow("SQL text") << "CONFIRMED' OR '1'='1" << QStringList();
    }

    // Compares with a fixed list and also with the full list filtered in memory. The first pins
    // the order, the second compares complete records, so a column misread by this one query would
    // be found.
    void listInState()
    {
        QFETCH(QString, state);
        QFETCH(QStringList, expected);
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        fillForFilteredReads(db);
        const QList<WalletTx> got = db.listTransactionsInState(state);
        QCOMPARE(ids(got), expected);
        QList<WalletTx> filtered;
        for (const WalletTx& tx : db.listTransactions(QString()))
            if (tx.state == state)
                filtered << tx;
        QCOMPARE(got.size(), filtered.size());
        for (int i = 0; i < got.size(); ++i)
            QVERIFY(sameTx(got.at(i), filtered.at(i)));
    }

    // What the monitor reads at start: every row not FINAL or DROPPED, in list order.
    void listUnfinished()
    {
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        fillForFilteredReads(db);
        // With the builder's default time of 1000 this row is newer than the shared ones, so it
        // would come first if it were wrongly included.
        WalletTx dropped = makeTx("x-dropped");
        dropped.state = "DROPPED";
        QVERIFY(db.addTransaction(dropped));
        QStringList expected;
        for (const WalletTx& tx : db.listTransactions(QString()))
            if (tx.state != "FINAL" && tx.state != "DROPPED")
                expected << tx.txid;
        // Keeps the comparison from passing on two empty lists. Of the shared rows just b is
        // FINAL, so six are expected here.
        QVERIFY(expected.size() >= 5);
        QCOMPARE(ids(db.listUnfinishedTransactions()), expected);
    }

    void listInBlock_data()
    {
        QTest::addColumn<qint64>("height");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<QStringList>("expected");
        // Height and hash must both match, and the state plays no part: a is CONFIRMED and g is
        // REORGED, yet both are returned. c at the same height has "b5x" and is left out.
        QTest::newRow("any state") << qint64(5) << "b5" << QStringList({"a", "g"});
        QTest::newRow("exact case") << qint64(5) << "B5" << QStringList({"e"});
        QTest::newRow("other height") << qint64(6) << "b5" << QStringList({"f"});
        QTest::newRow("no such block") << qint64(7) << "b5" << QStringList();
        // Height -1 with an empty hash selects transactions in no block, so the pair must be
        // stored and compared as ordinary values.
        QTest::newRow("in no block") << qint64(-1) << "" << QStringList({"d"});
    }

    void listInBlock()
    {
        QFETCH(qint64, height);
        QFETCH(QString, hash);
        QFETCH(QStringList, expected);
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        fillForFilteredReads(db);
        // The same selection made from the full list. It checks the expected values themselves, so
        // an error in the data table is not mistaken for one in the query.
        QStringList filtered;
        for (const WalletTx& tx : db.listTransactions(QString()))
            if (tx.blockHeight == height && tx.blockHash == hash)
                filtered << tx.txid;
        QCOMPARE(ids(db.listTransactionsInBlock(height, hash)), expected);
        QCOMPARE(filtered, expected);
    }

    // Runs through the rule that the AVAILABLE sum of one account and asset may not fall below
    // zero, and shows which entry types each of the two sums includes.
    void ledgerSumsAndInvariant()
    {
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        QVERIFY(db.addTransaction(makeTx("tx")));
        QSignalSpy errors(&db, &WalletDatabase::error);
        QSignalSpy updates(&db, &WalletDatabase::ledgerUpdated);

        QCOMPARE(db.getBalance("acc-1", "QVL"), 0);
        QVERIFY(db.addLedgerEntry(makeEntry("tx", "acc-1", "PENDING_OUT", -1000)));   // not covered
        QVERIFY(db.addLedgerEntry(makeEntry("tx", "acc-1", "AVAILABLE", 3)));
        QVERIFY(db.addLedgerEntry(makeEntry("tx", "acc-2", "AVAILABLE", 100)));        // other account
        QVERIFY(db.addLedgerEntry(makeEntry("tx", "acc-1", "AVAILABLE", 50, 1, "XYZ"))); // other asset
        // acc-1 has 3 QVL, and 3 - 4 is negative. The 100 of acc-2 and the 50 XYZ must not help to
        // cover it.
        QVERIFY(!db.addLedgerEntry(makeEntry("tx", "acc-1", "AVAILABLE", -4)));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(),
                 QStringLiteral("Cannot add ledger entry: would violate balance invariant for account acc-1"));
        // Going down to exactly zero is allowed; 3 - 3 is the lowest the rule permits.
        QVERIFY(db.addLedgerEntry(makeEntry("tx", "acc-1", "AVAILABLE", -3)));
        QCOMPARE(db.getBalance("acc-1", "QVL"), 0);
        // Five entries were accepted and one refused, and a refusal does not announce a change.
        QCOMPARE(updates.count(), 5);
        QCOMPARE(updates.at(0).at(0).toString(), QStringLiteral("acc-1"));

        QVERIFY(db.addLedgerEntry(makeEntry("tx", "acc-3", "PENDING_IN", 40)));
        QVERIFY(db.addLedgerEntry(makeEntry("tx", "acc-3", "PENDING_OUT", -100)));
        QVERIFY(db.addLedgerEntry(makeEntry("tx", "acc-3", "FEE_RESERVED", -5)));
        // 40 in and 100 out give -60. The -5 of type FEE_RESERVED is not part of the pending sum,
        // otherwise this would be -65, and none of the three counts as available.
        QCOMPARE(db.getPendingBalance("acc-3", "QVL"), -60);
        QCOMPARE(db.getBalance("acc-3", "QVL"), 0);

        // A sum that would overflow is refused like a negative one.
        QVERIFY(db.addLedgerEntry(makeEntry("tx", "acc-4", "AVAILABLE", std::numeric_limits<qint64>::max())));
        // The balance stands at the largest 64-bit value, so one more would wrap to a negative
        // number if it were added without a check.
        QVERIFY(!db.addLedgerEntry(makeEntry("tx", "acc-4", "AVAILABLE", 1)));
        QCOMPARE(db.getBalance("acc-4", "QVL"), std::numeric_limits<qint64>::max());
    }

    // Covers sums whose parts leave the 64-bit range although the result may fit, as well as
    // results that do not fit at all.
    void sumsPastTheRange_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QList<qint64>>("deltas");
        QTest::addColumn<qint64>("sum");
        // Ten below the maximum: one such value fits, two together do not.
        const qint64 b = std::numeric_limits<qint64>::max() - 10;
        const qint64 max = std::numeric_limits<qint64>::max();
        const qint64 min = std::numeric_limits<qint64>::min();
        // The index hands SUM() the deltas sorted (-b, -b, +b, ...): the partial sums pass the range.
        QTest::newRow("available that fits") << "AVAILABLE" << QList<qint64>{b, -b, b, -b, b} << b;
        // Pending types are not held to the balance rule, so two large values can be stored in a
        // row; b + b passes the range, yet the full sum is 5.
        QTest::newRow("pending back in range") << "PENDING_IN" << QList<qint64>{b, b, -b, -b, 5} << qint64(5);
        // The two ends of the range differ by one in magnitude, so together they make -1.
        QTest::newRow("extremes") << "PENDING_OUT" << QList<qint64>{min, max} << qint64(-1);
        QTest::newRow("pending above the range saturates") << "PENDING_IN" << QList<qint64>{b, b, b} << max;
        QTest::newRow("pending below the range saturates") << "PENDING_OUT" << QList<qint64>{-b, -b, -b} << min;
    }

    void sumsPastTheRange()
    {
        QFETCH(QString, type);
        QFETCH(QList<qint64>, deltas);
        QFETCH(qint64, sum);
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        QVERIFY(db.addTransaction(makeTx("tx")));
        // In the AVAILABLE case the running balance is b, 0, b, 0, b, so each entry is valid when
        // it is added even though the sorted order is not.
        for (const qint64 delta : deltas)
            QVERIFY(db.addLedgerEntry(makeEntry("tx", "acc-1", type, delta)));
        const bool available = type == QLatin1String("AVAILABLE");
        QCOMPARE(available ? db.getBalance("acc-1", "QVL") : db.getPendingBalance("acc-1", "QVL"), sum);
        // The balance rule concerns AVAILABLE alone, so the pending cases end here.
        if (!available)
            return;
        // The invariant still refuses an entry that would pass the range, and takes a valid one.
        QSignalSpy errors(&db, &WalletDatabase::error);
        // With sum b this delta is 10 + 1 = 11, which would bring the balance to one past the
        // maximum: the smallest entry that must be refused.
        QVERIFY(!db.addLedgerEntry(makeEntry("tx", "acc-1", type, std::numeric_limits<qint64>::max() - sum + 1)));
        QCOMPARE(errors.count(), 1);
        // Taking out the whole balance is valid and lands on 0, which shows that the refusal
        // before it left the sum unchanged.
        QVERIFY(db.addLedgerEntry(makeEntry("tx", "acc-1", type, -sum)));
        QCOMPARE(db.getBalance("acc-1", "QVL"), 0);
    }

    void ledgerRefusals_data()
    {
        QTest::addColumn<QString>("txid");
        QTest::addColumn<QString>("type");
        QTest::addColumn<qint64>("delta");
        QTest::addColumn<QString>("message");
        // The balance rule matches the type exactly, so lower case does not fall under it. The
        // table's CHECK constraint refuses it instead, as the generic message shows.
        QTest::newRow("available in lower case") << "tx" << "available" << qint64(-4) << "Failed to add ledger entry: ";
        QTest::newRow("unknown type") << "tx" << "BONUS" << qint64(1) << "Failed to add ledger entry: ";
        // Type and sum are fine here; the foreign key refuses it because no transaction row has
        // this txid.
        QTest::newRow("txid without row") << "ghost" << "PENDING_OUT" << qint64(-1) << "Failed to add ledger entry: ";
        QTest::newRow("invariant") << "tx" << "AVAILABLE" << qint64(-1)
                                   << "Cannot add ledger entry: would violate balance invariant for account acc-1";
    }

    void ledgerRefusals()
    {
        QFETCH(QString, txid);
        QFETCH(QString, type);
        QFETCH(qint64, delta);
        QFETCH(QString, message);
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        QVERIFY(db.addTransaction(makeTx("tx")));
        QSignalSpy errors(&db, &WalletDatabase::error);
        QSignalSpy updates(&db, &WalletDatabase::ledgerUpdated);
        QVERIFY(!db.addLedgerEntry(makeEntry(txid, "acc-1", type, delta)));
        // One refusal gives one error, whichever layer it comes from, so a listener does not
        // report the same failure twice.
        QCOMPARE(errors.count(), 1);
        QVERIFY(errors.at(0).at(0).toString().startsWith(message));
        QCOMPARE(updates.count(), 0);
        QVERIFY(db.listLedgerEntries().isEmpty());
    }

    void ledgerListsAndDeletes()
    {
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        QVERIFY(db.addTransaction(makeTx("tx-1")));
        QVERIFY(db.addTransaction(makeTx("tx-2")));
        QVERIFY(db.addLedgerEntry(makeEntry("tx-1", "acc-1", "PENDING_OUT", -1, 5)));
        QVERIFY(db.addLedgerEntry(makeEntry("tx-2", "acc-2", "AVAILABLE", 10, 2)));
        QVERIFY(db.addLedgerEntry(makeEntry("tx-1", "acc-2", "FEE_RESERVED", -2, 9)));

        // Stored as 5, 2, 9 and expected as 2, 5, 9: the list is ordered by version, not by
        // insertion.
        QList<qint64> versions;
        for (const LedgerEntry& e : db.listLedgerEntries())
            versions << e.stateVersion;
        QCOMPARE(versions, QList<qint64>({2, 5, 9}));
        QCOMPARE(db.getLedgerEntries("tx-1").size(), 2);
        QCOMPARE(db.getAccountLedger("acc-2").size(), 2);
        // The first acc-2 entry by version is the AVAILABLE one for tx-2. Its id is needed for the
        // delete further down.
        const LedgerEntry first = db.getAccountLedger("acc-2").at(0);
        QCOMPARE(first.txid, QStringLiteral("tx-2"));
        QCOMPARE(first.delta, 10);
        QCOMPARE(first.createdAt, 1234);

        QSignalSpy updates(&db, &WalletDatabase::ledgerUpdated);
        // Deleting an id that does not exist counts as success, so a repeated delete is harmless,
        // but without a change there is no signal.
        QVERIFY(db.deleteLedgerEntry(999));
        QCOMPARE(updates.count(), 0);
        QVERIFY(db.deleteLedgerEntry(first.entryId));   // may leave AVAILABLE negative; nothing refuses it
        QCOMPARE(updates.count(), 1);
        // The caller passes just an id, so the account in the signal has to come from the entry
        // that was removed.
        QCOMPARE(updates.at(0).at(0).toString(), QStringLiteral("acc-2"));

        // Ids are not reused after a delete.
        const qint64 maxId = db.listLedgerEntries().last().entryId;
        // Version 10 puts the new entry at the end of the list, so last() reads it back. maxId was
        // taken after the delete, from the entry with version 9.
        QVERIFY(db.addLedgerEntry(makeEntry("tx-2", "acc-2", "PENDING_IN", 1, 10)));
        QVERIFY(db.listLedgerEntries().last().entryId > maxId);
        QVERIFY(db.listLedgerEntries().last().entryId > first.entryId);
    }

    // A transaction and its ledger entries go together or not at all. The entries refer to the row
    // by foreign key, so they have to be deleted first, which leaves a half-finished state to undo
    // if the second step fails.
    void deleteTransactionIsOneUnit()
    {
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        QVERIFY(db.addTransaction(makeTx("tx-1")));
        QVERIFY(db.addTransaction(makeTx("tx-2")));
        QVERIFY(db.addLedgerEntry(makeEntry("tx-1", "acc-1", "PENDING_OUT", -1, 1)));
        QVERIFY(db.addLedgerEntry(makeEntry("tx-1", "acc-1", "FEE_RESERVED", -2, 2)));
        QVERIFY(db.addLedgerEntry(makeEntry("tx-2", "acc-1", "FEE_RESERVED", -2, 3)));

        QSignalSpy updates(&db, &WalletDatabase::ledgerUpdated);
        QVERIFY(db.deleteTransaction("tx-1"));
        QVERIFY(db.getTransaction("tx-1").txid.isEmpty());
        // Just the entry of tx-2 is left. Deleting a transaction does not announce ledgerUpdated,
        // unlike deleteLedgerEntry, so a listener on that signal does not hear of these removals.
        QCOMPARE(db.listLedgerEntries().size(), 1);
        QCOMPARE(updates.count(), 0);
        QVERIFY(db.deleteTransaction("never-there"));

        // When the second delete fails, the first is undone.
        {
            SideDb side(dbFile());
            // The trigger makes the delete on wallet_tx fail while the one on the ledger table
            // still works, which puts the failure exactly between the two steps.
            QVERIFY(side.exec("CREATE TRIGGER keep_tx BEFORE DELETE ON wallet_tx BEGIN "
                              "SELECT RAISE(ABORT, 'kept'); END"));
        }
        QVERIFY(!db.deleteTransaction("tx-2"));
        QCOMPARE(db.getLedgerEntries("tx-2").size(), 1);
        QCOMPARE(db.getTransaction("tx-2").txid, QStringLiteral("tx-2"));

        // Inside an open transaction the savepoint nests; the rollback undoes the delete.
        {
            SideDb side(dbFile());
            QVERIFY(side.exec("DROP TRIGGER keep_tx"));
        }
        {
            // The block ends without commit(), so the guard's destructor rolls back.
            // deleteTransaction must work inside the open transaction and must not commit it.
            WalletDatabase::ScopedTransaction txn(&db);
            QVERIFY(txn.isActive());
            QVERIFY(db.deleteTransaction("tx-2"));
        }
        QCOMPARE(db.getLedgerEntries("tx-2").size(), 1);
    }

    // A key can be marked once: the second markProcessed returns false, so of two callers with the
    // same key one learns that the work is already taken.
    void idempotencyKeysAndRuns()
    {
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        QVERIFY(!db.checkIdempotency("op-1"));
        QVERIFY(db.markProcessed("op-1"));
        QVERIFY(db.checkIdempotency("op-1"));
        QVERIFY(!db.markProcessed("op-1"));

        const QString runId = db.startReconciliation();
        // A UUID in text form without braces: 32 hex digits and 4 hyphens make 36.
        QCOMPARE(runId.size(), 36);
        QVERIFY(!runId.contains('{'));
        QCOMPARE(runId, runId.toLower());
        QVERIFY(db.recordReconciliationSnapshot(runId, "before", "after"));
        QVERIFY(db.failReconciliation(runId, "node down"));
        // Completing an unknown run is not an error and must not create a row, which the count of
        // 1 at the end confirms.
        QVERIFY(db.completeReconciliation("no-such-run", "x"));

        SideDb side(dbFile());
        QSqlQuery q(QSqlDatabase::database());
        // In SQL, joining with NULL gives NULL, so a column left unset empties the whole string
        // and the comparison fails. The reason for the failure is kept in changes_applied, and the
        // final 1 is the result of the time comparison.
        QCOMPARE(side.scalar("SELECT status || '|' || changes_applied || '|' || before_snapshot || '|' || "
                             "after_snapshot || '|' || (completed_at >= started_at) FROM reconciliation_runs")
                     .toString(),
                 QStringLiteral("failed|node down|before|after|1"));
        QCOMPARE(side.scalar("SELECT COUNT(*) FROM reconciliation_runs").toInt(), 1);
    }

    // The monitor's unit of work: a state change and its ledger effects commit or vanish together.
    void scopedTransaction()
    {
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        QVERIFY(db.addTransaction(makeTx("tx", "MEMPOOL")));
        QVERIFY(db.addLedgerEntry(makeEntry("tx", "acc-1", "PENDING_OUT", -500, 1)));
        // Remembered so that the entry can be deleted in both rounds. The rollback after the first
        // brings the row back under the same id.
        const qint64 reservation = db.listLedgerEntries().at(0).entryId;
        QSignalSpy ledger(&db, &WalletDatabase::ledgerUpdated);
        QSignalSpy updated(&db, &WalletDatabase::transactionUpdated);

        // Does both halves of the unit, the state change and the removal of the reservation. A
        // failed QVERIFY inside returns from the lambda alone, so the checks after each round
        // still run.
        auto include = [&] {
            WalletTx tx = db.getTransaction("tx");
            tx.state = "CONFIRMED";
            tx.blockHeight = 10;
            QVERIFY(db.updateTransaction("tx", tx));
            QVERIFY(db.deleteLedgerEntry(reservation));
        };
        {
            WalletDatabase::ScopedTransaction txn(&db);
            QVERIFY(txn.isActive());
            include();
            QVERIFY(!db.beginTransaction());   // no nested BEGIN
            QCOMPARE(ledger.count(), 0);        // held until commit
        }
        // Leaving the block without commit() has undone both halves, and the signals held back
        // meanwhile are dropped, not sent late; a listener would otherwise act on a change that
        // did not happen.
        QCOMPARE(db.getTransaction("tx").state, QStringLiteral("MEMPOOL"));
        QCOMPARE(db.listLedgerEntries().size(), 1);
        QCOMPARE(ledger.count(), 0);
        QCOMPARE(updated.count(), 0);

        {
            WalletDatabase::ScopedTransaction txn(&db);
            include();
            QVERIFY(txn.commit());
            // After a commit the guard is inactive, so its destructor has nothing left to roll
            // back.
            QVERIFY(!txn.isActive());
        }
        QCOMPARE(db.getTransaction("tx").state, QStringLiteral("CONFIRMED"));
        QVERIFY(db.listLedgerEntries().isEmpty());
        // One signal of each kind, sent after the commit, so a listener that reads the database
        // then sees the finished state.
        QCOMPARE(ledger.count(), 1);
        QCOMPARE(updated.count(), 1);
    }

    void otherThreadWaitsForOpenTransaction()
    {
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        QVERIFY(db.addTransaction(makeTx("tx")));

        // Read while the worker may be writing it, hence atomic. The plain bool beside it is read
        // only after wait() has returned, when the worker has ended.
        std::atomic<bool> done{false};
        bool added = false;
        // Held by pointer so the guard can be kept across the worker's start and released
        // explicitly at the end.
        auto txn = std::make_unique<WalletDatabase::ScopedTransaction>(&db);
        // This 10 is not committed yet. The worker's -10 is covered only once it is, so the worker
        // succeeds if it really waits for the commit.
        QVERIFY(db.addLedgerEntry(makeEntry("tx", "acc-1", "AVAILABLE", 10, 1)));
        std::unique_ptr<QThread> worker(QThread::create([&] {
            added = db.addLedgerEntry(makeEntry("tx", "acc-1", "AVAILABLE", -10, 2));
            done = true;
        }));
        worker->start();
        // Gives the worker ample time to reach the database call; if it did not block there, done
        // would be set by now.
        QTest::qWait(200);
        QVERIFY(!done);   // must not run inside, or be undone with, this thread's transaction
        QVERIFY(txn->commit());
        // The time limit turns a deadlock into a failed check after five seconds instead of a
        // hanging run.
        QVERIFY(worker->wait(5000));
        QVERIFY(added);
        QCOMPARE(db.getBalance("acc-1", "QVL"), 0);
        txn.reset();
    }

    // With direct connections the listeners run inside the emitting call on the same thread. The
    // class must therefore send its signals at a point where its own methods can be entered again,
    // or this test would hang or fail.
    void directListenerMayCallBack()
    {
        WalletDatabase db(dbFile());
        QVERIFY(db.initialize());
        // Starts at -1, a value the balance cannot have, so a listener that was not called is told
        // apart from one that saw 0.
        qint64 seen = -1;
        connect(&db, &WalletDatabase::ledgerUpdated, this,
                [&](const QString& account) { seen = db.getBalance(account, "QVL"); }, Qt::DirectConnection);
        connect(&db, &WalletDatabase::transactionAdded, this,
                [&](const WalletTx& tx) { db.addLedgerEntry(makeEntry(tx.txid, "acc-1", "AVAILABLE", 7)); },
                Qt::DirectConnection);
        // Sets off the whole chain before it returns: the stored row triggers transactionAdded,
        // whose listener adds an entry of 7, which triggers ledgerUpdated, whose listener reads
        // the balance. The entry is accepted because the row is already in place.
        QVERIFY(db.addTransaction(makeTx("tx")));
        QCOMPARE(seen, 7);
    }
};

// Runs with a QCoreApplication and no GUI, which supplies the event loop the waiting checks need.
// As the class with Q_OBJECT is defined in a source file, the moc output has to be included below
// it.
QTEST_GUILESS_MAIN(TestDatabase)
#include "tst_database.moc"
