#pragma once

#include <functional>

class QProcess;
class QThreadPool;

// The one pool every background task of the wallet runs on: backend children,
// history, details, contract calls, QR renders, recipient checks, reconciliation.
//
// Qt's global pool is left to Qt: its raster engine splits large paints onto it
// and waits for them, so a wallet task that waits there (for a backend child or
// the node) would stop the window on a machine with few CPUs. These tasks wait
// rather than compute, so the pool is sized for every kind that can be out at
// once, whatever the CPU count.
//
// What they do compute (a backend child's start, a long list's rows) runs below
// the window's priority, so on a machine with one CPU the window is served first.
class WalletThreadPool
{
public:
    static QThreadPool* instance();

    // Starts `work` on the pool, below the window's priority.
    static void start(std::function<void()> work);

    // Puts the calling pool thread below the window's priority, once for each thread;
    // children it starts from then on inherit that. A task calls it first (PoolTask and
    // start() do it for theirs).
    static void lowerCurrentThread();

    // The child `process` starts next runs as far below the window as a pool thread's
    // would: for a background child the GUI thread starts itself.
    static void startBelowWindow(QProcess* process);

    // Each kind a screen can have out at once (send, contract write and read and
    // raw write, call-data preview, recipient checks, history fetch, details,
    // QR render, reconciliation, the frees of long lists), with room for a second
    // window's worth in tests.
    static constexpr int kMaxThreads = 32;

    // How far below the window, in nice steps (where Linux gives each thread its own).
    static constexpr int kNiceSteps = 10;
};
