/*
 * Runs the wallet importer and exporter on real files in a throwaway folder and judges them by
 * what is left on disk as well as by the result they return. Small builders make wallet files as
 * JSON, and small readers fetch bytes, parsed objects, permissions and folder listings for
 * comparison. The tests with a _data function take their inputs and expected error texts from its
 * rows. Where an operation is expected to fail, the destination must keep its old bytes, and
 * nothing new may appear beside a destination whose folder is listed.
 */
#include "WalletExporter.h"
#include "WalletImporter.h"

#include "FileSizeLimit.h"
#include "TestEnv.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

namespace {

// The keys are fixed dummy strings, so two entries with equal address and label compare equal as
// whole objects. An empty label leaves the key out altogether instead of storing an empty string.
QJsonObject wallet(const QString& address, const QString& label = QString())
{
    QJsonObject entry;
    entry.insert(QStringLiteral("address"), address);
    entry.insert(QStringLiteral("public_key_hex"), QStringLiteral("ab01"));
    entry.insert(QStringLiteral("secret_key_hex"), QStringLiteral("cd02"));
    if (!label.isEmpty())
        entry.insert(QStringLiteral("label"), label);
    return entry;
}

// "version" and "wallets" are inserted after the extra keys have been copied, so they replace
// entries of the same name in extra.
QByteArray walletsFile(const QJsonArray& wallets, const QJsonObject& extra = {})
{
    QJsonObject root = extra;
    root.insert(QStringLiteral("version"), 2);
    root.insert(QStringLiteral("wallets"), wallets);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// A file that cannot be opened gives a null array, which compares equal to an empty one. Tests can
// therefore compare "before" and "after" even for a file that does not exist.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Comparing parsed objects ignores whitespace and key order, which suits files that have been
// serialised again. A missing file or broken JSON gives an empty object.
QJsonObject readObject(const QString& path)
{
    return QJsonDocument::fromJson(readAll(path)).object();
}

QFileDevice::Permissions ownerOnly()
{
    return QFileDevice::ReadOwner | QFileDevice::WriteOwner;
}

// Masked down to the nine owner, group and other bits so that the result can be compared for
// equality with ownerOnly().
QFileDevice::Permissions modeOf(const QString& path)
{
    // Qt adds the "user" bits as aliases of the owner bits for the current user.
    return QFile::permissions(path)
        & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
           | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
           | QFileDevice::ExeOther);
}

// Hidden files and folders are included, so a forgotten backup or a dot-named temporary file shows
// up in the list. The order is by name, which keeps comparisons stable.
QStringList entriesBeside(const QString& path)
{
    return QFileInfo(path).absoluteDir().entryList(QDir::Files | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot,
                                                   QDir::Name);
}

// The time part has a resolution of one second, so the optional "-digits" ending leaves room for a
// further backup made within the same second.
const QRegularExpression kBackupName(QStringLiteral(
    "^wallets\\.json\\.bak\\.\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\dZ(-\\d+)?$"));

} // namespace

// Every test function that touches files creates its own TestEnv, so no store, backup or export
// carries over from one row to the next.
class TestWalletFiles : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { quorvelTestInit(); }

    void validation_data();
    void validation();
    void replaceKeepsTimestampedBackups();
    void mergeAppendsOnlyNewAddresses();
    void missingTargetIsWrittenWithoutBackup_data();
    void missingTargetIsWrittenWithoutBackup();
    void refusalsLeaveStoreUntouched_data();
    void refusalsLeaveStoreUntouched();
    void failedWritesLeaveFilesWhole();
    void exportCopies_data();
    void exportCopies();
};

void TestWalletFiles::validation_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no file at all
    QTest::addColumn<QString>("error");      // empty: valid; ends with '*': a prefix
    QTest::addColumn<int>("count");

    const QJsonArray two { wallet("quor1aaa"), wallet("quor1bbb") };
    QJsonObject noPublic = wallet("quor1ccc");
    noPublic.remove(QStringLiteral("public_key_hex"));
    // Here the address key is present but empty, which has to be reported as invalid, not as a
    // missing field.
    QJsonObject emptyAddress = wallet(QString());
    QJsonObject numericSecret = wallet("quor1ddd");
    numericSecret.insert(QStringLiteral("secret_key_hex"), 42);
    QJsonArray many;
    // The number in each address keeps all 20000 entries distinct.
    for (int i = 0; i < 20000; ++i)
        many.append(wallet(QStringLiteral("quor1addr%1").arg(i)));

    // The null array matters: validation() tests isNull() to decide that no source file is written
    // at all.
    QTest::newRow("missing file") << QByteArray() << "File does not exist" << 0;
    QTest::newRow("not json") << QByteArray("wallets, please") << "JSON parse error: *" << 0;
    QTest::newRow("array root") << QByteArray("[]") << "Root element must be a JSON object" << 0;
    QTest::newRow("empty object") << QByteArray("{}") << "Root element is an empty JSON object" << 0;
    QTest::newRow("no version") << QByteArray(R"({"wallets": []})") << "Missing 'version' field" << 0;
    // Only the presence of the version key is required, as a null value passes. The row also shows
    // that an empty wallets list is valid, with a count of 0.
    QTest::newRow("null version") << QByteArray(R"({"version": null, "wallets": []})") << QString() << 0;
    QTest::newRow("no wallets") << QByteArray(R"({"version": 2})") << "Missing 'wallets' array" << 0;
    QTest::newRow("wallets object") << QByteArray(R"({"version": 2, "wallets": {}})") << "'wallets' must be an array"
                                    << 0;
    QTest::newRow("entry not object") << QByteArray(R"({"version": 2, "wallets": [1]})")
                                      << "Wallet at index 0 is not an object" << 0;
    // The first entry is sound, so the message must carry the zero-based index 1 of the second.
    QTest::newRow("missing key") << walletsFile({ wallet("quor1aaa"), noPublic })
                                 << "Wallet at index 1 missing required field: public_key_hex" << 0;
    QTest::newRow("empty address") << walletsFile({ emptyAddress }) << "Wallet at index 0 has invalid address" << 0;
    QTest::newRow("numeric secret") << walletsFile({ numericSecret }) << "Wallet at index 0 has invalid secret_key_hex"
                                    << 0;
    // 100000 opening brackets that are never closed: the parser has to come back with an error
    // instead of running out of stack.
    QTest::newRow("deep nesting") << QByteArray(R"({"version": 2, "wallets": )") + QByteArray(100000, '[')
                                  << "JSON parse error: *" << 0;
    // Validation counts both spellings and does not look for duplicates; matching addresses
    // without regard to case is a matter for the merge.
    QTest::newRow("case duplicates are valid") << walletsFile({ wallet("quor1AAA"), wallet("quor1aaa") }) << QString()
                                               << 2;
    QTest::newRow("valid") << walletsFile(two) << QString() << 2;
    QTest::newRow("large valid") << walletsFile(many) << QString() << 20000;
}

void TestWalletFiles::validation()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, error);
    QFETCH(int, count);

    TestEnv env;
    const QString store = env.writeFile("data/wallets.json", walletsFile({ wallet("quor1store") }));
    const QByteArray storeBefore = readAll(store);
    // Null content selects a path that is never written; anything else becomes the source file.
    const QString source = content.isNull() ? env.filePath("absent.json") : env.writeFile("in.json", content);

    WalletImporter importer;
    const WalletFileValidation validation = importer.validateWalletFile(source);
    // The same source goes through the import as well, so each row also checks that the import
    // accepts and refuses exactly what the validation does.
    const WalletImportResult result = importer.importWallets(source, store, WalletImporter::Replace);

    if (error.isEmpty()) {
        QVERIFY2(validation.valid, qPrintable(validation.error));
        QCOMPARE(validation.walletCount, count);
        QVERIFY(result.ok);
        // A replacement takes over every source entry, so the imported count equals the validated
        // count, even for the row with two spellings of one address.
        QCOMPARE(result.imported, count);
        return;
    }
    QVERIFY(!validation.valid);
    QCOMPARE(validation.walletCount, 0);
    // The star is cut off before comparing: "JSON parse error: *" demands only that the message
    // starts with "JSON parse error: ", since the parser's own wording follows.
    if (error.endsWith(u'*'))
        QVERIFY2(validation.error.startsWith(error.chopped(1)), qPrintable(validation.error));
    else
        QCOMPARE(validation.error, error);

    QVERIFY(!result.ok);
    // The import passes the validator's message on behind a fixed prefix, so the two texts can be
    // checked against each other.
    QCOMPARE(result.error, QStringLiteral("Source file validation failed: ") + validation.error);
    QVERIFY(result.backupPath.isEmpty());
    QCOMPARE(readAll(store), storeBefore);
    // The store must be the only entry in its folder: a refused source leaves neither a backup nor
    // a temporary file.
    QCOMPARE(entriesBeside(store), QStringList { "wallets.json" });
}

void TestWalletFiles::replaceKeepsTimestampedBackups()
{
    TestEnv env;
    const QString store = env.writeFile("data/wallets.json", walletsFile({ wallet("quor1old") }));
    // The store starts out readable by group and others, so the owner-only check at the end proves
    // that the import narrows the permissions instead of carrying them over.
    QFile::setPermissions(store, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                     | QFileDevice::ReadOther);
    const QByteArray original = readAll(store);
    QJsonObject extra;
    // An extra root key that the importer has to carry over; a result rebuilt from the wallets
    // alone would fail the comparison with the source.
    extra.insert(QStringLiteral("format"), QStringLiteral("quorvel.wallets"));
    const QString first = env.writeFile("first.json", walletsFile({ wallet("quor1a"), wallet("quor1b") }, extra));
    const QString second = env.writeFile("second.json", walletsFile({ wallet("quor1c") }));

    WalletImporter importer;
    const WalletImportResult one = importer.importWallets(first, store, WalletImporter::Replace);
    QVERIFY2(one.ok, qPrintable(one.error));
    QCOMPARE(one.imported, 2);
    QCOMPARE(one.duplicates, 0);
    QVERIFY2(kBackupName.match(QFileInfo(one.backupPath).fileName()).hasMatch(), qPrintable(one.backupPath));
    // The backup belongs in the store's own folder, wherever the source file came from.
    QCOMPARE(QFileInfo(one.backupPath).absolutePath(), QFileInfo(store).absolutePath());
    QCOMPARE(readAll(one.backupPath), original);
    QCOMPARE(readObject(store), readObject(first)); // all source keys, re-serialised
    // Taken between the two imports: the second backup must hold these bytes, the outcome of the
    // first import, and not those of the original store.
    const QByteArray afterFirst = readAll(store);

    // Right away, so usually within the same second: the second backup must not be lost.
    const WalletImportResult two = importer.importWallets(second, store, WalletImporter::Replace);
    QVERIFY2(two.ok, qPrintable(two.error));
    QVERIFY(!two.backupPath.isEmpty());
    QVERIFY(two.backupPath != one.backupPath);
    QVERIFY2(kBackupName.match(QFileInfo(two.backupPath).fileName()).hasMatch(), qPrintable(two.backupPath));
    QCOMPARE(readAll(two.backupPath), afterFirst);
    // Checked again after the second import, because a backup name used twice would have
    // overwritten the first one.
    QCOMPARE(readAll(one.backupPath), original);
    QCOMPARE(readObject(store), readObject(second));

    for (const QString& path : { store, one.backupPath, two.backupPath })
        QCOMPARE(modeOf(path), ownerOnly());
    // The temporary file sits in the store's folder under a hidden name and must be gone once the
    // import has succeeded.
    QVERIFY(!QFileInfo::exists(QFileInfo(store).absoluteDir().filePath(".wallets.json.tmp")));
}

void TestWalletFiles::mergeAppendsOnlyNewAddresses()
{
    TestEnv env;
    QJsonObject targetExtra;
    targetExtra.insert(QStringLiteral("format"), QStringLiteral("quorvel.wallets"));
    targetExtra.insert(QStringLiteral("default"), QStringLiteral("quor1Keep"));
    const QString store = env.writeFile(
        "data/wallets.json", walletsFile({ wallet("quor1Keep", "mine"), wallet("quor1other") }, targetExtra));
    const QByteArray original = readAll(store);
    QJsonObject sourceExtra;
    // The source names a default too, so the merge has a real conflict to settle between the two
    // files.
    sourceExtra.insert(QStringLiteral("default"), QStringLiteral("quor1new"));
    // Addresses are matched without regard to case. "QUOR1KEEP" meets "quor1Keep" in the store,
    // "quor1New" is new, and "quor1new" then meets the entry just added from this same file: 1
    // imported, 2 duplicates.
    const QString source = env.writeFile(
        "in.json", walletsFile({ wallet("QUOR1KEEP", "theirs"), wallet("quor1New", "first"),
                                 wallet("quor1new", "second") },
                               sourceExtra));

    WalletImporter importer;
    const WalletImportResult result = importer.importWallets(source, store, WalletImporter::Merge);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.imported, 1);
    QCOMPARE(result.duplicates, 2);
    QCOMPARE(readAll(result.backupPath), original);

    const QJsonObject written = readObject(store);
    QCOMPARE(written.value("format").toString(), QStringLiteral("quorvel.wallets"));
    QCOMPARE(written.value("default").toString(), QStringLiteral("quor1Keep")); // target keys win
    const QJsonArray wallets = written.value("wallets").toArray();
    // Two entries were in the store and one was added. The existing ones keep their places, and
    // the new one goes to the end.
    QCOMPARE(wallets.size(), 3);
    // The label is still "mine": a duplicate in the source does not update the entry it matches.
    QCOMPARE(wallets.at(0).toObject(), wallet("quor1Keep", "mine"));
    QCOMPARE(wallets.at(1).toObject(), wallet("quor1other"));
    // Of two source entries that differ only in case, the first supplies both the spelling and the
    // label.
    QCOMPARE(wallets.at(2).toObject(), wallet("quor1New", "first"));
    QCOMPARE(modeOf(store), ownerOnly());

    // The store merged with itself gains nothing but is rewritten after a backup.
    const WalletImportResult self = importer.importWallets(store, store, WalletImporter::Merge);
    QVERIFY(self.ok);
    QCOMPARE(self.imported, 0);
    // All three entries of the merged store now meet themselves.
    QCOMPARE(self.duplicates, 3);
    QVERIFY(!self.backupPath.isEmpty());
    QCOMPARE(readObject(store), written);
}

void TestWalletFiles::missingTargetIsWrittenWithoutBackup_data()
{
    // The enum travels as an int, so it needs no metatype declaration of its own to serve as a
    // test column; the test casts it back.
    QTest::addColumn<int>("resolution");
    QTest::newRow("replace") << int(WalletImporter::Replace);
    QTest::newRow("merge") << int(WalletImporter::Merge);
    // The resolution settles a conflict with an existing file. With no target there is no
    // conflict, so even Cancel imports.
    QTest::newRow("cancel") << int(WalletImporter::Cancel);
}

void TestWalletFiles::missingTargetIsWrittenWithoutBackup()
{
    QFETCH(int, resolution);
    TestEnv env;
    const QString source = env.writeFile("in.json", walletsFile({ wallet("quor1a"), wallet("quor1b") }));
    // Only the path is built here. The store itself is not created, which the walletFileExists()
    // check confirms before the import.
    const QString store = QDir(env.dataDir()).filePath("wallets.json");

    WalletImporter importer;
    QVERIFY(!WalletImporter::walletFileExists(store));
    const WalletImportResult result =
        importer.importWallets(source, store, static_cast<WalletImporter::ConflictResolution>(resolution));
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.imported, 2);
    // With nothing to save there is no backup, and the empty path is how the result says so.
    QVERIFY(result.backupPath.isEmpty());
    QCOMPARE(readObject(store), readObject(source));
    QCOMPARE(entriesBeside(store), QStringList { "wallets.json" });
}

void TestWalletFiles::refusalsLeaveStoreUntouched_data()
{
    QTest::addColumn<QByteArray>("store");
    QTest::addColumn<int>("resolution");
    QTest::addColumn<QString>("error"); // a prefix

    const QByteArray good = walletsFile({ wallet("quor1store") });
    QTest::newRow("cancel") << good << int(WalletImporter::Cancel) << "Import cancelled by user";
    QTest::newRow("merge into non-json") << QByteArray("{broken") << int(WalletImporter::Merge)
                                         << "Failed to load existing file for merge: JSON parse error: ";
    // An empty object is well-formed JSON but is refused while loading, with the same reason the
    // source validation gives.
    QTest::newRow("merge into empty object")
        << QByteArray("{}") << int(WalletImporter::Merge)
        << "Failed to load existing file for merge: Root element is an empty JSON object";
    // This store loads as a non-empty object and fails only when its list is needed. Merging
    // regardless would lose the content held under "wallets".
    QTest::newRow("merge into a store whose wallets is no list")
        << QByteArray("{\"format\":\"quorvel.wallets\",\"version\":2,\"wallets\":{\"a\":1}}")
        << int(WalletImporter::Merge) << "The existing wallet file has no wallets list";
}

void TestWalletFiles::refusalsLeaveStoreUntouched()
{
    QFETCH(QByteArray, store);
    QFETCH(int, resolution);
    QFETCH(QString, error);

    TestEnv env;
    const QString target = env.writeFile("data/wallets.json", store);
    const QString source = env.writeFile("in.json", walletsFile({ wallet("quor1a") }));

    WalletImporter importer;
    const WalletImportResult result =
        importer.importWallets(source, target, static_cast<WalletImporter::ConflictResolution>(resolution));
    QVERIFY(!result.ok);
    QVERIFY2(result.error.startsWith(error), qPrintable(result.error));
    QCOMPARE(result.imported, 0);
    QVERIFY(result.backupPath.isEmpty());
    // Compared as raw bytes, since even a harmless rewrite of the same data would count as
    // touching the store.
    QCOMPARE(readAll(target), store);
    // A refusal has to come without a backup left behind, so a cancelled or impossible import does
    // not litter the folder.
    QCOMPARE(entriesBeside(target), QStringList { "wallets.json" });
}

void TestWalletFiles::failedWritesLeaveFilesWhole()
{
    TestEnv env;
    const QByteArray storeText = walletsFile({ wallet("quor1store"), wallet("quor1second") });
    const QString store = env.writeFile("data/wallets.json", storeText);
    const QString source = env.writeFile("in.json", walletsFile({ wallet("quor1a") }));
    const QString exportTarget = env.writeFile("export/wallets.json", "previous export");
    WalletImporter importer;
    WalletExporter exporter;

    // Declared outside the block so that the results outlive the size limit and all checks run
    // after it has ended.
    WalletImportResult replace;
    WalletImportResult merge;
    WalletExportResult exported;
    {
        const FileSizeLimit full(64); // smaller than any of the files written below
        replace = importer.importWallets(source, store, WalletImporter::Replace);
        merge = importer.importWallets(source, store, WalletImporter::Merge);
        // Overwriting is allowed here, so the failure can only come from the copy itself and not
        // from the existing target.
        exported = exporter.exportWallets(store, exportTarget, true);
    }

    // No backup, no replacement.
    QVERIFY(!replace.ok);
    QCOMPARE(replace.error, QStringLiteral("Cannot back up the existing wallet file; it was not replaced"));
    QVERIFY(replace.backupPath.isEmpty());
    // Merge goes on without a backup, and its short write is caught before the store is touched.
    QVERIFY(!merge.ok);
    QCOMPARE(merge.error,
             QStringLiteral("Failed to write wallet file: Failed to write all data to temp file: File too large"));
    QCOMPARE(readAll(store), storeText);
    // Covers both failed imports: neither a partly written backup nor a temporary file may remain.
    QCOMPARE(entriesBeside(store), QStringList { "wallets.json" });

    QVERIFY(!exported.ok);
    QCOMPARE(exported.error, QStringLiteral("Failed to copy wallet file: File too large"));
    // The old export survives in full, so the copy must not have been written straight over it.
    QCOMPARE(readAll(exportTarget), QByteArray("previous export"));
    QCOMPARE(entriesBeside(exportTarget), QStringList { "wallets.json" });
}

void TestWalletFiles::exportCopies_data()
{
    QTest::addColumn<QString>("destination"); // "store", "link to store", "existing", "new", "missing source"
    QTest::addColumn<bool>("overwrite");
    QTest::addColumn<QString>("error");

    QTest::newRow("new file") << "new" << false << QString();
    QTest::newRow("existing, keep") << "existing" << false
                                    << "Destination file already exists (use overwrite=true to replace)";
    QTest::newRow("existing, overwrite") << "existing" << true << QString();
    // Overwrite is true on purpose, here and in the link row: permission to replace a file must
    // not extend to the store that is being exported.
    QTest::newRow("the store itself") << "store" << true
                                      << "Destination is the wallet store itself; choose another file";
    QTest::newRow("link to the store") << "link to store" << true
                                       << "Destination is the wallet store itself; choose another file";
    QTest::newRow("missing source") << "missing source" << true << "Source wallet file does not exist";
}

void TestWalletFiles::exportCopies()
{
    QFETCH(QString, destination);
    QFETCH(bool, overwrite);
    QFETCH(QString, error);

    TestEnv env;
    // Not JSON: the export copies bytes and never parses them.
    const QByteArray storeText("not json, copied as is\r\n\x01\x02");
    const QString store = env.writeFile("data/wallets.json", storeText);
    QString source = store;
    QString target = env.filePath("out/wallets.json");
    // The folder is made for every row, since creating the link needs it. In the "new" row it
    // stays empty until the export.
    QDir().mkpath(QFileInfo(target).absolutePath());
    if (destination == "existing") {
        env.writeFile("out/wallets.json", "older export");
    } else if (destination == "store") {
        // QDir::filePath() does not clean the "./" away, so this path names the store with a
        // different spelling, and comparing the two strings would not reveal it.
        target = QDir(env.dataDir()).filePath("./wallets.json");
    } else if (destination == "link to store") {
        // The link is created at target and points to the store, so writing through it would hit
        // the store itself.
        QVERIFY(QFile::link(store, target));
    } else if (destination == "missing source") {
        source = env.filePath("data/none.json");
    }
    // Empty when the target does not exist; for the link, these are the store's own bytes.
    const QByteArray targetBefore = readAll(target);

    WalletExporter exporter;
    QString reason;
    // canExport() looks at the source alone, so it agrees even in the rows where the destination
    // is refused later.
    QCOMPARE(exporter.canExport(source, reason), destination != "missing source");
    const WalletExportResult result = exporter.exportWallets(source, target, overwrite);
    // Checked before the rows part ways, because the store must stay as it was whether the export
    // succeeds or not.
    QCOMPARE(readAll(store), storeText);
    if (!error.isEmpty()) {
        QVERIFY(!result.ok);
        QCOMPARE(result.error, error);
        QVERIFY(result.exportedPath.isEmpty());
        // In the "missing source" row both sides are empty, as no target existed before; the other
        // rows keep what was there.
        QCOMPARE(readAll(target), targetBefore);
        return;
    }
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.exportedPath, target);
    QCOMPARE(readAll(target), storeText);
    // An export contains secret keys just as the store does, so it too must be readable by its
    // owner alone, including when it replaces an older file.
    QCOMPARE(modeOf(target), ownerOnly());
    QCOMPARE(entriesBeside(target), QStringList { "wallets.json" });
}

QTEST_GUILESS_MAIN(TestWalletFiles)
#include "tst_walletfiles.moc"
