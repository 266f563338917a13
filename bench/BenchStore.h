#pragma once

#include "ResidentMemory.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>

// Fills a new wallet store at `walletsPath` with `count` accounts through the
// backend stand-in, in one interpreter process.
bool fillBenchStore(const QString& walletsPath, int count);

// A backend reply to "fetch_history" of `count` confirmed items, as compact JSON; the
// counterparty of item i is `counterparty(i)`.
QByteArray syntheticHistoryReply(int count, const std::function<QString(int)>& counterparty);

// The middle value (the mean of the two middle ones for an even count); 0 for none.
double median(QList<double> values);
