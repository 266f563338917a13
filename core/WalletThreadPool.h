#pragma once

class QThreadPool;

// The one pool every background task of the wallet runs on: backend children,
// history, details, contract calls, QR renders, recipient checks, reconciliation.
//
// Qt's global pool is left to Qt: its raster engine splits large paints onto it
// and waits for them, so a wallet task that waits there (for a backend child or
// the node) would stop the window on a machine with few CPUs. These tasks wait
// rather than compute, so the pool is sized for every kind that can be out at
// once, whatever the CPU count.
class WalletThreadPool
{
public:
    static QThreadPool* instance();

    // Each kind a screen can have out at once (send, contract write and read and
    // raw write, call-data preview, recipient checks, history fetch, details,
    // QR render, reconciliation, the frees of long lists), with room for a second
    // window's worth in tests.
    static constexpr int kMaxThreads = 32;
};
