/*
 * Runs the wallet store operations end to end on temporary files: creating, renaming, exporting,
 * importing and removing accounts, and meeting damaged or replaced stores. Tests send an operation
 * with run() when they need the whole reply, or with ok() when they expect success and want its
 * result. Many then read the store from disk, because a refused operation must leave its bytes
 * alone and account data in replies must not carry the secret key. initTestCase() sets the
 * environment that the bridge calls depend on, so it has to come first.
 */
#include "QuorvelWalletBackend.h"
#include "TestEnv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QSaveFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QtConcurrent>
#include <QtTest>

// The stand-in backend (python/quorvel/qt_wallet_bridge.py) through the real bridge and
// Debian's interpreter, on temporary stores.
class TestBackendStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void accountLifecycle();
    void acceptsSkeletonAndImportedFiles();
    void unreadableStore_data();
    void unreadableStore();
    void badArguments_data();
    void badArguments();
    void validateAddress_data();
    void validateAddress();
    void importMergeAndReplace();
    void concurrentCreatesLoseNothing();
    void listingFollowsAStoreReplacedBehindItsBack();

private:
    // Returns the reply as it came, with "ok" and either "result" or "error". Tests of refusals
    // use this directly, since ok() would discard the error. The limit is one minute per
    // operation.
    QJsonObject run(QuorvelWalletBackend& bridge, const QString& op, const QJsonObject& args = {})
    {
        return bridge.call(op, args, 60000);
    }
    // Unwraps the result of a successful call. A failure is logged and replaced by an object with
    // the key "failed", so callers can check for that key; an empty object would look like a
    // success that returned nothing.
    QJsonObject ok(QuorvelWalletBackend& bridge, const QString& op, const QJsonObject& args = {})
    {
        const QJsonObject reply = run(bridge, op, args);
        if (!reply.value(QStringLiteral("ok")).toBool())
            qWarning().noquote() << op << QJsonDocument(reply).toJson(QJsonDocument::Compact);
        return reply.value(QStringLiteral("ok")).toBool() ? reply.value(QStringLiteral("result")).toObject()
                                                           : QJsonObject { { "failed", true } };
    }
    // A failed listing gives an empty array just like an empty store; the warning from ok() tells
    // them apart.
    QJsonArray list(QuorvelWalletBackend& bridge)
    {
        return ok(bridge, QStringLiteral("list_wallets")).value(QStringLiteral("wallets")).toArray();
    }
    // A file that can't be opened reads as empty, so comparisons with known content fail instead
    // of stopping the test.
    static QByteArray readAll(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Tells whether an error reads like an unreadable store, which calls for recovery. Damaged
    // stores must match and ordinary refusals must not. Message and details are both searched,
    // with a newline between them so that no phrase can match across the join.
    static bool hasRecoveryPhrase(const QJsonObject& reply)
    {
        const QJsonObject error = reply.value(QStringLiteral("error")).toObject();
        const QString text = (error.value(QStringLiteral("message")).toString() + QLatin1Char('\n')
                              + error.value(QStringLiteral("details")).toString())
                                 .toLower();
        // The text was put in lower case before, so phrases added here must be in lower case too.
        for (const char* phrase : { "failed to parse wallet store", "failed to parse wallet file", "invalid json",
                                    "unsupported wallets.json", "wallets must be a list" }) {
            if (text.contains(QLatin1String(phrase)))
                return true;
        }
        return false;
    }
    // A store without accounts, in the exact layout given here. Its spacing matters because a test
    // compares the file with these bytes after reading it through the bridge.
    static QByteArray skeleton()
    {
        return "{\n    \"created_at\": \"2025-01-31T09:30:00Z\",\n    \"default\": null,\n"
               "    \"format\": \"quorvel.wallets\",\n    \"updated_at\": \"2025-01-31T09:30:00Z\",\n"
               "    \"version\": 2,\n    \"wallets\": [\n    ]\n}\n";
    }
};

void TestBackendStore::initTestCase()
{
    quorvelTestInit();
    // Both variables are set for the whole process before the first bridge call, so discovery
    // starts from this interpreter and this source tree and not from what the machine offers.
    qputenv("QUORVEL_WALLET_PYTHON", TestEnv::python().toLocal8Bit());
    qputenv("QUORVEL_REPO_ROOT", TestEnv::sourceRoot().toLocal8Bit());
}

void TestBackendStore::accountLifecycle()
{
    TestEnv env;
    // Neither directory exists yet, so init_store also has to create the path to the store.
    const QString store = env.filePath(QStringLiteral("new/dir/wallets.json"));
    QuorvelWalletBackend bridge;
    bridge.setWalletFile(store);

    QVERIFY(!ok(bridge, "init_store").contains("failed"));
    // In Qt's permission flags 0x0070 stands for the group and 0x0007 for others. A file with mode
    // 0600 gives 0 here, while 0644 would give 0x0044 and fail.
    QCOMPARE(QFileInfo(store).permissions() & 0x0077, QFileDevice::Permissions());
    const QJsonObject root = QJsonDocument::fromJson(readAll(store)).object();
    QCOMPARE(root.value("format").toString(), QStringLiteral("quorvel.wallets"));
    QCOMPARE(root.value("version").toInt(), 2);
    QCOMPARE(root.value("wallets").toArray().size(), 0);

    // The first account in an empty store becomes the default, as the checks on is_default below
    // show; later ones leave the default where it is.
    const QJsonObject a = ok(bridge, "create_wallet", { { "label", "Main" }, { "algorithm", "ml_dsa_65" } })
                              .value("wallet")
                              .toObject();
    const QJsonObject b
        = ok(bridge, "create_wallet", { { "label", "Small" }, { "algorithm", "sphincs_shake_128s" } })
              .value("wallet")
              .toObject();
    const QJsonObject c = ok(bridge, "create_wallet", { { "label", "Old" }, { "algorithm", "dilithium3" } })
                              .value("wallet")
                              .toObject();
    QCOMPARE(a.value("algorithm_id").toInt(), 4099);
    QCOMPARE(b.value("algorithm_id").toInt(), 4098);
    QCOMPARE(c.value("algorithm_id").toInt(), 4097);
    // Keys are written in hex, two digits per byte, so 1952 bytes take 3904 characters.
    QCOMPARE(a.value("public_key_hex").toString().size(), 2 * 1952);
    QCOMPARE(b.value("public_key_hex").toString().size(), 2 * 32);
    QVERIFY(QDateTime::fromString(a.value("created_at").toString(), Qt::ISODate).isValid());
    QVERIFY(a.value("is_default").toBool());
    QVERIFY(!b.value("is_default").toBool());
    // The addresses made for all three schemes have to pass the bridge's own check, so creation
    // and validation can't drift apart.
    for (const QJsonObject& w : { a, b, c }) {
        QVERIFY(!w.contains("secret_key_hex"));
        QVERIFY(ok(bridge, "validate_address", { { "address", w.value("address") } }).value("valid").toBool());
    }
    // Secret sizes as stored.
    const QJsonArray stored = QJsonDocument::fromJson(readAll(store)).object().value("wallets").toArray();
    // The file keeps accounts in the order of creation, so index 1 is the "Small" account. The
    // export check further down relies on this.
    QCOMPARE(stored.at(0).toObject().value("secret_key_hex").toString().size(), 2 * 4032);
    QCOMPARE(stored.at(1).toObject().value("secret_key_hex").toString().size(), 2 * 64);
    QCOMPARE(stored.at(2).toObject().value("secret_key_hex").toString().size(), 2 * 4000);

    QJsonArray wallets = list(bridge);
    QCOMPARE(wallets.size(), 3);
    for (const QJsonValue& w : wallets) {
        QVERIFY(!w.toObject().contains("secret_key_hex"));
        for (const char* key : { "wallet_id", "label", "address", "algorithm_id", "algorithm", "public_key_hex",
                                 "created_at", "is_default" })
            QVERIFY2(w.toObject().contains(key), key);
    }

    const QString idB = b.value("wallet_id").toString();
    QVERIFY(!ok(bridge, "rename_wallet", { { "wallet_id", idB }, { "label", "Renamed" } }).contains("failed"));
    // The reply to set_default already carries the new label, which shows that the rename was
    // stored and not just acknowledged.
    const QJsonObject def = ok(bridge, "set_default", { { "wallet_id", idB } }).value("wallet").toObject();
    QCOMPARE(def.value("label").toString(), QStringLiteral("Renamed"));
    QVERIFY(def.value("is_default").toBool());
    wallets = list(bridge);
    // Changing the default moves the flag but not the entries: "Main" stays first and loses it,
    // the second account gains it.
    QCOMPARE(wallets.at(0).toObject().value("is_default").toBool(), false);
    QCOMPARE(wallets.at(1).toObject().value("is_default").toBool(), true);

    const QJsonObject pub = ok(bridge, "export_public", { { "wallet_id", idB } }).value("wallet").toObject();
    QCOMPARE(pub.value("address"), b.value("address"));
    QVERIFY(!pub.contains("secret_key_hex"));

    const QString backup = env.filePath(QStringLiteral("secret-backup.json"));
    // The secret is written to the destination file, which has a "wallets" array like a store,
    // here read for its first entry.
    QVERIFY(!ok(bridge, "export_secret", { { "wallet_id", idB }, { "destination", backup } }).contains("failed"));
    // The backup holds a secret key, so it must be closed to group and others just like the store.
    QCOMPARE(QFileInfo(backup).permissions() & 0x0077, QFileDevice::Permissions());
    const QJsonObject backupEntry
        = QJsonDocument::fromJson(readAll(backup)).object().value("wallets").toArray().at(0).toObject();
    // The stored list was read before the rename, which is fine here since renaming does not touch
    // the key.
    QCOMPARE(backupEntry.value("secret_key_hex"), stored.at(1).toObject().value("secret_key_hex"));
    // Never over the live store.
    const QJsonObject refused = run(bridge, "export_secret", { { "wallet_id", idB }, { "destination", store } });
    // The default of true makes a reply without "ok" fail the comparison, so a malformed answer
    // can't pass as a refusal. The other refusal checks of this form work the same way.
    QCOMPARE(refused.value("ok").toBool(true), false);
    QCOMPARE(QJsonDocument::fromJson(readAll(store)).object().value("wallets").toArray().size(), 3);

    // Removing the default hands it to the first remaining account.
    QVERIFY(!ok(bridge, "remove_wallet", { { "wallet_id", idB } }).contains("failed"));
    wallets = list(bridge);
    QCOMPARE(wallets.size(), 2);
    // The remaining accounts move up but keep their order, so "Main" is first again and takes over
    // the default.
    QCOMPARE(wallets.at(0).toObject().value("wallet_id"), a.value("wallet_id"));
    QVERIFY(wallets.at(0).toObject().value("is_default").toBool());
    // The id is gone by now. An unknown id is the caller's mistake and must not be worded like a
    // damaged store.
    const QJsonObject gone = run(bridge, "remove_wallet", { { "wallet_id", idB } });
    QCOMPARE(gone.value("ok").toBool(true), false);
    QVERIFY(!hasRecoveryPhrase(gone));
    // Checked again at the end because the store has been rewritten several times since it was
    // created.
    QCOMPARE(QFileInfo(store).permissions() & 0x0077, QFileDevice::Permissions());

    const QJsonArray algorithms = ok(bridge, "supported_algorithms").value("algorithms").toArray();
    QCOMPARE(algorithms.size(), 3);
    // The order of this list is fixed as well: ml_dsa_65 has to come first.
    QCOMPARE(algorithms.at(0).toObject().value("name").toString(), QStringLiteral("ml_dsa_65"));
    QCOMPARE(algorithms.at(0).toObject().value("alg_id").toInt(), 4099);
}

void TestBackendStore::acceptsSkeletonAndImportedFiles()
{
    TestEnv env;
    QuorvelWalletBackend bridge;
    bridge.setWalletFile(env.writeFile(QStringLiteral("wallets.json"), skeleton()));
    QVERIFY(!ok(bridge, "init_store").contains("failed"));
    QCOMPARE(list(bridge).size(), 0);
    QCOMPARE(readAll(env.filePath("wallets.json")), skeleton()); // reading never rewrites

    // As a whole-file import may leave it: version null, no format tag, no ids or labels.
    const QByteArray imported = R"({"version": null, "wallets": [
        {"address": "quor1aaaa", "public_key_hex": "00ff", "secret_key_hex": "11"},
        {"address": "quor1bbbb", "public_key_hex": "01", "secret_key_hex": "22", "wallet_id": "w2", "label": "B"}]})";
    // The same bridge object is pointed at another file, so later calls must use the new store.
    bridge.setWalletFile(env.writeFile(QStringLiteral("imported.json"), imported));
    QVERIFY(!ok(bridge, "init_store").contains("failed"));
    QJsonArray wallets = list(bridge);
    QCOMPARE(wallets.size(), 2);
    QCOMPARE(wallets.at(0).toObject().value("address").toString(), QStringLiteral("quor1aaaa"));
    QVERIFY(!wallets.at(0).toObject().contains("secret_key_hex"));
    // An entry without an id is known by its address.
    QVERIFY(!ok(bridge, "rename_wallet", { { "wallet_id", "quor1aaaa" }, { "label", "A" } }).contains("failed"));
    wallets = list(bridge);
    QCOMPARE(wallets.at(0).toObject().value("label").toString(), QStringLiteral("A"));
    QCOMPARE(wallets.at(1).toObject().value("label").toString(), QStringLiteral("B"));
    // The rename rewrote the file, which now has the format tag it lacked. The entry that was not
    // renamed must come through with its secret key unchanged.
    const QJsonObject root = QJsonDocument::fromJson(readAll(env.filePath("imported.json"))).object();
    QCOMPARE(root.value("format").toString(), QStringLiteral("quorvel.wallets"));
    QCOMPARE(root.value("wallets").toArray().at(1).toObject().value("secret_key_hex").toString(),
             QStringLiteral("22"));
}

void TestBackendStore::unreadableStore_data()
{
    QTest::addColumn<QByteArray>("content");
    // An existing file with no bytes counts as damaged. It is not the same as a missing store,
    // which can be created.
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("cut short") << QByteArray("{\"wallets\": [");
    QTest::newRow("not JSON") << QByteArray("{not json");
    // The object is complete and valid on its own; what follows it makes the file unreadable.
    QTest::newRow("trailing data") << QByteArray("{\"wallets\": []} x");
    QTest::newRow("array at the top") << QByteArray("[]");
    // Here "wallets" is an object, so finding the key is not enough and its type has to be
    // checked.
    QTest::newRow("wallets not an array") << QByteArray(R"({"version": 2, "wallets": {}})");
    QTest::newRow("no wallets") << QByteArray(R"({"version": 2})");
    // The JSON structure is sound, but 0xff and 0xfe can't occur in UTF-8 text.
    QTest::newRow("not UTF-8") << QByteArray("{\"wallets\": [\"\xff\xfe\"]}");
}

void TestBackendStore::unreadableStore()
{
    QFETCH(QByteArray, content);
    TestEnv env;
    const QString store = env.writeFile(QStringLiteral("wallets.json"), content);
    QuorvelWalletBackend bridge;
    bridge.setWalletFile(store);
    // All operations get the same arguments, though only create_wallet needs them. It is in the
    // list because a writing operation must not put a fresh store over a file it could not read.
    for (const char* op : { "init_store", "list_wallets", "create_wallet" }) {
        const QJsonObject reply = run(bridge, op, { { "label", "A" }, { "algorithm", "ml_dsa_65" } });
        QCOMPARE(reply.value("ok").toBool(true), false);
        QVERIFY2(reply.value("error").toObject().value("message").toString().toLower().contains(
                     "failed to parse wallet store"),
                 op);
    }
    // Compared once after all three operations, so damage done by one of them shows here. The
    // unreadable bytes may still be of use for a recovery.
    QCOMPARE(readAll(store), content);
}

void TestBackendStore::badArguments_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QJsonObject>("args");
    // The argument whose name the error message has to quote.
    QTest::addColumn<QString>("named");

    QTest::newRow("create without label") << "create_wallet" << QJsonObject { { "algorithm", "ml_dsa_65" } }
                                          << "label";
    QTest::newRow("create with a numeric label")
        << "create_wallet" << QJsonObject { { "label", 5 }, { "algorithm", "ml_dsa_65" } } << "label";
    QTest::newRow("create with an unknown scheme")
        << "create_wallet" << QJsonObject { { "label", "A" }, { "algorithm", "rsa" } } << "algorithm";
    QTest::newRow("rename without wallet_id") << "rename_wallet" << QJsonObject { { "label", "A" } }
                                              << "wallet_id";
    // The id "x" is replaced by a real one in badArguments(), so the label is the only thing wrong
    // with this call.
    QTest::newRow("rename with an array label")
        << "rename_wallet" << QJsonObject { { "wallet_id", "x" }, { "label", QJsonArray {} } } << "label";
    QTest::newRow("remove with a numeric wallet_id") << "remove_wallet" << QJsonObject { { "wallet_id", 1 } }
                                                     << "wallet_id";
    // A null is given and not merely left out, and has to be refused in the same way.
    QTest::newRow("set_default with null wallet_id")
        << "set_default" << QJsonObject { { "wallet_id", QJsonValue::Null } } << "wallet_id";
    // The source file does not need to exist: the message must be about the mode.
    QTest::newRow("import with a bad mode")
        << "import_wallets" << QJsonObject { { "source_file", "/x.json" }, { "mode", "both" } } << "mode";
    QTest::newRow("import without source_file") << "import_wallets" << QJsonObject { { "mode", "merge" } }
                                                << "source_file";
    // Only the destination is at fault; "x" becomes a real id as above.
    QTest::newRow("secret export to a relative path")
        << "export_secret" << QJsonObject { { "wallet_id", "x" }, { "destination", "out.json" } } << "destination";
    QTest::newRow("validate without address") << "validate_address" << QJsonObject {} << "address";
    QTest::newRow("validate a number") << "validate_address" << QJsonObject { { "address", 7 } } << "address";
    QTest::newRow("list with a numeric wallet_file") << "list_wallets" << QJsonObject { { "wallet_file", 3 } }
                                                     << "wallet_file";
}

void TestBackendStore::badArguments()
{
    QFETCH(QString, op);
    QFETCH(QJsonObject, args);
    QFETCH(QString, named);

    TestEnv env;
    QuorvelWalletBackend bridge;
    bridge.setWalletFile(env.filePath(QStringLiteral("wallets.json")));
    // One real account gives the store content that a wrong call could damage, and an id for the
    // rows that need a valid one.
    const QString id = ok(bridge, "create_wallet", { { "label", "Keep" }, { "algorithm", "ml_dsa_65" } })
                           .value("wallet")
                           .toObject()
                           .value("wallet_id")
                           .toString();
    QVERIFY(!id.isEmpty());
    const QByteArray before = readAll(env.filePath("wallets.json"));

    // Rows are built before the account exists, so "x" marks where its id belongs. Without the
    // swap, a row could fail over an unknown account and not over the argument it tests.
    if (args.value("wallet_id") == QJsonValue(QStringLiteral("x")))
        args.insert("wallet_id", id);
    const QJsonObject reply = run(bridge, op, args);
    QCOMPARE(reply.value("ok").toBool(true), false);
    const QString message = reply.value("error").toObject().value("message").toString();
    // The name must stand in single quotes, as in 'label', so the word turning up elsewhere in the
    // sentence is not enough.
    QVERIFY2(message.contains(QLatin1Char('\'') + named + QLatin1Char('\'')), qPrintable(message));
    QVERIFY(!hasRecoveryPhrase(reply));
    // A byte comparison also catches a rewrite that would leave the accounts the same but change
    // something like a time stamp.
    QCOMPARE(readAll(env.filePath("wallets.json")), before);
}

void TestBackendStore::validateAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("valid");

    // "quor1" + 32 data characters + 6 checksum characters, built by the stand-in from a key.
    const QString good = QStringLiteral("quor1rv3pczl7ehyl48arlhzcg86z70wzeyz7pzujk6");
    QString flipped = good;
    // The branch guarantees a real change: here "z" becomes "q". Prefix and length stay as they
    // were, so those two checks can't be what refuses it.
    flipped[10] = flipped[10] == QLatin1Char('q') ? QLatin1Char('p') : QLatin1Char('q');
    QTest::newRow("valid") << good << true;
    QTest::newRow("one character changed") << flipped << false;
    // Validation is strict about letter case, whereas the merge import below treats an address in
    // upper case as the same account.
    QTest::newRow("upper case") << good.toUpper() << false;
    QTest::newRow("surrounding space") << good + QLatin1Char(' ') << false;
    QTest::newRow("wrong prefix") << QStringLiteral("qvor1") + good.mid(5) << false;
    // Replaces the character at index 12 and keeps the rest, so the address still has its 43
    // characters.
    QTest::newRow("letter outside the alphabet") << good.left(12) + QLatin1Char('b') + good.mid(13) << false;
    QTest::newRow("too short") << QStringLiteral("quor1qqqq") << false;
    QTest::newRow("too long") << QStringLiteral("quor1") + QString(124, QLatin1Char('q')) << false;
    QTest::newRow("empty") << QString() << false;
}

void TestBackendStore::validateAddress()
{
    QFETCH(QString, address);
    QFETCH(bool, valid);
    // No store is named, since checking an address does not need one.
    QuorvelWalletBackend bridge;
    const QJsonObject reply = run(bridge, "validate_address", { { "address", address } });
    // An invalid address is a normal answer and not an error, so "ok" is true in every row.
    QCOMPARE(reply.value("ok").toBool(), true);
    // Using the opposite of the expected value as default makes a missing "valid" field fail in
    // both directions.
    QCOMPARE(reply.value("result").toObject().value("valid").toBool(!valid), valid);
}

void TestBackendStore::importMergeAndReplace()
{
    TestEnv env;
    const QString store = env.filePath(QStringLiteral("wallets.json"));
    QuorvelWalletBackend bridge;
    bridge.setWalletFile(store);
    const QJsonObject mine = ok(bridge, "create_wallet", { { "label", "Mine" }, { "algorithm", "ml_dsa_65" } })
                                 .value("wallet")
                                 .toObject();
    const QString address = mine.value("address").toString();
    const QString id = mine.value("wallet_id").toString();

    // Same address in other letter case (a duplicate), the same id on a new address, and a new one.
    const QByteArray source = QStringLiteral(R"({"version": 2, "wallets": [
        {"address": "%1", "public_key_hex": "aa", "secret_key_hex": "bb"},
        {"address": "quor1new1", "public_key_hex": "cc", "secret_key_hex": "dd", "wallet_id": "%2"},
        {"address": "quor1new2", "public_key_hex": "ee", "secret_key_hex": "ff"}]})")
                                  .arg(address.toUpper(), id)
                                  .toUtf8();
    const QString sourcePath = env.writeFile(QStringLiteral("incoming.json"), source);
    const QJsonObject merged = ok(bridge, "import_wallets", { { "source_file", sourcePath }, { "mode", "merge" } });
    // Of the three entries one is already known by its address, so two are added and the store
    // grows from one account to three.
    QCOMPARE(merged.value("imported").toInt(), 2);
    QCOMPARE(merged.value("duplicates").toInt(), 1);
    QJsonArray wallets = list(bridge);
    QCOMPARE(wallets.size(), 3);
    QSet<QString> ids;
    for (const QJsonValue& w : wallets)
        ids.insert(w.toObject().value("wallet_id").toString());
    // Three different ids mean that the entry which brought along an id already in use was given
    // another one.
    QCOMPARE(ids.size(), 3);
    // The account that was there first keeps its id, its place and the default flag.
    QCOMPARE(wallets.at(0).toObject().value("wallet_id").toString(), id);
    QVERIFY(wallets.at(0).toObject().value("is_default").toBool());

    // Kept so that the backup made by the replacing import can be compared byte for byte.
    const QByteArray beforeReplace = readAll(store);
    const QJsonObject replaced
        = ok(bridge, "import_wallets", { { "source_file", sourcePath }, { "mode", "replace" } });
    // Nothing is left to be a duplicate of when the store is replaced, so all three entries count,
    // including the one the merge skipped.
    QCOMPARE(replaced.value("imported").toInt(), 3);
    const QString backup = replaced.value("backup_file").toString();
    QCOMPARE(readAll(backup), beforeReplace);
    // The backup contains the old secret keys and needs the same restricted permissions.
    QCOMPARE(QFileInfo(backup).permissions() & 0x0077, QFileDevice::Permissions());
    wallets = list(bridge);
    QCOMPARE(wallets.size(), 3);
    // The address is taken over as the source file spells it, in upper case.
    QCOMPARE(wallets.at(0).toObject().value("address").toString(), address.toUpper());

    // A broken import file must not read like a broken store.
    const QString broken = env.writeFile(QStringLiteral("broken.json"), "{ nope");
    const QByteArray beforeBroken = readAll(store);
    // The fault lies in the source file, so the reply must not suggest recovering a store that is
    // in order, and the store's bytes must not change.
    const QJsonObject refused = run(bridge, "import_wallets", { { "source_file", broken }, { "mode", "merge" } });
    QCOMPARE(refused.value("ok").toBool(true), false);
    QVERIFY(!hasRecoveryPhrase(refused));
    QCOMPARE(readAll(store), beforeBroken);
}

void TestBackendStore::concurrentCreatesLoseNothing()
{
    TestEnv env;
    const QString store = env.filePath(QStringLiteral("wallets.json"));
    QuorvelWalletBackend bridge;
    bridge.setWalletFile(store);
    QVERIFY(!ok(bridge, "init_store").contains("failed"));

    constexpr int kCount = 8;
    // A pool of its own with eight threads lets the calls overlap even where the global pool has
    // fewer. Its destructor waits for running tasks, and as it is declared after bridge and env,
    // both outlive the tasks even if a check returns early.
    QThreadPool pool;
    pool.setMaxThreadCount(kCount);
    QList<QFuture<QJsonObject>> futures;
    for (int i = 0; i < kCount; ++i) {
        // The counter is captured by value because the loop changes it while tasks run; the bridge
        // is shared on purpose and used from several threads at once.
        futures << QtConcurrent::run(&pool, [&bridge, i] {
            return bridge.call(QStringLiteral("create_wallet"),
                               { { "label", QStringLiteral("C%1").arg(i) }, { "algorithm", "sphincs_shake_128s" } },
                               60000);
        });
    }
    QSet<QString> created;
    for (auto& f : futures) {
        // Blocks until this call has finished, so the listing below starts after all eight.
        const QJsonObject reply = f.result();
        QVERIFY(reply.value("ok").toBool());
        created.insert(reply.value("result").toObject().value("wallet").toObject().value("wallet_id").toString());
    }
    // Fewer than eight would mean that two calls were given the same id.
    QCOMPARE(created.size(), kCount);
    QSet<QString> listed;
    int defaults = 0;
    for (const QJsonValue& w : list(bridge)) {
        listed.insert(w.toObject().value("wallet_id").toString());
        defaults += w.toObject().value("is_default").toBool() ? 1 : 0;
    }
    // A creation that was overwritten by a parallel one would have returned an id that is missing
    // from the list.
    QCOMPARE(listed, created);
    // Every call could have met an empty store and claimed the default, so exactly one flag shows
    // that the writes took turns.
    QCOMPARE(defaults, 1);
    // No temporary file is left behind.
    const QStringList leftovers = QDir(env.path()).entryList({ QStringLiteral("*.tmp") },
                                                            QDir::Files | QDir::Hidden);
    // Names starting with a dot are covered too, because the filter includes QDir::Hidden.
    QCOMPARE(leftovers, QStringList());
}

void TestBackendStore::listingFollowsAStoreReplacedBehindItsBack()
{
    TestEnv env;
    const QString store = env.filePath(QStringLiteral("wallets.json"));
    QuorvelWalletBackend bridge;
    bridge.setWalletFile(store);
    QVERIFY(!ok(bridge, "create_wallet", { { "label", "One" }, { "algorithm", "ml_dsa_65" } }).contains("failed"));
    QCOMPARE(list(bridge).at(0).toObject().value("label").toString(), QStringLiteral("One"));
    QCOMPARE(list(bridge).size(), 1); // served from the keyless copy beside the store

    // Same length, other label, written the way the whole-file import writes (temp file + rename).
    QByteArray text = readAll(store);
    // Both labels have three letters, so the file keeps its size and a check on the length alone
    // would miss the change.
    text.replace("\"label\": \"One\"", "\"label\": \"Two\"");
    QSaveFile save(store);
    QVERIFY(save.open(QIODevice::WriteOnly));
    save.write(text);
    // The store is swapped only here, when the temporary file is renamed over it, so the listing
    // must come after the commit.
    QVERIFY(save.commit());
    QCOMPARE(list(bridge).at(0).toObject().value("label").toString(), QStringLiteral("Two"));

    // A damaged copy is ignored, never passed on.
    QFile copy(env.filePath(QStringLiteral(".wallets.json.list-cache")));
    QVERIFY(copy.exists());
    QVERIFY(copy.open(QIODevice::ReadWrite));
    // The first line is read to find its length and is left as it is. Only bytes after it are
    // overwritten, so the copy still begins correctly and its damage lies in the rest.
    const QByteArray head = copy.readLine();
    copy.seek(head.size());
    copy.write("garbage");
    // Closing writes out the buffered bytes, which have to be on disk before the bridge reads the
    // copy.
    copy.close();
    QCOMPARE(list(bridge).at(0).toObject().value("label").toString(), QStringLiteral("Two"));

    // "init_store" counts from the copy only while the store is the file it was made
    // from: an unreadable store put in its place still asks for recovery.
    QCOMPARE(list(bridge).size(), 1);
    QCOMPARE(ok(bridge, "init_store").value("wallet_count").toInt(), 1);
    QSaveFile broken(store);
    QVERIFY(broken.open(QIODevice::WriteOnly));
    // The first half of the JSON text lacks its closing brackets, so it can't be parsed.
    broken.write(text.left(text.size() / 2));
    QVERIFY(broken.commit());
    const QJsonObject refused = run(bridge, "init_store");
    // A success here would mean that the count still came from the copy and that the damaged store
    // went unnoticed.
    QVERIFY(!refused.value("ok").toBool());
    QVERIFY(hasRecoveryPhrase(refused));
}

QTEST_GUILESS_MAIN(TestBackendStore)
#include "tst_backend_store.moc"
