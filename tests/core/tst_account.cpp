/*
 * Checks the starting values of WalletAccount, the wiping of its secrets, its trip through
 * QVariant and its two JSON forms. The public form carries times and the algorithm but no secret
 * key; the secret form carries both keys but no label or address. Qt Test calls initTestCase once
 * before the other slots, and each test then builds its own accounts, so they share no account
 * state.
 */
#include "TestEnv.h"
#include "WalletAccount.h"

#include <QJsonDocument>
#include <QtTest>

class TestAccount : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { quorvelTestInit(); }
    void defaults();
    void clearSecretsKeepsSharedCopies();
    void secretFormRoundTrip();
    void readers_data();
    void readers();
    void travelsInVariants();
};

void TestAccount::defaults()
{
    const WalletAccount account;
    QCOMPARE(account.algId, 4099);
    QCOMPARE(account.algName, QStringLiteral("ml_dsa_65"));
    QVERIFY(!account.hasSecretKey());
    QVERIFY(!account.isDefault);

    const QJsonObject pub = account.toPublicJson();
    // An unset time is written as an empty string. A missing key would give an undefined value,
    // which is not equal to it, so this also proves that the key is present.
    QCOMPARE(pub.value("created_at"), QJsonValue(QString()));
    QCOMPARE(pub.value("last_used_at"), QJsonValue(QString()));
    QCOMPARE(pub.value("alg_id"), QJsonValue(4099));
    QVERIFY(!pub.contains("secret_key"));

    const QJsonObject secret = account.toSecretJson();
    QCOMPARE(secret.value("public_key"), QJsonValue(QString()));
    QCOMPARE(secret.value("secret_key"), QJsonValue(QString()));
    // The seed is written as an explicit null, unlike the empty keys above, which become empty
    // strings.
    QVERIFY(secret.contains("seed"));
    QVERIFY(secret.value("seed").isNull());
    QVERIFY(!secret.contains("label"));
    QVERIFY(!secret.contains("address"));
}

void TestAccount::clearSecretsKeepsSharedCopies()
{
    WalletAccount account;
    account.secretKey = QByteArray::fromHex("00112233445566778899");
    // QByteArray shares its buffer between copies until one of them is modified, so both accounts
    // now point at the same key bytes. Wiping one in place without regard to that would also
    // destroy the key of the other.
    const WalletAccount copy = account;
    // constData() does not detach, so this is the address of the shared buffer and not of a fresh
    // copy.
    const char* sharedBytes = copy.secretKey.constData();

    account.clearSecrets();
    QVERIFY(!account.hasSecretKey());
    QCOMPARE(copy.secretKey, QByteArray::fromHex("00112233445566778899"));
    // The unchanged address shows that the copy still holds the original buffer, not merely equal
    // bytes.
    QCOMPARE(copy.secretKey.constData(), sharedBytes);

    // Clearing an account that has no secret key must work too, and must leave the public key
    // alone.
    WalletAccount empty;
    empty.publicKey = "pk";
    empty.clearSecrets();
    QCOMPARE(empty.publicKey, QByteArray("pk"));
    QVERIFY(!empty.hasSecretKey());
}

void TestAccount::secretFormRoundTrip()
{
    WalletAccount account;
    account.accountId = "acc-1";
    account.label = "Main";
    account.address = "quor1qqqqq";
    // The algorithm values differ from the defaults 4099 and ml_dsa_65, so a reader that ignored
    // the JSON would be noticed.
    account.algId = 4097;
    account.algName = "dilithium3";
    account.publicKey = QByteArray::fromHex("abcdef01");
    // The leading zero byte must survive as the digits 00; dropping it would shorten the key from
    // three bytes to two.
    account.secretKey = QByteArray::fromHex("00ff10");
    account.createdAt = QDateTime(QDate(2025, 1, 31), QTime(8, 5, 9), Qt::UTC);
    account.isDefault = true;

    const QJsonObject secret = account.toSecretJson();
    QCOMPARE(secret.value("public_key").toString(), QStringLiteral("abcdef01"));
    QCOMPARE(secret.value("secret_key").toString(), QStringLiteral("00ff10"));

    const WalletAccount back = WalletAccount::fromSecretJson(secret);
    QCOMPARE(back.accountId, account.accountId);
    QCOMPARE(back.algId, 4097);
    QCOMPARE(back.algName, QStringLiteral("dilithium3"));
    QCOMPARE(back.publicKey, account.publicKey);
    QCOMPARE(back.secretKey, account.secretKey);
    // The remaining fields were set above but do not travel in the secret form, so they come back
    // at their empty or false state.
    QVERIFY(back.label.isEmpty());
    QVERIFY(back.address.isEmpty());
    QVERIFY(!back.createdAt.isValid());
    QVERIFY(!back.isDefault);

    QCOMPARE(account.toPublicJson().value("created_at").toString(), QStringLiteral("2025-01-31T08:05:09Z"));
}

void TestAccount::readers_data()
{
    // secretForm picks the reader for the row. An empty createdAt means that the account must end
    // up without a valid time.
    QTest::addColumn<bool>("secretForm");
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("algId");
    QTest::addColumn<QString>("algName");
    QTest::addColumn<QByteArray>("secretKey");
    QTest::addColumn<QString>("createdAt");

    QTest::newRow("secret upper-case hex") << true << QByteArray(R"({"alg_id":4098,"alg_name":"sphincs_shake_128s","secret_key":"0A0bFF"})")
                                          << 4098 << "sphincs_shake_128s" << QByteArray::fromHex("0a0bff") << QString();
    // Characters that are not hex digits are skipped, so 0a:zz:0b yields the two bytes 0a and 0b
    // and the key is not rejected.
    QTest::newRow("secret hex with junk") << true << QByteArray(R"({"alg_id":4099,"secret_key":"0a:zz:0b"})")
                                          << 4099 << QString() << QByteArray::fromHex("0a0b") << QString();
    // A missing name becomes empty in the secret form, while the public rows below keep ml_dsa_65.
    QTest::newRow("secret without alg_name") << true << QByteArray(R"({"alg_id":4099})")
                                             << 4099 << QString() << QByteArray() << QString();
    // A number held as text is not converted, so the id becomes 0 even though the digits are
    // valid.
    QTest::newRow("secret alg_id as text") << true << QByteArray(R"({"alg_id":"4099","alg_name":"x"})")
                                           << 0 << "x" << QByteArray() << QString();
    QTest::newRow("public without alg_id") << false << QByteArray(R"({"label":"a"})")
                                           << 0 << "ml_dsa_65" << QByteArray() << QString();
    // A fractional id gives 0 and is not cut down to 4099, unlike the fraction row for
    // SafeNumbers, where 12.9 becomes 12.
    QTest::newRow("public fractional alg_id") << false << QByteArray(R"({"alg_id":4099.5})")
                                              << 0 << "ml_dsa_65" << QByteArray() << QString();
    // 1e12 is whole but larger than the int maximum of 2147483647, so it also falls to 0.
    QTest::newRow("public alg_id beyond int") << false << QByteArray(R"({"alg_id":1e12})")
                                              << 0 << "ml_dsa_65" << QByteArray() << QString();
    // The public reader ignores a secret_key found in its input. The name stays at its default
    // because it is not derived from the id 4097.
    QTest::newRow("public time") << false << QByteArray(R"({"alg_id":4097,"created_at":"2025-01-31T08:05:09Z","secret_key":"00"})")
                                 << 4097 << "ml_dsa_65" << QByteArray() << "2025-01-31T08:05:09Z";
    QTest::newRow("public bad time") << false << QByteArray(R"({"created_at":"yesterday"})")
                                     << 0 << "ml_dsa_65" << QByteArray() << QString();
}

void TestAccount::readers()
{
    QFETCH(bool, secretForm);
    QFETCH(QByteArray, json);
    QFETCH(int, algId);
    QFETCH(QString, algName);
    QFETCH(QByteArray, secretKey);
    QFETCH(QString, createdAt);

    const QJsonObject object = QJsonDocument::fromJson(json).object();
    const WalletAccount account = secretForm ? WalletAccount::fromSecretJson(object)
                                             : WalletAccount::fromPublicJson(object);
    QCOMPARE(account.algId, algId);
    QCOMPARE(account.algName, algName);
    QCOMPARE(account.secretKey, secretKey);
    // An invalid time is mapped to an empty string, so a single text column covers both outcomes.
    QCOMPARE(account.createdAt.isValid() ? account.createdAt.toString(Qt::ISODate) : QString(), createdAt);
    QVERIFY(!account.isDefault);
}

void TestAccount::travelsInVariants()
{
    WalletAccount account;
    account.accountId = "a";
    const QVariant variant = QVariant::fromValue(account);
    // Lookup by name succeeds only for a type already registered under exactly this spelling.
    QCOMPARE(QMetaType::fromName("WalletAccount"), QMetaType::fromType<WalletAccount>());
    QCOMPARE(variant.value<WalletAccount>().accountId, QStringLiteral("a"));
}

QTEST_GUILESS_MAIN(TestAccount)
#include "tst_account.moc"
