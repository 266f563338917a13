#pragma once

#include <QString>

// Fills a new wallet store at `walletsPath` with `count` accounts through the
// backend stand-in, in one interpreter process.
bool fillBenchStore(const QString& walletsPath, int count);
