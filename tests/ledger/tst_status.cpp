/*
 * Checks, from tables of JSON replies, how a node's status reply is read: which word it comes down
 * to, which block hash it names, and which integer a loosely typed field holds. QtTest calls a
 * function ending in _data first and then runs its namesake once per row, with QFETCH picking up
 * the columns by name. Fixtures are kept as JSON text and go through obj(), so the functions under
 * test see values as Qt's parser delivers them.
 */
#include "TransactionStatusVocabulary.h"
#include "TestEnv.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// Aborts on text that does not parse. Otherwise a typo would turn into an empty object, and rows
// expecting not_found or a default would pass for the wrong reason.
QJsonObject obj(const char* json)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &err);
    if (err.error != QJsonParseError::NoError)
        qFatal("bad fixture %s: %s", json, qPrintable(err.errorString()));
    return doc.object();
}

} // namespace

class TestStatus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quorvelTestInit(); }

    // The first column needs an explicit QByteArray, as QtTest stores a plain literal as QString;
    // the second column relies on just that.
    void normalizedStatusWords_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("word");

        QTest::newRow("empty object") << QByteArray("{}") << "not_found";
        QTest::newRow("unread key only") << QByteArray(R"({"foo":"confirmed"})") << "not_found";

        // Every word of the node's vocabulary, in odd case and padding.
        const char* const pending[] = {"pending", "pending_mempool", "mempool_accepted", "broadcast"};
        // These all mean that the transaction is in a block, even in_block_pending_confirm, which
        // must not be read as pending.
        const char* const confirmed[] = {"confirmed", "included", "included_block", "in_block_pending_confirm",
                                         "instant_confirmed", "mined"};
        const char* const finalized[] = {"finalized", "final", "success", "succeeded", "applied"};
        const char* const rejected[] = {"failed", "rejected", "dropped", "evicted"};
        const char* const reorged[] = {"reorged_out", "reorged"};
        // Makes three rows per word: under status as written, under status in capitals with
        // padding, and under state. The doubled backslash leaves a JSON escape in the text, so
        // "mined" becomes two spaces, MINED, a space and a tab once parsed. The 22 words passed in
        // give 66 rows.
        auto add = [](const char* text, const char* word) {
            const QByteArray upper = QByteArray(text).toUpper();
            QTest::addRow("status %s", text) << QByteArray("{\"status\":\"") + text + "\"}" << QString::fromLatin1(word);
            QTest::addRow("status  %s  upper", text)
                << QByteArray("{\"status\":\"  ") + upper + " \\t\"}" << QString::fromLatin1(word);
            QTest::addRow("state %s", text) << QByteArray("{\"state\":\"") + text + "\"}" << QString::fromLatin1(word);
        };
        for (const char* t : pending) add(t, "pending");
        for (const char* t : confirmed) add(t, "confirmed");
        for (const char* t : finalized) add(t, "finalized");
        for (const char* t : rejected) add(t, "rejected");
        for (const char* t : reorged) add(t, "reorged_out");
        add("not_found", "not_found");

        // A word outside the vocabulary is trimmed and lowercased but otherwise kept. It also
        // still wins over state: "Queued" beside "mined" gives queued, not confirmed. state is
        // read when status holds no usable text, such as a number or blanks, and with nothing
        // usable in either the result is not_found.
        QTest::newRow("unknown passes through") << QByteArray(R"({"status":"  Queued "})") << "queued";
        QTest::newRow("unknown status beats state") << QByteArray(R"({"status":"Queued","state":"mined"})") << "queued";
        QTest::newRow("numeric status, state read") << QByteArray(R"({"status":3,"state":"mined"})") << "confirmed";
        QTest::newRow("blank status, state read") << QByteArray(R"({"status":"   ","state":"evicted"})") << "rejected";
        QTest::newRow("blank status, empty state") << QByteArray(R"({"status":"   ","state":""})") << "not_found";
        QTest::newRow("null status") << QByteArray(R"({"status":null})") << "not_found";

        // The block rule lifts only "pending" and wordless replies.
        QTest::newRow("pending + hash") << QByteArray(R"({"status":"pending","blockHash":"0xab"})") << "confirmed";
        // finalized counts here as the JSON boolean true. The text "true" in the next row leaves
        // the result at confirmed.
        QTest::newRow("pending + hash + finalized")
            << QByteArray(R"({"status":"pending","blockHash":"0xab","finalized":true})") << "finalized";
        QTest::newRow("pending + hash + finalized text")
            << QByteArray(R"({"status":"pending","blockHash":"0xab","finalized":"true"})") << "confirmed";
        QTest::newRow("pending + hash + finalized false")
            << QByteArray(R"({"status":"pending","includedInBlockHash":"h","finalized":false})") << "confirmed";
        // An empty string or a number is no block hash, so these replies stay pending.
        QTest::newRow("pending + empty hash") << QByteArray(R"({"status":"pending","blockHash":""})") << "pending";
        QTest::newRow("pending + numeric hash") << QByteArray(R"({"status":"pending","blockHash":12})") << "pending";
        QTest::newRow("hash only") << QByteArray(R"({"blockHash":"0xab"})") << "confirmed";
        QTest::newRow("hash only + finalized")
            << QByteArray(R"({"included_in_block_hash":"h","finalized":true})") << "finalized";
        // A reply that already says confirmed is not lifted to finalized by the flag, and the rows
        // after it keep their own word in spite of a hash.
        QTest::newRow("confirmed + finalized") << QByteArray(R"({"status":"confirmed","finalized":true,"blockHash":"h"})")
                                               << "confirmed";
        QTest::newRow("rejected + hash") << QByteArray(R"({"status":"rejected","blockHash":"h"})") << "rejected";
        QTest::newRow("reorged + hash") << QByteArray(R"({"status":"reorged","blockHash":"h"})") << "reorged_out";
        QTest::newRow("unknown + hash") << QByteArray(R"({"status":"queued","blockHash":"h"})") << "queued";
    }

    void normalizedStatusWords()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, word);
        QCOMPARE(normalizedStatus(obj(reply.constData())), word);
    }

    // The three keys are tried in a fixed order, included_in_block_hash, then includedInBlockHash,
    // then blockHash, and the first non-empty string is returned.
    void blockHash_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("hash");
        QTest::newRow("none") << QByteArray("{}") << QString();
        QTest::newRow("first empty, second wins")
            << QByteArray(R"({"included_in_block_hash":"","includedInBlockHash":"0xAA","blockHash":"0xBB"})") << "0xAA";
        QTest::newRow("first wins") << QByteArray(R"({"included_in_block_hash":"x","blockHash":"y"})") << "x";
        // The hash keeps its spaces and letter case, unlike the status words, which are trimmed
        // and lowercased.
        QTest::newRow("last only, kept as written") << QByteArray(R"({"blockHash":" 0xCc "})") << " 0xCc ";
        QTest::newRow("non-string skipped") << QByteArray(R"({"includedInBlockHash":5,"blockHash":"z"})") << "z";
    }

    void blockHash()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, hash);
        QCOMPARE(statusBlockHash(obj(reply.constData())), hash);
    }

    // The default of -99 is a value that no row yields by parsing, so a result of -99 shows that
    // the field was turned down. The qint64 casts are needed because QtTest matches the exact
    // column type.
    void intField_data()
    {
        QTest::addColumn<QByteArray>("value");   // JSON text of the value of "v"; empty = key missing
        QTest::addColumn<qint64>("expected");    // with default -99

        QTest::newRow("missing") << QByteArray() << qint64(-99);
        QTest::newRow("null") << QByteArray("null") << qint64(-99);
        QTest::newRow("int") << QByteArray("42") << qint64(42);
        // JSON numbers with a fraction are cut towards zero, so -3.7 gives -3 and not -4.
        QTest::newRow("7.99") << QByteArray("7.99") << qint64(7);
        QTest::newRow("12.9") << QByteArray("12.9") << qint64(12);
        QTest::newRow("-3.7") << QByteArray("-3.7") << qint64(-3);
        QTest::newRow("max int64 exact") << QByteArray("9223372036854775807") << qint64(9223372036854775807LL);
        // This is 2^53 + 1, which a double cannot hold; it would come back as 9007199254740992 if
        // the value passed through one.
        QTest::newRow("big exact int") << QByteArray("9007199254740993") << qint64(9007199254740993LL);
        // Numbers beyond the qint64 range give the default. 2^63 is the nearest case, just one
        // above the largest qint64.
        QTest::newRow("double above range") << QByteArray("1e300") << qint64(-99);
        QTest::newRow("double below range") << QByteArray("-1e300") << qint64(-99);
        QTest::newRow("2^63") << QByteArray("9223372036854775808") << qint64(-99);
        QTest::newRow("true") << QByteArray("true") << qint64(1);
        QTest::newRow("false") << QByteArray("false") << qint64(0);
        // An array or object gives 0 and not the default, unlike null or a missing key.
        QTest::newRow("array") << QByteArray("[1]") << qint64(0);
        QTest::newRow("object") << QByteArray("{}") << qint64(0);
        // 0x1A is 1*16 + 10 = 26. The digits may be in either case, but the prefix needs a small
        // x, a digit has to follow it directly, and no sign is accepted before or after it.
        QTest::newRow("hex") << QByteArray("\"0x1A\"") << qint64(26);
        QTest::newRow("hex upper digits") << QByteArray("\" 0xfF \"") << qint64(255);
        QTest::newRow("hex capital X") << QByteArray("\"0X1A\"") << qint64(-99);
        QTest::newRow("0x alone") << QByteArray("\"0x\"") << qint64(-99);
        QTest::newRow("0x then space") << QByteArray("\"0x 1\"") << qint64(-99);
        QTest::newRow("0x signed") << QByteArray("\"0x-1\"") << qint64(-99);
        QTest::newRow("signed hex") << QByteArray("\"-0x1\"") << qint64(-99);
        QTest::newRow("hex max") << QByteArray("\"0x7fffffffffffffff\"") << qint64(9223372036854775807LL);
        // One above the largest qint64. It gives the default and does not wrap round to a negative
        // number.
        QTest::newRow("hex overflow") << QByteArray("\"0x8000000000000000\"") << qint64(-99);
        QTest::newRow("decimal padded") << QByteArray("\"  42 \"") << qint64(42);
        QTest::newRow("decimal negative") << QByteArray("\"-7\"") << qint64(-7);
        QTest::newRow("decimal plus") << QByteArray("\"+7\"") << qint64(7);
        // Taken from numeric_limits because C++ reads the digits before applying the minus, and
        // 9223372036854775808 does not fit a qint64.
        QTest::newRow("decimal min") << QByteArray("\"-9223372036854775808\"") << qint64(std::numeric_limits<qint64>::min());
        QTest::newRow("decimal overflow") << QByteArray("\"9223372036854775808\"") << qint64(-99);
        // Text has to be a whole number: "12.5" gives the default, while the JSON number 12.9
        // above is cut to 12.
        QTest::newRow("decimal fraction") << QByteArray("\"12.5\"") << qint64(-99);
        QTest::newRow("letters") << QByteArray("\"abc\"") << qint64(-99);
        QTest::newRow("sign only") << QByteArray("\"-\"") << qint64(-99);
        QTest::newRow("empty text") << QByteArray("\"\"") << qint64(-99);
        QTest::newRow("inner space") << QByteArray("\"1 2\"") << qint64(-99);
    }

    void intField()
    {
        QFETCH(QByteArray, value);
        QFETCH(qint64, expected);
        // The column holds raw JSON, so a text value brings its own quotes, as in {"v":"0x1A"}. An
        // empty column stands for an object without the key.
        const QByteArray json = value.isEmpty() ? QByteArray("{}") : "{\"v\":" + value + "}";
        QCOMPARE(parseStatusIntField(obj(json.constData()), "v", -99), expected);
    }
};

QTEST_GUILESS_MAIN(TestStatus)
#include "tst_status.moc"
