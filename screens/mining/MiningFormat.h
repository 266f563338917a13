#pragma once

#include <QString>
#include <QtGlobal>

class QJsonValue;

// Number texts of the mining cards. Pool figures arrive as JSON numbers
// (doubles); the wallet's own balance is whole base units.
namespace MiningFormat {

// 1.23B, 4.56M, 7.8k, else a whole number. From 10^12 in magnitude on, all
// three write the number as 1.23e+15, so a card text stays short.
QString fmtCompact(double x);
// 1.50 kH/s style.
QString fmtHashrate(double x);
// fmtCompact with " QVL" from 1000 on, else two decimals.
QString fmtQvl(double x);
// fmtQvl for base units, by quotient and remainder, cut toward zero.
QString fmtQvlUnits(quint64 units);

// A JSON number, or a string spelling one; anything else (and anything not
// finite) counts as 0.
double asNum(const QJsonValue& value);

} // namespace MiningFormat
