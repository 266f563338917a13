/*
 * Checks a receive request, builds its payment URI and has a short-lived Python child draw that
 * URI as a PNG. The address, the amount and the memo are tested before the URI exists, so a
 * refusal there carries no payload, while a later failure carries the URI it was about. The child
 * gets one JSON object on its standard input and its standard output is read as one JSON reply.
 * Failures come back as results with a status and two texts. Whether the wallet is closing is
 * asked before the interpreter is looked for, again before the child starts, and during the wait
 * for it.
 */
#include "ReceiveQrService.h"

#include "Money.h"
#include "QuorvelWalletBackend.h"
#include "UserFileWriter.h"
#include "WalletClosing.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace {

// \d without Unicode options: ASCII digits only.
const QRegularExpression kAmountPattern(QStringLiteral("^\\d+(?:\\.\\d{0,9})?$"));

// Floor for the size sent to the child: a request left at its default of 0 asks for 128.
constexpr int kMinPixelSize = 128;
constexpr int kMaxWholeDigits = 10;   // the signed 64-bit range ends at 9223372036.854775807 QVL

// A key that is absent or holds a number, null or object gives the fallback. An empty string in
// the reply is still a string and is returned as it is.
QString stringMember(const QJsonObject& object, const char* key, const QString& fallback)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : fallback;
}

// Judges the child by its reply alone; the exit code is not consulted here. Output that is not a
// JSON object, a reply without a true "ok", and an image that does not load each end in a failure
// that keeps the payload.
ReceiveQrResult readReply(const QByteArray& out, const QByteArray& err, const QString& payload)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(out, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        // Error output is preferred as the detail, since a Python traceback lands there; with
        // none, the unreadable reply itself is shown.
        return ReceiveQrService::makeFailure(ReceiveQrResult::Failed,
                                             QStringLiteral("The QR renderer returned an invalid response."),
                                             QString::fromUtf8(err.isEmpty() ? out : err), payload);
    }
    const QJsonObject reply = document.object();
    const QJsonValue ok = reply.value(QLatin1String("ok"));
    // Only a JSON true counts: 1 or "true" takes the error path below.
    if (ok.isBool() && ok.toBool()) {
        // Base64 decoding reports no error here, so a missing or damaged member is caught by the
        // empty test or by the image failing to load.
        const QByteArray png = QByteArray::fromBase64(stringMember(reply, "png_base64", QString()).toLatin1());
        QImage image;
        if (!png.isEmpty() && image.loadFromData(png, "PNG")) {
            ReceiveQrResult result;
            result.status = ReceiveQrResult::Ready;
            result.payload = payload;
            result.image = image;
            return result;
        }
        return ReceiveQrService::makeFailure(
            ReceiveQrResult::Failed, QStringLiteral("The QR renderer did not return a valid PNG."),
            QStringLiteral("The helper process completed, but the image payload could not be decoded."), payload);
    }
    // Just this one kind gets a status of its own; another kind, or none, is a plain failure.
    const bool missing = stringMember(reply, "error_kind", QString()) == QLatin1String("dependency_missing");
    return ReceiveQrService::makeFailure(missing ? ReceiveQrResult::DependencyMissing : ReceiveQrResult::Failed,
                                         stringMember(reply, "error_summary", QStringLiteral("QR generation failed.")),
                                         stringMember(reply, "error_details", QString()), payload);
}

// The wallet is closing: the render is let go, and its screen shows nothing more.
ReceiveQrResult letGo(const QString& payload)
{
    return ReceiveQrService::makeFailure(ReceiveQrResult::Failed, QStringLiteral("The wallet is closing."),
                                         QStringLiteral("The QR image was not made."), payload);
}

} // namespace

ReceiveQrService::~ReceiveQrService() = default;

// Blocks until the child is done, so it belongs on a worker thread. The address is tested first: a
// screen with no account is told to select one, whatever its amount field holds.
ReceiveQrResult ReceiveQrService::generate(const ReceiveQrRequest& request) const
{
    if (request.address.trimmed().isEmpty()) {
        return makeFailure(ReceiveQrResult::MissingAddress, QStringLiteral("Select a wallet to generate a receive QR."),
                           QStringLiteral("The receive screen does not have an address to encode yet."), QString());
    }
    // A blank amount comes back empty with ok set and passes, and the URI then has no amount. Text
    // such as "abc" also comes back empty, but with ok false.
    bool ok = false;
    const QString amount = normalizeAmount(request.amount, &ok);
    if (!ok) {
        return makeFailure(ReceiveQrResult::InvalidAmount,
                           QStringLiteral("Enter a valid amount to include it in the QR."),
                           QStringLiteral("Amounts must be decimal QVL values with up to 9 fractional digits."),
                           QString());
    }
    if (!memoReadsBack(request.memo.trimmed())) {
        return makeFailure(ReceiveQrResult::InvalidMemo, QStringLiteral("Remove the unsupported characters from the memo."),
                           QStringLiteral("A memo cannot carry unpaired surrogates or Unicode noncharacters: "
                                          "the payer's wallet would read another memo."),
                           QString());
    }
    // The URI is built from the checked values, not the typed ones: "007.500" goes in as
    // amount=7.5.
    ReceiveQrRequest normalized = request;
    normalized.address = request.address.trimmed();
    normalized.amount = amount;
    normalized.memo = request.memo.trimmed();
    const QString payload = buildPayload(normalized);
    // Before the interpreter is looked for: that may start probe children.
    if (WalletClosing::hasBegun())
        return letGo(payload);

    const QString interpreter = resolvePythonInterpreter();
    if (interpreter.isEmpty()) {
        return makeFailure(ReceiveQrResult::RendererUnavailable, QStringLiteral("QR renderer unavailable in this build."),
                           QStringLiteral("No Python interpreter was found for the bundled wallet runtime."), payload);
    }
    return runPythonRenderer(interpreter, payload, request.pixelSize);
}

// Virtual, like baseEnvironment(), so a subclass can supply its own interpreter or child
// environment while generate() keeps its order of checks.
QString ReceiveQrService::resolvePythonInterpreter() const
{
    return QuorvelWalletBackend::findPythonInterpreter();
}

QProcessEnvironment ReceiveQrService::baseEnvironment() const
{
    return QuorvelWalletBackend::pythonChildEnvironment(QProcessEnvironment::systemEnvironment(),
                                                        QuorvelWalletBackend::findRepoRoot());
}

ReceiveQrResult ReceiveQrService::runPythonRenderer(const QString& interpreter, const QString& payload,
                                                    int pixelSize) const
{
    return runPythonRenderer(interpreter, payload, pixelSize, Limits());
}

// The process object is local and driven by blocking waits, so the calling thread needs no event
// loop and nothing is shared between simultaneous renders.
ReceiveQrResult ReceiveQrService::runPythonRenderer(const QString& interpreter, const QString& payload, int pixelSize,
                                                    const Limits& limits) const
{
    // Asked again because finding the interpreter may have taken a while, and because this method
    // can be called without generate().
    if (WalletClosing::hasBegun())
        return letGo(payload);
    QProcess process;
    process.setProcessEnvironment(baseEnvironment());
    // Never the inherited directory: "-m" puts it first on sys.path.
    process.setWorkingDirectory(QuorvelWalletBackend::pythonWorkingDirectory(QuorvelWalletBackend::findRepoRoot()));
    // Kept apart so that a warning printed by Python cannot end up inside the JSON reply.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(interpreter, { QStringLiteral("-m"), QStringLiteral("quorvel.wallet_qr") }, QIODevice::ReadWrite);
    // A negative timeout means waiting without end to QProcess, hence the lower bound of 0.
    if (!process.waitForStarted(qMax(0, limits.startMs))) {
        // Read before the kill, which would replace the error text with one about the kill.
        const QString details = process.errorString();
        // A program that could not be launched is already NotRunning; one that was merely slow may
        // still come up and has to be ended.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(qMax(0, limits.killWaitMs));
        }
        return makeFailure(ReceiveQrResult::Failed, QStringLiteral("Failed to start the QR renderer."), details,
                           payload);
    }

    // Key order is alphabetical in QJsonObject, which is also the order the renderer expects.
    const QJsonObject request { { QStringLiteral("payload"), payload },
                                { QStringLiteral("pixel_size"), qMax(pixelSize, kMinPixelSize) } };
    process.write(QJsonDocument(request).toJson(QJsonDocument::Compact));
    // Has to follow the write: it sends end of input once the buffered request is out, and a child
    // reading to the end would otherwise keep waiting.
    process.closeWriteChannel();

    const WalletClosing::Wait waited = WalletClosing::waitForRead(process, limits.finishMs, limits.killWaitMs);
    if (waited == WalletClosing::Wait::LetGo)
        return letGo(payload);
    if (waited == WalletClosing::Wait::TimedOut) {
        return makeFailure(ReceiveQrResult::Failed, QStringLiteral("Timed out while generating the QR image."),
                           QStringLiteral("The QR helper process did not return a PNG within the expected timeout."),
                           payload);
    }
    // Trimming makes error output of bare line breaks count as empty, so readReply() then falls
    // back to the reply text.
    return readReply(process.readAllStandardOutput().trimmed(), process.readAllStandardError().trimmed(), payload);
}

// The image stays null, so a failed result can never be shown or saved as a code.
ReceiveQrResult ReceiveQrService::makeFailure(ReceiveQrResult::Status status, const QString& summary,
                                              const QString& details, const QString& payload)
{
    ReceiveQrResult result;
    result.status = status;
    result.summary = summary;
    result.details = details;
    result.payload = payload;
    return result;
}

// Trims for itself but does not check the amount or memo; generate() does that first. Address
// "abc", amount "7.5" and memo "a&b" give "quorvel:abc?amount=7.5&memo=a%26b".
QString ReceiveQrService::buildPayload(const ReceiveQrRequest& request)
{
    const QString address = request.address.trimmed();
    if (address.isEmpty())
        return QString();
    const QString uri = QStringLiteral("quorvel:%1").arg(address);
    QUrlQuery query;
    const QString amount = request.amount.trimmed();
    const QString memo = request.memo.trimmed();
    // Values are encoded here: QUrlQuery would take a typed "%41" for an
    // encoded "A" and the payer's wallet would read another memo.
    if (!amount.isEmpty())
        query.addQueryItem(QStringLiteral("amount"), QString::fromLatin1(QUrl::toPercentEncoding(amount)));
    if (!memo.isEmpty())
        query.addQueryItem(QStringLiteral("memo"), QString::fromLatin1(QUrl::toPercentEncoding(memo)));
    // The fully encoded form keeps the percent sequences made above; a decoded form could turn
    // some back into plain characters.
    const QString encoded = query.query(QUrl::FullyEncoded);
    return encoded.isEmpty() ? uri : uri + QLatin1Char('?') + encoded;
}

bool ReceiveQrService::memoReadsBack(const QString& memo)
{
    for (qsizetype i = 0; i < memo.size(); ++i) {
        char32_t point = memo.at(i).unicode();
        // A proper pair is joined into one code point and its low half skipped, or the next round
        // would take that half for a lone surrogate.
        if (QChar::isHighSurrogate(point) && i + 1 < memo.size() && memo.at(i + 1).isLowSurrogate()) {
            point = QChar::surrogateToUcs4(memo.at(i), memo.at(i + 1));
            ++i;
        } else if (QChar::isSurrogate(point))
            return false;
        // The second test finds the last two code points of each plane: 0x1FFFF masked with 0xFFFE
        // leaves 0xFFFE and is refused, while 0x1F600 leaves 0xF600 and passes.
        if ((point >= 0xfdd0 && point <= 0xfdef) || (point & 0xfffe) == 0xfffe)
            return false;
    }
    return true;
}

// An empty return means either no amount or a refused one, and only ok tells them apart. ok may be
// null.
QString ReceiveQrService::normalizeAmount(const QString& amount, bool* ok)
{
    const QString text = amount.trimmed();
    // False from here on for text that is not blank, so each early return below reports a refusal.
    if (ok)
        *ok = text.isEmpty();
    // The pattern takes "5" and "5." but no sign, no comma, no ".5" and no tenth decimal.
    if (text.isEmpty() || !kAmountPattern.match(text).hasMatch())
        return QString();
    const QStringList parts = text.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    QString whole = parts.at(0);
    QString fraction = parts.size() > 1 ? parts.at(1) : QString();
    // One digit is always left, so "000" becomes "0" and not an empty whole part.
    while (whole.size() > 1 && whole.startsWith(QLatin1Char('0')))
        whole.remove(0, 1);
    while (!fraction.isEmpty() && fraction.endsWith(QLatin1Char('0')))
        fraction.chop(1);
    // With no decimals left the point goes too: "2.000" becomes "2". The digit limit is tested
    // after the leading zeros are gone, so padding does not count against it, and a longer number
    // never reaches Money::parse().
    const QString normalized = fraction.isEmpty() ? whole : whole + QLatin1Char('.') + fraction;
    // A request for more than a 64-bit count of base units could never be paid.
    if (whole.size() > kMaxWholeDigits || !Money::parse(normalized).ok)
        return QString();
    if (ok)
        *ok = true;
    return normalized;
}

// Encodes into memory first, so a failed encoding never touches the file at path.
bool ReceiveQrService::savePng(const QImage& image, const QString& path, QString* error, const QString& liveStorePath)
{
    if (image.isNull()) {
        if (error)
            *error = QStringLiteral("No QR image is available to save.");
        return false;
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        if (error)
            *error = QStringLiteral("Qt could not encode the QR image as PNG.");
        return false;
    }
    return UserFileWriter::write(path, bytes, liveStorePath, UserFileWriter::Kind::Plain, error);
}
