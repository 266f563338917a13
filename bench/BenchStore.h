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

// A bench program's settings, data directory and interpreter, under `dir`, apart from
// the user's own; `application` names its settings.
void isolateBench(const QString& dir, const QString& application);

// Whether this process has a wallet backend child right now.
bool backendChildRunning();

// The middle value (the mean of the two middle ones for an even count); 0 for none.
double median(QList<double> values);
