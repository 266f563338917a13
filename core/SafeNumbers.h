#pragma once

#include <QtGlobal>
#include <QJsonValue>
#include <QString>

#include <optional>

// Numbers that come from outside (the node, the backend, files) are checked
// before they are narrowed: a value that does not fit is unreadable, never
// converted with undefined behaviour.
namespace SafeNumbers {

// An integral double that fits the type; fractions are truncated toward zero.
std::optional<qint64> doubleToInt64(double value);
std::optional<quint64> doubleToUInt64(double value);

// Decimal text, or hex with a "0x" prefix when allowHex is set; surrounding
// white space is ignored. "0x" alone, signs on unsigned values and overflow
// are rejected.
std::optional<qint64> textToInt64(const QString& text, bool allowHex = true);
std::optional<quint64> textToUInt64(const QString& text, bool allowHex = true);

// A JSON number or numeric text.
std::optional<qint64> jsonToInt64(const QJsonValue& value, bool allowHex = true);
std::optional<quint64> jsonToUInt64(const QJsonValue& value, bool allowHex = true);

qint64 saturatingAdd(qint64 a, qint64 b);
quint64 saturatingAdd(quint64 a, quint64 b);

} // namespace SafeNumbers
