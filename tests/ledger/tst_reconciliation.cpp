/*
 * Runs ReconciliationJob against a scripted node and an on-disk wallet database, and checks the
 * signals it emits, the entries it books and the run row it leaves. Fixture builds the
 * surroundings, and its open() has to seed the ledger before a job is created. record() connects
 * the signals to a Recorder ahead of start(), so that early ones are not missed. The tests then
 * spin the event loop until the expected signals are in, and compare the Recorder, the ledger and
 * runRow(). They cover a repair, an unreachable node, a refused booking and destruction during a
 * run.
 */
#include "ReconciliationJob.h"

#include "QuorvelRpcClient.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"

#include "ScopedEnv.h"
#include "TestEnv.h"
#include "TestRpcNode.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <memory>

namespace {

struct Account
{
    QString id;
    QString address;
};

// Feeds both sides of the setup: backendReplies() turns it into the wallets the engine finds, and
// open() books the amounts by id. Adding an account changes the accountsChecked value of 4 that
// the tests expect.
const QList<Account> kAccounts {
    { "acct-a", "quor1aaa" }, // ledger 1000
    { "acct-b", "quor1bbb" }, // ledger 400, pending +50
    { "acct-c", "quor1ccc" }, // node answers a JSON number
    { "acct-d", "quor1ddd" }, // node answers null
};

// Builds the replies as one object keyed by command name, with each result wrapped in an envelope
// that has ok set. The wallets come from kAccounts, so open() can check the engine's account count
// against the same list.
QByteArray backendReplies()
{
    QJsonArray wallets;
    for (const Account& account : kAccounts)
        wallets.append(QJsonObject { { "wallet_id", account.id }, { "address", account.address },
                                     { "algorithm_id", 4099 }, { "algorithm", "ml_dsa_65" } });
    const QJsonObject replies {
        { "init_store", QJsonObject { { "ok", true }, { "result", QJsonObject() } } },
        { "list_wallets", QJsonObject { { "ok", true }, { "result", QJsonObject { { "wallets", wallets } } } } },
    };
    return QJsonDocument(replies).toJson(QJsonDocument::Compact);
}

// What the job reported, collected on the test's thread.
struct Recorder
{
    QStringList steps;
    QList<QVariantList> discrepancies;
    QList<QJsonObject> summaries;
    QStringList failures;
    QString startedId;
};

// The context object lives on the test's thread, so signals emitted on another thread are queued
// and the lambdas run where the test reads the Recorder; it needs no lock. Queued signals arrive
// while the event loop runs, which the QTRY macros see to. The tests declare the context and the
// Recorder before the job, so both outlive it.
void record(ReconciliationJob* job, QObject* context, Recorder* out)
{
    QObject::connect(job, &ReconciliationJob::started, context, [out](const QString& id) { out->startedId = id; });
    QObject::connect(job, &ReconciliationJob::progress, context,
                     [out](int percent, const QString& step) { out->steps << QStringLiteral("%1 %2").arg(percent).arg(step); });
    // expected is the chain's balance and actual the ledger's: acct-b in the repair test arrives
    // as acct-b, 1000, 400.
    QObject::connect(job, &ReconciliationJob::discrepancyFound, context,
                     [out](const QString& id, qlonglong expected, qlonglong actual) {
                         out->discrepancies << QVariantList { id, expected, actual };
                     });
    QObject::connect(job, &ReconciliationJob::completed, context,
                     [out](const QString&, const QJsonObject& summary) { out->summaries << summary; });
    // A start() refused because a run is already going on reports an empty id, so its text begins
    // with the bar.
    QObject::connect(job, &ReconciliationJob::failed, context,
                     [out](const QString& id, const QString& error) { out->failures << id + "|" + error; });
}

// A data directory with the activity database, an engine that lists kAccounts
// through the fake interpreter, and a client on the test node.
class Fixture
{
public:
    Fixture()
        : python("QUORVEL_WALLET_PYTHON", (TestEnv::supportDir() + "/fake_python").toLocal8Bit())
        , replies("FAKE_PY_REPLIES", backendReplies())
        , database(QDir(env.dataDir()).filePath("wallet.db"))
        , engine(&client)
    {
        client.setEndpoint(node.url().toString());
        // Even four balance calls timing out one after another take 12 seconds, which stays below
        // the 20 seconds the tests wait for a result.
        client.setRetryPolicy(0, 0);
        client.setTimeoutMs(3000);
        node.setResult("sync.getStatus", QJsonObject { { "syncing", false } });
    }

    bool open()
    {
        if (!database.initialize() || !engine.openWallet(QDir(env.dataDir()).filePath("wallets.json")))
            return false;
        // A different count means the engine did not take its wallets from the scripted reply, and
        // a run over other accounts would prove nothing.
        if (engine.listAccounts().size() != kAccounts.size())
            return false;
        // The amount is the sum of the three bookings made under this transaction: 1000 + 400 + 50
        // = 1450. The row is added first because the entries name its txid, and && stops at the
        // first step that is refused.
        WalletTx seed;
        seed.txid = "seed";
        seed.direction = "in";
        seed.state = "FINAL";
        seed.amount = 1450;
        seed.firstSeenAt = seed.lastUpdateAt = 1;
        return database.addTransaction(seed) && book("acct-a", "AVAILABLE", 1000) && book("acct-b", "AVAILABLE", 400)
            && book("acct-b", "PENDING_IN", 50);
    }

    // Takes a new state version for each entry. open() books three times, so the first entry a job
    // adds gets version 4, which the repair test checks.
    bool book(const QString& account, const QString& type, qint64 delta)
    {
        LedgerEntry entry {};
        entry.txid = "seed";
        entry.accountId = account;
        entry.asset = "QVL";
        entry.type = type;
        entry.delta = delta;
        entry.stateVersion = database.nextStateVersion();
        entry.createdAt = 1;
        return database.addLedgerEntry(entry);
    }

    // The node's answer per address.
    void answer(const QMap<QString, QJsonValue>& balances)
    {
        // The map is copied into the handler, which outlives the argument. An address that is not
        // in the map is answered with null, the same as quor1ddd gets explicitly in the repair
        // test.
        node.setHandler("state.getBalance", [balances](const QJsonValue& params) {
            return balances.value(params.toArray().at(0).toString(), QJsonValue());
        });
    }

    // status and changes_applied of a run row, read over a connection of the test's own.
    QStringList runRow(const QString& runId) const
    {
        // Stays empty when the file does not open, the query fails or no row has this id, so a
        // comparison with two expected strings then fails.
        QStringList row;
        {
            // The connection and its query live in an inner block because Qt wants both gone
            // before removeDatabase() is called on their name.
            QSqlDatabase reader = QSqlDatabase::addDatabase("QSQLITE", "test-reader");
            reader.setDatabaseName(QDir(env.dataDir()).filePath("wallet.db"));
            if (reader.open()) {
                QSqlQuery query(reader);
                query.prepare("SELECT status, changes_applied FROM reconciliation_runs WHERE run_id = :id");
                query.bindValue(":id", runId);
                if (query.exec() && query.next())
                    row << query.value(0).toString() << query.value(1).toString();
            }
        }
        QSqlDatabase::removeDatabase("test-reader");
        return row;
    }

    // The order of declaration matters, as members are built in it. env comes first because the
    // database path is taken from its data directory, both environment variables are set up before
    // engine exists, and client precedes the engine that is handed its address. Destruction runs
    // the other way round, with env last.
    TestEnv env;
    ScopedEnv python;
    ScopedEnv replies;
    TestRpcNode node;
    QuorvelRpcClient client;
    WalletDatabase database;
    WalletEngine engine;
};

// Index 5, at 60 percent, is the entry that differs when there is something to repair; the repair
// test replaces it by position, so keep the order.
const QStringList kStepsWithoutRepairs { "0 Starting reconciliation...", "10 Backup created",
                                         "20 Querying chain state...",   "40 Querying local ledger...",
                                         "50 Comparing balances...",     "60 No discrepancies found",
                                         "80 Verifying repairs...",      "90 Building summary...",
                                         "100 Done" };

} // namespace

class TestReconciliation : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { quorvelTestInit(); }

    void repairsTheDifferingAccount();
    void nodeDownBooksNothing();
    void refusedAdjustmentFailsTheRun();
    void destructionCancelsAndWaits();
};

// Gives four shapes of answer to one run. The string "1000" matches acct-a. 0x3e8 is 3*256 + 14*16
// + 8 = 1000 against an available 400, so acct-b needs 600, and its pending 50 stays out of the
// sum. The JSON number and the null give no usable balance and lead to no booking, yet both
// accounts count among the four checked.
void TestReconciliation::repairsTheDifferingAccount()
{
    Fixture f;
    QVERIFY(f.open());
    f.answer({ { "quor1aaa", "1000" }, { "quor1bbb", "0x3e8" }, { "quor1ccc", 500 }, { "quor1ddd", QJsonValue() } });
    // Created after open(), so the fixture's own bookings are not counted and the single signal
    // expected at the end is the adjustment's.
    QSignalSpy ledger(&f.database, &WalletDatabase::ledgerUpdated);

    QObject context;
    Recorder seen;
    ReconciliationJob job(&f.client, &f.database, &f.engine);
    record(&job, &context, &seen);
    job.start();
    job.start(); // refused while the first run goes on
    // One summary from the first start() and one failure from the refused second make 2.
    QTRY_COMPARE_WITH_TIMEOUT(seen.summaries.size() + seen.failures.size(), 2, 20000);
    QTRY_VERIFY(!job.isRunning());

    QCOMPARE(seen.failures, QStringList { "|Reconciliation already running" });
    const QString runId = job.currentRunId();
    QCOMPARE(runId.size(), 36);
    QCOMPARE(seen.startedId, runId);
    QStringList steps = kStepsWithoutRepairs;
    steps[5] = "60 Repairing 1 discrepancies...";
    QCOMPARE(seen.steps, steps);
    const QList<QVariantList> expectedDiscrepancies { QVariantList { "acct-b", qlonglong(1000), qlonglong(400) } };
    QCOMPARE(seen.discrepancies, expectedDiscrepancies);

    const QJsonObject summary = seen.summaries.value(0);
    QCOMPARE(summary.value("runId").toString(), runId);
    QCOMPARE(summary.value("accountsChecked").toInt(), 4);
    QCOMPARE(summary.value("discrepanciesFound").toInt(), 1);
    // Amounts are strings here, not JSON numbers. The same array in compact form has to be in the
    // run row, which is compared further down.
    const QJsonArray changes { QJsonObject { { "accountId", "acct-b" }, { "address", "quor1bbb" },
                                             { "beforeLocal", "400" }, { "afterLocal", "1000" },
                                             { "chainBalance", "1000" }, { "adjustment", "600" } } };
    QCOMPARE(summary.value("changes").toArray(), changes);

    // The adjustment and its own transaction row, in the caller's database.
    QCOMPARE(f.database.getBalance("acct-b", "QVL"), qint64(1000));
    QCOMPARE(f.database.getBalance("acct-a", "QVL"), qint64(1000));
    QCOMPARE(f.database.getBalance("acct-c", "QVL"), qint64(0)); // no readable answer, no adjustment
    const QList<LedgerEntry> entries = f.database.getLedgerEntries("reconcile-" + runId);
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.at(0).type, QStringLiteral("AVAILABLE"));
    QCOMPARE(entries.at(0).delta, qint64(600));
    QCOMPARE(entries.at(0).stateVersion, qint64(4));
    const WalletTx adjustment = f.database.getTransaction("reconcile-" + runId);
    QCOMPARE(adjustment.direction, QStringLiteral("self"));
    QCOMPARE(adjustment.state, QStringLiteral("FINAL"));
    QCOMPARE(f.runRow(runId),
             QStringList({ "completed", QString::fromUtf8(QJsonDocument(changes).toJson(QJsonDocument::Compact)) }));
    QTRY_COMPARE(ledger.count(), 1);
    QCOMPARE(ledger.at(0).at(0).toString(), QStringLiteral("acct-b"));
}

// A balance that cannot be fetched must not be taken for zero, or acct-a would show a difference
// of 1000 and be booked down. The run completes with an empty change list instead.
void TestReconciliation::nodeDownBooksNothing()
{
    Fixture f;
    QVERIFY(f.open());
    {
        // Destroyed at the end of this block, which leaves the client with an endpoint where this
        // node no longer answers.
        TestRpcNode gone;
        f.client.setEndpoint(gone.url().toString());
    }
    const QList<LedgerEntry> entriesBefore = f.database.listLedgerEntries();

    QObject context;
    Recorder seen;
    ReconciliationJob job(&f.client, &f.database, &f.engine);
    record(&job, &context, &seen);
    job.start();
    QTRY_COMPARE_WITH_TIMEOUT(seen.summaries.size() + seen.failures.size(), 1, 20000);

    QVERIFY(seen.failures.isEmpty());
    QCOMPARE(seen.steps, kStepsWithoutRepairs);
    QVERIFY(seen.discrepancies.isEmpty());
    QCOMPARE(seen.summaries.at(0).value("accountsChecked").toInt(), 4);
    QCOMPARE(seen.summaries.at(0).value("discrepanciesFound").toInt(), 0);
    QVERIFY(seen.summaries.at(0).value("changes").toArray().isEmpty());
    QCOMPARE(f.database.listLedgerEntries().size(), entriesBefore.size());
    QVERIFY(f.database.getTransaction("reconcile-" + job.currentRunId()).txid.isEmpty());
    QCOMPARE(f.runRow(job.currentRunId()), QStringList({ "completed", "[]" }));
}

// The chain's -5 against a ledger of 1000 gives -5 - 1000 = -1005. acct-b matches, and the two
// addresses missing from the map get null, so there is exactly one discrepancy and its refusal
// ends the run at the 60 percent step.
void TestReconciliation::refusedAdjustmentFailsTheRun()
{
    Fixture f;
    QVERIFY(f.open());
    // acct-a would need -1005, which the ledger's invariant refuses.
    f.answer({ { "quor1aaa", "-5" }, { "quor1bbb", "400" } });

    QObject context;
    Recorder seen;
    ReconciliationJob job(&f.client, &f.database, &f.engine);
    record(&job, &context, &seen);
    job.start();
    QTRY_COMPARE_WITH_TIMEOUT(seen.summaries.size() + seen.failures.size(), 1, 20000);
    QTRY_VERIFY(!job.isRunning());

    const QString runId = job.currentRunId();
    QVERIFY(seen.summaries.isEmpty());
    QCOMPARE(seen.failures, QStringList { runId + "|Failed to repair discrepancies" });
    QCOMPARE(seen.steps.last(), QStringLiteral("60 Repairing 1 discrepancies..."));
    QCOMPARE(f.database.getBalance("acct-a", "QVL"), qint64(1000));
    // Neither the entry nor its transaction row was kept.
    QVERIFY(f.database.getTransaction("reconcile-" + runId).txid.isEmpty());
    QVERIFY(f.database.getLedgerEntries("reconcile-" + runId).isEmpty());
    // For a failed run the second column carries the error text in place of the list of changes.
    QCOMPARE(f.runRow(runId), QStringList({ "failed", "Failed to repair discrepancies" }));
}

void TestReconciliation::destructionCancelsAndWaits()
{
    Fixture f;
    QVERIFY(f.open());
    f.node.setHang("state.getBalance");
    // Far above the 3 seconds allowed below, so the hanging call cannot end the wait by timing
    // out; a quick return has to come from the cancellation.
    f.client.setTimeoutMs(60000);

    QObject context;
    Recorder seen;
    auto job = std::make_unique<ReconciliationJob>(&f.client, &f.database, &f.engine);
    record(job.get(), &context, &seen);
    job->start();
    // Read now because the job no longer exists when the run row is looked up.
    const QString runId = job->currentRunId();
    QTRY_VERIFY_WITH_TIMEOUT(seen.steps.contains("20 Querying chain state..."), 10000);

    QElapsedTimer timer;
    timer.start();
    job.reset();
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    // Read without waiting: the destructor has to have closed the row as failed before it returns.
    QCOMPARE(f.runRow(runId), QStringList({ "failed", "Cancelled by user" }));
    QVERIFY(f.database.getLedgerEntries("reconcile-" + runId).isEmpty());
}

QTEST_GUILESS_MAIN(TestReconciliation)
#include "tst_reconciliation.moc"
