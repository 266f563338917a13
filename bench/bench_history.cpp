// History screen: fetch-to-table time and peak memory for 1 000, 10 000 and 100 000 items,
// beside the backend's own fetch (the engine's "fetch_history" round trip alone), and the
// CSV export of the listed items; growth factors per x10. The fetch is timed on the main
// thread and, as the screen runs it, on a pool thread; the ratio is taken against the latter.
//
//   bench_history [rounds]
//
// The backend is a small interpreter stand-in that prints a prepared "fetch_history" reply,
// so the figures are those of the bridge, the JSON and the screen, not of a node.

#include "BenchStore.h"
#include "HistoryRecords.h"
#include "QuorvelRpcClient.h"
#include "TransactionHistoryWidget.h"
#include "UserFileWriter.h"
#include "WalletEngine.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent>

#include <algorithm>
#include <cstdio>

namespace {

const char kStandIn[] = "#!/usr/bin/python3\n"
                        "import os, sys\n"
                        "if sys.argv[1:2] == ['-c']:\n"
                        "    sys.exit(0)\n"
                        "sys.stdin.buffer.read()\n"
                        "with open(os.environ['BENCH_HISTORY_REPLY'], 'rb') as f:\n"
                        "    sys.stdout.buffer.write(f.read())\n";

// Peak resident set so far, in KiB.
long peakKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

QByteArray reply(int count)
{
    QJsonArray items;
    for (int i = 0; i < count; ++i) {
        items.append(QJsonObject{
            {QStringLiteral("time"), QStringLiteral("2026-03-%1T10:00:00Z").arg(1 + i % 28, 2, 10, QLatin1Char('0'))},
            {QStringLiteral("hash"), QStringLiteral("0x%1").arg(i, 64, 16, QLatin1Char('0'))},
            {QStringLiteral("direction"), i % 2 ? QStringLiteral("incoming") : QStringLiteral("outgoing")},
            {QStringLiteral("amount"), QStringLiteral("%1.250000000").arg(i % 1000)},
            {QStringLiteral("fee"), QStringLiteral("0.000021000")},
            {QStringLiteral("status"), QStringLiteral("confirmed")},
            {QStringLiteral("block_height"), i},
            {QStringLiteral("counterparty"), QStringLiteral("quor1%1").arg(i, 38, 36, QLatin1Char('q'))}});
    }
    QJsonObject result{{QStringLiteral("items"), items}};
    return QJsonDocument(QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("result"), result}})
        .toJson(QJsonDocument::Compact);
}

struct Figures
{
    int count = 0;
    double fetchMs = 0;
    double poolFetchMs = 0;
    double tableMs = 0;
    double csvMs = 0;
    long peak = 0;
};

double fetchToTable(TransactionHistoryWidget& widget, int expectedRows)
{
    auto* refresh = widget.findChild<QPushButton*>(QStringLiteral("refreshButton"));
    auto* table = widget.findChild<QTableWidget*>(QStringLiteral("historyTable"));
    QElapsedTimer timer;
    timer.start();
    widget.refresh();
    while (!refresh->isEnabled())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    const double ms = timer.nsecsElapsed() / 1e6;
    if (table->rowCount() != expectedRows)
        std::fprintf(stderr, "table has %d rows, expected %d\n", table->rowCount(), expectedRows);
    return ms;
}

Figures measure(int count, int rounds, const QTemporaryDir& dir, WalletEngine& engine)
{
    const QString replyPath = dir.filePath(QStringLiteral("reply-%1.json").arg(count));
    QFile file(replyPath);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(reply(count));
    file.close();
    qputenv("BENCH_HISTORY_REPLY", replyPath.toLocal8Bit());

    Figures figures;
    figures.count = count;
    QList<double> fetch, poolFetch, table, csv;
    TransactionHistoryWidget widget(&engine);
    widget.show();
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        const QJsonArray items = engine.fetchTransactionHistory({}).value(QStringLiteral("items")).toArray();
        fetch.append(timer.nsecsElapsed() / 1e6);
        timer.restart();
        QtConcurrent::run([&engine]() { return engine.fetchTransactionHistory({}); }).waitForFinished();
        poolFetch.append(timer.nsecsElapsed() / 1e6);
        table.append(fetchToTable(widget, count));

        timer.restart();
        QString error;
        if (!UserFileWriter::write(dir.filePath(QStringLiteral("h.csv")), HistoryRecords::csvFile(items),
                                   QString(), UserFileWriter::Kind::Plain, &error))
            std::fprintf(stderr, "csv export failed: %s\n", qPrintable(error));
        csv.append(timer.nsecsElapsed() / 1e6);
    }
    figures.fetchMs = median(fetch);
    figures.poolFetchMs = median(poolFetch);
    figures.tableMs = median(table);
    figures.csvMs = median(csv);
    figures.peak = peakKib();
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? qMax(1, QString::fromLocal8Bit(argv[1]).toInt()) : 3;

    QTemporaryDir dir;
    const QString standIn = dir.filePath(QStringLiteral("python"));
    QFile script(standIn);
    script.open(QIODevice::WriteOnly);
    script.write(kStandIn);
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("QUORVEL_WALLET_PYTHON", standIn.toLocal8Bit());
    qputenv("QUORVEL_REPO_ROOT", QUORVEL_SOURCE_ROOT);

    QuorvelRpcClient rpc;
    WalletEngine engine(&rpc);
    const long baseline = peakKib();
    QList<Figures> all;
    for (int count : {1000, 10000, 100000})
        all.append(measure(count, rounds, dir, engine));

    std::printf("%8s %10s %10s %14s %8s %10s %16s\n", "items", "fetch ms", "pool ms", "fetch-to-table", "ratio",
                "csv ms", "peak MiB (+base)");
    for (const Figures& f : all)
        std::printf("%8d %10.1f %10.1f %14.1f %8.2f %10.1f %16.1f\n", f.count, f.fetchMs, f.poolFetchMs, f.tableMs,
                    f.tableMs / f.poolFetchMs, f.csvMs, (f.peak - baseline) / 1024.0);
    for (int i = 1; i < all.size(); ++i) {
        const Figures& a = all.at(i - 1);
        const Figures& b = all.at(i);
        std::printf("x10 %d -> %d: fetch-to-table x%.2f, csv x%.2f, peak x%.2f\n", a.count, b.count,
                    b.tableMs / a.tableMs, b.csvMs / a.csvMs,
                    double(b.peak - baseline) / double(qMax(1L, a.peak - baseline)));
    }
    return 0;
}
