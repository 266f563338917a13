/*
 * Holds the C++ address rule and the Python package to the same verdict on the same texts. The
 * data function starts Python twice, once to build checksummed addresses and once to judge every
 * row in a single batch; the test slot then compares both answers with the expected one. The last
 * test points the engine at an interpreter that crashes and logs its requests, to show which texts
 * reach the backend at all.
 */
#include "QuorvelAddress.h"
#include "ScopedEnv.h"
#include "TestEnv.h"
#include "WalletEngine.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QtTest>

namespace {

// Runs `script` under Debian's interpreter with the "pq" stand-in importable;
// stdin carries `input`, the answer is stdout parsed as a JSON array.
QJsonArray runPq(const char* script, const QByteArray& input = QByteArray())
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PYTHONPATH"), TestEnv::sourceRoot() + QStringLiteral("/sdk/python"));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(TestEnv::sourceRoot());
    process.start(TestEnv::python(), {QStringLiteral("-c"), QString::fromLatin1(script)});
    process.write(input);
    // Closing the channel gives the script its end of input; a script that reads all of stdin
    // would otherwise wait until the timeout.
    process.closeWriteChannel();
    // A failed start or a run over 30 seconds gives an empty array, which the size checks in the
    // data function catch.
    if (!process.waitForFinished(30000))
        return {};
    return QJsonDocument::fromJson(process.readAllStandardOutput()).array();
}

} // namespace

class TestAddress : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { quorvelTestInit(); }
    void agreesWithTheBackend_data();
    void agreesWithTheBackend();
    void engineRefusesMalformedWithoutBackend();
};

void TestAddress::agreesWithTheBackend_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<bool>("backend");

    // A key's address and checksummed texts of other lengths, which no key has.
    const QJsonArray made = runPq(
        "import json\n"
        "from pq.py.address import address_from_pubkey, encode\n"
        "print(json.dumps([address_from_pubkey(bytes(range(32)), 4099), encode([]), encode([3] * 4),\n"
        "                  encode([7] * 117), encode([7] * 118), encode([9] * 31), encode([9] * 33)]))\n");
    // A failed QCOMPARE returns from this function, so a short answer does not reach the indexing
    // into `key` below.
    QCOMPARE(made.size(), 7);
    const QString key = made.at(0).toString();
    // 5 characters of prefix, 32 of data and 6 of checksum make 43. The empty data part below
    // shows the fixed share: 5 + 6 = 11 characters.
    QCOMPARE(key.size(), 43);
    QCOMPARE(made.at(1).toString(), QStringLiteral("quor1gq3a8c"));
    // Position 20 gets another letter of the alphabet, so the length and characters stay valid and
    // only the checksum can refuse the text.
    QString flipped = key;
    flipped[20] = flipped.at(20) == QLatin1Char('q') ? QLatin1Char('p') : QLatin1Char('q');

    struct Row { const char* name; QString text; bool expected; };
    // left(10) with mid(11) swaps out the character at index 10, so those rows keep 43 characters
    // and fail for that character. The 117 and 118 data characters above give 5 + 117 + 6 = 128
    // and then 129.
    const QList<Row> rows{
        {"a key's address", key, true},
        {"checksum alone, empty data part", made.at(1).toString(), false},
        {"four data characters", made.at(2).toString(), false},
        {"128 characters", made.at(3).toString(), false},
        {"129 characters", made.at(4).toString(), false},
        {"one data character short", made.at(5).toString(), false},
        {"one data character over", made.at(6).toString(), false},
        {"one character changed", flipped, false},
        {"last character dropped", key.chopped(1), false},
        {"upper case", key.toUpper(), false},
        {"surrounding space", QLatin1Char(' ') + key, false},
        {"other prefix", QStringLiteral("quor2") + key.mid(5), false},
        {"letter b outside the alphabet", key.left(10) + QLatin1Char('b') + key.mid(11), false},
        {"non-ASCII letter", key.left(10) + QChar(0x00e9) + key.mid(11), false},
        {"prefix only", QStringLiteral("quor1"), false},
        {"empty", QString(), false},
    };
    QJsonArray texts;
    for (const Row& row : rows)
        texts.append(row.text);
    // One process judges all rows. The answers come back in the order of `texts`, so index i pairs
    // a row with its verdict.
    const QJsonArray verdicts = runPq(
        "import json, sys\n"
        "from pq.py.address import is_account_address\n"
        "print(json.dumps([is_account_address(t) for t in json.loads(sys.stdin.read())]))\n",
        QJsonDocument(texts).toJson(QJsonDocument::Compact));
    QCOMPARE(verdicts.size(), rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i)
        QTest::newRow(rows.at(i).name) << rows.at(i).text << rows.at(i).expected << verdicts.at(i).toBool();
}

void TestAddress::agreesWithTheBackend()
{
    QFETCH(QString, text);
    QFETCH(bool, expected);
    QFETCH(bool, backend);
    // The backend is compared first, so a failure tells which of the two sides departs from the
    // expected verdict.
    QCOMPARE(backend, expected);
    QCOMPARE(QuorvelAddress::isWellFormed(text), expected);
}

// A malformed text is refused without a child; a well-formed one still goes
// to the backend, and a backend that cannot answer is told apart.
void TestAddress::engineRefusesMalformedWithoutBackend()
{
    TestEnv env;
    const QString requests = env.filePath(QStringLiteral("requests.log"));
    ScopedEnv python("QUORVEL_WALLET_PYTHON", TestEnv::fakePython().toLocal8Bit());
    ScopedEnv mode("FAKE_PY_MODE", "crash");
    ScopedEnv log("FAKE_PY_REQUESTS", requests.toLocal8Bit());
    WalletEngine engine(nullptr);
    QSignalSpy errors(&engine, &WalletEngine::error);
    // Invalid, no error signal and an empty request log together show that the text was refused
    // without asking the backend.
    QCOMPARE(engine.checkAddress(QStringLiteral("quor1nope")), WalletEngine::Validation::Invalid);
    QCOMPARE(errors.count(), 0);
    QVERIFY(TestEnv::readFile(requests).isEmpty());
    // 32 data characters with a right checksum pass the local rule, so the engine has to ask. The
    // crash must then give Failed and one error, not Invalid.
    const QJsonArray made = runPq("import json\nfrom pq.py.address import encode\nprint(json.dumps([encode([1] * 32)]))\n");
    QCOMPARE(engine.checkAddress(made.at(0).toString()), WalletEngine::Validation::Failed);
    QCOMPARE(errors.count(), 1);
    QVERIFY(TestEnv::readFile(requests).contains("validate_address"));
}

QTEST_GUILESS_MAIN(TestAddress)
#include "tst_address.moc"
