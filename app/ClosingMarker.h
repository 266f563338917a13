#pragma once

#include <QString>
#include <QStringList>

// A file beside the instance lock, naming this process and what it waits for, while a
// closing wallet waits for a send still out: a start meanwhile finds the lock held and can
// say the wallet is closing, not running. Written on construction, removed on destruction,
// which comes only after the lock is freed.
class ClosingMarker
{
public:
    // `out`: what is being sent, in the screens' words ("transfer", "contract write").
    ClosingMarker(const QString& dataDir, const QStringList& out);
    ~ClosingMarker();
    ClosingMarker(const ClosingMarker&) = delete;
    ClosingMarker& operator=(const ClosingMarker&) = delete;

    // True when `dataDir` holds a marker naming process `pid`, the one its lock names;
    // `out` then gets what it waits for, empty for a marker that names only the process.
    static bool namesProcess(const QString& dataDir, qint64 pid, QStringList* out = nullptr);
    // One a wallet that died while closing left behind.
    static void removeLeftOver(const QString& dataDir);

private:
    QString m_dataDir;
    bool m_written = false;
};
