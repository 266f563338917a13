/*
 * Feeds whole replies to JsonListText as bytes, one data row per run. An accepted reply is split
 * into its list and the remaining envelope, and both are compared with what QJsonDocument makes of
 * the same bytes. A refused reply must give false and leave both outputs empty. Between the two
 * sits a list whose outline is sound but whose elements are not: it is cut without complaint, and
 * the error appears on reading.
 */
#include "JsonListText.h"
#include "TestEnv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// A long list cut out of a reply as text must read back exactly as the whole
// reply parsed at once would, and anything it cannot follow must be left to
// that full parse.
class TestJsonListText : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quorvelTestInit(); }
    void cutReadsAsTheWholeParse_data();
    void cutReadsAsTheWholeParse();
    void otherShapesAreLeftToTheFullParse_data();
    void otherShapesAreLeftToTheFullParse();
    void brokenElementIsFoundWhenRead();
};

void TestJsonListText::cutReadsAsTheWholeParse_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("compact") << QByteArray(R"({"ok":true,"result":{"items":[{"hash":"0xa","block_height":3},{"hash":"0xb"}]}})");
    QTest::newRow("spaced, items last")
        << QByteArray(" {\n \"ok\" : true ,\n \"result\" : { \"count\" : 2 , \"items\" : [ 1 , {\"a\" : [ ] } ] } }\n");
    QTest::newRow("empty list") << QByteArray(R"({"ok":true,"result":{"items":[]}})");
    QTest::newRow("empty list with space") << QByteArray(R"({"ok":true,"result":{"items":[  ]}})");
    // Brackets, commas and quotes inside strings must not count as structure. The row holds four
    // elements: the escaped quote in the first does not end its string, while the third is one
    // escaped backslash, so the quote after it does.
    QTest::newRow("brackets and quotes inside strings")
        << QByteArray(R"({"result":{"items":["a\"]",{"k":"}{[,"},"\\",[[],{}]],"x":"]"},"ok":true})");
    QTest::newRow("scalars of every kind")
        << QByteArray(R"({"ok":true,"result":{"items":[true,false,null,-1.5e3,0,"",{}]}})");
    QTest::newRow("non-ASCII text") << QByteArray("{\"ok\":true,\"result\":{\"items\":[{\"memo\":\"caf\xc3\xa9 \\u00e9\"}]}}");
}

void TestJsonListText::cutReadsAsTheWholeParse()
{
    QFETCH(QByteArray, reply);
    const QJsonObject whole = QJsonDocument::fromJson(reply).object();
    // An invalid row would parse to an empty object and leave nothing to compare against, so the
    // reference is checked first.
    QVERIFY(!whole.isEmpty());
    const QJsonArray items = whole.value("result").toObject().value("items").toArray();

    QByteArray rest;
    JsonListText list;
    QVERIFY(JsonListText::cutResultItems(reply, &rest, &list));
    QCOMPARE(list.size(), items.size());
    for (int i = 0; i < list.size(); ++i) {
        bool ok = false;
        QCOMPARE(list.at(i, &ok), items.at(i));
        QVERIFY(ok);
    }
    // What is left is the envelope with an empty list in the items' place.
    QJsonObject envelope = QJsonDocument::fromJson(rest).object();
    QJsonObject result = envelope.value("result").toObject();
    QCOMPARE(result.value("items"), QJsonValue(QJsonArray()));
    // Putting the items back must rebuild the reply, which shows that the cut lost no other key,
    // such as count in the spaced row. QJsonObject comparison ignores key order.
    result.insert("items", items);
    envelope.insert("result", result);
    QCOMPARE(envelope, whole);

    QByteArray indented;
    QVERIFY(list.toIndentedJson(&indented));
    QCOMPARE(indented, QJsonDocument(items).toJson(QJsonDocument::Indented));
}

void TestJsonListText::otherShapesAreLeftToTheFullParse_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("no result") << QByteArray(R"({"ok":false,"error":{"message":"m"}})");
    QTest::newRow("result not an object") << QByteArray(R"({"ok":true,"result":[1]})");
    QTest::newRow("items not an array") << QByteArray(R"({"ok":true,"result":{"items":{"a":1}}})");
    QTest::newRow("no items") << QByteArray(R"({"ok":true,"result":{}})");
    // With result given twice, cutting either list would mean choosing between [1] and [2].
    QTest::newRow("result twice") << QByteArray(R"({"result":{"items":[1]},"result":{"items":[2]}})");
    QTest::newRow("key spelt with an escape") << QByteArray(R"({"ok":true,"result":{"it\u0065ms":[1]}})");
    QTest::newRow("trailing comma in the list") << QByteArray(R"({"ok":true,"result":{"items":[1,]}})");
    QTest::newRow("two elements without a comma") << QByteArray(R"({"ok":true,"result":{"items":[1 2]}})");
    QTest::newRow("text after the envelope") << QByteArray(R"({"ok":true,"result":{"items":[1]}} x)");
    QTest::newRow("unterminated string") << QByteArray(R"({"ok":true,"result":{"items":["abc]}})");
    QTest::newRow("control character in a string") << QByteArray("{\"result\":{\"items\":[\"a\nb\"]}}");
    QTest::newRow("not an object") << QByteArray(R"([{"result":{"items":[]}}])");
    QTest::newRow("cut short") << QByteArray(R"({"ok":true,"result":{"items":[{"a":1})");
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("list closed by a brace") << QByteArray(R"({"ok":true,"result":{"items":[1,2}})");
    QTest::newRow("element closed by the wrong bracket") << QByteArray(R"({"ok":true,"result":{"items":[{"a":1]]}})");
}

void TestJsonListText::otherShapesAreLeftToTheFullParse()
{
    QFETCH(QByteArray, reply);
    // Filled beforehand, so a refusal has to clear it.
    QByteArray rest = "stale";
    JsonListText list;
    QVERIFY(!JsonListText::cutResultItems(reply, &rest, &list));
    QVERIFY(rest.isEmpty());
    QVERIFY(list.isEmpty());
}

void TestJsonListText::brokenElementIsFoundWhenRead()
{
    // The scan follows structure only; the parse of each element checks the rest.
    QByteArray rest;
    JsonListText list;
    // Commas and brackets mark out three elements, though tru and 01 are not JSON values; 01 has a
    // leading zero.
    QVERIFY(JsonListText::cutResultItems(R"({"ok":true,"result":{"items":[{"a":1},tru,{"b":01}]}})", &rest, &list));
    QCOMPARE(list.size(), 3);
    bool ok = false;
    QCOMPARE(list.at(0, &ok), QJsonValue(QJsonObject{{"a", 1}}));
    QVERIFY(ok);
    // ok is still true from element 0, so at() must write false itself.
    list.at(1, &ok);
    QVERIFY(!ok);
    list.at(2, &ok);
    QVERIFY(!ok);
    QByteArray indented;
    // One bad element fails the whole output, even with a good one ahead of it.
    QVERIFY(!list.toIndentedJson(&indented));
}

QTEST_GUILESS_MAIN(TestJsonListText)
#include "tst_jsonlisttext.moc"
