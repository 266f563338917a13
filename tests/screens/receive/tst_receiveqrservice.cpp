/*
 * Checks the path from a receive request to a payment URI and on to a QR image. The string steps,
 * normalizeAmount and buildPayload, are compared with tables of inputs; generate() then runs as a
 * whole, and images drawn by the real renderer are decoded again and compared with the payload, so
 * a valid picture of the wrong text fails. A subclass swaps the interpreter and adds to the
 * child's environment, which lets a test script a fault without changing its own process. Tests
 * that start a child create a TestEnv before the service.
 */
#include "QrDecode.h"
#include "ReceiveQrService.h"
#include "TestEnv.h"
#include "WalletClosing.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>
#include <QTest>

#include <atomic>
#include <csignal>
#include <cerrno>

// The service against the real renderer (python/quorvel/wallet_qr.py with Debian's
// segno), read back with a real QR decoder, and against fake interpreters
// (tests/support/fake_python) for the faults.

using FakeVars = QMap<QString, QString>;

namespace {

// Holds only characters that need no percent-encoding, so the expected URIs can insert it
// unchanged.
const QString kAddress = QStringLiteral("quor1qyzx9w8k2l3m4n5p6q7r8s9t0uvwxyz");

// The default edge of 512 lies above the service's minimum of 128, so size matters only in tests
// that pass their own.
ReceiveQrRequest request(const QString& address, const QString& amount = QString(), const QString& memo = QString(),
                         int pixelSize = 512)
{
    ReceiveQrRequest r;
    r.address = address;
    r.amount = amount;
    r.memo = memo;
    r.pixelSize = pixelSize;
    return r;
}

// Counts interpreter look-ups, so a test can tell whether a child was due.
class CountingService : public ReceiveQrService
{
public:
    // Replaced by tests with a fake interpreter, an empty string for "none found", or a path where
    // no program exists.
    QString interpreter = TestEnv::python();
    QMap<QString, QString> extraEnv;
    // When set, this folder goes ahead of the base PYTHONPATH, so a package in it shadows an
    // installed one of the same name.
    QString pythonPathFront;
    // Mutable because the look-up is a const override, and atomic because the closing test runs
    // generate() on a pool thread while it reads the count on its own.
    mutable std::atomic<int> lookups { 0 };

    QString resolvePythonInterpreter() const override
    {
        ++lookups;
        return interpreter;
    }
    QProcessEnvironment baseEnvironment() const override
    {
        // Starts from the service's real environment, so a test changes only the variables it
        // names; an entry with an existing name replaces the old value.
        QProcessEnvironment env = ReceiveQrService::baseEnvironment();
        for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it)
            env.insert(it.key(), it.value());
        if (!pythonPathFront.isEmpty()) {
            // The base entries stay behind the new folder, because the child still has to find the
            // renderer's own package.
            env.insert(QStringLiteral("PYTHONPATH"), pythonPathFront + QDir::listSeparator()
                                                         + env.value(QStringLiteral("PYTHONPATH")));
        }
        return env;
    }
};

// A fake interpreter scripted by FAKE_PY_* variables in the child's environment only.
std::unique_ptr<CountingService> fakeRenderer(const QMap<QString, QString>& vars)
{
    // Handed out by pointer: the atomic member makes the class neither copyable nor movable, so a
    // named local could not be returned by value.
    auto service = std::make_unique<CountingService>();
    service->interpreter = TestEnv::fakePython();
    service->extraEnv = vars;
    return service;
}

// Encodes a plain white PNG in memory. It carries no QR code, so replies built from it can be
// checked for status and size but not decoded.
QString pngBase64(const QSize& size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

// Qt Test runs each slot once per row of the table filled by the slot with the same name plus
// _data, or once if there is none. A failed check returns from the slot at once, which is why
// clean-up cannot wait until after the checks.
class TestReceiveQrService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quorvelTestInit(); }

    void normalizeAmount_data();
    void normalizeAmount();
    void buildPayload_data();
    void buildPayload();
    void refusedRequestsStartNoChild_data();
    void refusedRequestsStartNoChild();
    void renderedCodeDecodesToThePayload_data();
    void renderedCodeDecodesToThePayload();
    void pixelSizeIsRaisedToTheMinimum_data();
    void pixelSizeIsRaisedToTheMinimum();
    void oversizedOrOddMemo_data();
    void oversizedOrOddMemo();
    void noInterpreterKeepsThePayload();
    void faultyRenderers_data();
    void faultyRenderers();
    void hangingRendererIsKilled();
    void renderIsLetGoWhenTheWalletCloses();
    void missingQrPackageIsReported();
    void strayPackageInLaunchDirectoryIsIgnored();
    void savePng_data();
    void savePng();
};

// Accepted rows give the canonical form: outer spaces, leading zeros and trailing fraction zeros
// go. Refused rows expect an empty string, and so does blank input, so only the flag tells "no
// amount" from "bad amount".
void TestReceiveQrService::normalizeAmount_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << "" << true << "";
    QTest::newRow("spaces") << "   " << true << "";
    // Trimming gives 007.500, dropping leading zeros 7.500, and dropping trailing fraction zeros
    // 7.5.
    QTest::newRow("padded zeros") << " 007.500 " << true << "7.5";
    QTest::newRow("trailing point") << "5." << true << "5";
    // The fraction and its point vanish, but one zero must remain: an empty result would mean that
    // no amount was given.
    QTest::newRow("zero fraction") << "0.000" << true << "0";
    QTest::newRow("zeros") << "000" << true << "0";
    QTest::newRow("nine decimals") << "12.000000001" << true << "12.000000001";
    QTest::newRow("nine zeros") << "1.000000000" << true << "1";
    // With nine decimals this is 9223372036854775807 base units, which is 2^63 - 1, the largest
    // signed 64-bit value.
    QTest::newRow("largest") << "9223372036.854775807" << true << "9223372036.854775807";
    QTest::newRow("leading point") << ".5" << false << "";
    QTest::newRow("lone point") << "." << false << "";
    QTest::newRow("ten decimals") << "1.0000000001" << false << "";
    QTest::newRow("exponent") << "1e3" << false << "";
    QTest::newRow("negative") << "-1" << false << "";
    QTest::newRow("comma") << "1,5" << false << "";
    QTest::newRow("plus") << "+2" << false << "";
    QTest::newRow("two points") << "1.2.3" << false << "";
    // QChar::isDigit() accepts this digit and the next one, so the rows fail if the check is not
    // limited to ASCII 0 to 9.
    QTest::newRow("arabic-indic digit") << QString::fromUtf8("\u0663") << false << "";
    QTest::newRow("fullwidth digit") << QString::fromUtf8("\uFF11") << false << "";
    // Past a 64-bit count of base units, including values that wrap a 64-bit integer.
    QTest::newRow("one unit past the range") << "9223372036.854775808" << false << "";
    // Multiplied by 10^9 in wrapping 64-bit arithmetic this comes out as 0, so an unchecked
    // product would pass for a zero amount.
    QTest::newRow("2^64 QVL") << "18446744073709551616" << false << "";
    QTest::newRow("huge") << QString(40, QLatin1Char('9')) << false << "";
}

void TestReceiveQrService::normalizeAmount()
{
    QFETCH(QString, input);
    QFETCH(bool, ok);
    QFETCH(QString, expected);
    // Starts as the opposite of the expected flag, so the check below passes only if the call
    // really writes it.
    bool accepted = !ok;
    QCOMPARE(ReceiveQrService::normalizeAmount(input, &accepted), expected);
    QCOMPARE(accepted, ok);
    // The flag is optional: a null pointer must give the same text.
    QCOMPARE(ReceiveQrService::normalizeAmount(input, nullptr), expected);
}

// The amount comes before the memo, and a blank part drops its whole parameter, so a URI never
// ends in an empty "memo=".
void TestReceiveQrService::buildPayload_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QString>("memo");
    QTest::addColumn<QString>("uri");
    QTest::newRow("address") << "quor1xyz" << "" << "" << "quorvel:quor1xyz";
    QTest::newRow("amount") << "quor1xyz" << "7.5" << "" << "quorvel:quor1xyz?amount=7.5";
    QTest::newRow("memo") << "quor1xyz" << "" << "rent" << "quorvel:quor1xyz?memo=rent";
    QTest::newRow("both") << "quor1xyz" << "7.5" << "rent march" << "quorvel:quor1xyz?amount=7.5&memo=rent%20march";
    QTest::newRow("trimmed") << "  quor1xyz " << " 7.5 " << "  rent  " << "quorvel:quor1xyz?amount=7.5&memo=rent";
    QTest::newRow("blank memo") << "quor1xyz" << "" << "   " << "quorvel:quor1xyz";
    // Without an address there is no URI at all, even when the amount and memo are good.
    QTest::newRow("blank address") << "  " << "7.5" << "rent" << "";
    // Encoding works on UTF-8 bytes: U+00E9 becomes C3 A9, the space 20, and U+20AC becomes E2 82
    // AC.
    QTest::newRow("non-ascii") << "quor1xyz" << "" << QString::fromUtf8("caf\u00e9 \u20ac") << "quorvel:quor1xyz?memo=caf%C3%A9%20%E2%82%AC";
    // Left bare, "&" would start a new parameter, "#" would end the query, and many readers turn
    // "+" into a space.
    QTest::newRow("delimiters") << "quor1xyz" << "" << "a&b=c#d?e+f" << "quorvel:quor1xyz?memo=a%26b%3Dc%23d%3Fe%2Bf";
    // A typed percent sign is text, never the start of an encoded character.
    QTest::newRow("percent") << "quor1xyz" << "" << "100%41 off" << "quorvel:quor1xyz?memo=100%2541%20off";
    QTest::newRow("control characters") << "quor1xyz" << "" << QString::fromUtf8("a\nb\tc\x01") << "quorvel:quor1xyz?memo=a%0Ab%09c%01";
}

void TestReceiveQrService::buildPayload()
{
    QFETCH(QString, address);
    QFETCH(QString, amount);
    QFETCH(QString, memo);
    QFETCH(QString, uri);
    QCOMPARE(ReceiveQrService::buildPayload(request(address, amount, memo)), uri);
}

// Each row holds the full status and both texts, because they tell the refusals apart; the payload
// and image are expected to be empty throughout.
void TestReceiveQrService::refusedRequestsStartNoChild_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QString>("memo");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("details");
    const QString noAddress = QStringLiteral("Select a wallet to generate a receive QR.");
    const QString noAddressDetails = QStringLiteral("The receive screen does not have an address to encode yet.");
    const QString badAmount = QStringLiteral("Enter a valid amount to include it in the QR.");
    const QString badAmountDetails = QStringLiteral("Amounts must be decimal QVL values with up to 9 fractional digits.");
    QTest::newRow("empty address") << "" << "" << "" << int(ReceiveQrResult::MissingAddress) << noAddress << noAddressDetails;
    // Both fields are bad, which fixes the order of the checks: the address is judged before the
    // amount.
    QTest::newRow("blank address, bad amount") << "   " << "junk" << "" << int(ReceiveQrResult::MissingAddress) << noAddress
                                               << noAddressDetails;
    QTest::newRow(".5") << kAddress << ".5" << "" << int(ReceiveQrResult::InvalidAmount) << badAmount << badAmountDetails;
    QTest::newRow("lone point") << kAddress << "." << "" << int(ReceiveQrResult::InvalidAmount) << badAmount
                                << badAmountDetails;
    QTest::newRow("ten decimals") << kAddress << "1.0000000001" << "" << int(ReceiveQrResult::InvalidAmount) << badAmount
                                  << badAmountDetails;
    // A URL reader gives these back as U+FFFD or drops them: the payer would read another memo.
    const QString badMemo = QStringLiteral("Remove the unsupported characters from the memo.");
    const QString badMemoDetails = QStringLiteral("A memo cannot carry unpaired surrogates or Unicode noncharacters: "
                                                  "the payer's wallet would read another memo.");
    // Built from code units because these values are not ordinary text. U+BFFFF is stored as the
    // well-formed pair DABF DFFF, so a search for unpaired surrogates alone would miss it; U+FDD0
    // and U+FFFE are single units.
    const struct { const char* name; QString memo; } memos[] = {
        { "noncharacter U+BFFFF", QStringLiteral("rent ") + QString::fromUcs4(U"\U000BFFFF") },
        { "noncharacter U+FDD0", QStringLiteral("a") + QChar(0xfdd0) + QStringLiteral("b") },
        { "noncharacter U+FFFE", QString(QChar(0xfffe)) },
        { "lone high surrogate", QStringLiteral("x") + QChar(0xd800) + QStringLiteral("y") },
        { "lone low surrogate", QString(QChar(0xdc00)) },
    };
    // The address and the amount "1" are valid, so only the memo can cause the refusal.
    for (const auto& row : memos)
        QTest::newRow(row.name) << kAddress << "1" << row.memo << int(ReceiveQrResult::InvalidMemo) << badMemo
                                << badMemoDetails;
}

void TestReceiveQrService::refusedRequestsStartNoChild()
{
    QFETCH(QString, address);
    QFETCH(QString, amount);
    QFETCH(QString, memo);
    QFETCH(int, status);
    QFETCH(QString, summary);
    QFETCH(QString, details);
    CountingService service;
    const ReceiveQrResult result = service.generate(request(address, amount, memo));
    // The enum is compared as an int to match the table's column type.
    QCOMPARE(int(result.status), status);
    QCOMPARE(result.summary, summary);
    QCOMPARE(result.details, details);
    // A refused request has no payload, unlike a renderer failure, where the URI is still
    // returned.
    QVERIFY(result.payload.isEmpty());
    QVERIFY(result.image.isNull());
    // Zero look-ups show that the request was turned down before an interpreter was even sought.
    QCOMPARE(service.lookups.load(), 0);
}

// The URIs are written out by hand rather than taken from buildPayload, so an encoding error
// cannot cancel itself out.
void TestReceiveQrService::renderedCodeDecodesToThePayload_data()
{
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QString>("memo");
    QTest::addColumn<QString>("uri");
    QTest::newRow("plain address") << "" << "" << QStringLiteral("quorvel:%1").arg(kAddress);
    QTest::newRow("amount") << " 007.500 " << "" << QStringLiteral("quorvel:%1?amount=7.5").arg(kAddress);
    // A zero amount stays in the URI as amount=0; only an empty amount leaves the parameter out.
    QTest::newRow("zero amount") << "0.0" << "" << QStringLiteral("quorvel:%1?amount=0").arg(kAddress);
    QTest::newRow("memo with spaces") << "12.000000001" << "rent for march"
                                      << QStringLiteral("quorvel:%1?amount=12.000000001&memo=rent%20for%20march")
                                             .arg(kAddress);
    // Three-byte characters take nine characters in the URI each: U+2014 becomes %E2%80%94 and
    // U+65E5 becomes %E6%97%A5.
    QTest::newRow("non-ascii memo") << "" << QString::fromUtf8("Miete M\u00e4rz \u2014 \u65e5\u672c")
                                    << QStringLiteral("quorvel:%1?memo=Miete%20M%C3%A4rz%20%E2%80%94%20%E6%97%A5%E6%9C%AC")
                                           .arg(kAddress);
}

void TestReceiveQrService::renderedCodeDecodesToThePayload()
{
    QFETCH(QString, amount);
    QFETCH(QString, memo);
    QFETCH(QString, uri);
    TestEnv env;
    ReceiveQrService service;
    // The address is padded with spaces, so the decoded text also shows that it was trimmed before
    // encoding.
    const ReceiveQrResult result = service.generate(request(QStringLiteral("  %1 ").arg(kAddress), amount, memo));
    // Puts the service's own summary and details in the failure message, since they say why the
    // child did not deliver.
    QVERIFY2(result.status == ReceiveQrResult::Ready, qPrintable(result.summary + QLatin1Char(' ') + result.details));
    QCOMPARE(result.payload, uri);
    QVERIFY(result.summary.isEmpty() && result.details.isEmpty());
    QString error;
    // Compares the text read back from the pixels, not just the payload string that the service
    // reports.
    QCOMPARE(decodeQr(result.image, &error), uri);
}

// Requests below 128 are raised to 128 rather than refused; 512 passes through unchanged.
void TestReceiveQrService::pixelSizeIsRaisedToTheMinimum_data()
{
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("edge");
    QTest::newRow("0") << 0 << 128;
    QTest::newRow("100") << 100 << 128;
    QTest::newRow("512") << 512 << 512;
}

void TestReceiveQrService::pixelSizeIsRaisedToTheMinimum()
{
    QFETCH(int, requested);
    QFETCH(int, edge);
    TestEnv env;
    ReceiveQrService service;
    const ReceiveQrResult result = service.generate(request(kAddress, QStringLiteral("1"), QString(), requested));
    QVERIFY2(result.status == ReceiveQrResult::Ready, qPrintable(result.summary + QLatin1Char(' ') + result.details));
    // The renderer draws exactly the edge it is sent.
    QCOMPARE(result.image.size(), QSize(edge, edge));
    // Decoding again makes sure that the code is still readable at the smallest edge, not merely
    // the right size.
    QCOMPARE(decodeQr(result.image), result.payload);
}

void TestReceiveQrService::oversizedOrOddMemo_data()
{
    QTest::addColumn<QString>("memo");
    QTest::addColumn<bool>("fits");
    // The largest QR code holds 2953 bytes in byte mode, so 10000 letters cannot fit at any error
    // correction level.
    QTest::newRow("10000 characters") << QString(10000, QLatin1Char('m')) << false;
    // Each U+00E4 turns into the six characters %C3%A4, so this memo alone makes 60000 characters
    // of URI.
    QTest::newRow("10000 non-ascii characters") << QString(10000, QChar(0x00e4)) << false;
    // Control characters are legal in a memo: they are percent-encoded, unlike the surrogates and
    // noncharacters that are refused.
    QTest::newRow("control characters") << QString::fromUtf8("line one\nline two\t\x01\x7f\x1b[0m end") << true;
}

void TestReceiveQrService::oversizedOrOddMemo()
{
    QFETCH(QString, memo);
    QFETCH(bool, fits);
    TestEnv env;
    ReceiveQrService service;
    const ReceiveQrResult result = service.generate(request(kAddress, QString(), memo));
    // The payload must be complete even when it is too long to draw.
    QCOMPARE(result.payload, ReceiveQrService::buildPayload(request(kAddress, QString(), memo)));
    // The bounds leave out the space (0x20) and DEL (0x7f), which must appear as %20 and %7F.
    for (const QChar c : result.payload)
        QVERIFY2(c.unicode() > 0x20 && c.unicode() < 0x7f, "the URI holds only printable ASCII");
    if (fits) {
        QVERIFY2(result.status == ReceiveQrResult::Ready, qPrintable(result.details));
        QCOMPARE(decodeQr(result.image), result.payload);
    } else {
        // Excess length is reported after the payload is built, as a failure with its own summary,
        // not as an invalid memo.
        QCOMPARE(int(result.status), int(ReceiveQrResult::Failed));
        QCOMPARE(result.summary, QStringLiteral("The payment request is too long for a QR code."));
        QVERIFY(result.image.isNull());
    }
}

void TestReceiveQrService::noInterpreterKeepsThePayload()
{
    CountingService service;
    // An empty path is how the look-up says that no interpreter was found.
    service.interpreter.clear();
    const ReceiveQrResult result = service.generate(request(kAddress, QStringLiteral("2.50"), QStringLiteral("tea")));
    QCOMPARE(int(result.status), int(ReceiveQrResult::RendererUnavailable));
    QCOMPARE(result.summary, QStringLiteral("QR renderer unavailable in this build."));
    QCOMPARE(result.details, QStringLiteral("No Python interpreter was found for the bundled wallet runtime."));
    // The amount 2.50 is already normalized to 2.5 here, so the URI is finished without any
    // renderer.
    QCOMPARE(result.payload, QStringLiteral("quorvel:%1?amount=2.5&memo=tea").arg(kAddress));
    // One look-up shows that the request got as far as seeking an interpreter and did not try
    // again.
    QCOMPARE(service.lookups.load(), 1);
}

// Covers the reply as the service reads it: whether it parses, whether "ok" is the boolean true,
// whether the image decodes, and which texts reach the user. The fake interpreter takes its
// behaviour from the variables in each row.
void TestReceiveQrService::faultyRenderers_data()
{
    QTest::addColumn<FakeVars>("vars");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("details");
    using Vars = FakeVars;
    const QString invalid = QStringLiteral("The QR renderer returned an invalid response.");
    const QString noPng = QStringLiteral("The QR renderer did not return a valid PNG.");
    const QString noPngDetails = QStringLiteral("The helper process completed, but the image payload could not be decoded.");
    // The picture is 130 pixels wide although the request asks for 512, so a Ready row also shows
    // that the size of the returned image is not held against the request.
    const QString good = QStringLiteral(R"({"ok":true,"png_base64":"%1"})").arg(pngBase64(QSize(130, 130)));
    const int failed = ReceiveQrResult::Failed;

    // With nothing on standard output, the child's error output becomes the details, trimmed of
    // its outer spaces and newline.
    QTest::newRow("prints nothing") << Vars { { "FAKE_PY_MODE", "empty" }, { "FAKE_PY_STDERR", "  Traceback: boom\n" } }
                                    << failed << invalid << "Traceback: boom";
    QTest::newRow("prints nothing, no stderr") << Vars { { "FAKE_PY_MODE", "empty" } } << failed << invalid << "";
    QTest::newRow("junk") << Vars { { "FAKE_PY_MODE", "nonjson" } } << failed << invalid << "this is not json";
    // This parses as JSON, but the reply has to be an object, so it is treated like junk.
    QTest::newRow("array") << Vars { { "FAKE_PY_MODE", "array" } } << failed << invalid << R"([{"ok":true}])";
    // The image is good, yet a number does not count as true. The reply names no error either, so
    // the general summary is used.
    QTest::newRow("ok is 1") << Vars { { "FAKE_PY_REPLY", QStringLiteral(R"({"ok":1,"png_base64":"%1"})")
                                                            .arg(pngBase64(QSize(130, 130))) } }
                             << failed << "QR generation failed." << "";
    QTest::newRow("ok is \"true\"") << Vars { { "FAKE_PY_REPLY", R"({"ok":"true"})" } } << failed
                                    << "QR generation failed." << "";
    // Valid base64 is not enough: the decoded bytes must also load as a PNG.
    QTest::newRow("base64 of text") << Vars { { "FAKE_PY_REPLY", R"({"ok":true,"png_base64":"aGVsbG8gd29ybGQ="})" } }
                                    << failed << noPng << noPngDetails;
    QTest::newRow("not base64") << Vars { { "FAKE_PY_REPLY", R"({"ok":true,"png_base64":"%%%%"})" } } << failed
                                << noPng << noPngDetails;
    QTest::newRow("no png_base64") << Vars { { "FAKE_PY_REPLY", R"({"ok":true})" } } << failed << noPng
                                   << noPngDetails;
    QTest::newRow("png_base64 not a string") << Vars { { "FAKE_PY_REPLY", R"({"ok":true,"png_base64":42})" } }
                                             << failed << noPng << noPngDetails;
    // The child's own summary and details are passed on unchanged, and this error kind gets a
    // status of its own.
    QTest::newRow("dependency missing")
        << Vars { { "FAKE_PY_REPLY", R"({"ok":false,"error_kind":"dependency_missing","error_summary":"No QR lib.","error_details":"pip it"})" } }
        << int(ReceiveQrResult::DependencyMissing) << "No QR lib." << "pip it";
    // The kind is matched with its case, so this spelling is a plain failure; details that are not
    // a string come out empty.
    QTest::newRow("other error kind")
        << Vars { { "FAKE_PY_REPLY", R"({"ok":false,"error_kind":"Dependency_Missing","error_summary":"x","error_details":7})" } }
        << failed << "x" << "";
    // The reply decides, not the way the child ended: a complete answer stays Ready after exit
    // code 3 and, in the next row, after a crash.
    QTest::newRow("good reply, exit 3") << Vars { { "FAKE_PY_REPLY", good }, { "FAKE_PY_EXIT", "3" } }
                                        << int(ReceiveQrResult::Ready) << "" << "";
    QTest::newRow("good reply, then killed") << Vars { { "FAKE_PY_MODE", "reply-then-crash" }, { "FAKE_PY_REPLY", good } }
                                             << int(ReceiveQrResult::Ready) << "" << "";
    QTest::newRow("good reply between blank lines") << Vars { { "FAKE_PY_MODE", "padded" }, { "FAKE_PY_REPLY", good } }
                                                    << int(ReceiveQrResult::Ready) << "" << "";
}

void TestReceiveQrService::faultyRenderers()
{
    // The alias is needed here: the comma in QMap<QString, QString> would split the macro's
    // arguments.
    QFETCH(FakeVars, vars);
    QFETCH(int, status);
    QFETCH(QString, summary);
    QFETCH(QString, details);
    TestEnv env;
    const auto service = fakeRenderer(vars);
    const ReceiveQrResult result = service->generate(request(kAddress, QStringLiteral("3")));
    QCOMPARE(int(result.status), status);
    QCOMPARE(result.summary, summary);
    QCOMPARE(result.details, details);
    // The URI is returned in every row, whatever the renderer did.
    QCOMPARE(result.payload, QStringLiteral("quorvel:%1?amount=3").arg(kAddress));
    // An image is present exactly when the status is Ready, so callers can rely on either.
    QCOMPARE(result.image.isNull(), status != ReceiveQrResult::Ready);
    if (status == ReceiveQrResult::Ready)
        QCOMPARE(result.image.size(), QSize(130, 130));
}

// Checks that the time limit ends the child itself and not only the wait for it.
void TestReceiveQrService::hangingRendererIsKilled()
{
    TestEnv env;
    // The fake renderer writes its process id here, which lets the test look for the process
    // afterwards.
    const QString pidFile = env.filePath(QStringLiteral("pid"));
    const auto service = fakeRenderer({ { "FAKE_PY_MODE", "hang" }, { "FAKE_PY_PID_FILE", pidFile } });
    ReceiveQrService::Limits limits;
    // Long enough for a loaded machine to start the child and let it write its pid.
    limits.finishMs = 2500;
    QElapsedTimer clock;
    clock.start();
    // Calls the renderer step directly so that it can pass a short limit; generate() is called
    // without one.
    const ReceiveQrResult result = service->runPythonRenderer(service->interpreter, QStringLiteral("quorvel:x"), 256,
                                                              limits);
    // Far above the 2.5 s limit, which leaves room for the kill on a slow machine but still
    // catches a wait that never ends.
    QVERIFY(clock.elapsed() < 10000);
    QCOMPARE(int(result.status), int(ReceiveQrResult::Failed));
    QCOMPARE(result.summary, QStringLiteral("Timed out while generating the QR image."));
    QCOMPARE(result.details, QStringLiteral("The QR helper process did not return a PNG within the expected timeout."));
    QCOMPARE(result.payload, QStringLiteral("quorvel:x"));
    const qint64 pid = TestEnv::readFile(pidFile).toLongLong();
    // An empty file reads as 0, and kill() with 0 addresses the test's own process group, so the
    // next check would mean nothing.
    QVERIFY(pid > 0);
    // Signal 0 delivers nothing and only asks whether the process exists. A killed child that was
    // never waited for would still be found, so ESRCH shows that it was reaped too.
    QVERIFY2(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH, "the hanging renderer is gone");

    // A child that cannot start at all.
    service->interpreter = env.filePath(QStringLiteral("no-such-python"));
    const ReceiveQrResult notStarted = service->generate(request(kAddress));
    QCOMPARE(int(notStarted.status), int(ReceiveQrResult::Failed));
    QCOMPARE(notStarted.summary, QStringLiteral("Failed to start the QR renderer."));
    // The wording of a failed start comes from outside the test's control, so it is only required
    // to be there.
    QVERIFY(!notStarted.details.isEmpty());
    QCOMPARE(notStarted.payload, QStringLiteral("quorvel:%1").arg(kAddress));
}

// A render asked for while the wallet closes starts nothing; one that waits is ended at once.
void TestReceiveQrService::renderIsLetGoWhenTheWalletCloses()
{
    TestEnv env;
    const QString pidFile = env.filePath(QStringLiteral("pid"));
    const auto service = fakeRenderer({ { "FAKE_PY_MODE", "hang" }, { "FAKE_PY_PID_FILE", pidFile } });
    // Closing is a state of the whole process. The guard resets it even when a failed check
    // returns early; otherwise later tests would have their renders turned away.
    const auto reopen = qScopeGuard([] { WalletClosing::finish(); });

    // Runs on a pool thread because generate() blocks until the child is done, and this thread has
    // to begin the closing meanwhile.
    QFuture<ReceiveQrResult> render = QtConcurrent::run([&service]() { return service->generate(request(kAddress)); });
    // Waits until the child is known to run. Closing any earlier could hit the case where nothing
    // is started, which is tested further down.
    QTRY_VERIFY_WITH_TIMEOUT(TestEnv::readFile(pidFile).toLongLong() > 0, 10000);
    QElapsedTimer clock;
    clock.start();
    WalletClosing::begin();
    render.waitForFinished();
    // The child hangs, so a return this soon can only come from the closing.
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(int(render.result().status), int(ReceiveQrResult::Failed));
    QCOMPARE(render.result().summary, QStringLiteral("The wallet is closing."));
    const qint64 pid = TestEnv::readFile(pidFile).toLongLong();
    QVERIFY2(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH, "the renderer is gone");

    // The wallet is still closing here. An unchanged count shows that the second request ended
    // before the interpreter look-up, though its URI was built.
    const int lookups = service->lookups;
    const ReceiveQrResult asked = service->generate(request(kAddress));
    QCOMPARE(asked.summary, QStringLiteral("The wallet is closing."));
    QCOMPARE(asked.payload, QStringLiteral("quorvel:%1").arg(kAddress));
    QCOMPARE(service->lookups.load(), lookups);
}

void TestReceiveQrService::missingQrPackageIsReported()
{
    TestEnv env;
    // A "segno" ahead of Debian's that cannot be imported.
    env.writeFile(QStringLiteral("shadow/segno/__init__.py"), "raise ImportError('segno is broken here')\n");
    CountingService service;
    // The broken package is found first and hides the installed one, which imitates a missing
    // dependency without removing anything.
    service.pythonPathFront = env.filePath(QStringLiteral("shadow"));
    const ReceiveQrResult result = service.generate(request(kAddress));
    QCOMPARE(int(result.status), int(ReceiveQrResult::DependencyMissing));
    QCOMPARE(result.summary, QStringLiteral("QR renderer dependency is missing."));
    // The details must name the Debian package that the user has to install.
    QVERIFY2(result.details.contains(QLatin1String("python3-segno")), qPrintable(result.details));
    QCOMPARE(result.payload, QStringLiteral("quorvel:%1").arg(kAddress));
}

void TestReceiveQrService::strayPackageInLaunchDirectoryIsIgnored()
{
    TestEnv env;
    // Gives the launch folder a package and module with the renderer's names. Python often
    // searches the current directory first, and this copy answers "ok": false, so picking it up
    // would spoil the result.
    env.writeFile(QStringLiteral("launch/quorvel/__init__.py"), "");
    env.writeFile(QStringLiteral("launch/quorvel/wallet_qr.py"),
                  "print('{\"ok\": false, \"error_summary\": \"stray renderer\"}')\n");
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(env.filePath(QStringLiteral("launch"))));
    ReceiveQrService service;
    const ReceiveQrResult result = service.generate(request(kAddress));
    // The current directory belongs to the whole process, so it is put back before the checks, any
    // of which may leave the function.
    QDir::setCurrent(before);
    QVERIFY2(result.status == ReceiveQrResult::Ready, qPrintable(result.summary));
    QCOMPARE(decodeQr(result.image), result.payload);
}

void TestReceiveQrService::savePng_data()
{
    QTest::addColumn<bool>("nullImage");
    QTest::addColumn<QString>("target");   // relative to the test directory; "<store>" is the live store
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("errorStart");
    QTest::newRow("new file") << false << "qr.png" << true << "";
    QTest::newRow("over an older file") << false << "old.png" << true << "";
    QTest::newRow("null image") << true << "qr.png" << false << "No QR image is available to save.";
    QTest::newRow("live store") << false << "<store>" << false << "Refusing to write over the live wallet store";
    // The store's backup is protected as well, not just the exact store path.
    QTest::newRow("store backup") << false << "<store>.bak" << false << "Refusing to write over the live wallet store";
    QTest::newRow("missing folder") << false << "nowhere/qr.png" << false << "The folder";
}

void TestReceiveQrService::savePng()
{
    QFETCH(bool, nullImage);
    QFETCH(QString, target);
    QFETCH(bool, ok);
    QFETCH(QString, errorStart);
    TestEnv env;
    const QString store = env.writeFile(QStringLiteral("data/wallets.json"), "{\"wallets\": []}");
    // The backup really exists, so a refused save can be checked against its old bytes.
    env.writeFile(QStringLiteral("data/wallets.json.bak"), "backup");
    env.writeFile(QStringLiteral("old.png"), "old bytes");
    // "<store>" is 7 characters long, so mid(7) keeps what follows it: "<store>.bak" becomes the
    // store's path plus ".bak".
    const QString path = target.startsWith(QLatin1String("<store>")) ? store + target.mid(7) : env.filePath(target);
    // Read before the save, so that a refused one can be shown to have left the target as it was.
    const QByteArray before = TestEnv::readFile(path);

    QImage image;
    if (!nullImage) {
        image = QImage(64, 64, QImage::Format_RGB32);
        image.fill(Qt::black);
    }
    // No expected message starts with this word, so a failing save has to replace the text to
    // pass.
    QString error = QStringLiteral("stale");
    QCOMPARE(ReceiveQrService::savePng(image, path, &error, store), ok);
    if (ok) {
        QImage saved;
        // Loads the file from disk as a PNG, which also shows that older bytes at that path were
        // fully replaced.
        QVERIFY(saved.load(path, "PNG"));
        QCOMPARE(saved.size(), QSize(64, 64));
    } else {
        QVERIFY2(error.startsWith(errorStart), qPrintable(error));
        QCOMPARE(TestEnv::readFile(path), before);
        // The store is compared in every refused row, not only in those that aim at it.
        QCOMPARE(TestEnv::readFile(store), QByteArray("{\"wallets\": []}"));
    }
}

// A core application without a GUI is enough: QImage needs no display, and the tests still get an
// event loop.
QTEST_GUILESS_MAIN(TestReceiveQrService)
#include "tst_receiveqrservice.moc"
