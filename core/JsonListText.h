#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonValue>

#include <vector>

// One JSON array kept as the text it came in, with the bounds of each element,
// so a long list costs its bytes and not a JSON tree (about 1 KB a history
// entry in memory); an element is parsed when it is read.
class JsonListText
{
public:
    // Cuts the array at result.items out of the reply envelope `reply`: on
    // success `*rest` is the envelope with an empty array in its place and
    // `*list` holds the array. False, and both left empty, for any other shape
    // or text that is not well-formed JSON around the elements; each element is
    // checked only when parsed.
    static bool cutResultItems(const QByteArray& reply, QByteArray* rest, JsonListText* list);

    int size() const { return static_cast<int>(m_bounds.size()); }
    bool isEmpty() const { return m_bounds.empty(); }
    void clear();

    // Element `index` parsed; false in *ok (and Undefined) when it is not JSON.
    QJsonValue at(int index, bool* ok = nullptr) const;
    // Elements [first, first + count) parsed in one go (count is cut to the
    // list's end); false in *ok (and empty) when one of them is not JSON.
    QJsonArray slice(int first, int count, bool* ok = nullptr) const;

    // The whole list as an indented JSON array, exactly as QJsonDocument
    // writes it; written element by element, so no tree of the whole list is
    // ever held. False when an element is not JSON.
    bool toIndentedJson(QByteArray* out) const;

private:
    QByteArray m_text;                 // the whole reply the list was cut from
    std::vector<qsizetype> m_bounds;   // where each element begins in m_text
    std::vector<qsizetype> m_ends;     // and where it ends
};
