#include "WalletThreadPool.h"

#include <QProcess>
#include <QThread>
#include <QThreadPool>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

QThreadPool* WalletThreadPool::instance()
{
    // Made on first use and never destroyed before exit: tasks started from a
    // destructor late in shutdown still find it.
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool;
        made->setObjectName(QStringLiteral("WalletThreadPool"));
        made->setMaxThreadCount(kMaxThreads);
        // Honoured where the system schedules threads by these priorities; Linux leaves
        // a normal thread as it is for any but the idle one, hence lowerCurrentThread().
        made->setThreadPriority(QThread::LowPriority);
        return made;
    }();
    return pool;
}

void WalletThreadPool::start(std::function<void()> work)
{
    instance()->start([work = std::move(work)]() {
        lowerCurrentThread();
        work();
    });
}

#ifdef Q_OS_LINUX
namespace {

// The nice value below the main thread's, or the system's error (errno set).
int niceBelowWindow()
{
    errno = 0;
    const int window = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    return qMin(window + WalletThreadPool::kNiceSteps, 19);
}

} // namespace
#endif

void WalletThreadPool::lowerCurrentThread()
{
#ifdef Q_OS_LINUX
    // A thread's nice value is its own on Linux, and a thread or child started from it
    // inherits it: steps below the main thread's, never further whoever made this one.
    // Not the idle class: that would starve a send's child on a busy machine.
    thread_local bool lowered = false;
    // Only the pool's own threads: a thread that waits for a task still queued runs it
    // itself (QFuture::waitForFinished), and the GUI thread must stay where it is.
    if (lowered || !instance()->contains(QThread::currentThread()))
        return;
    lowered = true;
    const int below = niceBelowWindow();
    if (errno != 0)
        return;
    const id_t thread = static_cast<id_t>(syscall(SYS_gettid));
    const int now = getpriority(PRIO_PROCESS, thread);
    if (errno == 0 && now < below)
        setpriority(PRIO_PROCESS, thread, below);
#endif
}

void WalletThreadPool::startBelowWindow(QProcess* process)
{
#ifdef Q_OS_LINUX
    const int below = niceBelowWindow();
    if (errno != 0)
        return;
    // In the child between fork and exec: one system call, nothing that allocates.
    process->setChildProcessModifier([below]() { setpriority(PRIO_PROCESS, 0, below); });
#else
    Q_UNUSED(process);
#endif
}
