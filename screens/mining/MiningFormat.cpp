/*
 * Turns pool figures and wallet balances into short card texts, and reads numbers out of loosely
 * typed JSON. Doubles and base units take separate paths: the double formatters first divert huge
 * magnitudes to exponent form and then pick a suffix, while large base-unit balances are cut down
 * by integer division. No state is kept between calls.
 */
#include "MiningFormat.h"

#include "Money.h"

#include <QJsonValue>

#include <cmath>

namespace MiningFormat {

namespace {

// Past this magnitude a card shows a short exponent form: a pool may send
// any double, and 2e222 written out fills a card with 200 digits.
constexpr double kExponentFrom = 1e12;

// NaN compares false here, so it falls through to the plain formatting branches.
bool past(double x)
{
    return std::fabs(x) >= kExponentFrom;
}

QString exponent(double x)
{
    return QString::number(x, 'e', 2);
}

// Hundredths (or tenths) of a unit as "q.rr".
QString fixedPoint(quint64 scaled, int decimals)
{
    // The remainder is zero-padded to the number of decimals: 1205 with two decimals gives
    // "12.05", not "12.5".
    const quint64 divisor = decimals == 2 ? 100 : 10;
    return QStringLiteral("%1.%2").arg(scaled / divisor).arg(scaled % divisor, decimals, 10, QLatin1Char('0'));
}

} // namespace

QString fmtCompact(double x)
{
    if (past(x))
        return exponent(x);
    const double a = std::fabs(x);
    if (a >= 1e9)
        return QString::number(x / 1e9, 'f', 2) + QLatin1Char('B');
    if (a >= 1e6)
        return QString::number(x / 1e6, 'f', 2) + QLatin1Char('M');
    if (a >= 1000)
        return QString::number(x / 1000, 'f', 1) + QLatin1Char('k');
    // + 0.0 turns a rounded -0 into 0.
    return QString::number(std::round(x) + 0.0, 'f', 0);
}

QString fmtHashrate(double x)
{
    if (past(x))
        return exponent(x) + QStringLiteral(" H/s");
    if (x >= 1e6)
        return QString::number(x / 1e6, 'f', 2) + QStringLiteral(" MH/s");
    if (x >= 1000)
        return QString::number(x / 1000, 'f', 2) + QStringLiteral(" kH/s");
    return QString::number(x, 'f', 2) + QStringLiteral(" H/s");
}

QString fmtQvl(double x)
{
    if (past(x))
        return exponent(x) + QStringLiteral(" QVL");
    if (std::fabs(x) >= 1000)
        return fmtCompact(x) + QStringLiteral(" QVL");
    return QString::number(x, 'f', 2) + QStringLiteral(" QVL");
}

QString fmtQvlUnits(quint64 units)
{
    constexpr quint64 kQvl = quint64(Money::kBaseUnitsPerQvl);
    QString text;
    // Dividing by a hundredth of the suffix unit leaves whole hundredths: 1,239,999,999 QVL
    // becomes 123 and reads "1.23B", never rounded up to more than is held.
    if (units >= kQvl * 1000000000ULL)
        text = fixedPoint(units / (kQvl * 10000000ULL), 2) + QLatin1Char('B');
    else if (units >= kQvl * 1000000ULL)
        text = fixedPoint(units / (kQvl * 10000ULL), 2) + QLatin1Char('M');
    else if (units >= kQvl * 1000ULL)
        text = fixedPoint(units / (kQvl * 100ULL), 1) + QLatin1Char('k');
    else
        text = Money::format(units, 2);
    return text + QStringLiteral(" QVL");
}

double asNum(const QJsonValue& value)
{
    double number = 0;
    if (value.isDouble()) {
        number = value.toDouble();
    } else if (value.isString()) {
        bool ok = false;
        number = value.toString().toDouble(&ok);
        if (!ok)
            number = 0;
    }
    return std::isfinite(number) ? number : 0;
}

} // namespace MiningFormat
