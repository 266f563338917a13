#pragma once

#include "WalletClosing.h"
#include "WalletThreadPool.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>
#include <utility>

// What becomes of a task's result that comes once the wallet is closing.
enum class PoolTaskKind
{
    Kept,   // handed back as ever: a send's outcome must be recorded
    Read,   // dropped: the screen is going away and shows nothing more
};

// One kind of background task of a screen: at most one runs at a time, the
// work runs on the wallet's own pool (never Qt's global one), the result is handed back on the
// owner's (GUI) thread, and the destructor waits for a running task (a read's child is
// ended once the wallet is closing, so that wait is short).
//
// Keep it as a member of the screen. The callback runs only while the owner
// lives; a screen that must not lose a result (a send that was accepted)
// calls finishNow() from its destructor to take it synchronously.

template <typename Result>
class PoolTask
{
public:
    explicit PoolTask(QObject* owner, PoolTaskKind kind = PoolTaskKind::Kept)
        : m_kind(kind)
    {
        QObject::connect(&m_watcher, &QFutureWatcher<Result>::finished, owner, [this]() { deliver(); });
    }

    ~PoolTask() { m_watcher.waitForFinished(); }

    PoolTask(const PoolTask&) = delete;
    PoolTask& operator=(const PoolTask&) = delete;

    bool isRunning() const { return m_pending; }

    // Starts `work` (a callable returning Result, run on a pool thread) and
    // later `done(Result)` on the owner's thread. False, and nothing started,
    // while a task of this kind is still out.
    template <typename Work>
    bool run(Work work, std::function<void(Result)> done)
    {
        if (m_pending)
            return false;
        m_pending = true;
        m_done = std::move(done);
        m_watcher.setFuture(QtConcurrent::run(WalletThreadPool::instance(), [work = std::move(work)]() mutable {
            WalletThreadPool::lowerCurrentThread();
            return work();
        }));
        return true;
    }

    // Waits for a running task and runs its callback now, if it has not run.
    void finishNow()
    {
        if (!m_pending)
            return;
        m_watcher.waitForFinished();
        deliver();
    }

private:
    void deliver()
    {
        if (!m_pending)
            return;
        m_pending = false;
        auto done = std::move(m_done);
        m_done = nullptr;
        // Exit may turn the event loop while it waits for a send: a read let go then
        // would otherwise show its failure in a screen that is going away.
        if (m_kind == PoolTaskKind::Read && WalletClosing::hasBegun())
            return;
        if (done)
            done(m_watcher.future().result());
    }

    QFutureWatcher<Result> m_watcher;
    std::function<void(Result)> m_done;
    const PoolTaskKind m_kind;
    bool m_pending = false;
};
