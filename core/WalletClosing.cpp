#include "WalletClosing.h"

#include <QDeadlineTimer>
#include <QProcess>

#include <atomic>

namespace {

// Short enough that a read lets go at once, long enough not to spin.
constexpr int kSliceMs = 25;

std::atomic<bool>& closingFlag()
{
    static std::atomic<bool> closing{false};
    return closing;
}

} // namespace

void WalletClosing::begin()
{
    closingFlag().store(true);
}

void WalletClosing::finish()
{
    closingFlag().store(false);
}

bool WalletClosing::hasBegun()
{
    return closingFlag().load();
}

WalletClosing::Wait WalletClosing::waitForRead(QProcess& child, int timeoutMs, int killWaitMs)
{
    // A negative limit would mean "wait forever" to QProcess; never block without bound.
    const QDeadlineTimer deadline(qMax(0, timeoutMs));
    Wait outcome = Wait::TimedOut;
    for (;;) {
        const int slice = int(qMin<qint64>(kSliceMs, deadline.remainingTime()));
        if (child.waitForFinished(slice) || child.state() == QProcess::NotRunning)
            return Wait::Finished;
        if (hasBegun()) {
            outcome = Wait::LetGo;
            break;
        }
        if (deadline.hasExpired())
            break;
    }
    child.kill();
    child.waitForFinished(qMax(0, killWaitMs));
    return outcome;
}
