/*
 * Exercises EncryptedKeystore through real files, checking both what it returns and what it leaves
 * on disk. A test starts from create, or from a document built with the class's own key derivation
 * and cipher, and loads the file into an object before unlocking, saving or changing the password.
 * The JSON is also read back without that object, so stored fields and file bytes can be compared.
 * A refused call must return false and leave the file as it was, and a refused unlock must hand
 * back an empty payload.
 */
#include "EncryptedKeystore.h"

#include "FileSizeLimit.h"
#include "TestEnv.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// The length is passed because of the NUL inside: without it the array would end after the closing
// brace, at 36 bytes, and the binary part would go untested.
const QByteArray kPayload("{\"accounts\":[{\"secret_key\":\"00ff\"}]}\x00\x01 binary tail", 48);
const QString kPassword = QStringLiteral("correct horse ✓");

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject readObject(const QString& path)
{
    return QJsonDocument::fromJson(readAll(path)).object();
}

void writeObject(const QString& path, const QJsonObject& object)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(object).toJson());
}

// The two overloads run in opposite directions: a JSON value is decoded to bytes, bytes are
// encoded to text. b64(flipFirstBit(b64(value))) therefore decodes, alters and encodes again.
QByteArray b64(const QJsonValue& value)
{
    return QByteArray::fromBase64(value.toString().toLatin1());
}

QString b64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// Flips the lowest bit of the first byte, so 0x00 becomes 0x01, working on the by-value copy. The
// array must hold at least one byte.
QByteArray flipFirstBit(QByteArray bytes)
{
    bytes[0] = char(bytes.at(0) ^ 0x01);
    return bytes;
}

// A file that is cryptographically sound for `iterations` rounds.
QJsonObject keystoreWithIterations(int iterations, const QString& password, const QByteArray& payload)
{
    // Salt and nonce have the sizes roundTrip finds in a created file: 16 bytes make 24 base64
    // characters, 12 bytes make 16. The key is derived with the same count that goes into params,
    // which is what makes the file decryptable.
    const QByteArray salt = EncryptedKeystore::randomBytes(16);
    const QByteArray nonce = EncryptedKeystore::randomBytes(12);
    const QByteArray key = EncryptedKeystore::deriveKey(password, salt, iterations);
    QByteArray ciphertext;
    QByteArray tag;
    if (!EncryptedKeystore::encryptAES256GCM(payload, key, nonce, ciphertext, tag))
        return {};
    QJsonObject params { { "iterations", iterations }, { "salt", b64(salt) } };
    return QJsonObject {
        { "schema_version", 1 },
        { "kdf", QJsonObject { { "algorithm", "pbkdf2-sha3-256" }, { "params", params } } },
        { "encryption", QJsonObject { { "algorithm", "aes-256-gcm" }, { "nonce", b64(nonce) }, { "tag", b64(tag) } } },
        { "public_accounts", QJsonArray() },
        { "encrypted_payload", b64(ciphertext) },
        { "created_at", "2025-01-31T08:05:09Z" },
        { "updated_at", "2025-01-31T08:05:09Z" },
    };
}

// Hidden entries and directories are listed too, so a leftover temporary file would show up in the
// exact comparisons. Sorting by name fixes the order they rely on.
QStringList filesIn(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class TestKeystore : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { quorvelTestInit(); }

    void roundTrip();
    void wrongPasswordChangesNothing();
    void damagedFilesAreRefused_data();
    void damagedFilesAreRefused();
    void saveAndChangePassword();
    void unloadedKeystoreRefuses();
    void failedWriteKeepsFileAndObject();
};

void TestKeystore::roundTrip()
{
    TestEnv env;
    const QString path = env.filePath("keystore.json");
    QVERIFY(EncryptedKeystore::create(path, kPayload, kPassword));

    const QJsonObject doc = readObject(path);
    QCOMPARE(doc.value("schema_version").toInt(), 1);
    QCOMPARE(doc.value("kdf")["params"]["iterations"].toInt(), 200000);
    QCOMPARE(doc.value("kdf")["params"]["salt"].toString().size(), 24);
    QCOMPARE(doc.value("encryption")["nonce"].toString().size(), 16);
    QCOMPARE(doc.value("encryption")["tag"].toString().size(), 24);
    // GCM adds no padding, so the ciphertext is as long as the payload; the tag is stored apart.
    QCOMPARE(b64(doc.value("encrypted_payload")).size(), kPayload.size());
    // The payload holds this key name in the clear, so finding it in the file would mean it was
    // written unencrypted.
    QVERIFY(!readAll(path).contains("secret_key"));
    // The mask keeps the owner, group and other bits and drops Qt's separate user bits (0x0700),
    // which describe the current user. What remains must be read and write for the owner alone,
    // 0x6000.
    QCOMPARE((QFile::permissions(path) & QFileDevice::Permissions(0x7077)), QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    EncryptedKeystore keystore;
    QVERIFY(keystore.load(path));
    QByteArray payload;
    QVERIFY(keystore.unlock(kPassword, payload));
    QCOMPARE(payload, kPayload);

    const KeystoreInfo info = keystore.readInfo();
    QCOMPARE(info.schemaVersion, 1);
    QCOMPARE(info.kdfAlgorithm, QStringLiteral("pbkdf2-sha3-256"));
    QCOMPARE(info.encryptionAlgorithm, QStringLiteral("aes-256-gcm"));
    QCOMPARE(info.kdfParams.value("iterations").toInt(), 200000);
    QCOMPARE(info.publicAccountCount, 0);
    QVERIFY(info.createdAt.isValid());
    QCOMPARE(info.createdAt, info.updatedAt);
    QCOMPARE(filesIn(env.path()), QStringList({ "data", "keystore.json" }));
}

void TestKeystore::wrongPasswordChangesNothing()
{
    TestEnv env;
    const QString path = env.filePath("keystore.json");
    QVERIFY(EncryptedKeystore::create(path, kPayload, kPassword));
    const QByteArray before = readAll(path);

    EncryptedKeystore keystore;
    QVERIFY(keystore.load(path));
    // Filled beforehand, so the empty check below proves that a failed unlock clears the caller's
    // buffer.
    QByteArray payload("left from before");
    QVERIFY(!keystore.unlock(QStringLiteral("wrong"), payload));
    QVERIFY(payload.isEmpty());
    QVERIFY(!keystore.changePassword(QStringLiteral("wrong"), QStringLiteral("new")));
    QCOMPARE(readAll(path), before);
    QVERIFY(keystore.unlock(kPassword, payload));
    QCOMPARE(payload, kPayload);
}

void TestKeystore::damagedFilesAreRefused_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("ciphertext bit") << "ciphertext";
    QTest::newRow("tag bit") << "tag";
    QTest::newRow("nonce bit") << "nonce";
    QTest::newRow("salt bit") << "salt";
    // The first 4 bytes still match the real tag, so it is the length that has to be refused.
    QTest::newRow("tag shortened to 4 bytes") << "short tag";
    QTest::newRow("nonce of 16 bytes") << "long nonce";
    QTest::newRow("nonce not base64") << "nonce text";
    QTest::newRow("iterations missing") << "no iterations";
    // The text spells the accepted count 200000, so only the JSON type is wrong.
    QTest::newRow("iterations as text") << "text iterations";
    // Password, tag and ciphertext all fit here, so only a lower bound on the count can refuse it.
    QTest::newRow("sound file, 1000 iterations") << "low iterations";
    QTest::newRow("sound file, 20000000 iterations") << "high iterations";
    QTest::newRow("no keystore keys") << "empty object";
}

void TestKeystore::damagedFilesAreRefused()
{
    QFETCH(QString, damage);
    TestEnv env;
    const QString path = env.filePath("keystore.json");
    QVERIFY(EncryptedKeystore::create(path, kPayload, kPassword));
    QJsonObject doc = readObject(path);
    QJsonObject encryption = doc.value("encryption").toObject();
    QJsonObject kdf = doc.value("kdf").toObject();
    QJsonObject params = kdf.value("params").toObject();

    if (damage == "ciphertext") {
        doc["encrypted_payload"] = b64(flipFirstBit(b64(doc.value("encrypted_payload"))));
    } else if (damage == "tag") {
        encryption["tag"] = b64(flipFirstBit(b64(encryption.value("tag"))));
    } else if (damage == "nonce") {
        encryption["nonce"] = b64(flipFirstBit(b64(encryption.value("nonce"))));
    } else if (damage == "salt") {
        params["salt"] = b64(flipFirstBit(b64(params.value("salt"))));
    } else if (damage == "short tag") {
        encryption["tag"] = b64(b64(encryption.value("tag")).left(4));
    } else if (damage == "long nonce") {
        encryption["nonce"] = b64(b64(encryption.value("nonce")) + QByteArray(4, '\0'));
    } else if (damage == "nonce text") {
        encryption["nonce"] = QStringLiteral("not*base64!");
    } else if (damage == "no iterations") {
        params.remove("iterations");
    } else if (damage == "text iterations") {
        params["iterations"] = QStringLiteral("200000");
    } else if (damage == "low iterations") {
        doc = keystoreWithIterations(1000, kPassword, kPayload);
    } else if (damage == "high iterations") {
        // Only the count is raised: refusing must not cost the 20M rounds.
        params["iterations"] = 20000000;
    } else if (damage == "empty object") {
        doc = QJsonObject { { "unrelated", true } };
    }
    // These two replaced doc as a whole, and writing back the parts taken from the first file
    // would undo that. The parts are copies, so changes made to them reach doc only through these
    // assignments, params into kdf first.
    if (damage != "low iterations" && damage != "empty object") {
        kdf["params"] = params;
        doc["kdf"] = kdf;
        doc["encryption"] = encryption;
    }
    writeObject(path, doc);
    const QByteArray before = readAll(path);

    EncryptedKeystore keystore;
    // Loading succeeds even for the object without keystore keys; the contents are judged at
    // unlock.
    QVERIFY(keystore.load(path));
    QByteArray payload("left from before");
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!keystore.unlock(kPassword, payload));
    QVERIFY(payload.isEmpty());
    // The limit is in milliseconds. 20000000 rounds would be a hundred times the work of the usual
    // 200000, so the count has to be checked before the key is derived.
    QVERIFY(timer.elapsed() < 10000);
    QVERIFY(!keystore.changePassword(kPassword, QStringLiteral("other")));
    QCOMPARE(readAll(path), before);
}

void TestKeystore::saveAndChangePassword()
{
    TestEnv env;
    const QString path = env.filePath("keystore.json");
    // A file with another (accepted) count: save keeps it, changePassword resets it.
    writeObject(path, keystoreWithIterations(210000, kPassword, kPayload));

    EncryptedKeystore keystore;
    QVERIFY(keystore.load(path));
    const QJsonObject kdfBefore = readObject(path).value("kdf").toObject();
    const QString created = readObject(path).value("created_at").toString();

    const QByteArray second("second payload");
    // save needs no unlock first and accepts a password the file was never locked with, because
    // the payload is replaced outright.
    QVERIFY(keystore.save(second, QStringLiteral("pass two")));
    const QJsonObject afterFirstSave = readObject(path);
    // Same payload, password and salt give the same key, so the differences checked below come
    // from a fresh nonce. GCM must not reuse a nonce under one key.
    QVERIFY(keystore.save(second, QStringLiteral("pass two")));
    const QJsonObject afterSecondSave = readObject(path);
    QCOMPARE(afterSecondSave.value("kdf").toObject(), kdfBefore);
    QCOMPARE(afterSecondSave.value("created_at").toString(), created);
    QVERIFY(afterSecondSave.value("encryption")["nonce"] != afterFirstSave.value("encryption")["nonce"]);
    QVERIFY(afterSecondSave.value("encryption")["tag"] != afterFirstSave.value("encryption")["tag"]);
    QVERIFY(afterSecondSave.value("encrypted_payload") != afterFirstSave.value("encrypted_payload"));

    EncryptedKeystore reread;
    QVERIFY(reread.load(path));
    QByteArray payload;
    QVERIFY(!reread.unlock(kPassword, payload));
    QVERIFY(reread.unlock(QStringLiteral("pass two"), payload));
    QCOMPARE(payload, second);

    QVERIFY(keystore.changePassword(QStringLiteral("pass two"), QStringLiteral("pass three")));
    const QJsonObject changed = readObject(path);
    // Back from 210000 to the count that create uses; the salt is new as well.
    QCOMPARE(changed.value("kdf")["params"]["iterations"].toInt(), 200000);
    QVERIFY(changed.value("kdf")["params"]["salt"] != kdfBefore.value("params")["salt"]);
    QVERIFY(reread.load(path));
    QVERIFY(!reread.unlock(QStringLiteral("pass two"), payload));
    QVERIFY(reread.unlock(QStringLiteral("pass three"), payload));
    QCOMPARE(payload, second);
    QCOMPARE((QFile::permissions(path) & QFileDevice::Permissions(0x7077)), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QCOMPARE(filesIn(env.path()), QStringList({ "data", "keystore.json" }));
}

void TestKeystore::unloadedKeystoreRefuses()
{
    TestEnv env;
    const QString path = env.writeFile("not-json.json", "nope");
    EncryptedKeystore keystore;
    // Text that is not JSON and a path that does not exist both leave the object unloaded, and the
    // calls that follow must then fail without writing.
    QVERIFY(!keystore.load(path));
    QVERIFY(!keystore.load(env.filePath("missing.json")));
    QByteArray payload;
    QVERIFY(!keystore.unlock(kPassword, payload));
    QVERIFY(!keystore.save(kPayload, kPassword));
    QVERIFY(!keystore.changePassword(kPassword, kPassword));
    QCOMPARE(readAll(path), QByteArray("nope"));

    // readInfo has no failure result; with nothing loaded it gives zero counts, empty strings and
    // invalid dates.
    const KeystoreInfo info = keystore.readInfo();
    QCOMPARE(info.schemaVersion, 0);
    QVERIFY(info.kdfAlgorithm.isEmpty());
    QVERIFY(info.kdfParams.isEmpty());
    QVERIFY(info.encryptionAlgorithm.isEmpty());
    QCOMPARE(info.publicAccountCount, 0);
    QVERIFY(!info.createdAt.isValid());
    QVERIFY(!info.updatedAt.isValid());
}

void TestKeystore::failedWriteKeepsFileAndObject()
{
    TestEnv env;
    const QString path = env.filePath("keystore.json");
    QVERIFY(EncryptedKeystore::create(path, kPayload, kPassword));
    const QByteArray before = readAll(path);
    EncryptedKeystore keystore;
    QVERIFY(keystore.load(path));

    {
        // The guard lasts only for this block. With its field names, salt, nonce and tag a
        // keystore document is well over 64 bytes, so none of the three writes can fit.
        const FileSizeLimit full(64);
        QVERIFY(!keystore.save(QByteArray("new payload"), QStringLiteral("new")));
        QVERIFY(!keystore.changePassword(kPassword, QStringLiteral("new")));
        QVERIFY(!EncryptedKeystore::create(env.filePath("other.json"), kPayload, kPassword));
    }
    QCOMPARE(readAll(path), before);
    QCOMPARE(filesIn(env.path()), QStringList({ "data", "keystore.json" }));
    // The object still matches the file.
    QByteArray payload;
    // If a failed save had already replaced the document in memory, the old password would no
    // longer work here.
    QVERIFY(keystore.unlock(kPassword, payload));
    QCOMPARE(payload, kPayload);
}

QTEST_GUILESS_MAIN(TestKeystore)
#include "tst_keystore.moc"
