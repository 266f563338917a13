#include "TestEnv.h"
#include "WalletSecuritySettings.h"

#include <QProcess>
#include <QSettings>
#include <QtTest>

// Vectors computed independently with Python's hashlib.pbkdf2_hmac("sha256", pw, salt, 200000, 32).
namespace {

const QByteArray kSalt = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
const char kHorseHash[] = "5201b39cf5575440e5063f6e00d88ad09423ed67a885b6161f1693c88b4fd429";
const char kUnicodeHash[] = "c0550fc7f0483176b9ce9acca9be190685a325e30663d3c7fc3bef3729b887e2";
const QString kUnicodePassword = QString::fromUtf8("p\xc3\xa4ssw\xc3\xb6rd\xe2\x9c\x93");

void storeVerifier(const QString& saltText, const QString& hashText)
{
    QSettings settings;
    settings.setValue(WalletSecuritySettings::kSaltKey, saltText);
    settings.setValue(WalletSecuritySettings::kHashKey, hashText);
}

QByteArray pythonDerive(const QString& password, const QByteArray& salt)
{
    QProcess python;
    python.start(TestEnv::python(), {QStringLiteral("-c"),
        QStringLiteral("import sys,hashlib; pw=sys.stdin.buffer.read(); "
                       "print(hashlib.pbkdf2_hmac('sha256', pw, bytes.fromhex(sys.argv[1]), 200000, 32).hex())"),
        QString::fromLatin1(salt.toHex())});
    python.write(password.toUtf8());
    python.closeWriteChannel();
    if (!python.waitForFinished(30000))
        return QByteArray();
    return python.readAllStandardOutput().trimmed();
}

} // namespace

class TestSecurity : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { quorvelTestInit(); }
    void derive_data();
    void derive();
    void verify_data();
    void verify();
    void halfStoredVerifier();
    void encryptionSwitch();
    void storeAndClear();
};

void TestSecurity::derive_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<QByteArray>("expectedHex");
    QTest::newRow("ascii") << "correct horse" << kSalt << QByteArray(kHorseHash);
    QTest::newRow("non-ascii utf-8") << kUnicodePassword << kSalt << QByteArray(kUnicodeHash);
    QTest::newRow("single char") << "a" << kSalt
                                 << QByteArray("17e7959c03894687627e953aede2fa9eff0c9222105e75093635df87295e910f");
    QTest::newRow("empty password") << "" << kSalt << QByteArray();
    QTest::newRow("empty salt") << "correct horse" << QByteArray() << QByteArray();
}

void TestSecurity::derive()
{
    QFETCH(QString, password);
    QFETCH(QByteArray, salt);
    QFETCH(QByteArray, expectedHex);
    QCOMPARE(WalletSecuritySettings::deriveVerifier(password, salt).toHex(), expectedHex);
}

void TestSecurity::verify_data()
{
    QTest::addColumn<QString>("saltText");
    QTest::addColumn<QString>("hashText");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");

    const QString salt = QString::fromLatin1(kSalt.toBase64());
    const QString horse = QString::fromLatin1(kHorseHash);
    QTest::newRow("right") << salt << horse << "correct horse" << true;
    QTest::newRow("upper-case hash") << salt << horse.toUpper() << "correct horse" << true;
    QTest::newRow("wrong") << salt << horse << "correct horsE" << false;
    QTest::newRow("trailing space counts") << salt << horse << "correct horse " << false;
    QTest::newRow("empty") << salt << horse << "" << false;
    QTest::newRow("non-ascii right") << salt << QString::fromLatin1(kUnicodeHash) << kUnicodePassword << true;
    // Same letters, decomposed: other UTF-8 bytes, so not the same password.
    QTest::newRow("non-ascii decomposed")
        << salt << QString::fromLatin1(kUnicodeHash)
        << QString::fromUtf8("pa\xcc\x88sswo\xcc\x88rd\xe2\x9c\x93") << false;
    QTest::newRow("31-byte hash") << salt << horse.left(62) << "correct horse" << false;
    QTest::newRow("hash not hex") << salt << "zzzz" << "correct horse" << false;
    QTest::newRow("salt not base64") << "!!!!" << horse << "correct horse" << false;
}

void TestSecurity::verify()
{
    QFETCH(QString, saltText);
    QFETCH(QString, hashText);
    QFETCH(QString, password);
    QFETCH(bool, accepted);
    TestEnv env;
    storeVerifier(saltText, hashText);
    QVERIFY(WalletSecuritySettings::hasTransferPassword());
    QCOMPARE(WalletSecuritySettings::verifyTransferPassword(password), accepted);
}

void TestSecurity::halfStoredVerifier()
{
    TestEnv env;
    QVERIFY(!WalletSecuritySettings::hasTransferPassword());
    QVERIFY(!WalletSecuritySettings::verifyTransferPassword("correct horse"));

    QSettings().setValue(WalletSecuritySettings::kSaltKey, QString::fromLatin1(kSalt.toBase64()));
    QVERIFY(!WalletSecuritySettings::hasTransferPassword());
    QVERIFY(!WalletSecuritySettings::verifyTransferPassword("correct horse"));
}

void TestSecurity::encryptionSwitch()
{
    TestEnv env;
    QSettings().setValue(WalletSecuritySettings::kWalletEncryptionKey, true);
    QVERIFY(!WalletSecuritySettings::walletEncryptionEnabled());

    storeVerifier(QString::fromLatin1(kSalt.toBase64()), QString::fromLatin1(kHorseHash));
    QVERIFY(WalletSecuritySettings::walletEncryptionEnabled());

    QVERIFY(WalletSecuritySettings::clearTransferPassword());
    QVERIFY(!WalletSecuritySettings::hasTransferPassword());
    QVERIFY(!WalletSecuritySettings::walletEncryptionEnabled());
    QVERIFY(QSettings().value(WalletSecuritySettings::kWalletEncryptionKey).toBool());
}

void TestSecurity::storeAndClear()
{
    TestEnv env;
    QVERIFY(!WalletSecuritySettings::storeTransferPassword("short7!"));
    QVERIFY(!WalletSecuritySettings::hasTransferPassword());

    QVERIFY(WalletSecuritySettings::storeTransferPassword(kUnicodePassword));
    const QString saltText = QSettings().value(WalletSecuritySettings::kSaltKey).toString();
    const QString hashText = QSettings().value(WalletSecuritySettings::kHashKey).toString();
    QCOMPARE(saltText.size(), 24);
    const QByteArray salt = QByteArray::fromBase64(saltText.toLatin1());
    QCOMPARE(salt.size(), 16);
    QCOMPARE(hashText.size(), 64);
    QCOMPARE(hashText, hashText.toLower());
    QCOMPARE(pythonDerive(kUnicodePassword, salt), hashText.toLatin1());
    QVERIFY(WalletSecuritySettings::verifyTransferPassword(kUnicodePassword));
    QVERIFY(!WalletSecuritySettings::verifyTransferPassword("password"));

    // Replacing draws a fresh salt; the old password stops working.
    QVERIFY(WalletSecuritySettings::storeTransferPassword("another password"));
    QVERIFY(QSettings().value(WalletSecuritySettings::kSaltKey).toString() != saltText);
    QVERIFY(!WalletSecuritySettings::verifyTransferPassword(kUnicodePassword));
    QVERIFY(WalletSecuritySettings::verifyTransferPassword("another password"));

    QVERIFY(WalletSecuritySettings::clearTransferPassword());
    QVERIFY(!WalletSecuritySettings::verifyTransferPassword("another password"));
}

QTEST_GUILESS_MAIN(TestSecurity)
#include "tst_security.moc"
