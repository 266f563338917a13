#pragma once

class QProcess;

// Whether the wallet is closing: set on the GUI thread when exit begins, cleared once
// everything exit waits for has gone, read from any thread. While it is set a read
// through a Python child (never a send) is let go: one asked for starts no child and
// one still out is ended, so exit never waits for a node that is slow to answer a read.
class WalletClosing
{
public:
    static void begin();
    static void finish();
    static bool hasBegun();

    enum class Wait { Finished, TimedOut, LetGo };
    // Waits up to `timeoutMs` for a read's child in short slices. A child still running at
    // the limit, or once closing has begun, is killed here, on the thread that owns it.
    static Wait waitForRead(QProcess& child, int timeoutMs, int killWaitMs);
};
