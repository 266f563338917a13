/*
 * Turns decimal text into whole base units and units back into text, in integer arithmetic
 * throughout. parse() gathers the digits before and after the point as two integers and joins them
 * only once the sum is known to fit. The text functions all end in format(), which splits a figure
 * by quotient and remainder; the signed and trimmed forms adjust its input or its output. No state
 * is kept between calls.
 */
#include "Money.h"

#include <limits>

namespace Money {

namespace {

constexpr quint64 kUnits = static_cast<quint64>(kBaseUnitsPerQvl);

ParseResult refuse(ParseError error, const QString& message)
{
    ParseResult result;
    result.error = error;
    result.message = message;
    return result;
}

quint64 pow10(int n)
{
    quint64 value = 1;
    for (int i = 0; i < n; ++i)
        value *= 10;
    return value;
}

} // namespace

ParseResult parse(const QString& raw)
{
    const QString text = raw.trimmed();
    if (text.isEmpty())
        return refuse(ParseError::Empty, QStringLiteral("Enter an amount."));

    quint64 whole = 0;
    quint64 fraction = 0;
    int fractionDigits = 0;
    int wholeDigits = 0;
    bool seenPoint = false;
    for (const QChar c : text) {
        if (c == QLatin1Char('.')) {
            if (seenPoint)
                return refuse(ParseError::Malformed, QStringLiteral("Amount must be a decimal number."));
            seenPoint = true;
            continue;
        }
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return refuse(ParseError::Malformed, QStringLiteral("Amount must be a decimal number."));
        const quint64 digit = static_cast<quint64>(c.unicode() - '0');
        if (seenPoint) {
            if (++fractionDigits > kMaxDecimals)
                return refuse(ParseError::TooManyDecimals,
                              QStringLiteral("Amount can have at most 9 decimal places."));
            fraction = fraction * 10 + digit;
        } else {
            ++wholeDigits;
            // Tested before multiplying, because unsigned arithmetic would wrap silently. It
            // guards only this accumulator; the tighter signed limit has to wait for the fraction.
            if (whole > (std::numeric_limits<quint64>::max() - digit) / 10)
                return refuse(ParseError::OutOfRange, QStringLiteral("Amount is too large."));
            whole = whole * 10 + digit;
        }
    }
    // A lone point is refused here, while "5." and ".5" both pass.
    if (wholeDigits == 0 && fractionDigits == 0)
        return refuse(ParseError::Malformed, QStringLiteral("Amount must be a decimal number."));

    constexpr quint64 kMax = static_cast<quint64>(std::numeric_limits<qint64>::max());
    // Scales the fraction to nine digits: "1.5" holds 5 with one digit, so 5 * 10^8 gives
    // 500000000 units.
    fraction *= pow10(kMaxDecimals - fractionDigits);
    // Rearranged so the test itself cannot overflow: 9223372036.854775807 passes, while one more
    // unit lowers the quotient to 9223372035 and is refused.
    if (whole > (kMax - fraction) / kUnits)
        return refuse(ParseError::OutOfRange, QStringLiteral("Amount is too large."));

    ParseResult result;
    result.ok = true;
    result.units = static_cast<qint64>(whole * kUnits + fraction);
    return result;
}

QString format(quint64 units, int decimals)
{
    decimals = qBound(0, decimals, kMaxDecimals);
    const QString whole = QString::number(units / kUnits);
    if (decimals == 0)
        return whole;
    // The division cuts the digits not shown and the padding restores leading zeros: 50000000
    // units at 2 decimals give 5, then "05", so "0.05".
    const quint64 fraction = (units % kUnits) / pow10(kMaxDecimals - decimals);
    return whole + QLatin1Char('.') + QString::number(fraction).rightJustified(decimals, QLatin1Char('0'));
}

QString formatSigned(qint64 units, int decimals)
{
    if (units >= 0)
        return format(static_cast<quint64>(units), decimals);
    // Negate in unsigned arithmetic so the minimum value has a magnitude too.
    const quint64 magnitude = static_cast<quint64>(0) - static_cast<quint64>(units);
    return QLatin1Char('-') + format(magnitude, decimals);
}

QString formatTrimmed(quint64 units, int maxDecimals)
{
    // At least one decimal keeps a point in the text; without it the loop would eat the whole
    // part's zeros and turn "100" into "1".
    QString text = format(units, qMax(1, maxDecimals));
    while (text.endsWith(QLatin1Char('0')) && text.at(text.size() - 2) != QLatin1Char('.'))
        text.chop(1);
    return text;
}

QString requestText(qint64 units)
{
    return formatSigned(units, kMaxDecimals);
}

bool multiply(qint64 a, qint64 b, qint64* product)
{
    qint64 out = 0;
    if (__builtin_mul_overflow(a, b, &out))
        return false;
    *product = out;
    return true;
}

} // namespace Money
