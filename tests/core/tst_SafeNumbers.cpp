/*
 * Checks with Qt Test how SafeNumbers reads numbers from JSON and text and how it adds without
 * wrapping. Each _data slot fills a table, and Qt Test runs the slot of the same base name once
 * per row. Those slots first compare whether a value came back and only then the value, so a
 * refused input stays distinct from a real zero.
 */
#include "SafeNumbers.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <limits>

class TestSafeNumbers : public QObject
{
    Q_OBJECT
private slots:
    void unsignedJson_data();
    void unsignedJson();
    void signedText_data();
    void signedText();
    void saturation();
};

void TestSafeNumbers::unsignedJson_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<quint64>("value");
    QTest::newRow("int") << QByteArray("42") << true << quint64(42);
    QTest::newRow("fraction truncates") << QByteArray("12.9") << true << quint64(12);
    // 2^53 + 1 is the first whole number a double cannot hold. A path through double would give
    // 9007199254740992, so the row passes only if the integer stays exact from parser to result.
    QTest::newRow("exact above 2^53") << QByteArray("9007199254740993") << true << quint64(9007199254740993ull);
    QTest::newRow("negative") << QByteArray("-1") << false << quint64(0);
    // One past the quint64 maximum, yet exact as a double, so the range has to be tested before
    // any cast.
    QTest::newRow("2^64 double") << QByteArray("18446744073709551616") << false << quint64(0);
    QTest::newRow("huge double") << QByteArray("1e300") << false << quint64(0);
    QTest::newRow("hex text") << QByteArray("\"0x1a\"") << true << quint64(26);
    QTest::newRow("bare 0x") << QByteArray("\"0x\"") << false << quint64(0);
    QTest::newRow("max text") << QByteArray("\"18446744073709551615\"") << true << std::numeric_limits<quint64>::max();
    QTest::newRow("overflow text") << QByteArray("\"18446744073709551616\"") << false << quint64(0);
    QTest::newRow("signed text") << QByteArray("\"-5\"") << false << quint64(0);
    QTest::newRow("bool") << QByteArray("true") << false << quint64(0);
}

void TestSafeNumbers::unsignedJson()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, readable);
    QFETCH(quint64, value);
    // The fragment is wrapped in an object because a bare number is not accepted as a document by
    // every Qt version. Text rows bring their own quotes.
    const QJsonValue v = QJsonDocument::fromJson("{\"v\":" + json + "}").object().value("v");
    const auto got = SafeNumbers::jsonToUInt64(v);
    QCOMPARE(got.has_value(), readable);
    if (readable)
        QCOMPARE(*got, value);
}

void TestSafeNumbers::signedText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<qint64>("value");
    // The magnitude is one more than the qint64 maximum, so negating a value first read as
    // positive would overflow.
    QTest::newRow("min") << "-9223372036854775808" << true << std::numeric_limits<qint64>::min();
    QTest::newRow("below min") << "-9223372036854775809" << false << qint64(0);
    QTest::newRow("above max") << "9223372036854775808" << false << qint64(0);
    QTest::newRow("hex") << " 0xff " << true << qint64(255);
    QTest::newRow("double sign") << "--1" << false << qint64(0);
    QTest::newRow("empty") << "" << false << qint64(0);
    // Qt's conversion stops at a NUL; the text as a whole is not a number.
    QTest::newRow("embedded NUL") << QString::fromUtf8("12\0" "3", 4) << false << qint64(0);
    QTest::newRow("space after sign") << "- 12" << false << qint64(0);
}

void TestSafeNumbers::signedText()
{
    QFETCH(QString, text);
    QFETCH(bool, readable);
    QFETCH(qint64, value);
    const auto got = SafeNumbers::textToInt64(text);
    QCOMPARE(got.has_value(), readable);
    if (readable)
        QCOMPARE(*got, value);
}

void TestSafeNumbers::saturation()
{
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    constexpr qint64 min = std::numeric_limits<qint64>::min();
    QCOMPARE(SafeNumbers::saturatingAdd(max, qint64(1)), max);
    QCOMPARE(SafeNumbers::saturatingAdd(min, qint64(-1)), min);
    QCOMPARE(SafeNumbers::saturatingAdd(qint64(-5), qint64(3)), qint64(-2));
    // Plain unsigned addition would wrap to 0 here.
    QCOMPARE(SafeNumbers::saturatingAdd(std::numeric_limits<quint64>::max(), quint64(1)),
             std::numeric_limits<quint64>::max());
}

QTEST_GUILESS_MAIN(TestSafeNumbers)
#include "tst_SafeNumbers.moc"
