/*
 * Runs AccountManager against real child Python processes and checks the accounts, saved forms and
 * signals that come back. The tests steer those processes through environment variables:
 * QUORVEL_WALLET_PYTHON names the interpreter to start, and QUORVEL_REPO_ROOT points at a source
 * tree that fixtureTree() fills with chosen Python modules. Both are set before the manager is
 * built. A result is usually checked from several sides: the returned account, the manager's list
 * and the count of emitted signals.
 */
#include "AccountManager.h"

#include "ScopedEnv.h"
#include "TestEnv.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

namespace {

// A source tree whose "pq" package is the given keygen and address modules.
QString fixtureTree(const TestEnv& env, const QByteArray& keygen, const QByteArray& address)
{
    // The empty __init__.py files make pq and the nested pq.py regular packages, so an import of
    // pq.py.keygen finds the text written below. That text becomes the module as it stands, so
    // callers must supply valid Python with its indentation.
    env.writeFile("tree/python/quorvel/__init__.py", "");
    env.writeFile("tree/python/quorvel/qt_wallet_bridge.py", "");
    env.writeFile("tree/sdk/python/pq/__init__.py", "");
    env.writeFile("tree/sdk/python/pq/py/__init__.py", "");
    env.writeFile("tree/sdk/python/pq/py/keygen.py", keygen);
    env.writeFile("tree/sdk/python/pq/py/address.py", address);
    return env.filePath("tree");
}

// Runs Debian's interpreter and notes each run in a log beside it.
QString countingInterpreter(const TestEnv& env)
{
    // exec hands the process over to the interpreter, so arguments, streams and exit status pass
    // through unchanged. Each start appends one line to the log, which runsLogged() counts.
    return env.writeFile("bin/python3",
                         "#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs.log\"\nexec /usr/bin/python3 \"$@\"\n", true);
}

int runsLogged(const TestEnv& env)
{
    QFile log(env.filePath("bin/runs.log"));
    // The wrapper creates the log on its first run, so a log that cannot be opened counts as no
    // runs.
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    // Two runs leave "run\nrun\n", which gives 2.
    return int(log.readAll().count('\n'));
}

// Answers a fixed address whatever the key is, so a test of key generation cannot fail in the
// address step.
const QByteArray kPlainAddress = "def address_from_pubkey(public_key, alg_id):\n    return 'quor1fixture'\n";

} // namespace

// Qt Test runs each private slot as a test, except initTestCase(), which comes first, and the
// slots ending in _data. Those fill a table for the slot of the same name, which then runs once
// per row.
class TestAccountManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { quorvelTestInit(); }

    void createAccountsThroughStandIn();
    void unknownAlgorithmStartsNoScript();
    void keygenOutputIsChecked_data();
    void keygenOutputIsChecked();
    void childEnvironment();
    void saveAndLoadRoundTrip();
    void loadingJunkClearsTheList_data();
    void loadingJunkClearsTheList();
    void defaultsRenamesAndImports();
};

void TestAccountManager::createAccountsThroughStandIn()
{
    TestEnv env;
    AccountManager manager;
    QSignalSpy added(&manager, &AccountManager::accountAdded);

    // 4099 comes first because the account created into an empty list is the one that must become
    // the default. The order also fixes the list positions checked after the loop.
    const QList<QPair<int, QString>> algorithms {
        { 4099, "ml_dsa_65" }, { 4098, "sphincs_shake_128s" }, { 4097, "dilithium3" }
    };
    for (const auto& [algId, name] : algorithms) {
        const WalletAccount account = manager.createAccount(QStringLiteral("acct %1").arg(algId), algId);
        // 36 characters fit a UUID written without braces: 32 hex digits and 4 hyphens.
        QCOMPARE(account.accountId.size(), 36);
        QCOMPARE(account.algId, algId);
        QCOMPARE(account.algName, name);
        QCOMPARE(account.isDefault, algId == 4099); // only the first one into an empty list
        QVERIFY(!account.publicKey.isEmpty());
        QVERIFY(account.hasSecretKey());
        QVERIFY2(account.address.startsWith("quor1"), qPrintable(account.address));
        // Deriving again from the same public key and id must repeat the address, so the
        // derivation may depend on nothing else.
        QCOMPARE(manager.deriveAddress(account.publicKey, algId), account.address);
        QCOMPARE(account.lastUsedAt, account.createdAt);
    }
    QCOMPARE(added.count(), 3);
    const QList<WalletAccount> listed = manager.listAccounts();
    QCOMPARE(listed.size(), 3);
    // Index 1 holds the second account created, so the list keeps the order of creation.
    QCOMPARE(listed.at(1).algId, 4098);
    QCOMPARE(manager.getAccount(listed.at(2).accountId).secretKey, listed.at(2).secretKey);
    QVERIFY(listed.at(0).publicKey != listed.at(2).publicKey);
}

void TestAccountManager::unknownAlgorithmStartsNoScript()
{
    TestEnv env;
    const ScopedEnv python("QUORVEL_WALLET_PYTHON", countingInterpreter(env).toLocal8Bit());
    AccountManager manager;
    QSignalSpy added(&manager, &AccountManager::accountAdded);

    // The expected message must match in full. Qt Test also fails the test if the warning does not
    // appear, so this line is a check and not just a filter.
    QTest::ignoreMessage(QtWarningMsg, "Failed to generate keypair for algorithm 4100");
    const WalletAccount refused = manager.createAccount(QStringLiteral("x"), 4100);
    QVERIFY(refused.accountId.isEmpty());
    // No run at all shows that the id was refused before a process was started, not by the Python
    // package.
    QCOMPARE(runsLogged(env), 0);
    QVERIFY(manager.listAccounts().isEmpty());

    QVERIFY(!manager.createAccount(QStringLiteral("y"), 4098).accountId.isEmpty());
    QCOMPARE(runsLogged(env), 2); // key generation, then the address
    // The refused call emitted nothing; the one signal belongs to the account made with 4098.
    QCOMPARE(added.count(), 1);
}

void TestAccountManager::keygenOutputIsChecked_data()
{
    QTest::addColumn<QByteArray>("body"); // body of keygen_sig(name)
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("publicKey"); // what the argument holds afterwards

    // PUB and SEC are assigned by the lines that pair() puts in front. The four-space indent is
    // needed because the text is pasted below the def line of keygen_sig.
    const QByteArray keyPair =
        "    class P:\n        pass\n    p = P()\n    p.public_key = PUB\n    p.secret_key = SEC\n    return p\n";
    // Both arguments are Python expressions and not raw bytes: "b'\\xab'" in C++ reaches Python as
    // b'\xab', a single byte.
    auto pair = [&](const QByteArray& pub, const QByteArray& sec) {
        return "    PUB = " + pub + "\n    SEC = " + sec + "\n" + keyPair;
    };
    // An object whose hex() gives any text, to stand for a broken package.
    const QByteArray hexText = "    class H:\n        def __init__(self, t): self.t = t\n"
                               "        def hex(self): return self.t\n";

    QTest::newRow("valid") << pair("b'\\xab\\xcd'", "b'\\x01\\x02\\x03'") << true << QByteArray("\xab\xcd");
    // The extra line on stdout makes the whole output invalid as JSON, so the call fails before it
    // touches its arguments.
    QTest::newRow("log line before the JSON") << "    print('warming up')\n" + pair("b'\\xab'", "b'\\x01'") << false
                                              << QByteArray("old public");
    // Replacing json.dumps changes the module for the whole interpreter, so the script prints a
    // public key alone. The call fails, yet the public argument already holds the decoded "abcd".
    QTest::newRow("no secret_key member")
        << "    import json\n    json.dumps = lambda obj: '{\"public_key\": \"abcd\"}'\n" + pair("b'\\xab'", "b'\\x01'")
        << false << QByteArray("\xab\xcd");
    // Text that is not hex leaves the public argument empty, not at its old value.
    QTest::newRow("not hex") << hexText + pair("H('zz12')", "H('0102')") << false << QByteArray();
    // The public half is good, but "010" has three digits and cannot be whole bytes. The bad
    // secret empties the public key as well.
    QTest::newRow("odd hex digits") << hexText + pair("H('abcd')", "H('010')") << false << QByteArray();
    // Empty byte strings give empty hex text, which parses but must not pass as a key pair.
    QTest::newRow("empty keys") << pair("b''", "b''") << false << QByteArray();
    QTest::newRow("package raises") << QByteArray("    raise ValueError('no such scheme')\n") << false
                                    << QByteArray("old public");
}

void TestAccountManager::keygenOutputIsChecked()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(QByteArray, publicKey);

    TestEnv env;
    const QString tree = fixtureTree(env, "def keygen_sig(name):\n" + body, kPlainAddress);
    const ScopedEnv root("QUORVEL_REPO_ROOT", tree.toLocal8Bit());

    AccountManager manager;
    // The old values show whether a failed call left its arguments alone, cleared them or
    // overwrote them.
    QByteArray pub("old public");
    QByteArray sec("old secret");
    QCOMPARE(manager.generateKeypair(4099, pub, sec), ok);
    QCOMPARE(pub, publicKey);
    // Only the valid row pins the secret bytes. In the others createAccount() must fail on the
    // same output too, shown by an account without an id.
    if (ok)
        QCOMPARE(sec, QByteArray("\x01\x02\x03"));
    else
        QVERIFY(manager.createAccount(QStringLiteral("label"), 4099).accountId.isEmpty());
}

void TestAccountManager::childEnvironment()
{
    TestEnv env;
    // The address module returns what the child process saw instead of an address. deriveAddress()
    // passes that text back, so one comparison covers the search path, the working directory, the
    // key and the id.
    const QString tree = fixtureTree(env, "def keygen_sig(name):\n    raise ValueError()\n",
                                     "import os\n"
                                     "def address_from_pubkey(public_key, alg_id):\n"
                                     "    return '%s|%s|%s|%d' % (os.environ.get('PYTHONPATH'), os.getcwd(),"
                                     " public_key.hex(), alg_id)\n");
    const ScopedEnv root("QUORVEL_REPO_ROOT", tree.toLocal8Bit());
    const QChar sep = QDir::listSeparator();
    // The separator is inserted twice, which leaves an empty entry between /first and /second. The
    // expected path below has no such entry, so it must be dropped.
    const ScopedEnv inherited("PYTHONPATH", QStringLiteral("/first%1%1/second").arg(sep).toLocal8Bit());

    AccountManager manager;
    // The explicit length is needed because the first byte is zero; without it the array would end
    // there and be empty.
    const QString seen = manager.deriveAddress(QByteArray("\x00\xff", 2), 4098);
    // The tree's own directories stand before the inherited ones, so its modules win over others
    // of the same name.
    const QString expectedPath =
        QStringList { tree + "/python", tree + "/sdk/python", "/first", "/second" }.join(sep);
    // os.getcwd() reports a path with links resolved, so the tree's path is resolved too before
    // comparing.
    QCOMPARE(seen, expectedPath + "|" + QDir(tree).canonicalPath() + "|00ff|4098");
}

void TestAccountManager::saveAndLoadRoundTrip()
{
    TestEnv env;
    AccountManager manager;
    const WalletAccount first = manager.createAccount(QStringLiteral("first"), 4099);
    const WalletAccount second = manager.createAccount(QStringLiteral("second"), 4098);
    QVERIFY(!first.accountId.isEmpty() && !second.accountId.isEmpty());
    QVERIFY(manager.renameAccount(second.accountId, QStringLiteral("renamed")));

    QByteArray document;
    // The entry put in beforehand must be gone after saving: the array is replaced, not appended
    // to.
    QJsonArray publicAccounts { QStringLiteral("replaced") };
    manager.saveAccounts(document, publicAccounts);
    // QJsonObject writes its keys in sorted order, which is why the start and end of the document
    // can be compared as exact text.
    QVERIFY(document.startsWith("{\"accounts\":[{"));
    QVERIFY(document.endsWith("],\"address_book_notes\":{},\"master_seed\":null}"));
    QVERIFY(!document.contains(' '));
    QCOMPARE(publicAccounts.size(), 2);
    QVERIFY(!QJsonDocument(publicAccounts).toJson().contains(first.secretKey.toHex()));

    AccountManager reloaded;
    QSignalSpy added(&reloaded, &AccountManager::accountAdded);
    reloaded.loadAccounts(document, publicAccounts);
    // Loading fills the list without reporting the accounts as added.
    QCOMPARE(added.count(), 0);
    const QList<WalletAccount> accounts = reloaded.listAccounts();
    QCOMPARE(accounts.size(), 2);
    // `second` was copied before the rename and still carries its old label, so the expected label
    // is listed separately.
    const QList<QPair<WalletAccount, QString>> expected { { first, "first" }, { second, "renamed" } };
    for (int i = 0; i < 2; ++i) {
        const WalletAccount& original = expected.at(i).first;
        QCOMPARE(accounts.at(i).accountId, original.accountId);
        QCOMPARE(accounts.at(i).label, expected.at(i).second);
        QCOMPARE(accounts.at(i).address, original.address);
        QCOMPARE(accounts.at(i).algId, original.algId);
        QCOMPARE(accounts.at(i).algName, original.algName);
        QCOMPARE(accounts.at(i).publicKey, original.publicKey);
        QCOMPARE(accounts.at(i).secretKey, original.secretKey);
        // Dates are compared in whole seconds, so a fraction lost in the saved text does not
        // matter.
        QCOMPARE(accounts.at(i).createdAt.toSecsSinceEpoch(), original.createdAt.toSecsSinceEpoch());
        QCOMPARE(accounts.at(i).lastUsedAt.toSecsSinceEpoch(), original.lastUsedAt.toSecsSinceEpoch());
        // The first account was the default before saving. That mark does not come back from
        // loading.
        QVERIFY(!accounts.at(i).isDefault);
    }

    // Without the public array only the secret forms remain.
    AccountManager secretOnly;
    secretOnly.loadAccounts(document, QJsonArray());
    QCOMPARE(secretOnly.listAccounts().size(), 2);
    // Label, address and dates come from the public array alone, while the secret key comes from
    // the document.
    QVERIFY(secretOnly.listAccounts().at(0).label.isEmpty());
    QVERIFY(secretOnly.listAccounts().at(0).address.isEmpty());
    QVERIFY(secretOnly.listAccounts().at(0).createdAt.isNull());
    QCOMPARE(secretOnly.listAccounts().at(0).secretKey, first.secretKey);

    AccountManager empty;
    empty.saveAccounts(document, publicAccounts);
    // Both outputs still hold two accounts from the earlier save, so this also shows that they are
    // overwritten.
    QCOMPARE(document, QByteArray("{\"accounts\":[],\"address_book_notes\":{},\"master_seed\":null}"));
    QVERIFY(publicAccounts.isEmpty());
}

void TestAccountManager::loadingJunkClearsTheList_data()
{
    QTest::addColumn<QByteArray>("document");
    // The three inputs have no usable accounts list for different reasons: no bytes, the wrong
    // kind of top-level value, and text cut off in the middle.
    QTest::newRow("empty bytes") << QByteArray();
    QTest::newRow("array") << QByteArray("[]");
    QTest::newRow("not json") << QByteArray("{\"accounts\":");
}

void TestAccountManager::loadingJunkClearsTheList()
{
    QFETCH(QByteArray, document);
    AccountManager manager;
    // Starting from an empty account's own JSON supplies the member names; only the secret key is
    // then filled in.
    QJsonObject secret = WalletAccount().toSecretJson();
    secret.insert(QStringLiteral("secret_key"), QStringLiteral("0102"));
    manager.importAccount(secret);
    QVERIFY(manager.listAccounts().at(0).hasSecretKey());

    // The list is known to hold an account here, so a load that gave up early and kept the old
    // list would fail the next check.
    manager.loadAccounts(document, QJsonArray());
    QVERIFY(manager.listAccounts().isEmpty());
}

void TestAccountManager::defaultsRenamesAndImports()
{
    TestEnv env;
    AccountManager manager;
    QSignalSpy added(&manager, &AccountManager::accountAdded);
    QSignalSpy updated(&manager, &AccountManager::accountUpdated);

    // No id, no dates, no address: all completed; the address comes from the stand-in.
    const WalletAccount generated = manager.createAccount(QStringLiteral("source"), 4099);
    QJsonObject bare = generated.toSecretJson();
    bare.remove(QStringLiteral("account_id"));
    AccountManager other;
    const WalletAccount imported = other.importAccount(bare);
    QCOMPARE(imported.accountId.size(), 36);
    QVERIFY(!imported.accountId.contains('{'));
    QVERIFY(imported.createdAt.isValid());
    QCOMPARE(imported.lastUsedAt, imported.createdAt);
    QCOMPARE(imported.address, generated.address);
    // `other` was empty, so the imported account becomes its default. The same kind of import into
    // `manager` below does not.
    QVERIFY(imported.isDefault);

    // Address derivation refused by the package (id out of its range): still imported.
    QJsonObject badAlg = bare;
    badAlg.insert(QStringLiteral("alg_id"), 70000);
    QTest::ignoreMessage(QtWarningMsg, "Python address derivation failed");
    // The JSON carries no id, so this account gets one of its own beside the source account, and
    // setDefault() can find it below.
    const WalletAccount noAddress = manager.importAccount(badAlg);
    QVERIFY(noAddress.address.isEmpty());
    QVERIFY(!noAddress.isDefault);
    QCOMPARE(added.count(), 2);
    QCOMPARE(manager.listAccounts().size(), 2);

    // Earlier calls may have reported updates; clearing lets the counts below start from zero.
    updated.clear();
    QVERIFY(!manager.renameAccount(QStringLiteral("nobody"), QStringLiteral("x")));
    QCOMPARE(updated.count(), 0);

    // Re-choosing the default still reports it; an unknown id clears every default.
    QCOMPARE(manager.setDefault(generated.accountId).accountId, generated.accountId);
    QCOMPARE(updated.count(), 1);
    QVERIFY(manager.setDefault(QStringLiteral("nobody")).accountId.isEmpty());
    QCOMPARE(updated.count(), 2);
    for (const WalletAccount& account : manager.listAccounts())
        QVERIFY(!account.isDefault);
    // With no default left, choosing the imported account must mark index 1, its place in the
    // list.
    QCOMPARE(manager.setDefault(noAddress.accountId).accountId, noAddress.accountId);
    QVERIFY(manager.listAccounts().at(1).isDefault);

    manager.clearAccounts();
    QVERIFY(manager.listAccounts().isEmpty());
}

QTEST_GUILESS_MAIN(TestAccountManager)
#include "tst_accountmanager.moc"
