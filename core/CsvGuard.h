#pragma once

#include <QString>

// The one rule for every CSV the wallet writes: a text cell that a
// spreadsheet would run as a formula gets a leading single quote; figures
// never do. The wallet's own reader removes exactly that quote again.
namespace CsvGuard {

// `text` with a leading "'" when it begins with "=", "+", "-", "@", a tab or
// a carriage return, or with quotes followed by one of these (so that the
// reader can tell an added quote from one of the text's own).
QString guardText(const QString& text);

// The cell read back: one leading "'" removed where guardText added it.
QString unguardText(const QString& cell);

// Digits with an optional leading "-" and an optional fraction: a cell the
// wallet formatted from a number, written without a guard.
bool isFigure(const QString& text);

} // namespace CsvGuard
