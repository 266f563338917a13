// Amounts the user types: a text parses to exactly its decimal meaning or is
// refused, and format(parse(text)) keeps the value.
#include "FuzzSupport.h"
#include "Money.h"

#include <limits>

namespace {

// The grammar again, in wide arithmetic: ASCII digits, one optional point,
// at most nine fractional digits, at least one digit; spaces around it.
bool reference(QString text, __int128* units)
{
    text = text.trimmed();
    __int128 whole = 0;
    __int128 fraction = 0;
    int wholeDigits = 0;
    int fractionDigits = 0;
    int significant = 0;
    bool point = false;
    for (const QChar c : text) {
        if (c == QLatin1Char('.') && !point) {
            point = true;
            continue;
        }
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        const int digit = c.unicode() - '0';
        if (point) {
            if (++fractionDigits > 9)
                return false;
            fraction = fraction * 10 + digit;
        } else {
            ++wholeDigits;
            if (whole > 0 && ++significant > 25)
                return false;   // far past the range either way
            whole = whole * 10 + digit;
            if (whole > 0 && significant == 0)
                significant = 1;
        }
    }
    if (wholeDigits + fractionDigits == 0)
        return false;
    for (int i = fractionDigits; i < 9; ++i)
        fraction *= 10;
    *units = whole * 1000000000 + fraction;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const Money::ParseResult result = Money::parse(text);
    __int128 expected = 0;
    const bool meaningful = reference(text, &expected);
    const bool fits = meaningful && expected <= std::numeric_limits<qint64>::max();
    FUZZ_CHECK(result.ok == fits);
    if (!result.ok) {
        FUZZ_CHECK(!result.message.isEmpty());
        return 0;
    }
    FUZZ_CHECK(static_cast<__int128>(result.units) == expected);
    FUZZ_CHECK(Money::parse(Money::requestText(result.units)).units == result.units);
    FUZZ_CHECK(Money::parse(Money::formatTrimmed(static_cast<quint64>(result.units))).units == result.units);
    for (int decimals = 0; decimals <= 9; ++decimals) {
        const Money::ParseResult shown = Money::parse(Money::format(static_cast<quint64>(result.units), decimals));
        FUZZ_CHECK(shown.ok && shown.units <= result.units);   // cut, never rounded up
    }
    return 0;
}
