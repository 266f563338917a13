#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// Fills a new wallet store at `walletsPath` with `count` accounts through the
// backend stand-in, in one interpreter process.
bool fillBenchStore(const QString& walletsPath, int count);

// This process's resident memory (VmRSS) in kB, or -1 when it cannot be read.
qint64 residentKb();

// The middle value (the mean of the two middle ones for an even count); 0 for none.
double median(QList<double> values);
