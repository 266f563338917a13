#pragma once

#include <QString>

// A file beside the instance lock, naming this process, while a closing wallet waits for
// a transfer being sent: a start meanwhile finds the lock held and can say the wallet is
// closing, not running. Written on construction, removed on destruction.
class ClosingMarker
{
public:
    explicit ClosingMarker(const QString& dataDir);
    ~ClosingMarker();
    ClosingMarker(const ClosingMarker&) = delete;
    ClosingMarker& operator=(const ClosingMarker&) = delete;

    // True when `dataDir` holds a marker naming process `pid`, the one its lock names.
    static bool namesProcess(const QString& dataDir, qint64 pid);
    // One a wallet that died while closing left behind.
    static void removeLeftOver(const QString& dataDir);

private:
    QString m_path;
    bool m_written = false;
};
