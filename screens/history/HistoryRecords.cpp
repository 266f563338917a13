/*
 * Turns the backend's history entries into cell texts and into the two export files. rowFromEntry
 * is where an entry becomes cells; the table model and csvFile both use it, so screen and CSV
 * start from the same texts, while jsonFile passes the items on without it. Column numbers index
 * kKeys, the row array and the CSV header alike, so their order must change together.
 */
#include "HistoryRecords.h"

#include "CsvGuard.h"
#include "Money.h"

#include <QJsonValue>
#include <QVariant>

namespace HistoryRecords {

namespace {

const char* const kKeys[kColumnCount] = {"time",   "hash",   "direction",    "amount",
                                         "fee",    "status", "block_height", "counterparty"};

// Goes through QVariant because QJsonValue::toString gives an empty string for a number.
QString variantText(const QJsonValue& value)
{
    return value.toVariant().toString();
}

} // namespace

QString moneyText(const QJsonValue& value)
{
    if (!value.isString() && !value.isDouble())
        return QString();
    const QString text = variantText(value).trimmed();
    const bool negative = text.startsWith(QLatin1Char('-'));
    const Money::ParseResult parsed = Money::parse(negative ? text.mid(1) : text);
    if (!parsed.ok)
        return variantText(value);
    // For "-1.5" the sign is cut off, "1.5" is parsed to 1500000000 base units, and these are
    // negated and formatted with their sign.
    return Money::formatSigned(negative ? -parsed.units : parsed.units);
}

Row rowFromEntry(const QJsonObject& entry)
{
    Row row;
    for (int column = 0; column < kColumnCount; ++column) {
        const QJsonValue value = entry.value(QLatin1String(kKeys[column]));
        // Columns 3 and 4 are money, and 6, the block height, may come as a number. In the other
        // columns a value that is not a string gives an empty cell.
        switch (column) {
        case 3:
        case 4:
            row[column] = moneyText(value);
            break;
        case 6:
            row[column] = variantText(value);
            break;
        default:
            row[column] = value.toString();
        }
    }
    return row;
}

QByteArray jsonFile(const JsonListText& items)
{
    QByteArray out;
    items.toIndentedJson(&out);
    return out;
}

QString csvField(const QString& value)
{
    QString text = value;
    text.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QByteArray csvFile(const JsonListText& items)
{
    QByteArray out("time,hash,direction,amount,fee,status,block_height,counterparty\n");
    // Room for typical lines up front, entries parsed a part at a time and one
    // reused line buffer: every entry costs the same, however long the list.
    out.reserve(out.size() + items.size() * 192);
    constexpr int kPart = 1024;
    QString line;
    for (int first = 0; first < items.size(); first += kPart) {
        const QJsonArray part = items.slice(first, kPart);
        for (const QJsonValue& item : part) {
            const Row row = rowFromEntry(item.toObject());
            line.clear();
            for (int column = 0; column < kColumnCount; ++column) {
                if (column > 0)
                    line += QLatin1Char(',');
                // Amount, fee and block are figures when they read as numbers; anything
                // else the backend sent there is text like the rest.
                const bool figureColumn = column == 3 || column == 4 || column == 6;
                const QString& cell = row[column];
                // Guarding comes before quoting, so the quotes enclose the final text of the cell.
                line += csvField(figureColumn && CsvGuard::isFigure(cell) ? cell : CsvGuard::guardText(cell));
            }
            line += QLatin1Char('\n');
            out += line.toUtf8();
        }
    }
    return out;
}

} // namespace HistoryRecords
