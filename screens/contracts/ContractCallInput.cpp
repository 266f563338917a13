/*
 * Turns the text of the contract form into JSON values and numbers, and reports trouble as a
 * return value or a sentence to show, without throwing. parseAbi() gives the entries and method
 * names, parseArguments() gives the arguments, and checkArguments() then compares the two.
 * previewRequest() only packs its values, so the checks have to come before it. Nothing is kept
 * between calls.
 */
#include "ContractCallInput.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>

namespace ContractCallInput {

namespace {

// An entry whose type is absent or not a string counts as a function: {"name":"get"} is one,
// {"type":"event"} is not.
QString entryKind(const QJsonObject& entry)
{
    const QJsonValue type = entry.value(QStringLiteral("type"));
    return type.isString() ? type.toString() : QStringLiteral("function");
}

bool isFunctionNamed(const QJsonValue& value, const QString& method)
{
    const QJsonObject entry = value.toObject();
    return entryKind(entry) == QLatin1String("function")
        && entry.value(QStringLiteral("name")).toString() == method;
}

// An input without a name adds an empty string, so there is one name for each input and callers
// can spot an unnamed one by looking for that empty string.
QStringList inputNames(const QJsonArray& inputs)
{
    QStringList names;
    for (const QJsonValue& input : inputs)
        names.append(input.toObject().value(QStringLiteral("name")).toString());
    return names;
}

// By count for an array; by input names for an object, or by count when an input is unnamed.
bool argumentsFit(const QJsonArray& inputs, const QJsonValue& args)
{
    const QStringList names = inputNames(inputs);
    if (args.isArray())
        return args.toArray().size() == inputs.size();
    const QJsonObject object = args.toObject();
    if (names.contains(QString()))
        return object.size() == inputs.size();
    const QStringList keys = object.keys();
    // The sizes are compared as well because a set drops repeats: inputs named a and a against the
    // single key a give equal sets, but sizes 2 and 1.
    return object.size() == names.size()
        && QSet<QString>(names.begin(), names.end()) == QSet<QString>(keys.begin(), keys.end());
}

// A method set with one input named to gives "set takes 1 argument (to)". The names are left out
// as soon as one input has none.
QString describe(const QString& method, const QJsonArray& inputs)
{
    const QStringList names = inputNames(inputs);
    if (inputs.isEmpty())
        return QStringLiteral("%1 takes no arguments").arg(method);
    QString text = QStringLiteral("%1 takes %2 argument%3").arg(method).arg(inputs.size())
                       .arg(inputs.size() == 1 ? QString() : QStringLiteral("s"));
    if (!names.contains(QString()))
        text += QStringLiteral(" (%1)").arg(names.join(QStringLiteral(", ")));
    return text;
}

// The parser only takes an array or an object at the top; say so instead of
// reporting an illegal value.
bool isArrayOrObjectText(const QByteArray& trimmed)
{
    return trimmed.startsWith('[') || trimmed.startsWith('{');
}

QString jsonError(const QJsonParseError& error)
{
    return QStringLiteral("JSON error at offset %1: %2.").arg(error.offset).arg(error.errorString());
}

} // namespace

AbiParse parseAbi(const QByteArray& text)
{
    AbiParse parse;
    const QByteArray trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        parse.error = QStringLiteral("The ABI is empty.");
        return parse;
    }
    if (!isArrayOrObjectText(trimmed)) {
        parse.error = QStringLiteral("The ABI must be a JSON array or an object holding one under \"abi\".");
        return parse;
    }
    QJsonParseError error;
    // The untrimmed text is parsed, so an error's offset counts from the start of what was passed
    // in, leading blanks included.
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError) {
        parse.error = jsonError(error);
        return parse;
    }
    // An object without an "abi" array gives no entries and is refused below as an ABI that lists
    // no functions.
    parse.entries = document.isArray() ? document.array()
                                       : document.object().value(QStringLiteral("abi")).toArray();
    QString badInputs;
    for (const QJsonValue& value : parse.entries) {
        const QJsonObject entry = value.toObject();
        if (entryKind(entry) != QLatin1String("function"))
            continue;
        // A function without a name is still listed, as an empty string, and still lets the ABI be
        // ok. Callers must test the chosen method for being empty.
        const QString name = entry.value(QStringLiteral("name")).toString();
        parse.methods.append(name);
        // Read as an array, any other value would count as no inputs at all.
        if (badInputs.isEmpty() && entry.contains(QStringLiteral("inputs"))
            && !entry.value(QStringLiteral("inputs")).isArray())
            badInputs = QStringLiteral("The inputs of \"%1\" must be a JSON array.").arg(name);
    }
    // Entries and methods stay filled when ok is false, so the method list can still be shown for
    // an ABI with bad inputs.
    parse.ok = !parse.methods.isEmpty() && badInputs.isEmpty();
    if (parse.methods.isEmpty())
        parse.error = QStringLiteral("The ABI lists no functions.");
    else if (!badInputs.isEmpty())
        parse.error = badInputs;
    return parse;
}

ArgsParse parseArguments(const QByteArray& text)
{
    ArgsParse parse;
    const QByteArray json = text.isEmpty() ? QByteArray("[]") : text;
    if (!isArrayOrObjectText(json.trimmed())) {
        parse.error = QStringLiteral("Arguments must be a JSON array or object.");
        return parse;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) {
        parse.error = jsonError(error);
        return parse;
    }
    parse.args = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    parse.ok = true;
    return parse;
}

// Several entries may share a name, as overloads do. One that fits is enough; the others leave
// their description in takes for the error sentence.
QString checkArguments(const QJsonArray& entries, const QString& method, const QJsonValue& args)
{
    QStringList takes;
    for (const QJsonValue& value : entries) {
        if (!isFunctionNamed(value, method))
            continue;
        const QJsonObject entry = value.toObject();
        if (!entry.contains(QStringLiteral("inputs")))
            return QString();
        const QJsonArray inputs = entry.value(QStringLiteral("inputs")).toArray();
        if (argumentsFit(inputs, args))
            return QString();
        takes.append(describe(method, inputs));
    }
    // An entry with the right name has either returned or added its description, so an empty list
    // means that no entry had the name.
    if (takes.isEmpty())
        return QStringLiteral("The ABI has no function named \"%1\".").arg(method);
    const int given = args.isArray() ? args.toArray().size() : args.toObject().size();
    // For f with inputs (a) or (a, b) and three values, this reads "f takes 1 argument (a); or f
    // takes 2 arguments (a, b); 3 given."
    return QStringLiteral("%1; %2 given.").arg(takes.join(QStringLiteral("; or "))).arg(given);
}

QString checkRawPayload(const QString& text)
{
    QString hex = text.trimmed();
    if (hex.startsWith(QLatin1String("0x")) || hex.startsWith(QLatin1String("0X")))
        hex.remove(0, 2);
    // A bare "0x" leaves no digits here and passes both tests, just like an empty text.
    for (const QChar c : hex) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
              || (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return QStringLiteral("Raw payload must be hexadecimal digits, with or without 0x.");
    }
    // Two digits make one byte, so "0xabc", with three digits left, is refused.
    if (hex.size() % 2 != 0)
        return QStringLiteral("Raw payload must have an even number of hexadecimal digits.");
    return QString();
}

namespace {

// Digits with an optional leading sign and nothing else: Qt's own conversion
// stops at an embedded NUL and would read "21\0x" as 21.
bool plainWholeText(const QString& text)
{
    // Empty text and a lone sign get through this loop. The callers' number conversion or their
    // own test for empty text deals with those.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const bool sign = i == 0 && (c == QLatin1Char('-') || c == QLatin1Char('+'));
        if (!sign && (c < QLatin1Char('0') || c > QLatin1Char('9')))
            return false;
    }
    return true;
}

} // namespace

bool parseChainId(const QString& text, int* chainId)
{
    const QString trimmed = text.trimmed();
    if (!plainWholeText(trimmed))
        return false;
    bool ok = false;
    // Values outside 32 bits clear ok: 2147483647 is accepted and 2147483648 is not.
    const int value = trimmed.toInt(&ok, 10);
    // On failure the target keeps its old value. A null chainId is allowed when only the check is
    // wanted.
    if (ok && chainId)
        *chainId = value;
    return ok;
}

bool parseMaxFee(const QString& text, bool* present, qint64* maxFee)
{
    const QString trimmed = text.trimmed();
    *present = !trimmed.isEmpty();
    if (!*present)
        return true;
    if (!plainWholeText(trimmed))
        return false;
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok, 10);
    // The sign test above lets "-5" through, so negative values are refused here. In that case
    // *present is already true and *maxFee is untouched.
    if (!ok || value < 0)
        return false;
    *maxFee = value;
    return true;
}

QJsonObject previewRequest(const QString& address, const QJsonArray& abi, const QString& method,
                           const QJsonValue& args)
{
    return QJsonObject{{QStringLiteral("contract_address"), address},
                       {QStringLiteral("abi"), abi},
                       {QStringLiteral("method"), method},
                       {QStringLiteral("args"), args}};
}

} // namespace ContractCallInput
