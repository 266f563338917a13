#include "JsonListText.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDelimiter(char c)
{
    return c == ',' || c == ']' || c == '}' || c == ':';
}

qsizetype skipSpace(const QByteArray& text, qsizetype at)
{
    while (at < text.size() && isSpace(text.at(at)))
        ++at;
    return at;
}

// End of the string that opens at `at` (just past its closing quote), or -1.
qsizetype stringEnd(const QByteArray& text, qsizetype at)
{
    for (++at; at < text.size(); ++at) {
        const char c = text.at(at);
        if (c == '\\')
            ++at;
        else if (c == '"')
            return at + 1;
        else if (static_cast<unsigned char>(c) < 0x20)
            return -1;
    }
    return -1;
}

// End of the value that starts at `at` (no leading space), or -1. Strings and
// nesting are followed exactly, each bracket closed by its own kind; scalars
// only by their characters, which the parse of the element (or of the
// envelope) checks.
qsizetype valueEnd(const QByteArray& text, qsizetype at)
{
    if (at >= text.size())
        return -1;
    const char first = text.at(at);
    if (first == '"')
        return stringEnd(text, at);
    if (first != '{' && first != '[') {
        const qsizetype start = at;
        while (at < text.size() && !isSpace(text.at(at)) && !isDelimiter(text.at(at)))
            ++at;
        return at > start ? at : -1;
    }
    QByteArray open;   // the brackets still open, innermost last
    for (; at < text.size(); ++at) {
        const char c = text.at(at);
        if (c == '"') {
            at = stringEnd(text, at);
            if (at < 0)
                return -1;
            --at;
        } else if (c == '{' || c == '[') {
            open.append(c);
        } else if (c == '}' || c == ']') {
            if (open.back() != (c == '}' ? '{' : '['))
                return -1;
            open.chop(1);
            if (open.isEmpty())
                return at + 1;
        }
    }
    return -1;
}

// The value of member `key` of the object whose '{' is at `at`: its begin and
// end, and the end of the object, or false. Keys are compared as written, so
// an escaped spelling of "result" or "items" makes the caller fall back to a
// full parse.
bool memberValue(const QByteArray& text, qsizetype at, const QByteArray& key, qsizetype* begin, qsizetype* end,
                 qsizetype* objectEnd = nullptr)
{
    if (at >= text.size() || text.at(at) != '{')
        return false;
    const QByteArray quoted = '"' + key + '"';
    bool found = false;
    at = skipSpace(text, at + 1);
    if (at < text.size() && text.at(at) == '}')
        return false;
    while (at < text.size()) {
        const qsizetype keyEnd = text.at(at) == '"' ? stringEnd(text, at) : -1;
        if (keyEnd < 0)
            return false;
        const bool match = text.mid(at, keyEnd - at) == quoted;
        at = skipSpace(text, keyEnd);
        if (at >= text.size() || text.at(at) != ':')
            return false;
        at = skipSpace(text, at + 1);
        const qsizetype valueStop = valueEnd(text, at);
        if (valueStop < 0)
            return false;
        if (match) {
            if (found)
                return false;   // a repeated key: let the full parse decide
            found = true;
            *begin = at;
            *end = valueStop;
        }
        at = skipSpace(text, valueStop);
        if (at < text.size() && text.at(at) == '}') {
            if (objectEnd)
                *objectEnd = at + 1;
            return found;
        }
        if (at >= text.size() || text.at(at) != ',')
            return false;
        at = skipSpace(text, at + 1);
    }
    return false;
}

} // namespace

bool JsonListText::cutResultItems(const QByteArray& reply, QByteArray* rest, JsonListText* list)
{
    list->clear();
    rest->clear();
    const qsizetype start = skipSpace(reply, 0);
    qsizetype resultBegin = 0, resultEnd = 0, itemsBegin = 0, itemsEnd = 0, envelopeEnd = 0;
    if (!memberValue(reply, start, "result", &resultBegin, &resultEnd, &envelopeEnd)
        || skipSpace(reply, envelopeEnd) != reply.size()
        || !memberValue(reply, resultBegin, "items", &itemsBegin, &itemsEnd) || reply.at(itemsBegin) != '[')
        return false;

    JsonListText cut;
    const qsizetype close = itemsEnd - 1;   // the array's ']'
    qsizetype at = skipSpace(reply, itemsBegin + 1);
    while (at != close) {
        const qsizetype stop = valueEnd(reply, at);
        if (stop < 0 || stop > close)
            return false;
        cut.m_bounds.push_back(at);
        cut.m_ends.push_back(stop);
        at = skipSpace(reply, stop);
        if (at == close)
            break;
        if (reply.at(at) != ',')
            return false;
        at = skipSpace(reply, at + 1);
        if (at >= close)
            return false;   // a trailing comma
    }
    // The whole reply is kept, shared and not copied; the bounds point into it.
    cut.m_text = reply;
    *rest = reply.left(itemsBegin) + "[]" + reply.mid(itemsEnd);
    *list = std::move(cut);
    return true;
}

void JsonListText::clear()
{
    m_text.clear();
    m_bounds.clear();
    m_ends.clear();
}

QJsonValue JsonListText::at(int index, bool* ok) const
{
    bool parsed = false;
    const QJsonArray one = slice(index, 1, &parsed);
    if (ok)
        *ok = parsed;
    return parsed ? one.at(0) : QJsonValue(QJsonValue::Undefined);
}

QJsonArray JsonListText::slice(int first, int count, bool* ok) const
{
    count = qMin(count, size() - first);
    if (ok)
        *ok = true;
    if (count <= 0)
        return QJsonArray();
    // The elements lie in the text with only commas and space between them.
    const qsizetype begin = m_bounds[first];
    const qsizetype end = m_ends[first + count - 1];
    QByteArray text;
    text.reserve(end - begin + 2);
    text.append('[').append(m_text.constData() + begin, end - begin).append(']');
    QJsonParseError error;
    const QJsonArray parsed = QJsonDocument::fromJson(text, &error).array();
    const bool whole = error.error == QJsonParseError::NoError && parsed.size() == count;
    if (ok)
        *ok = whole;
    return whole ? parsed : QJsonArray();
}

bool JsonListText::toIndentedJson(QByteArray* out) const
{
    // A part of the list written alone has its elements at the list's own
    // depth, between a "[\n" and a "\n]\n" that the whole list has only once.
    constexpr int kPart = 1024;
    out->clear();
    out->reserve(m_text.size() + m_text.size() / 2 + 4);
    out->append("[\n");
    for (int first = 0; first < size(); first += kPart) {
        bool ok = false;
        const QJsonArray part = slice(first, kPart, &ok);
        if (!ok)
            return false;
        const QByteArray text = QJsonDocument(part).toJson(QJsonDocument::Indented);
        if (first > 0)
            out->append(",\n");
        out->append(text.constData() + 2, text.size() - 5);
    }
    out->append(size() > 0 ? "\n]\n" : "]\n");
    return true;
}
