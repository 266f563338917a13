// History screen at length: from the backend's answer to the table shown, the peak resident
// memory of the window and the longest wait of the GUI thread (a watchdog thread posts an
// event every 2 ms and records how late each is handled), for 1 000, 10 000 and 100 000
// items and for two real histories of 100 000 items: 10 accounts of 10 000 and one address
// of 100 000, listed by the backend from the local chain node. Also the CSV export of the
// listed items, with growth factors per x10.
//
//   bench_history [rounds]
//
// The real histories are fetched once by the backend itself (timed, and checked whole);
// the screen then gets that answer from a small interpreter stand-in that prints it and
// notes the moment it has, so "open" starts at the backend's answer, not at its work.
// Each history is measured in a child process of its own, so the peak is that history's;
// the idle GUI thread's longest wait is printed beside the figures for scale.

#include "BenchStore.h"
#include "HistoryRecords.h"
#include "LocalChainNode.h"
#include "QuorvelRpcClient.h"
#include "TransactionHistoryWidget.h"
#include "UserFileWriter.h"
#include "WalletEngine.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

const char kStandIn[] = "#!/usr/bin/python3\n"
                        "import os, sys, time\n"
                        "if sys.argv[1:2] == ['-c']:\n"
                        "    sys.exit(0)\n"
                        "sys.stdin.buffer.read()\n"
                        "with open(os.environ['BENCH_HISTORY_REPLY'], 'rb') as f:\n"
                        "    sys.stdout.buffer.write(f.read())\n"
                        "sys.stdout.buffer.flush()\n"
                        "os.close(1)\n"
                        "with open(os.environ['BENCH_HISTORY_ANSWERED'], 'w') as f:\n"
                        "    f.write(str(time.monotonic_ns()))\n";

qint64 monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Peak resident set since the last resetPeak(), in KiB.
long peakKib()
{
    return long(statusKb("VmHWM:"));
}

void resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// Posts an event to the GUI thread every 2 ms; the GUI thread notes how late it comes.
class Watchdog : public QObject
{
public:
    Watchdog()
        : m_thread([this]() {
            while (!m_stop) {
                QCoreApplication::postEvent(this, new Probe(monotonicNs()));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        })
    {
    }
    ~Watchdog() override
    {
        m_stop = true;
        m_thread.join();
        QCoreApplication::removePostedEvents(this);
    }
    void reset()
    {
        QCoreApplication::sendPostedEvents(this);
        m_longestNs = 0;
        m_freezes = 0;
    }
    double longestMs() const { return m_longestNs / 1e6; }
    int freezes() const { return m_freezes; }

protected:
    bool event(QEvent* event) override
    {
        if (event->type() != kType)
            return QObject::event(event);
        const qint64 late = monotonicNs() - static_cast<Probe*>(event)->postedNs;
        m_longestNs = qMax(m_longestNs, late);
        m_freezes += late >= 50'000'000;
        return true;
    }

private:
    static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 26);
    struct Probe : QEvent
    {
        explicit Probe(qint64 ns)
            : QEvent(kType)
            , postedNs(ns)
        {
        }
        qint64 postedNs;
    };
    std::atomic<bool> m_stop{false};
    qint64 m_longestNs = 0;
    int m_freezes = 0;
    std::thread m_thread;
};

struct Figures
{
    QString name;
    QString reply;   // the backend's answer, as the stand-in prints it
    int count = 0;
    double backendMs = 0;   // the real backend's own fetch, when there is one
    double openMs = 0;      // backend's answer -> table shown
    double totalMs = 0;     // Refresh -> table shown
    double csvMs = 0;       // the CSV text made
    double writeMs = 0;     // and written to its file
    double freezeMs = 0;
    int freezes = 0;
    double peakMib = 0;
    double baseMib = 0;
};

// One Refresh to the table shown, against the reply at `replyPath`.
void openOnce(TransactionHistoryWidget& widget, const QString& answeredPath, Figures& out, QList<double>& open,
              QList<double>& total)
{
    auto* refresh = widget.findChild<QPushButton*>(QStringLiteral("refreshButton"));
    auto* table = widget.findChild<QTableView*>(QStringLiteral("historyTable"));
    QFile::remove(answeredPath);
    QElapsedTimer timer;
    timer.start();
    widget.refresh();
    while (!refresh->isEnabled())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    QCoreApplication::processEvents();   // the repaint of the new rows
    const qint64 shown = monotonicNs();
    total.append(timer.nsecsElapsed() / 1e6);
    QFile answered(answeredPath);
    answered.open(QIODevice::ReadOnly);
    open.append((shown - answered.readAll().trimmed().toLongLong()) / 1e6);
    if (table->model()->rowCount() != out.count)
        std::fprintf(stderr, "%s: table has %d rows, expected %d\n", qPrintable(out.name),
                     table->model()->rowCount(), out.count);
}

// Opens the History screen on the reply in `replyPath` `rounds` times, then exports it as CSV.
Figures measure(const QString& name, int count, const QString& replyPath, int rounds, const QTemporaryDir& dir,
                WalletEngine& engine, Watchdog& watchdog)
{
    qputenv("BENCH_HISTORY_REPLY", replyPath.toLocal8Bit());
    const QString answeredPath = dir.filePath(QStringLiteral("answered"));
    qputenv("BENCH_HISTORY_ANSWERED", answeredPath.toLocal8Bit());
    Figures figures;
    figures.name = name;
    figures.count = count;
    QList<double> open, total, csv, written;
    resetPeak();
    figures.baseMib = residentKb() / 1024.0;
    {
        TransactionHistoryWidget widget(&engine);
        widget.resize(1000, 600);
        widget.show();
        QCoreApplication::processEvents();
        watchdog.reset();
        for (int round = 0; round < rounds; ++round)
            openOnce(widget, answeredPath, figures, open, total);
        figures.freezeMs = watchdog.longestMs();
        figures.freezes = watchdog.freezes();
        figures.peakMib = peakKib() / 1024.0;
    }
    JsonListText items;
    engine.fetchTransactionHistory({}, &items);
    for (int round = 0; round < 2 * rounds + 1; ++round) {
        QElapsedTimer timer;
        timer.start();
        const QByteArray text = HistoryRecords::csvFile(items);
        csv.append(timer.nsecsElapsed() / 1e6);
        timer.restart();
        QString error;
        if (!UserFileWriter::write(dir.filePath(QStringLiteral("h.csv")), text, QString(), UserFileWriter::Kind::Plain,
                                   &error))
            std::fprintf(stderr, "csv export failed: %s\n", qPrintable(error));
        written.append(timer.nsecsElapsed() / 1e6);
    }
    figures.openMs = median(open);
    figures.totalMs = median(total);
    figures.csvMs = median(csv);
    figures.writeMs = median(written);
    return figures;
}

// The backend module run as the wallet runs it, on one request; its stdout.
QByteArray runBackend(const QJsonObject& request, double* ms)
{
    const QString root = QStringLiteral(QUORVEL_SOURCE_ROOT);
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PYTHONPATH"),
               root + QStringLiteral("/python") + QDir::listSeparator() + root + QStringLiteral("/sdk/python"));
    process.setProcessEnvironment(env);
    QElapsedTimer timer;
    timer.start();
    process.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-m"), QStringLiteral("quorvel.qt_wallet_bridge")});
    process.write(QJsonDocument(request).toJson(QJsonDocument::Compact));
    process.closeWriteChannel();
    process.waitForFinished(300000);
    *ms = timer.nsecsElapsed() / 1e6;
    return process.readAllStandardOutput();
}

// A store of `accounts` accounts whose histories on a fresh node hold `perAccount`
// transfers each; the backend's "fetch_history" answer for all of them goes to `replyPath`.
bool realHistory(int accounts, int perAccount, const QTemporaryDir& dir, const QString& replyPath, double* backendMs)
{
    const QString store = dir.filePath(QStringLiteral("wallets-%1.json").arg(accounts));
    if (!fillBenchStore(store, accounts))
        return false;
    LocalChainNode node;
    if (!node.isRunning())
        return false;
    double ms = 0;
    const QJsonObject listed = QJsonDocument::fromJson(runBackend(
        {{QStringLiteral("op"), QStringLiteral("list_wallets")},
         {QStringLiteral("args"), QJsonObject{{QStringLiteral("wallet_file"), store}}}}, &ms)).object();
    const QJsonArray wallets = listed.value(QStringLiteral("result")).toObject().value(QStringLiteral("wallets")).toArray();
    const QString outside = QStringLiteral("quor1%1").arg(QString(38, QLatin1Char('p')));
    for (const QJsonValue& wallet : wallets) {
        const QString address = wallet.toObject().value(QStringLiteral("address")).toString();
        for (int seeded = 0; seeded < perAccount; seeded += 10000) {
            QString error;
            node.call(QStringLiteral("test.seedHistory"), {address, outside, qMin(10000, perAccount - seeded)}, &error);
            if (!error.isEmpty()) {
                std::fprintf(stderr, "seeding failed: %s\n", qPrintable(error));
                return false;
            }
        }
    }
    const QByteArray reply = runBackend(
        {{QStringLiteral("op"), QStringLiteral("fetch_history")},
         {QStringLiteral("args"), QJsonObject{{QStringLiteral("wallet_file"), store},
                                              {QStringLiteral("rpc_url"), node.url().toString()},
                                              {QStringLiteral("direction"), QStringLiteral("all")},
                                              {QStringLiteral("status"), QStringLiteral("all")},
                                              {QStringLiteral("search"), QString()}}}},
        backendMs);
    const QJsonObject answer = QJsonDocument::fromJson(reply).object();
    const qsizetype count = answer.value(QStringLiteral("result")).toObject().value(QStringLiteral("items")).toArray().size();
    if (count != qsizetype(accounts) * perAccount) {
        std::fprintf(stderr, "the backend listed %lld items, expected %d: %s\n", static_cast<long long>(count),
                     accounts * perAccount, reply.left(300).constData());
        return false;
    }
    QFile file(replyPath);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(reply) == reply.size();
}

void print(const QList<Figures>& all)
{
    std::printf("%-22s %7s %11s %9s %10s %9s %9s %11s %8s %13s\n", "history", "items", "backend ms", "open ms",
                "refresh ms", "csv ms", "write ms", "longest ms", ">=50ms", "peak MiB(base)");
    for (const Figures& f : all)
        std::printf("%-22s %7d %11.0f %9.1f %10.1f %9.1f %9.1f %11.1f %8d %7.1f (%.1f)\n", qPrintable(f.name),
                    f.count, f.backendMs, f.openMs, f.totalMs, f.csvMs, f.writeMs, f.freezeMs, f.freezes, f.peakMib,
                    f.baseMib);
}

// Child mode: one scenario in a process of its own, so its memory is its own; one line out.
int measureInChild(const QStringList& args)
{
    const QString name = args.value(0);
    const int count = args.value(1).toInt();
    const QString reply = args.value(2);
    const int rounds = args.value(3).toInt();
    QTemporaryDir dir;
    QuorvelRpcClient rpc;
    WalletEngine engine(&rpc);
    Watchdog watchdog;
    // The waits of an idle GUI thread on this machine now, for scale.
    watchdog.reset();
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    const double idleMs = watchdog.longestMs();
    const Figures f = measure(name, count, reply, rounds, dir, engine, watchdog);
    std::printf("%f %f %f %f %d %f %f %f %f\n", f.openMs, f.totalMs, f.csvMs, f.freezeMs, f.freezes, f.peakMib,
                f.baseMib, idleMs, f.writeMs);
    return 0;
}

bool runChild(const QString& standIn, Figures& f, int rounds, double* idleMs)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUORVEL_WALLET_PYTHON"), standIn);
    env.insert(QStringLiteral("QUORVEL_REPO_ROOT"), QStringLiteral(QUORVEL_SOURCE_ROOT));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--measure"), f.name, QString::number(f.count), f.reply, QString::number(rounds)});
    if (!child.waitForFinished(600000))
        return false;
    const QList<QByteArray> v = child.readAllStandardOutput().trimmed().split(' ');
    if (v.size() != 9)
        return false;
    f.openMs = v[0].toDouble();
    f.totalMs = v[1].toDouble();
    f.csvMs = v[2].toDouble();
    f.freezeMs = v[3].toDouble();
    f.freezes = v[4].toInt();
    f.peakMib = v[5].toDouble();
    f.baseMib = v[6].toDouble();
    *idleMs = v[7].toDouble();
    f.writeMs = v[8].toDouble();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.value(0) == QLatin1String("--measure"))
        return measureInChild(args.mid(1));
    const int rounds = args.isEmpty() ? 3 : qMax(1, args.first().toInt());

    QTemporaryDir dir;
    const QString standIn = dir.filePath(QStringLiteral("python"));
    QFile script(standIn);
    script.open(QIODevice::WriteOnly);
    script.write(kStandIn);
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QList<Figures> all;
    for (int count : {1000, 10000, 100000}) {
        Figures f;
        f.name = QStringLiteral("synthetic");
        f.count = count;
        f.reply = dir.filePath(QStringLiteral("synthetic-%1.json").arg(count));
        QFile file(f.reply);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(syntheticHistoryReply(count, [](int i) {
            return QStringLiteral("quor1%1").arg(i, 38, 36, QLatin1Char('q'));
        }));
        all.append(f);
    }
    for (const auto& [accounts, perAccount] : {std::pair{10, 10000}, std::pair{1, 100000}}) {
        Figures f;
        f.reply = dir.filePath(QStringLiteral("real-%1.json").arg(accounts));
        if (!realHistory(accounts, perAccount, dir, f.reply, &f.backendMs))
            return 1;
        f.name = accounts == 1 ? QStringLiteral("1 address") : QStringLiteral("%1 accounts").arg(accounts);
        f.count = accounts * perAccount;
        all.append(f);
    }
    double idleMs = 0;
    for (Figures& f : all) {
        double idle = 0;
        if (!runChild(standIn, f, rounds, &idle)) {
            std::fprintf(stderr, "%s: the measuring child failed\n", qPrintable(f.name));
            return 1;
        }
        idleMs = qMax(idleMs, idle);
    }
    print(all);
    std::printf("longest wait of an idle GUI thread meanwhile: %.1f ms\n", idleMs);
    for (int i = 1; i < 3; ++i) {
        const Figures& a = all.at(i - 1);
        const Figures& b = all.at(i);
        std::printf("x10 %d -> %d: open x%.2f, csv made x%.2f, written x%.2f\n", a.count, b.count, b.openMs / a.openMs,
                    b.csvMs / a.csvMs, b.writeMs / a.writeMs);
    }
    return 0;
}
