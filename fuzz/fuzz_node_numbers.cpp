// Numbers and status words from the node: no value leaves its type (checked
// against a wide reference), and status replies of any shape are read safely.
#include "FuzzSupport.h"
#include "SafeNumbers.h"
#include "TransactionStatusVocabulary.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

void checkText(const QByteArray& bytes)
{
    // Latin-1 turns each byte into one character, so no input byte is lost or merged before
    // parsing.
    const QString text = QString::fromLatin1(bytes);
    const auto s = SafeNumbers::textToInt64(text);
    const auto u = SafeNumbers::textToUInt64(text);
    __int128 ref = 0;
    // Text the reference does not read as a whole number is not judged further; both conversions
    // above have still run on it.
    if (!fuzz::referenceWhole(text, false, &ref))
        return;
    const bool fitsSigned = ref >= std::numeric_limits<qint64>::min() && ref <= std::numeric_limits<qint64>::max();
    // The 128-bit reference holds both 64-bit ranges, so these comparisons cannot overflow. A
    // leading minus rules out unsigned even where the value is zero.
    const bool fitsUnsigned = ref >= 0 && ref <= static_cast<__int128>(std::numeric_limits<quint64>::max())
        && !bytes.startsWith('-');
    FUZZ_CHECK(s.has_value() == fitsSigned);
    if (s)
        FUZZ_CHECK(static_cast<__int128>(*s) == ref);
    FUZZ_CHECK(u.has_value() == fitsUnsigned);
    if (u)
        FUZZ_CHECK(static_cast<__int128>(*u) == ref);
}

void checkDouble(double d)
{
    const auto s = SafeNumbers::doubleToInt64(d);
    const auto u = SafeNumbers::doubleToUInt64(d);
    // NaN and the infinities have no whole part, so both conversions must give nothing.
    if (!std::isfinite(d)) {
        FUZZ_CHECK(!s && !u);
        return;
    }
    // The fraction is cut toward zero before the range is judged: -0.5 becomes negative zero,
    // which passes t >= 0 and must convert to unsigned 0.
    const long double t = std::trunc(static_cast<long double>(d));
    // The upper bounds are exclusive because a double cannot hold 9223372036854775807: the nearest
    // one is 9223372036854775808, already one too many. The lower bound is itself a valid value.
    const bool fitsSigned = t >= -9223372036854775808.0L && t < 9223372036854775808.0L;
    const bool fitsUnsigned = t >= 0.0L && t < 18446744073709551616.0L;
    FUZZ_CHECK(s.has_value() == fitsSigned);
    FUZZ_CHECK(u.has_value() == fitsUnsigned);
    if (s)
        FUZZ_CHECK(static_cast<long double>(*s) == t);
    if (u)
        FUZZ_CHECK(static_cast<long double>(*u) == t);
}

void checkStatusReply(const QByteArray& bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject())
        return;
    const QJsonObject reply = document.object();
    (void)normalizedStatus(reply);
    (void)statusBlockHash(reply);
    for (const char* key : {"confirmations", "blockNumber", "blockHeight", "head"}) {
        // -7 is the fallback, so a field that converts directly must read as that same number or
        // as the fallback, never as a third value.
        const qint64 read = parseStatusIntField(reply, key, -7);
        const auto direct = SafeNumbers::jsonToInt64(reply.value(QLatin1String(key)));
        if (direct)
            FUZZ_CHECK(read == *direct || read == -7);
    }
    (void)SafeNumbers::saturatingAdd(parseStatusIntField(reply, "a", 0), parseStatusIntField(reply, "b", 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    checkText(bytes);
    if (size >= sizeof(double)) {
        double d = 0;
        // Copied rather than cast, since the input pointer need not be aligned for a double.
        std::memcpy(&d, data, sizeof d);
        checkDouble(d);
    }
    checkStatusReply(bytes);
    return 0;
}
