// The payment URI: a normalised amount keeps its value, and the amount and memo
// the payer's wallet reads back from the URI are the ones the user typed; a memo
// that could not be read back is refused before any URI is made.
#include "FuzzSupport.h"
#include "Money.h"
#include "ReceiveQrService.h"

#include <QUrl>
#include <QUrlQuery>

namespace {

const QString kAddress = QStringLiteral("quor1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const qsizetype cut = text.indexOf(QLatin1Char('\n'));
    const QString amountText = cut < 0 ? text : text.left(cut);
    const QString memo = cut < 0 ? QString() : text.mid(cut + 1);

    bool ok = false;
    const QString amount = ReceiveQrService::normalizeAmount(amountText, &ok);
    if (ok && !amount.isEmpty()) {
        const Money::ParseResult typed = Money::parse(amountText);
        const Money::ParseResult normal = Money::parse(amount);
        FUZZ_CHECK(typed.ok && normal.ok && typed.units == normal.units);
        FUZZ_CHECK(ReceiveQrService::normalizeAmount(amount, &ok) == amount && ok);
    }
    if (!ok)
        return 0;

    ReceiveQrRequest request;
    request.address = kAddress;
    request.amount = amount;
    request.memo = memo;
    if (!ReceiveQrService::memoReadsBack(memo.trimmed())) {
        const ReceiveQrResult refused = ReceiveQrService().generate(request);
        FUZZ_CHECK(refused.status == ReceiveQrResult::InvalidMemo && refused.payload.isEmpty());
        return 0;
    }
    const QString payload = ReceiveQrService::buildPayload(request);
    FUZZ_CHECK(payload.startsWith(QStringLiteral("quorvel:") + kAddress));
    const QUrl url(payload);
    FUZZ_CHECK(url.scheme() == QStringLiteral("quorvel"));
    FUZZ_CHECK(url.path() == kAddress);
    const QUrlQuery query(url);
    FUZZ_CHECK(query.queryItemValue(QStringLiteral("amount"), QUrl::FullyDecoded) == amount);
    FUZZ_CHECK(query.queryItemValue(QStringLiteral("memo"), QUrl::FullyDecoded) == memo.trimmed());
    return 0;
}
