/*
 * Reduces a node's JSON status reply to one lower-case word, a block hash and integers, so that
 * callers compare fixed terms instead of each node's spelling. Text is read only from JSON
 * strings, trimmed and mapped through a constant table, and the resulting word is then adjusted by
 * whether the reply names a block. Nothing is carried from one call to the next.
 */
#include "TransactionStatusVocabulary.h"

#include "SafeNumbers.h"

#include <QHash>
#include <QJsonValue>

namespace {

// A missing key and a value that is not a string both come back empty, so callers need only one
// test.
QString textOf(const QJsonObject& reply, const char* key)
{
    const QJsonValue value = reply.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// The word of one value, or empty when it names nothing.
QString wordOf(const QJsonObject& reply, const char* key)
{
    const QString text = textOf(reply, key).trimmed().toLower();
    if (text.isEmpty())
        return QString();
    // Built once, on the first call that reaches it. Keys must be lower case, because the text is
    // lowered before the lookup.
    static const QHash<QString, QString> kWords = {
        {QStringLiteral("pending"), QStringLiteral("pending")},
        {QStringLiteral("pending_mempool"), QStringLiteral("pending")},
        {QStringLiteral("mempool_accepted"), QStringLiteral("pending")},
        {QStringLiteral("broadcast"), QStringLiteral("pending")},
        {QStringLiteral("confirmed"), QStringLiteral("confirmed")},
        {QStringLiteral("included"), QStringLiteral("confirmed")},
        {QStringLiteral("included_block"), QStringLiteral("confirmed")},
        {QStringLiteral("in_block_pending_confirm"), QStringLiteral("confirmed")},
        {QStringLiteral("instant_confirmed"), QStringLiteral("confirmed")},
        {QStringLiteral("mined"), QStringLiteral("confirmed")},
        {QStringLiteral("finalized"), QStringLiteral("finalized")},
        {QStringLiteral("final"), QStringLiteral("finalized")},
        {QStringLiteral("success"), QStringLiteral("finalized")},
        {QStringLiteral("succeeded"), QStringLiteral("finalized")},
        {QStringLiteral("applied"), QStringLiteral("finalized")},
        {QStringLiteral("failed"), QStringLiteral("rejected")},
        {QStringLiteral("rejected"), QStringLiteral("rejected")},
        {QStringLiteral("dropped"), QStringLiteral("rejected")},
        {QStringLiteral("evicted"), QStringLiteral("rejected")},
        {QStringLiteral("reorged_out"), QStringLiteral("reorged_out")},
        {QStringLiteral("reorged"), QStringLiteral("reorged_out")},
        {QStringLiteral("not_found"), QStringLiteral("not_found")},
    };
    return kWords.value(text, text);
}

// Stricter than toLongLong, which accepts a sign: without this test "0x-5" would be read as -5.
bool allHexDigits(const QString& text)
{
    // A bare "0x" leaves no digits, and the loop alone would accept it.
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        // A character outside Latin-1 becomes 0 here, which falls in none of the ranges.
        const char l = c.toLatin1();
        if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f') || (l >= 'A' && l <= 'F')))
            return false;
    }
    return true;
}

bool signedDecimal(const QString& text)
{
    // Steps over one sign, so a lone "-" has i equal to its size and is refused.
    int i = (text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-'))) ? 1 : 0;
    if (i >= text.size())
        return false;
    for (; i < text.size(); ++i) {
        if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
            return false;
    }
    return true;
}

} // namespace

QString statusBlockHash(const QJsonObject& reply)
{
    // The order is the precedence: an empty or non-string value falls through to the next key.
    for (const char* key : {"included_in_block_hash", "includedInBlockHash", "blockHash"}) {
        const QString hash = textOf(reply, key);
        if (!hash.isEmpty())
            return hash;
    }
    return QString();
}

QString normalizedStatus(const QJsonObject& reply)
{
    QString word = wordOf(reply, "status");
    if (word.isEmpty())
        word = wordOf(reply, "state");
    // A block hash outranks only silence or "pending": "broadcast" with a hash becomes
    // "confirmed", while "rejected" stays.
    if (word.isEmpty() || word == QLatin1String("pending")) {
        if (!statusBlockHash(reply).isEmpty()) {
            // Only a JSON true counts; the text "true" or the number 1 leaves it at "confirmed".
            const QJsonValue finalized = reply.value(QLatin1String("finalized"));
            word = (finalized.isBool() && finalized.toBool()) ? QStringLiteral("finalized")
                                                              : QStringLiteral("confirmed");
        }
    }
    return word.isEmpty() ? QStringLiteral("not_found") : word;
}

qint64 parseStatusIntField(const QJsonObject& reply, const char* key, qint64 defaultValue)
{
    const QJsonValue value = reply.value(QLatin1String(key));
    switch (value.type()) {
    case QJsonValue::Undefined:
    case QJsonValue::Null:
        return defaultValue;
    case QJsonValue::Bool:
        return value.toBool() ? 1 : 0;
    case QJsonValue::Array:
    case QJsonValue::Object:
        return 0;
    case QJsonValue::Double: {
        // An integer the parser kept exactly (up to the 64-bit limits) comes back whole;
        // any other number is truncated, and out of range it is unreadable, not wrapped.
        const qint64 exact = value.toInteger(0);
        // toInteger returns its argument when there is no exact integer, so 1.5 gives 0 and then
        // 1, while a real 0 gives 0 twice.
        if (exact == value.toInteger(1))
            return exact;
        return SafeNumbers::doubleToInt64(value.toDouble()).value_or(defaultValue);
    }
    case QJsonValue::String:
        break;
    }

    const QString text = value.toString().trimmed();
    // Starts false, so text refused by the digit checks ends at the default without a conversion.
    bool ok = false;
    qint64 result = 0;
    if (text.startsWith(QLatin1String("0x"))) {
        const QString digits = text.mid(2);
        if (allHexDigits(digits))
            result = digits.toLongLong(&ok, 16);   // ok is false on overflow
    } else if (signedDecimal(text)) {
        result = text.toLongLong(&ok, 10);
    }
    return ok ? result : defaultValue;
}
