#pragma once

// Shared by the start-up benchmark's children and the bare-window program, so both
// sides stop their clock at the same moment: the end of the window's first paint.
// Prints "shown <CLOCK_MONOTONIC ns>", then after `settleMs` of event loop
// "rss <kB>", and quits. Qt Widgets only.

#include "ResidentMemory.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>

namespace firstpaint {

inline long long monotonicNs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

class Watch : public QObject
{
public:
    Watch(QWidget* window, int settleMs)
        : QObject(window)
        , m_settleMs(settleMs)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Paint || m_seen)
            return false;
        m_seen = true;
        watched->removeEventFilter(this);
        // The children paint in the same pass: the zero timer runs once it has ended.
        QTimer::singleShot(0, this, [this]() {
            std::printf("shown %lld\n", monotonicNs());
            std::fflush(stdout);
            QTimer::singleShot(m_settleMs, this, []() {
                std::printf("rss %lld\n", static_cast<long long>(residentKb()));
                std::fflush(stdout);
                QCoreApplication::quit();
            });
        });
        return false;
    }

private:
    int m_settleMs;
    bool m_seen = false;
};

// Call before the window's show().
inline void reportFirstPaint(QWidget* window, int settleMs)
{
    new Watch(window, settleMs);
}

} // namespace firstpaint
