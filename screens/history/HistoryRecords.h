#pragma once

#include "JsonListText.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <array>

// History entries as the backend's "fetch_history" lists them, turned into
// the table's cell texts and the two export files. No widgets: the fetch
// task builds the rows on its pool thread.
namespace HistoryRecords {

constexpr int kColumnCount = 8;
constexpr int kHashColumn = 1;

// Cell texts in column order: time, hash, direction, amount, fee, status,
// block, counterparty.
using Row = std::array<QString, kColumnCount>;

Row rowFromEntry(const QJsonObject& entry);

// An amount or fee as QVL text with 9 decimals, formatted from base units;
// the backend's text unchanged when it is not a decimal QVL figure.
QString moneyText(const QJsonValue& value);

// The items unchanged, as an indented JSON array.
QByteArray jsonFile(const JsonListText& items);

// A header line, then one line of eight quoted cells per entry (a non-object
// entry gives empty cells). Text cells a spreadsheet would run as a formula
// are guarded (CsvGuard); figures are written as they are.
QByteArray csvFile(const JsonListText& items);
// One quoted cell, inner double quotes doubled.
QString csvField(const QString& value);

} // namespace HistoryRecords
