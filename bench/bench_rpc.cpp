// Requests per second for "chain.getHead" through QuorvelRpcClient beside a bare
// QNetworkAccessManager loop, both against the test node in the same run; then
// the longest event-loop wait while 1000 accounts' balances are polled, by the
// balance tracker and, for comparison, as 1000 requests issued at once.
#include "BalanceTracker.h"
#include "QuorvelRpcClient.h"
#include "RpcReply.h"
#include "TestRpcNode.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Requests in one call of run(). With 2 concurrency levels, 7 rounds and 2 paths that makes 28,000
// measured requests, plus 2,000 for the warm-up.
constexpr int kRequests = 1000;
// Odd, so median() returns a true middle value: index 3 of 7.
constexpr int kRounds = 7;

// Starts one request and calls `done` when it has finished.
using Starter = std::function<void(std::function<void()> done)>;

// Keeps `concurrency` requests in flight: the first calls to next() fill the slots, and each
// completion starts one more until kRequests have been started. `concurrency` must be at least 1,
// and `start` must call `done` later, from the event loop: a quit() that comes before exec() has
// no effect, so the loop would never end.
double run(const Starter& start, int concurrency)
{
    QEventLoop loop;
    int started = 0;
    int finished = 0;
    std::function<void()> next;
    // Holds run()'s locals by reference, itself included. They stay valid because run() leaves
    // exec() only after the last completion.
    next = [&] {
        // Reached by the last completions: at 16-way, once 1000 are started, the remaining ones
        // find nothing left to start.
        if (started >= kRequests)
            return;
        ++started;
        start([&] {
            if (++finished == kRequests)
                loop.quit();
            else
                next();
        });
    };
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < concurrency; ++i)
        next();
    loop.exec();
    // 1000 requests in 500 ms give 2000 per second. The floor of 1 ms prevents a division by zero.
    return kRequests * 1000.0 / std::max<qint64>(1, clock.elapsed());
}

// Takes a copy because it sorts. The list must not be empty; an even count would give the upper of
// the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

constexpr int kAccounts = 1000;

// The longest gap between the ticks of a 1 ms timer on this thread: how long
// the event loop was held at a stretch.
struct GapMeter
{
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;

    GapMeter()
    {
        // A coarse timer may shift its ticks, and that shift would be counted as a held event
        // loop.
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            // Ticks at 1, 2 and 14.5 ms leave 12.5 ms as the longest gap. An idle loop still shows
            // about 1 ms, the timer's own interval.
            longest = std::max(longest, now - last);
            last = now;
        });
        clock.start();
        timer.start(1);
    }
    double longestMs() const { return longest / 1e6; }
};

QList<QString> accountAddresses()
{
    QList<QString> addresses;
    for (int i = 0; i < kAccounts; ++i)
        addresses << QStringLiteral("quor1bench%1").arg(i);
    return addresses;
}

void pollManyAccounts(QuorvelRpcClient& client)
{
    {
        BalanceTracker tracker(&client);
        tracker.setPollingInterval(5000);
        int updated = 0;
        QEventLoop loop;
        QObject::connect(&tracker, &BalanceTracker::balanceUpdated, [&] {
            if (++updated == kAccounts)
                loop.quit();
        });
        // Created before startTracking(): no tick can arrive until the event loop runs, so time
        // spent inside that call falls into the first gap.
        GapMeter meter;
        QElapsedTimer clock;
        clock.start();
        tracker.startTracking(accountAddresses());
        loop.exec();
        std::printf("%d accounts, balance tracker (5000 ms interval): every balance read in %lld ms, "
                    "longest event-loop wait %.1f ms\n",
                    kAccounts, static_cast<long long>(clock.elapsed()), meter.longestMs());
    }
    {
        int finished = 0;
        QEventLoop loop;
        GapMeter meter;
        QElapsedTimer clock;
        clock.start();
        // The whole loop runs without returning to the event loop, so issuing all 1000 requests
        // shows up as one gap.
        for (const QString& address : accountAddresses()) {
            RpcReply* reply = client.getBalance(address, QStringLiteral("latest"));
            QObject::connect(reply, &RpcReply::finished, reply, [reply, &finished, &loop] {
                // Deferred, since the reply is still emitting the signal that led here.
                reply->deleteLater();
                if (++finished == kAccounts)
                    loop.quit();
            });
        }
        loop.exec();
        std::printf("%d accounts, all requests issued at once: every balance read in %lld ms, "
                    "longest event-loop wait %.1f ms\n",
                    kAccounts, static_cast<long long>(clock.elapsed()), meter.longestMs());
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));

    TestRpcNode node;
    node.setResult(QStringLiteral("chain.getHead"),
                   QJsonObject{{"height", 123456}, {"hash", QStringLiteral("0x%1").arg(QString(64, QLatin1Char('a')))}});

    QuorvelRpcClient client;
    client.setEndpoint(node.url().toString());

    Starter viaClient = [&](std::function<void()> done) {
        RpcReply* reply = client.getHead();
        // `done` is copied because this lambda outlives the call that created it. A failed request
        // is reported but still calls `done`; otherwise run() would wait forever.
        QObject::connect(reply, &RpcReply::finished, reply, [reply, done] {
            if (reply->networkError != 0)
                std::fprintf(stderr, "client failure: %s\n", qPrintable(reply->errorString));
            (void)reply->responseBody.size();
            reply->deleteLater();
            done();
        });
    };

    QNetworkAccessManager manager;
    int bareId = 1;
    Starter bare = [&](std::function<void()> done) {
        QNetworkRequest request(node.url());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        const QJsonObject body{{"jsonrpc", "2.0"}, {"method", "chain.getHead"}, {"params", QJsonArray()}, {"id", bareId++}};
        QNetworkReply* reply = manager.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done] {
            if (reply->error() != QNetworkReply::NoError)
                std::fprintf(stderr, "bare failure: %s\n", qPrintable(reply->errorString()));
            (void)reply->readAll();
            reply->deleteLater();
            done();
        });
    };

    // Warm up connections on both paths.
    run(viaClient, 16);
    run(bare, 16);

    for (int concurrency : {1, 16}) {
        std::vector<double> clientRates;
        std::vector<double> bareRates;
        // The two paths alternate within each round, so a slow spell of the machine tends to hit
        // both rather than skew the ratio.
        for (int round = 0; round < kRounds; ++round) {
            clientRates.push_back(run(viaClient, concurrency));
            bareRates.push_back(run(bare, concurrency));
        }
        const double c = median(clientRates);
        const double b = median(bareRates);
        // A ratio above 1 means the client was faster; 1800 against 2000 req/s gives 0.90.
        std::printf("%s (%d x chain.getHead, median of %d rounds): client %.0f req/s, bare %.0f req/s, ratio %.2f\n",
                    concurrency == 1 ? "sequential" : "16-way concurrent", kRequests, kRounds, c, b, c / b);
    }
    std::printf("target: ratio >= 0.90\n");

    // Both answers must be in place before the polling below begins.
    node.setResult(QStringLiteral("state.getBalance"), QStringLiteral("7"));
    node.setResult(QStringLiteral("sync.getStatus"), false);
    pollManyAccounts(client);
    return 0;
}
