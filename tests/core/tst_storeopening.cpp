// Opening a store with its backend children started ahead (StoreOpening) against the
// engine's own calls: same outcome, same failure texts, and a listing that is taken
// again whenever the store is not the file it was made from.
#include "QuorvelWalletBackend.h"
#include "ScopedEnv.h"
#include "StoreOpening.h"
#include "TestEnv.h"
#include "TestStore.h"
#include "WalletEngine.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

// Keeps the engine's own listing order, so comparisons against this list check the order of the
// accounts as well as their labels.
QStringList labels(const WalletEngine& engine)
{
    QStringList out;
    for (const WalletAccount& account : engine.listAccounts())
        out << account.label;
    return out;
}

// Returns the logged operations one per line, sorted, because operations running side by side may
// be noted in either order. Repeats are kept, so a comparison still counts how often each
// operation ran. A log that cannot be opened gives an empty list.
QStringList loggedOps(const QString& log)
{
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList ops = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    std::sort(ops.begin(), ops.end());
    return ops;
}

// The fake interpreter in front of the real backend, noting every operation.
struct LoggingBackend
{
    explicit LoggingBackend(const TestEnv& env, const QByteArray& delays = QByteArray())
        : log(env.filePath(QStringLiteral("ops.log")))
        , python("QUORVEL_WALLET_PYTHON", TestEnv::fakePython().toLocal8Bit())
        , mode("FAKE_PY_MODE", "passthrough")
        , logEnv("FAKE_PY_LOG", log.toLocal8Bit())
        , delayEnv("FAKE_PY_DELAYS", delays)
    {
    }
    // Must stay the first member: members are initialised in declaration order, and logEnv is
    // built from this path.
    QString log;
    ScopedEnv python;
    ScopedEnv mode;
    ScopedEnv logEnv;
    ScopedEnv delayEnv;
};

} // namespace

class TestStoreOpening : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quorvelTestInit(); }
    void openTakesTheRepliesMadeForIt_data();
    void openTakesTheRepliesMadeForIt();
    void unreadableStoreIsRecoveredAndListedAgain();
    void storeReplacedDuringTheOpeningIsListedAgain();
    void failuresReadAsWithoutIt_data();
    void failuresReadAsWithoutIt();
};

void TestStoreOpening::openTakesTheRepliesMadeForIt_data()
{
    QTest::addColumn<bool>("otherStore");
    QTest::addColumn<QString>("rpcUrl");
    QTest::addColumn<QStringList>("ops");

    // Both lists are written in sorted order to match what loggedOps() returns.
    const QStringList once {QStringLiteral("init_store"), QStringLiteral("list_wallets")};
    // Replies made for another path are of no use to the engine, so it runs both operations itself
    // on top of the two started ahead.
    const QStringList twice {QStringLiteral("init_store"), QStringLiteral("init_store"),
                             QStringLiteral("list_wallets"), QStringLiteral("list_wallets")};
    QTest::newRow("same store") << false << QString() << once;
    QTest::newRow("another store") << true << QString() << twice;
    // The store operations read no endpoint: one set since they started leaves their replies good.
    QTest::newRow("another endpoint") << false << QStringLiteral("http://127.0.0.1:1/") << once;
}

void TestStoreOpening::openTakesTheRepliesMadeForIt()
{
    QFETCH(bool, otherStore);
    QFETCH(QString, rpcUrl);
    QFETCH(QStringList, ops);

    TestEnv env;
    const QString store = QDir(env.dataDir()).filePath(QStringLiteral("wallets.json"));
    QVERIFY(writeTestStore(store, {QStringLiteral("One"), QStringLiteral("Two")}));
    // Has to exist before start(), since child processes take over the environment as it is when
    // they are launched.
    LoggingBackend backend(env);

    // The closing take() asks with this same path, so even in the "another store" row, where the
    // engine opened a different path, the opening has nothing left to give.
    const QString openedAhead = otherStore ? env.filePath(QStringLiteral("other/wallets.json")) : store;
    // The URL is handed to the opening alone; the engine is never told of it, which is what makes
    // the endpoints differ in the third row.
    StoreOpening opening(openedAhead, rpcUrl, QString());
    opening.start();
    WalletEngine engine(nullptr);
    QVERIFY2(engine.openWallet(store, &opening), qPrintable(engine.lastError()));
    QCOMPARE(labels(engine), (QStringList {QStringLiteral("One"), QStringLiteral("Two")}));
    QVERIFY(engine.lastError().isEmpty());
    // Read after labels() has run, so the counts cover the opening and the listing of accounts
    // together.
    QCOMPARE(loggedOps(backend.log), ops);
    // Taken once only.
    QVERIFY(!opening.take(openedAhead));
}

void TestStoreOpening::unreadableStoreIsRecoveredAndListedAgain()
{
    TestEnv env;
    const QString store = QDir(env.dataDir()).filePath(QStringLiteral("wallets.json"));
    // This path is relative to the test's folder, while the store path is built from dataDir();
    // the check that follows proves that both name the same file.
    env.writeFile(QStringLiteral("data/wallets.json"), "{ not json");
    QVERIFY(QFile::exists(store));

    StoreOpening opening(store, QString(), QString());
    opening.start();
    WalletEngine engine(nullptr);
    QVERIFY2(engine.openWallet(store, &opening), qPrintable(engine.lastError()));
    QVERIFY(engine.isLoaded());
    QVERIFY(engine.listAccounts().isEmpty());
    const QStringList backups =
        QDir(env.dataDir()).entryList({QStringLiteral("wallets.json.corrupt.*.bak")}, QDir::Files | QDir::Hidden);
    // Exactly one backup: the broken file is set aside once, although both the opening and the
    // engine deal with the same store.
    QCOMPARE(backups.size(), 1);
}

void TestStoreOpening::storeReplacedDuringTheOpeningIsListedAgain()
{
    TestEnv env;
    const QString store = QDir(env.dataDir()).filePath(QStringLiteral("wallets.json"));
    // The appearance of this file is the test's signal that the listing started ahead has got as
    // far as the old store.
    const QString listingCopy = QDir(env.dataDir()).filePath(QStringLiteral(".wallets.json.list-cache"));
    QVERIFY(writeTestStore(store, {QStringLiteral("Old")}));
    // "init_store" waits, so the store is replaced after the listing and before the opening ends.
    LoggingBackend backend(env, R"({"init_store": 4000})");

    StoreOpening opening(store, QString(), QString());
    opening.start();
    // Replacing the store before this point could let the listing see the new file at once, and
    // the test would then prove nothing. The wait polls and goes on as soon as the file appears.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(listingCopy), 30000);
    QVERIFY(writeTestStore(store, {QStringLiteral("New"), QStringLiteral("Newer")}));

    WalletEngine engine(nullptr);
    QVERIFY2(engine.openWallet(store, &opening), qPrintable(engine.lastError()));
    QCOMPARE(labels(engine), (QStringList {QStringLiteral("New"), QStringLiteral("Newer")}));
    // One "init_store" and two "list_wallets": only the listing is run again for the replaced
    // file, while the initialisation is not repeated.
    QCOMPARE(loggedOps(backend.log),
             (QStringList {QStringLiteral("init_store"), QStringLiteral("list_wallets"), QStringLiteral("list_wallets")}));
}

void TestStoreOpening::failuresReadAsWithoutIt_data()
{
    QTest::addColumn<QString>("storeName");   // under the test's folder
    QTest::addColumn<QByteArray>("initReply"); // empty: the real backend

    // "blocker" is written as a plain file by the test, so no folder can be created beneath it.
    QTest::newRow("folder cannot be made") << QStringLiteral("blocker/sub/wallets.json") << QByteArray();
    QTest::newRow("backend refuses the store")
        << QStringLiteral("data/wallets.json")
        << QByteArray(R"({"init_store": {"ok": false, "error": {"message": "Store is broken", "details": "why"}}})");
    // The canned reply stays in force for the whole pass, so the attempt that follows the recovery
    // meets the same parse error.
    QTest::newRow("backend wants recovery, fails again")
        << QStringLiteral("data/wallets.json")
        << QByteArray(R"({"init_store": {"ok": false, "error": {"message": "Failed to parse wallet store"}}})");
}

void TestStoreOpening::failuresReadAsWithoutIt()
{
    QFETCH(QString, storeName);
    QFETCH(QByteArray, initReply);

    // Once through the engine's own calls, once with the opening; each on a fresh folder.
    QStringList results;
    // The pass without the opening comes first, so results.at(0) is the reference text and
    // results.at(1) the one under test.
    for (const bool ahead : {false, true}) {
        TestEnv env;
        env.writeFile(QStringLiteral("blocker"), "a file, not a folder");
        // Held by pointer because only rows with a canned reply need the fake interpreter. Living
        // inside the loop, both objects are gone before the next pass sets up its own.
        std::unique_ptr<LoggingBackend> backend;
        std::unique_ptr<ScopedEnv> replies;
        if (!initReply.isEmpty()) {
            backend = std::make_unique<LoggingBackend>(env);
            replies = std::make_unique<ScopedEnv>("FAKE_PY_REPLIES", initReply);
        }
        const QString store = env.filePath(storeName);
        StoreOpening opening(store, QString(), QString());
        if (ahead)
            opening.start();
        WalletEngine engine(nullptr);
        // In the reference pass the opening is neither started nor handed over, so the engine has
        // only its own calls to rely on.
        const bool opened = engine.openWallet(store, ahead ? &opening : nullptr);
        QVERIFY(!opened);
        QVERIFY(!engine.isLoaded());
        // The recovery's backup name carries a time stamp; the rest must match.
        QString text = engine.lastError();
        // Each pass has its own folder, so paths quoted in the message would differ between the
        // two texts.
        text.replace(env.path(), QStringLiteral("<dir>"));
        text.replace(QRegularExpression(QStringLiteral("corrupt\\.[0-9TZ-]+\\.bak")), QStringLiteral("corrupt.<t>.bak"));
        results << text;
    }
    // Without this check, two empty messages would count as a match.
    QVERIFY(!results.at(0).isEmpty());
    QCOMPARE(results.at(1), results.at(0));
}

QTEST_GUILESS_MAIN(TestStoreOpening)
#include "tst_storeopening.moc"
