/*
 * Explains why the GUI thread took long to handle something posted to it. The GUI thread brackets
 * each event with begin() and end(), which keep a stack of open events in atomics and a ring of
 * slow ones. For each wait, posted() takes the baselines, waiting() is called repeatedly to look,
 * count CPU time and request stack samples, and finished() turns the differences into a Wait.
 * describe() then adds the logged events and sampled stacks that fall within it. The kernel's
 * figures come from /proc, so this is tied to Linux.
 */
#include "WaitTrace.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QMetaEnum>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTimerEvent>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <tuple>

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The report spells out "2 ms" in two of its texts, which have to change together with this value.
constexpr qint64 kLogOverNs = 2000000;
constexpr size_t kLogSize = size_t(1) << 16;
// Looks begin after 2 ms, while the census and the first stack sample wait for 10 ms. A 5 ms wait
// therefore has looks but no census line and no stacks.
constexpr qint64 kLookAfterNs = 2000000;
constexpr qint64 kCensusAfterNs = 10000000;
constexpr qint64 kSampleAfterNs = 10000000;
constexpr qint64 kSampleEveryNs = 10000000;
constexpr int kFrames = 48;
constexpr int kSamples = 4096;   // a ring: the last ones of a scenario
constexpr int kSharesShown = 6;
constexpr int kFramesShown = 30;

// Written by the signal handler on the GUI thread, read once a scenario has ended.
struct Sample
{
    qint64 ns;
    int count;
    void* frames[kFrames];
};
// Fixed storage, because the signal handler must not allocate: it may have interrupted the
// allocator itself.
Sample g_samples[kSamples];
std::atomic<int> g_sampleCount{0};

// Runs on the GUI thread in the middle of whatever it was doing. The count is raised only after
// the slot is filled, and the release store pairs with the acquire load in stacksIn, so a reader
// that sees the new count also sees the sample.
void takeSample(int)
{
    const int at = g_sampleCount.load(std::memory_order_relaxed);
    Sample& s = g_samples[at % kSamples];
    s.ns = WaitTrace::nowNs();
    s.count = backtrace(s.frames, kFrames);
    g_sampleCount.store(at + 1, std::memory_order_release);
}

pthread_t g_gui;

// Reads once, up to size - 1 bytes, and ends the text with a zero. An empty file counts as a
// failure.
bool readFile(const char* path, char* buffer, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = read(fd, buffer, size - 1);
    close(fd);
    if (n <= 0)
        return false;
    buffer[n] = 0;
    return true;
}

// Nanoseconds on the CPU and ready to run, from a task's schedstat.
bool schedStat(int fd, qint64* runNs, qint64* readyNs)
{
    // pread at offset 0 makes the kernel produce the figures anew, so a descriptor opened once
    // serves for every reading.
    char text[96];
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return false;
    text[n] = 0;
    long long run = 0, ready = 0;
    // The outputs are written only when both numbers parse; callers rely on their own starting
    // values otherwise.
    if (std::sscanf(text, "%lld %lld", &run, &ready) != 2)
        return false;
    *runNs = run;
    *readyNs = ready;
    return true;
}

// The system call a thread of this process sleeps in now (-1 on the CPU or ready to run,
// -3 in the kernel outside one, -2 unknown), from /proc's "syscall".
int inSyscall(int fd)
{
    char text[32];
    const ssize_t n = fd < 0 ? -1 : pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return -2;
    text[n] = 0;
    if (std::strncmp(text, "running", 7) == 0)
        return -1;
    // The line starts with the call's number, as in "232 0x5 ...", and atoi stops at the space. A
    // negative number means the thread is blocked outside a system call.
    const int number = std::atoi(text);
    return number < 0 ? -3 : number;
}

// x86-64 numbers; others by number.
std::string syscallName(int number)
{
    static const std::map<int, const char*> names = {
        {-3, "in the kernel"}, {-2, "?"},          {-1, "on the CPU or ready"}, {0, "read"},
        {1, "write"},          {3, "close"},       {7, "poll"},          {9, "mmap"},
        {11, "munmap"},        {17, "pread64"},    {18, "pwrite64"},     {23, "select"},
        {35, "nanosleep"},     {56, "clone"},      {61, "wait4"},        {74, "fsync"},
        {75, "fdatasync"},     {202, "futex"},     {230, "clock_nanosleep"}, {232, "epoll_wait"},
        {257, "openat"},       {271, "ppoll"},     {435, "clone3"},
    };
    const auto it = names.find(number);
    return it == names.end() ? "syscall " + std::to_string(number) : it->second;
}

std::string taskName(const std::string& dir)
{
    char text[64];
    if (!readFile((dir + "/comm").c_str(), text, sizeof text))
        return "?";
    std::string name(text);
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// A child by its program and what it runs: "python3 local_chain_node.py".
std::string childName(const std::string& dir)
{
    // The arguments are separated by zero bytes. When there are none to read, as for a process
    // that has just ended, the name from "comm" stands in.
    char text[1024];
    const int fd = open((dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return taskName(dir);
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return taskName(dir);
    text[n] = 0;
    std::vector<std::string> args;
    // Each step skips one argument and its zero byte. n is above 0, so args has at least one entry
    // and front() below is valid.
    for (ssize_t at = 0; at < n; at += ssize_t(std::strlen(text + at)) + 1)
        args.emplace_back(text + at);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is kept.
    auto base = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    std::string name = base(args.front());
    size_t what = 1;
    // Steps over the flag to what it runs: "/usr/bin/python3 -m quorvel.qt_wallet_bridge" becomes
    // "python3 quorvel.qt_wallet_bridge".
    if (what < args.size() && (args[what] == "-m" || args[what] == "-c"))
        ++what;
    if (what < args.size())
        name += " " + base(args[what]).substr(0, 40);
    return name;
}

// Gives 0 for a task that has gone or cannot be read, so a census taken while tasks come and go
// does not fail.
qint64 taskRunNs(const std::string& dir)
{
    const int fd = open((dir + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
    qint64 run = 0, ready = 0;
    if (fd >= 0) {
        schedStat(fd, &run, &ready);
        close(fd);
    }
    return run;
}

// Keeps the entries that start with a digit, which under /proc are process or thread IDs. A
// directory that cannot be opened gives an empty list.
std::vector<int> numberedEntries(const char* path)
{
    std::vector<int> out;
    if (DIR* dir = opendir(path)) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
                out.push_back(std::atoi(entry->d_name));
        }
        closedir(dir);
    }
    return out;
}

// Every live child process of the tasks of `pid`, and theirs, each once.
void addChildren(int pid, std::set<int>* found)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::vector<int> children;
    // The kernel lists a child under the thread that created it, so every thread of the process
    // has to be asked.
    for (const int tid : numberedEntries(tasks.c_str())) {
        char text[512];
        if (!readFile((tasks + "/" + std::to_string(tid) + "/children").c_str(), text, sizeof text))
            continue;
        for (const char* at = text; *at;) {
            char* end = nullptr;
            const long child = std::strtol(at, &end, 10);
            // strtol that converts nothing leaves end at its start. For "412 418 " this ends the
            // loop at the trailing space, after both numbers.
            if (end == at)
                break;
            // insert() reports whether the ID is new. Only new ones are followed further, which
            // keeps the recursion from visiting a process twice.
            if (child > 0 && found->insert(int(child)).second)
                children.push_back(int(child));
            at = end;
        }
    }
    for (const int child : children)
        addChildren(child, found);
}

// RUSAGE_CHILDREN covers children that have ended and been waited for. Those still running are
// measured from their own /proc entries instead.
double endedChildrenMs()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

QString eventName(int type)
{
    const char* key = QMetaEnum::fromType<QEvent::Type>().valueToKey(type);
    return key ? QLatin1String(key) : QString::number(type);
}

QString dispatchText(const WaitTrace::Dispatch& d)
{
    // An object without a name is described by its parent's class where it has a parent, as in
    // "QTimer of QWidget Timer #7".
    QString text = QLatin1String(d.receiverClass ? d.receiverClass : "?");
    if (!d.receiverName.isEmpty())
        text += QLatin1Char('(') + d.receiverName + QLatin1Char(')');
    else if (d.parentClass)
        text += QStringLiteral(" of ") + QLatin1String(d.parentClass);
    text += QLatin1Char(' ') + eventName(d.type);
    if (d.timerId)
        text += QStringLiteral(" #%1").arg(d.timerId);
    return text;
}

double overlapMs(qint64 a0, qint64 a1, qint64 b0, qint64 b1)
{
    // The length two spans share, from nanoseconds to milliseconds. Spans of 10 to 30 ms and 20 to
    // 50 ms share 10; separate spans give a negative difference, which becomes 0.
    return std::max<qint64>(0, std::min(a1, b1) - std::max(a0, b0)) / 1e6;
}

// "function (file:line)" for every address: the program's own through addr2line (its
// functions in unnamed namespaces have no dynamic symbol), the libraries' by dladdr, or
// "library+offset" where a library has no symbol for it.
QHash<quintptr, QString> symbolise(std::vector<quintptr> addresses)
{
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    QHash<quintptr, QString> out;
    std::vector<quintptr> own;
    Dl_info self {};
    // Any function of this program would do here: it only supplies the load address by which the
    // program's own frames are told from those of libraries.
    dladdr(reinterpret_cast<void*>(&takeSample), &self);
    for (const quintptr address : addresses) {
        Dl_info info {};
        // A return address points past its call: look up the call itself.
        if (!dladdr(reinterpret_cast<void*>(address - 1), &info) || !info.dli_fname) {
            out.insert(address, QStringLiteral("0x%1").arg(address, 0, 16));
        } else if (info.dli_fbase == self.dli_fbase) {
            // Collected for a single addr2line run at the end, as starting the tool once for each
            // address would be slow.
            own.push_back(address);
        } else if (info.dli_sname) {
            int status = 0;
            // The demangler returns memory from malloc, or null if the name is not a mangled one.
            // The raw name is used then, and free() accepts the null.
            char* plain = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            out.insert(address, QString::fromLocal8Bit(status == 0 && plain ? plain : info.dli_sname).left(120));
            std::free(plain);
        } else {
            const quintptr offset = address - reinterpret_cast<quintptr>(info.dli_fbase);
            out.insert(address, QStringLiteral("%1+0x%2")
                                    .arg(QString::fromLocal8Bit(info.dli_fname).section(QLatin1Char('/'), -1))
                                    .arg(offset, 0, 16));
        }
    }
    if (own.empty())
        return out;
    QStringList args{QStringLiteral("-f"), QStringLiteral("-C"), QStringLiteral("-e"),
                     QCoreApplication::applicationFilePath()};
    const quintptr base = reinterpret_cast<quintptr>(self.dli_fbase);
    // addr2line takes addresses as they stand in the file, so the load address is subtracted,
    // along with the 1 that steps back into the call.
    for (const quintptr address : own)
        args << QStringLiteral("0x%1").arg(address - 1 - base, 0, 16);
    QProcess addr2line;
    addr2line.start(QStringLiteral("addr2line"), args);
    addr2line.waitForFinished(60000);
    const QStringList lines = QString::fromLocal8Bit(addr2line.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (size_t i = 0; i < own.size(); ++i) {
        const QString function = lines.value(int(2 * i));
        // Cuts "/src/app/Main.cpp:12 (discriminator 3)" down to "Main.cpp:12".
        const QString place = lines.value(int(2 * i + 1)).section(QLatin1Char('/'), -1).section(QLatin1Char(' '), 0, 0);
        out.insert(own[i], function.isEmpty() || function == QLatin1String("??")
                               ? QStringLiteral("0x%1").arg(own[i], 0, 16)
                               : function.left(120) + QStringLiteral(" (") + place + QLatin1Char(')'));
    }
    return out;
}

} // namespace

// Must run on the GUI thread: the thread ID, the /proc files and the signal's target are all taken
// from the calling thread.
WaitTrace::WaitTrace(bool sampleStacks)
    : m_sampleStacks(sampleStacks)
    , m_guiTid(int(syscall(SYS_gettid)))
    , m_log(kLogSize)
{
    const std::string gui = "/proc/self/task/" + std::to_string(m_guiTid);
    // Kept open so that each reading costs one pread and no open. A failed open leaves a negative
    // descriptor, which the readers test for.
    m_guiStat = open((gui + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
    m_guiSyscall = open((gui + "/syscall").c_str(), O_RDONLY | O_CLOEXEC);
    g_gui = pthread_self();
    if (m_sampleStacks) {
        void* warm[1];
        backtrace(warm, 1);   // loads the unwinder now, not inside the handler
        struct sigaction action {};
        action.sa_handler = takeSample;
        // Lets the kernel restart many of the calls that a sample interrupts, so that sampling
        // disturbs the program less.
        action.sa_flags = SA_RESTART;
        sigaction(SIGUSR2, &action, nullptr);
    }
}

qint64 WaitTrace::nowNs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Every call needs its end() on the same thread in reverse order, because m_depth is a plain
// counter that the two share. Names and classes are taken now, since handling the event may delete
// the receiver.
WaitTrace::Dispatch WaitTrace::begin(QObject* receiver, QEvent* event)
{
    Dispatch d;
    d.depth = ++m_depth;
    d.type = event->type();
    if (d.type == QEvent::Timer)
        d.timerId = static_cast<QTimerEvent*>(event)->timerId();
    if (receiver) {
        d.receiverClass = receiver->metaObject()->className();
        d.receiverName = receiver->objectName();
        if (QObject* parent = receiver->parent())
            d.parentClass = parent->metaObject()->className();
    }
    // Events nested deeper than kOpenDepth are still counted and timed, but have no slot that
    // look() could read.
    if (d.depth <= kOpenDepth) {
        Open& open = m_open[d.depth - 1];
        open.receiverClass.store(d.receiverClass, std::memory_order_relaxed);
        open.parentClass.store(d.parentClass, std::memory_order_relaxed);
        open.type.store(d.type, std::memory_order_relaxed);
    }
    // Published after the slot is written, so a look that acquires this depth finds the slot
    // filled in.
    m_openDepth.store(d.depth, std::memory_order_release);
    // Read last, so the bookkeeping above is not charged to the event.
    d.beganNs = nowNs();
    return d;
}

void WaitTrace::end(Dispatch& d)
{
    m_openDepth.store(--m_depth, std::memory_order_release);
    d.endedNs = nowNs();
    // Most dispatches should cost no more than this test; short ones leave no trace, and their
    // time later shows up as "in none".
    if (d.endedNs - d.beganNs < kLogOverNs)
        return;
    // The oldest entry is overwritten once the ring is full. d is moved from, so the caller must
    // not use it after this. An inner event ends first and therefore stands before its outer one.
    m_log[m_logged % kLogSize] = std::move(d);
    ++m_logged;
}

// Orders looks so that equal ones can be counted together in m_seen. Class names are compared by
// address, not by text. A field left out of the key would merge looks that differ in it.
bool WaitTrace::Look::operator<(const Look& other) const
{
    static_assert(kLookDepth == 3, "the key below names each depth");
    const auto key = [](const Look& l) {
        const auto at = [](const char* p) { return reinterpret_cast<quintptr>(p); };
        return std::make_tuple(l.depth, l.syscall, at(l.receiverClass[0]), at(l.receiverClass[1]),
                               at(l.receiverClass[2]), at(l.parentClass[0]), at(l.parentClass[1]),
                               at(l.parentClass[2]), l.type[0], l.type[1], l.type[2]);
    };
    return key(*this) < key(other);
}

// The innermost events the GUI thread is in, innermost first, and its system call. Read
// while it runs on, so a look may mix two events now and then: counts, not single looks,
// are what tell.
WaitTrace::Look WaitTrace::look() const
{
    Look out;
    // The depth can exceed the slots, so it is capped before it is used as an index.
    const int depth = std::min(m_openDepth.load(std::memory_order_acquire), kOpenDepth);
    out.depth = depth;
    for (int i = 0; i < kLookDepth && depth - 1 - i >= 0; ++i) {
        const Open& open = m_open[depth - 1 - i];
        out.receiverClass[i] = open.receiverClass.load(std::memory_order_relaxed);
        out.parentClass[i] = open.parentClass.load(std::memory_order_relaxed);
        out.type[i] = open.type.load(std::memory_order_relaxed);
    }
    out.syscall = inSyscall(m_guiSyscall);
    return out;
}

// Reads from the inside out, as in "QLabel of QFrame Paint < QWidget Paint [on the CPU or ready]".
std::string WaitTrace::lookText(const Look& look)
{
    std::string out;
    if (look.depth == 0)
        out = "(in no event: the loop, or the benchmark's own step)";
    for (int i = 0; i < kLookDepth && i < look.depth; ++i) {
        if (i > 0)
            out += " < ";
        out += look.receiverClass[i] ? look.receiverClass[i] : "?";
        if (look.parentClass[i])
            out += std::string(" of ") + look.parentClass[i];
        out += " " + eventName(look.type[i]).toStdString();
    }
    return out + " [" + syscallName(look.syscall) + "]";
}

// Starts a wait: takes the CPU baselines and clears what the previous wait left. The first look is
// kept for the report but not counted in m_seen, so a wait too short for further looks still has a
// start and an end.
void WaitTrace::posted(qint64 postNs)
{
    if (m_guiStat >= 0)
        schedStat(m_guiStat, &m_guiRunAtPost, &m_guiReadyAtPost);
    m_censusTaken = false;
    m_nextSampleNs = postNs + kSampleAfterNs;
    m_seen.clear();
    m_looks = 0;
    m_atStart = m_lastSeen = look();
}

void WaitTrace::waiting(qint64 postNs, qint64 now)
{
    // Looks are worth their cost only in a wait that is already long.
    if (now - postNs >= kLookAfterNs) {
        m_lastSeen = look();
        ++m_seen[m_lastSeen];
        ++m_looks;
    }
    if (!m_censusTaken && now - postNs >= kCensusAfterNs) {
        // One census for each wait, taken at the first call after 10 ms. It reads many files, so
        // repeating it would disturb what is being measured.
        m_censusTaken = true;
        m_censusNs = nowNs();
        m_census = census(m_guiTid);
        m_childrenMsAtCensus = endedChildrenMs();
        qint64 ready = 0;
        if (m_guiStat >= 0)
            schedStat(m_guiStat, &m_guiRunAtCensus, &ready);
    }
    // The handler is installed only when sampling is on. Without it SIGUSR2 would end the process,
    // so this test must stay ahead of the signal.
    if (m_sampleStacks && now >= m_nextSampleNs) {
        pthread_kill(g_gui, SIGUSR2);
        // Advances from the planned time and not from now, so the samples keep to 10, 20, 30 ms
        // after the post even when a call comes a little late.
        m_nextSampleNs += kSampleEveryNs;
    }
}

// Turns the state gathered since posted() into differences. The result holds texts and numbers of
// its own, so the next wait may overwrite the members.
WaitTrace::Wait WaitTrace::finished(qint64 postNs, qint64 handledNs)
{
    Wait wait;
    wait.postNs = postNs;
    wait.handledNs = handledNs;
    wait.atStart = lookText(m_atStart);
    wait.atEnd = lookText(m_lastSeen);
    wait.looks = m_looks;
    // In this list the share's ms field carries a number of looks, not a time.
    for (const auto& [seen, count] : m_seen)
        wait.seen.push_back({lookText(seen), double(count)});
    std::sort(wait.seen.begin(), wait.seen.end(), [](const Share& a, const Share& b) { return a.ms > b.ms; });
    qint64 run = 0, ready = 0;
    if (m_guiStat >= 0 && schedStat(m_guiStat, &run, &ready)) {
        wait.guiRunMs = (run - m_guiRunAtPost) / 1e6;
        wait.guiReadyMs = (ready - m_guiReadyAtPost) / 1e6;
    }
    if (!m_censusTaken)
        return wait;
    const Census now = census(m_guiTid);
    wait.censusMs = (nowNs() - m_censusNs) / 1e6;
    wait.censusGuiMs = (run - m_guiRunAtCensus) / 1e6;
    for (const auto& [tid, task] : now) {
        // A task that was not in the first census has started since, so all of its CPU time
        // counts, from 0.
        const auto before = m_census.find(tid);
        const double ms = (task.runNs - (before == m_census.end() ? 0 : before->second.runNs)) / 1e6;
        // Shares under 0.1 ms are dropped, and so are missing from the sum below too.
        if (ms >= 0.1)
            wait.others.push_back({task.name + "[" + std::to_string(tid) + "]", ms});
    }
    const double ended = endedChildrenMs() - m_childrenMsAtCensus;
    if (ended >= 0.1)
        wait.others.push_back({"children that ended", ended});
    for (const Share& share : wait.others)
        wait.censusAllMs += share.ms;
    std::sort(wait.others.begin(), wait.others.end(), [](const Share& a, const Share& b) { return a.ms > b.ms; });
    return wait;
}

// Maps each ID to its name and the CPU time used so far. Threads and processes draw their IDs from
// the same range on Linux, so one map can hold both without a clash.
WaitTrace::Census WaitTrace::census(int guiTid)
{
    Census out;
    const int self = getpid();
    for (const int tid : numberedEntries("/proc/self/task")) {
        // The GUI thread is measured separately, and including it here would count it twice.
        if (tid == guiTid)
            continue;
        const std::string dir = "/proc/self/task/" + std::to_string(tid);
        out[tid] = {taskName(dir), taskRunNs(dir)};
    }
    std::set<int> children;
    addChildren(self, &children);
    for (const int child : children) {
        const std::string dir = "/proc/" + std::to_string(child);
        out[child] = {"child " + childName(dir), taskRunNs(dir)};
    }
    return out;
}

// The logged events inside [from, to), by their own time in it (less their logged inner ones).
QString WaitTrace::eventsIn(qint64 fromNs, qint64 toNs) const
{
    std::vector<const Dispatch*> in;
    // The oldest entry still in the ring: after 70000 logged events that is number 4464, as 65536
    // are kept.
    const size_t first = m_logged > kLogSize ? m_logged - kLogSize : 0;
    for (size_t i = first; i < m_logged; ++i) {
        const Dispatch& d = m_log[i % kLogSize];
        if (d.beganNs < toNs && d.endedNs > fromNs)
            in.push_back(&d);
    }
    std::vector<std::pair<double, const Dispatch*>> own;
    double total = 0;
    for (const Dispatch* d : in) {
        double ms = overlapMs(d->beganNs, d->endedNs, fromNs, toNs);
        for (const Dispatch* inner : in) {
            // Only events one level down are subtracted, as their span already contains anything
            // deeper. An event of 12 ms with a logged inner one of 5 ms has 7 ms of its own.
            if (inner->depth == d->depth + 1 && inner->beganNs >= d->beganNs && inner->endedNs <= d->endedNs)
                ms -= overlapMs(inner->beganNs, inner->endedNs, fromNs, toNs);
        }
        if (ms >= 0.5)
            own.push_back({ms, d});
        // Events too small to be listed still count here; otherwise their time would be reported
        // as spent outside any logged event.
        total += std::max(0.0, ms);
    }
    std::sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QStringList parts;
    for (size_t i = 0; i < own.size() && i < 3; ++i)
        parts << QStringLiteral("%1 %2").arg(own[i].first, 0, 'f', 1).arg(dispatchText(*own[i].second));
    const double outside = (toNs - fromNs) / 1e6 - total;
    parts << QStringLiteral("%1 in none of 2 ms or more").arg(std::max(0.0, outside), 0, 'f', 1);
    return parts.join(QStringLiteral("; "));
}

// The stacks sampled in [from, to], each distinct one once with the times it was taken.
QString WaitTrace::stacksIn(qint64 fromNs, qint64 toNs) const
{
    const int count = g_sampleCount.load(std::memory_order_acquire);
    std::vector<const Sample*> in;
    std::vector<quintptr> addresses;
    // Once more than kSamples have been taken, the earlier slots hold newer samples, so the walk
    // starts at the oldest one that survives.
    for (int i = std::max(0, count - kSamples); i < count; ++i) {
        const Sample& sample = g_samples[i % kSamples];
        if (sample.ns >= fromNs && sample.ns <= toNs) {
            in.push_back(&sample);
            for (int f = 0; f < sample.count; ++f)
                addresses.push_back(reinterpret_cast<quintptr>(sample.frames[f]));
        }
    }
    if (in.empty())
        return QString();
    // Names are resolved for all samples together, since each call may start an external process.
    const QHash<quintptr, QString> names = symbolise(addresses);
    std::vector<std::pair<QStringList, QStringList>> stacks;   // frames, the times taken
    for (const Sample* s : in) {
        QStringList frames;
        // The first two frames are the handler and the signal trampoline.
        for (int f = 2; f < s->count && frames.size() < kFramesShown; ++f) {
            frames << names.value(reinterpret_cast<quintptr>(s->frames[f]));
            // What lies below main is start-up code, the same in every stack. The match relies on
            // the "main (file:line)" form that symbolise gives the program's own functions.
            if (frames.last().startsWith(QLatin1String("main (")))
                break;
        }
        const QString at = QString::number((s->ns - fromNs) / 1e6, 'f', 1);
        // Stacks are compared by their shown text, so two that differ only beyond the frames kept
        // here count as one.
        const auto same = std::find_if(stacks.begin(), stacks.end(), [&](const auto& st) { return st.first == frames; });
        if (same == stacks.end())
            stacks.push_back({frames, {at}});
        else
            same->second << at;
    }
    QString out;
    for (const auto& [frames, times] : stacks) {
        out += QStringLiteral("      stack at %1 ms:\n").arg(times.join(QStringLiteral(", ")));
        for (const QString& frame : frames)
            out += QStringLiteral("        %1\n").arg(frame);
    }
    return out;
}

// Writes one wait as indented lines, leaving out those without data. Sleep is not measured but is
// what remains: a wait of 40 ms with 12 on the CPU and 3 ready shows 25 asleep, and never less
// than 0. originNs is the moment from which the report counts its seconds.
QString WaitTrace::describe(const Wait& wait, qint64 originNs) const
{
    const double ms = (wait.handledNs - wait.postNs) / 1e6;
    // The clock's own reading too, to find the wait in a system trace (perf sched -k mono).
    QString text = QStringLiteral("    %1 ms at %2 s (monotonic %3 s): GUI thread on the CPU %4 ms, ready to run %5 ms, asleep %6 ms\n")
                       .arg(ms, 0, 'f', 1)
                       .arg((wait.postNs - originNs) / 1e9, 0, 'f', 2)
                       .arg(wait.postNs / 1e9, 0, 'f', 3)
                       .arg(wait.guiRunMs, 0, 'f', 1)
                       .arg(wait.guiReadyMs, 0, 'f', 1)
                       .arg(std::max(0.0, ms - wait.guiRunMs - wait.guiReadyMs), 0, 'f', 1);
    text += QStringLiteral("      in hand at its start: %1; at the last look: %2\n")
                .arg(QString::fromStdString(wait.atStart), QString::fromStdString(wait.atEnd));
    QStringList seen;
    for (size_t i = 0; i < wait.seen.size() && i < size_t(kSharesShown); ++i)
        seen << QStringLiteral("%1 %2").arg(wait.seen[i].ms).arg(QString::fromStdString(wait.seen[i].name));
    if (wait.looks > 0)
        text += QStringLiteral("      seen in %1 looks: %2\n").arg(wait.looks).arg(seen.join(QStringLiteral("; ")));
    text += QStringLiteral("      events of 2 ms or more, own ms: %1\n").arg(eventsIn(wait.postNs, wait.handledNs));
    QStringList shares;
    for (size_t i = 0; i < wait.others.size() && i < size_t(kSharesShown); ++i)
        shares << QStringLiteral("%1 %2").arg(QString::fromStdString(wait.others[i].name)).arg(wait.others[i].ms, 0, 'f', 1);
    // On one CPU, what neither the GUI thread nor the rest ran was idle, or went to tasks
    // that are not the wallet's (the kernel's, another program's).
    if (wait.censusMs > 0)
        text += QStringLiteral("      in its last %1 ms: GUI thread %2 ms, the rest %3 ms: %4\n")
                    .arg(wait.censusMs, 0, 'f', 1)
                    .arg(wait.censusGuiMs, 0, 'f', 1)
                    .arg(wait.censusAllMs, 0, 'f', 1)
                    .arg(shares.isEmpty() ? QStringLiteral("none") : shares.join(QStringLiteral(", ")));
    // Adds nothing when no sample falls within the wait, for stacksIn gives an empty text then.
    return text + stacksIn(wait.postNs, wait.handledNs);
}
