#pragma once

#include <QString>
#include <QtGlobal>

// QVL amounts as whole base units (1 QVL = 10^9). Text is parsed once into an
// integer and every figure shown is formatted from an integer by quotient and
// remainder: no double, no locale.
namespace Money {

constexpr qint64 kBaseUnitsPerQvl = 1000000000;
constexpr int kMaxDecimals = 9;

enum class ParseError { None, Empty, Malformed, TooManyDecimals, OutOfRange };

struct ParseResult
{
    bool ok = false;
    qint64 units = 0;
    ParseError error = ParseError::None;
    QString message;   // a sentence for the user when !ok
};

// Non-negative decimal text: digits with one optional point and at most 9
// fractional digits (surrounding spaces ignored). Anything else, or a value
// past the signed 64-bit range, is refused, never rounded.
ParseResult parse(const QString& text);

// Fixed decimals (0..9), cut toward zero: a figure never shows more than the
// units hold. C-locale digits, no grouping.
QString format(quint64 units, int decimals = kMaxDecimals);
QString formatSigned(qint64 units, int decimals = kMaxDecimals);

// At most maxDecimals, cut toward zero, trailing zeros dropped but one kept
// ("0.0", "1.5", "0.000000001").
QString formatTrimmed(quint64 units, int maxDecimals = kMaxDecimals);

// The decimal text with all nine fractional digits, as requests carry it.
QString requestText(qint64 units);

// a * b into *product; false, and *product untouched, past the signed range.
bool multiply(qint64 a, qint64 b, qint64* product);

} // namespace Money
