#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <map>
#include <string>
#include <vector>

class QEvent;
class QObject;

// Where a wait of the GUI thread went, so one wait can be told from the next:
//  - the GUI thread's own time on the CPU and ready to run (its schedstat) over the wait,
//  - the events it was in and the system call it slept in, as the watchdog saw them at
//    each look (every 0.2 ms or so that it gets the CPU), and every event it delivered
//    for 2 ms or more,
//  - from 10 ms into a wait, what the wallet's other threads and child processes ran,
//  - with stacks on, the GUI thread's stack every 10 ms past 10 ms, symbolised afterwards.
// Made on the GUI thread. dispatched() and describe() run there; posted(), waiting() and
// finished() on the watchdog's thread, one wait at a time.
class WaitTrace
{
public:
    struct Share
    {
        std::string name;
        double ms = 0;
    };
    struct Wait
    {
        qint64 postNs = 0;
        qint64 handledNs = 0;
        double guiRunMs = -1;
        double guiReadyMs = -1;
        double censusMs = 0;           // the span the shares below cover, up to the end
        double censusGuiMs = 0;        // the GUI thread's time on the CPU in that span
        double censusAllMs = 0;        // and that of every other task of the wallet
        std::vector<Share> others;     // most first
        std::string atStart;           // the events in hand when it was posted
        std::string atEnd;             // and at the last look before it was handled
        std::vector<Share> seen;       // what the looks saw, as counts, most first
        int looks = 0;
    };

    explicit WaitTrace(bool sampleStacks);

    static qint64 nowNs();

    // Around the delivery of one event on the GUI thread.
    struct Dispatch
    {
        qint64 beganNs = 0;
        qint64 endedNs = 0;
        int depth = 0;
        int type = 0;
        int timerId = 0;
        const char* receiverClass = nullptr;
        const char* parentClass = nullptr;
        QString receiverName;
    };
    Dispatch begin(QObject* receiver, QEvent* event);
    void end(Dispatch& dispatch);

    void posted(qint64 postNs);
    void waiting(qint64 postNs, qint64 now);
    Wait finished(qint64 postNs, qint64 handledNs);

    // One wait in two or three lines, times from `originNs`; the stacks sampled in it
    // when sampling is on.
    QString describe(const Wait& wait, qint64 originNs) const;

private:
    // What the GUI thread is in at one depth, readable from the watchdog's thread.
    struct Open
    {
        std::atomic<const char*> receiverClass{nullptr};
        std::atomic<const char*> parentClass{nullptr};
        std::atomic<int> type{0};
    };
    static constexpr int kOpenDepth = 32;
    static constexpr int kLookDepth = 3;
    // One look: the innermost events and the system call, as raw values, so that a look
    // costs the GUI thread's CPU as little as it can; text is made for kept waits only.
    struct Look
    {
        int depth = 0;
        const char* receiverClass[kLookDepth] = {};
        const char* parentClass[kLookDepth] = {};
        int type[kLookDepth] = {};
        int syscall = -2;
        bool operator<(const Look& other) const;
    };
    Look look() const;
    static std::string lookText(const Look& look);

    struct TaskTime
    {
        std::string name;
        qint64 runNs = 0;
    };
    using Census = std::map<int, TaskTime>;
    static Census census(int guiTid);
    QString eventsIn(qint64 fromNs, qint64 toNs) const;
    QString stacksIn(qint64 fromNs, qint64 toNs) const;

    const bool m_sampleStacks;
    const int m_guiTid;
    int m_guiStat = -1;
    int m_guiSyscall = -1;
    int m_depth = 0;
    Open m_open[kOpenDepth];
    std::atomic<int> m_openDepth{0};
    std::vector<Dispatch> m_log;   // a ring, GUI thread only
    size_t m_logged = 0;

    // The watchdog's, for the wait in hand.
    qint64 m_guiRunAtPost = 0;
    qint64 m_guiReadyAtPost = 0;
    bool m_censusTaken = false;
    qint64 m_censusNs = 0;
    Census m_census;
    double m_childrenMsAtCensus = 0;
    qint64 m_guiRunAtCensus = 0;
    qint64 m_nextSampleNs = 0;
    Look m_atStart;
    Look m_lastSeen;
    std::map<Look, int> m_seen;
    int m_looks = 0;
};
