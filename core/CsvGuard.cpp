/*
 * Adds and removes the quote that keeps a spreadsheet from running a text cell as a formula; both
 * directions share one test, so guarded text reads back unchanged.
 */
#include "CsvGuard.h"

namespace CsvGuard {

namespace {

bool needsGuard(const QString& text)
{
    static const QString kFormulaStarts = QStringLiteral("=+-@\t\r");
    qsizetype i = 0;
    // Leading quotes are skipped, so '=1 is guarded too: it is written as ''=1 and read back as
    // '=1.
    while (i < text.size() && text.at(i) == QLatin1Char('\''))
        ++i;
    return i < text.size() && kFormulaStarts.contains(text.at(i));
}

bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

} // namespace

QString guardText(const QString& text)
{
    return needsGuard(text) ? QLatin1Char('\'') + text : text;
}

QString unguardText(const QString& cell)
{
    // 'tis keeps its quote, because tis alone would not have been guarded.
    return cell.startsWith(QLatin1Char('\'')) && needsGuard(cell.mid(1)) ? cell.mid(1) : cell;
}

bool isFigure(const QString& text)
{
    qsizetype i = text.startsWith(QLatin1Char('-')) ? 1 : 0;
    const qsizetype digitsStart = i;
    while (i < text.size() && isAsciiDigit(text.at(i)))
        ++i;
    if (i == digitsStart)
        return false;
    // A point needs digits on both sides: -1.50 passes, while .5 and 5. fail.
    if (i < text.size() && text.at(i) == QLatin1Char('.')) {
        const qsizetype fractionStart = ++i;
        while (i < text.size() && isAsciiDigit(text.at(i)))
            ++i;
        if (i == fractionStart)
            return false;
    }
    return i == text.size();
}

} // namespace CsvGuard
