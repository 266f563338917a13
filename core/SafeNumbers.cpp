/*
 * Converts doubles, text and JSON values to 64-bit integers, giving nullopt for what cannot be
 * represented, and adds integers with clamping at the type's limits. The JSON functions send
 * numbers through the double checks and strings through the text parsers. Those parsers strip
 * white space, sign and prefix before they accept digits only.
 */
#include "SafeNumbers.h"

#include <cmath>
#include <limits>

namespace SafeNumbers {

namespace {

// 2^63 and 2^64 are exact doubles; anything at or above them does not fit.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

// Only digits of the base: Qt's conversion stops at an embedded NUL and would
// read "12\u00003" as 12.
bool onlyDigits(const QString& text, bool hex)
{
    for (const QChar c : text) {
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const bool hexLetter = (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        // This also turns away signs and inner spaces, so "+5" and "--5" are unreadable.
        if (!digit && !(hex && hexLetter))
            return false;
    }
    return true;
}

// Removes the prefix in place and reports whether it was there. Only a lower-case "0x" counts:
// "0X1f" keeps its X and then fails the digit check.
bool splitHex(QString& text)
{
    if (text.startsWith(QLatin1String("0x"))) {
        text = text.mid(2);
        return true;
    }
    return false;
}

} // namespace

std::optional<qint64> doubleToInt64(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    const double t = std::trunc(value);
    // The bounds differ because -2^63 is a valid qint64 and 2^63 is not. The largest qint64 has no
    // exact double, so the upper test uses the power of two with >=.
    if (t < -kTwoPow63 || t >= kTwoPow63)
        return std::nullopt;
    return static_cast<qint64>(t);
}

std::optional<quint64> doubleToUInt64(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    const double t = std::trunc(value);
    // Truncation comes first, so -0.5 becomes negative zero and passes as 0, while -1.0 is
    // rejected.
    if (t < 0.0 || t >= kTwoPow64)
        return std::nullopt;
    return static_cast<quint64>(t);
}

std::optional<qint64> textToInt64(const QString& input, bool allowHex)
{
    QString text = input.trimmed();
    bool negative = false;
    if (text.startsWith(QLatin1Char('-'))) {
        negative = true;
        text = text.mid(1);
    }
    // The sign is already off, so "-0x10" is read as -16.
    const bool hex = allowHex && splitHex(text);
    // onlyDigits() accepts empty text, so the separate empty test is what rejects "-" and "0x".
    if (text.isEmpty() || !onlyDigits(text, hex))
        return std::nullopt;
    bool ok = false;
    const quint64 magnitude = text.toULongLong(&ok, hex ? 16 : 10);
    if (!ok)
        return std::nullopt;
    if (negative) {
        // The negative side reaches one further than the positive. Magnitude 2^63 is returned as
        // min() directly, because it has no positive qint64 that could be negated.
        if (magnitude > static_cast<quint64>(std::numeric_limits<qint64>::max()) + 1u)
            return std::nullopt;
        return magnitude == static_cast<quint64>(std::numeric_limits<qint64>::max()) + 1u
            ? std::numeric_limits<qint64>::min()
            : -static_cast<qint64>(magnitude);
    }
    if (magnitude > static_cast<quint64>(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    return static_cast<qint64>(magnitude);
}

std::optional<quint64> textToUInt64(const QString& input, bool allowHex)
{
    QString text = input.trimmed();
    const bool hex = allowHex && splitHex(text);
    if (text.isEmpty() || !onlyDigits(text, hex))
        return std::nullopt;
    bool ok = false;
    const quint64 value = text.toULongLong(&ok, hex ? 16 : 10);
    if (!ok)
        return std::nullopt;
    return value;
}

std::optional<qint64> jsonToInt64(const QJsonValue& value, bool allowHex)
{
    if (value.isDouble()) {
        const std::optional<qint64> rough = doubleToInt64(value.toDouble());
        // Integers parsed from JSON keep all 64 bits; the double is only a range check.
        if (rough && value.toDouble() == std::trunc(value.toDouble()))
            return value.toInteger(*rough);
        // Fractions arrive here already truncated, 2.7 as 2, and out-of-range numbers as nullopt.
        return rough;
    }
    if (value.isString())
        return textToInt64(value.toString(), allowHex);
    return std::nullopt;
}

std::optional<quint64> jsonToUInt64(const QJsonValue& value, bool allowHex)
{
    if (value.isDouble()) {
        const std::optional<quint64> rough = doubleToUInt64(value.toDouble());
        if (rough && value.toDouble() == std::trunc(value.toDouble())) {
            // Numbers from 2^63 up do not fit toInteger(), which then returns the -1 passed in.
            // The double's own value is used for them, with its 53 bits of precision.
            const qint64 exact = value.toInteger(-1);
            if (exact >= 0)
                return static_cast<quint64>(exact);
        }
        return rough;
    }
    if (value.isString())
        return textToUInt64(value.toString(), allowHex);
    return std::nullopt;
}

qint64 saturatingAdd(qint64 a, qint64 b)
{
    qint64 out = 0;
    // Overflow needs two operands of the same sign, so the sign of b alone tells which limit was
    // crossed.
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return out;
}

quint64 saturatingAdd(quint64 a, quint64 b)
{
    quint64 out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return std::numeric_limits<quint64>::max();
    return out;
}

} // namespace SafeNumbers
