/*
 * Drives the mining dashboard through its real buttons, timers, HTTP polls and child processes,
 * and checks what the user would see in cards, pill, log and message boxes. A Fixture builds the
 * surroundings first: it fills a private bin directory, points PATH at it and sets up the node,
 * and only then does make() create and show the widget. Pool answers, environment modes and stub
 * packages therefore have to be in place before make(), or before the click that uses them.
 * Replies, easing and processes run through the event loop, so tests wait with QTRY macros and use
 * a plain QCOMPARE where the result must already be there.
 */
#include "MiningDashboardWidget.h"
#include "MiningFormat.h"
#include "MiningTools.h"
#include "PoolApiServer.h"
#include "QuorvelRpcClient.h"
#include "ScopedEnv.h"
#include "ScriptedPrompt.h"
#include "TestEnv.h"
#include "TestRpcNode.h"
#include "WalletEngine.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>

#include <atomic>
#include <memory>

namespace {

enum class Python { Fake, Broken, None };

// Text that is not JSON, or whose top level is not an object, gives an empty object, so a later
// value() lookup fails in the test's comparison and not here.
QJsonObject json(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

// Wraps a body as a pool answer under the "json" key. Arrays are kept as arrays, because json()
// alone would turn [1,2] into an empty object and the top-level-array case would then test nothing
// new.
QJsonObject answerJson(const QByteArray& body)
{
    return QJsonObject{{QStringLiteral("json"), QJsonDocument::fromJson(body).isArray()
                                                    ? QJsonValue(QJsonDocument::fromJson(body).array())
                                                    : QJsonValue(json(body))}};
}

} // namespace

// One dashboard on real parts: the pool stand-in, a test node, an engine on the
// stand-in backend, and a search path holding only the stand-in programs.
struct Fixture
{
    // Member order matters. env comes first because minerRecord's initialiser asks it for a path,
    // and rpc comes before the engine that points to it. Destruction runs in reverse, so the
    // widget goes while engine, rpc, node and pool still exist.
    TestEnv env;
    PoolApiServer pool;
    TestRpcNode node;
    QuorvelRpcClient rpc;
    WalletEngine engine{&rpc};
    ScriptedPrompt prompt;
    // Held by pointer because the bin directory's path is only worked out in the constructor body,
    // after the members have been initialised.
    std::unique_ptr<ScopedEnv> path;
    // Names the file that minerStarts() reads back. Child processes inherit the variable from the
    // test process.
    ScopedEnv minerRecord{"FAKE_MINER_RECORD", env.filePath(QStringLiteral("miner.log")).toLocal8Bit()};
    ScopedEnv probeMode{"FAKE_PY_PROBE_MODE", "real"};
    std::unique_ptr<MiningDashboardWidget> w;
    QList<QUrl> opened;

    // Prepares the search path and the node but no widget, so a test can still change answers,
    // accounts or environment before calling make().
    explicit Fixture(bool withMiner = true, Python python = Python::Fake)
    {
        const QString bin = env.filePath(QStringLiteral("bin"));
        QDir().mkpath(bin);
        if (withMiner)
            QFile::link(QDir(TestEnv::supportDir()).filePath(QStringLiteral("fake_miner/quorvel")),
                        QDir(bin).filePath(QStringLiteral("quorvel")));
        if (python == Python::Fake)
            QFile::link(TestEnv::fakePython(),
                        QDir(bin).filePath(QStringLiteral("python3")));
        // The file exists and is executable, so a search finds it, yet starting it fails because
        // the interpreter on its first line is missing.
        if (python == Python::Broken)
            env.writeFile(QStringLiteral("bin/python3"), "#!/nonexistent/interpreter\n", true);
        path = std::make_unique<ScopedEnv>("PATH", bin.toLocal8Bit());
        rpc.setTimeoutMs(3000);
        rpc.setRetryPolicy(0, 0);
        rpc.setEndpoint(node.url().toString());
        node.setResult(QStringLiteral("chain.getChainId"), 1);
        node.setResult(QStringLiteral("sync.getStatus"), false);
    }

    // Builds and shows a dashboard that the fixture owns. The returned pointer is borrowed and
    // ends with the fixture or with the next make().
    MiningDashboardWidget* make()
    {
        w = std::make_unique<MiningDashboardWidget>(&engine, &rpc, nullptr,
                                                    MiningDashboardWidget::PoolConfig{pool.url(), 1500});
        // Records the addresses instead of opening a browser. The lambda keeps a pointer to the
        // fixture, which must stay where it is while the widget lives.
        w->setUrlOpener([this](const QUrl& url) { opened << url; });
        w->resize(1100, 900);
        // The cards ease only while the widget is visible, so without this they would keep their
        // dash and the card checks would time out.
        w->show();
        return w.get();
    }

    // A dashboard whose training card has reached "ready" (null when it does not).
    MiningDashboardWidget* makeReady()
    {
        // The dashboard begins checking for the packages as soon as it is built, so the stubs have
        // to be on disk before make().
        installStubs();
        make();
        auto* status = w->findChild<QLabel*>(QStringLiteral("TrainStatus"));
        // qWaitFor runs the event loop and gives up after five seconds, its default. Callers must
        // therefore check the result for null before using it.
        const bool ready = QTest::qWaitFor([status]() { return status->text() == QLatin1String("ready"); });
        return ready ? w.get() : nullptr;
    }

    // The one box shown so far, as "title|text".
    QString onlyBox() const
    {
        // With no box or several, the count takes the place of the text, so a failed comparison
        // reads "0 boxes" or "2 boxes" instead of crashing on first().
        if (prompt.calls.size() != 1)
            return QStringLiteral("%1 boxes").arg(prompt.calls.size());
        return prompt.calls.first().title + QLatin1Char('|') + prompt.calls.first().text;
    }

    // Opens the wallet on the first call and reuses it afterwards. An empty string means that the
    // wallet could not be opened or the account not created, so callers check it.
    QString addAccount()
    {
        if (!engine.isLoaded() && !engine.openWallet(QDir(env.dataDir()).filePath(QStringLiteral("wallets.json"))))
            return QString();
        return engine.createAccount(QStringLiteral("miner"), 4099).address;
    }

    // Puts an empty __init__.py into a directory for each package name. That is enough for Python
    // to import the name, so the training check succeeds without a real installation.
    void installStubs() const
    {
        const QString runtime = MiningTools::vyxRuntimeDir();
        for (const char* name : {"torch", "transformers", "peft", "trl", "accelerate", "datasets",
                                 "sentence_transformers"}) {
            QDir(runtime).mkpath(QLatin1String(name));
            QFile stub(QDir(runtime).filePath(QLatin1String(name) + QStringLiteral("/__init__.py")));
            stub.open(QIODevice::WriteOnly);
        }
    }

    QStringList minerStarts() const
    {
        QStringList starts;
        QFile file(env.filePath(QStringLiteral("miner.log")));
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (!line.isEmpty())
                    starts << QString::fromUtf8(line);
        return starts;
    }
};

// Qt Test runs the private slots in the order they are declared and feeds a slot from its _data
// partner, once for each row. Tests of the widget build their own Fixture, so no dashboard state
// passes from one to the next.
class TestMiningDashboard : public QObject
{
    Q_OBJECT

    // Private state of the dashboard, read through the friend declaration.
    static QString card(MiningDashboardWidget* w, int index) { return w->stats.at(index).value->text(); }
    static QString logText(MiningDashboardWidget* w) { return w->logView->toPlainText(); }
    // Also true before the first poll has been sent, as nothing is out yet. Right after make() it
    // proves nothing, so use firstPollDone() there.
    static bool polled(MiningDashboardWidget* w) { return w->pollRepliesOut == 0; }
    // The first poll (the refresh 300 ms after construction) has been answered.
    static bool firstPollDone(const Fixture& f, MiningDashboardWidget* w)
    {
        // The request count rules out the time before the first poll, when the counter of
        // outstanding replies is zero as well.
        return f.pool.requestCount(QStringLiteral("/api/vyx/stats")) > 0 && polled(w);
    }

private slots:
    void initTestCase() { quorvelTestInit(); }

    void formatters_data();
    void formatters();
    void cardsEaseTowardNewValues();
    void cardsFromTheLoopbackPool();
    void easingPausesWhileHidden();
    void badPoolAnswers_data();
    void badPoolAnswers();
    void pillFollowsTheMiningStatus();
    void unansweredPollTimesOutAndIsNotDoubled();
    void balanceCardSumsTrackedBaseUnits();
    void minerStartsAndStops();
    void minerFaults_data();
    void minerFaults();
    void missingMinerOffersTheCommand();
    void trainingRunsThroughItsStates();
    void failedInstallLeavesTheCardUsable_data();
    void failedInstallLeavesTheCardUsable();
    void noInterpreter();
    void unusablePoolList_data();
    void unusablePoolList();
    void poolListIsAwaitedOnceAndKept();
    void trainingNeedsAccountAndRuntime();
    void linksGoToThePool();
};

// Values travel as doubles for all formatters. Only the "units" rows are turned into whole base
// units, in formatters().
void TestMiningDashboard::formatters_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("expected");
    QTest::addRow("compact 999.4") << "compact" << 999.4 << "999";
    // The suffix is chosen from the value before rounding: 999.5 is below 1000, so it gets no "k"
    // although it then rounds to 1000.
    QTest::addRow("compact 999.5 rounds up below k") << "compact" << 999.5 << "1000";
    QTest::addRow("compact 1000") << "compact" << 1000.0 << "1.0k";
    QTest::addRow("compact M") << "compact" << 1.234567e6 << "1.23M";
    QTest::addRow("compact B") << "compact" << 2.5e9 << "2.50B";
    QTest::addRow("compact -2500") << "compact" << -2500.0 << "-2.5k";
    // Halves round away from zero, so -0.5 becomes -1, while -0.4 in the next row rounds to zero
    // and must lose its sign.
    QTest::addRow("compact -0.5") << "compact" << -0.5 << "-1";
    QTest::addRow("compact -0.4 no minus zero") << "compact" << -0.4 << "0";
    QTest::addRow("hashrate 999.999") << "hashrate" << 999.999 << "1000.00 H/s";
    QTest::addRow("hashrate 1500") << "hashrate" << 1500.0 << "1.50 kH/s";
    QTest::addRow("hashrate 2.5e6") << "hashrate" << 2.5e6 << "2.50 MH/s";
    // Negative rates are not scaled to kH/s, unlike the compact form, where -2500 becomes -2.5k.
    QTest::addRow("hashrate -5000") << "hashrate" << -5000.0 << "-5000.00 H/s";
    QTest::addRow("qvl 0") << "qvl" << 0.0 << "0.00 QVL";
    // Stays in the two-decimal form because 999.999 is below 1000 before rounding. From 1000 on,
    // as in the next row, the compact form takes over.
    QTest::addRow("qvl 999.999") << "qvl" << 999.999 << "1000.00 QVL";
    QTest::addRow("qvl 12345.6") << "qvl" << 12345.6 << "12.3k QVL";
    // Absurd pool figures: a short exponent form from 10^12 in magnitude on.
    QTest::addRow("compact below the bound") << "compact" << 999.99e9 << "999.99B";
    QTest::addRow("compact at the bound") << "compact" << 1e12 << "1.00e+12";
    QTest::addRow("compact 2e222") << "compact" << 2e222 << "2.00e+222";
    QTest::addRow("hashrate 2e222") << "hashrate" << 2e222 << "2.00e+222 H/s";
    QTest::addRow("hashrate -2e222") << "hashrate" << -2e222 << "-2.00e+222 H/s";
    // The longest text expected here: thirteen characters for the sign and digits, three for the
    // decimals and four for the unit make exactly the 20 that formatters() allows.
    QTest::addRow("hashrate most negative written out") << "hashrate" << -9.99e11 << "-999000000000.00 H/s";
    QTest::addRow("hashrate largest double") << "hashrate" << std::numeric_limits<double>::max()
                                             << "1.80e+308 H/s";
    QTest::addRow("qvl 2e222") << "qvl" << 2e222 << "2.00e+222 QVL";
    QTest::addRow("qvl -1e12") << "qvl" << -1e12 << "-1.00e+12 QVL";
    // The wallet's balance from base units: cut toward zero, never rounded up.
    QTest::addRow("units 3.75") << "units" << 3.75e9 << "3.75 QVL";
    // One QVL is 10^9 base units, so this is 999.999 QVL. It is cut to 999.99, where fmtQvl rounds
    // the same amount up to 1000.00.
    QTest::addRow("units 999.999") << "units" << 999.999e9 << "999.99 QVL";
    QTest::addRow("units 12345.6") << "units" << 12345.6e9 << "12.3k QVL";
    QTest::addRow("units 1 base unit") << "units" << 1.0 << "0.00 QVL";
    // The largest quint64 is about 18.4467 billion QVL. Cutting gives 18.44B, while rounding would
    // give 18.45B and show more than the wallet holds.
    QTest::addRow("units max") << "units" << 18446744073709551615.0 << "18.44B QVL";
}

// Runs one table row: picks the formatter by its kind, then checks both the text and its length.
void TestMiningDashboard::formatters()
{
    QFETCH(QString, kind);
    QFETCH(double, value);
    QFETCH(QString, expected);
    QString text;
    if (kind == QLatin1String("compact"))
        text = MiningFormat::fmtCompact(value);
    else if (kind == QLatin1String("hashrate"))
        text = MiningFormat::fmtHashrate(value);
    else if (kind == QLatin1String("qvl"))
        text = MiningFormat::fmtQvl(value);
    else
        text = MiningFormat::fmtQvlUnits(value >= 1.8e19 ? std::numeric_limits<quint64>::max() : quint64(value));
    QCOMPARE(text, expected);
    // Even absurd pool figures must stay short. Written out, 2e222 would run to 223 digits.
    QVERIFY(text.size() <= 20);
}

// Steps the animation by hand to pin down its arithmetic: each tick covers 18% of the remaining
// distance, and the last one lands exactly on the target.
void TestMiningDashboard::cardsEaseTowardNewValues()
{
    Fixture f;
    MiningDashboardWidget* w = f.make();
    // With the timer stopped, only the explicit tickAnimations() calls move the cards, so the step
    // count and the values in between can be predicted.
    w->easeTimer->stop();
    const int i = w->sharesStat;
    QCOMPARE(card(w, i), QStringLiteral("—"));
    // A real zero has to replace the dash, which stands for "no value yet".
    w->setStat(i, 0);
    w->tickAnimations();
    QCOMPARE(card(w, i), QStringLiteral("0"));
    w->setStat(i, 100);
    w->stats[i].format = {};   // no formatter: 'g' with six digits
    QStringList steps;
    // The steps go 0, 18, then 18 + 0.18 × 82 = 32.76. The limit of 40 ends the loop if the target
    // is never hit exactly.
    for (int n = 0; n < 40 && w->stats.at(i).shown != 100; ++n) {
        w->tickAnimations();
        steps << card(w, i);
    }
    QCOMPARE(steps.mid(0, 2), (QStringList{QStringLiteral("18"), QStringLiteral("32.76")}));
    QCOMPARE(steps.last(), QStringLiteral("100"));
    // Easing by 18% alone would still be about 0.036 short of 100 after 40 steps, so ending
    // earlier proves that the card snaps to its target.
    QVERIFY(steps.size() < 40);

    w->setStat(i, 1e7);
    // Holds the value shown before the latest tick, so that after the loop the size of the final
    // jump can be worked out.
    double before = w->stats.at(i).shown;
    while (w->stats.at(i).shown != 1e7) {
        before = w->stats.at(i).shown;
        w->tickAnimations();
    }
    // A plain 18% step from the last value must already end within 1000 of ten million. The snap
    // may thus skip only a tiny, invisible part of the way.
    QVERIFY(1e7 - (before + 0.18 * (1e7 - before)) < 1000);
    w->setStat(i, 1.2345678e6);
    // Already at its target, the card has nothing to ease, so the tick only writes the text:
    // 1234567.8 with six significant digits.
    w->stats[i].shown = 1.2345678e6;
    w->tickAnimations();
    QCOMPARE(card(w, i), QStringLiteral("1.23457e+06"));
    // Neither call may touch memory outside the card list. The test passes by getting through
    // both.
    w->setStat(-1, 5);   // a card that does not exist
    w->clearStat(99);
}

// Hiding stops the timer but keeps the target: a value set meanwhile is shown once the widget is
// visible again.
void TestMiningDashboard::easingPausesWhileHidden()
{
    Fixture f;
    MiningDashboardWidget* w = f.make();
    QVERIFY(w->easeTimer->isActive());
    w->hide();
    QVERIFY(!w->easeTimer->isActive());
    // The balance card: no tracked balances here, so only this test writes it.
    w->setStat(w->balanceStat, 5);
    // Gives a timer that was wrongly left running time to move the card off its dash.
    QTest::qWait(100);
    QCOMPARE(card(w, w->balanceStat), QStringLiteral("—"));
    w->show();
    QVERIFY(w->easeTimer->isActive());
    QTRY_COMPARE(card(w, w->balanceStat), QStringLiteral("5.00 QVL"));
}

// Follows one complete poll from the pool's answers to the cards, then a second poll with a
// changed, slower status.
void TestMiningDashboard::cardsFromTheLoopbackPool()
{
    Fixture f;
    const QString address = f.addAccount();
    QVERIFY2(!address.isEmpty(), qPrintable(f.engine.lastError()));
    // The first match wins, here by worker id, with a zero 1-hour rate falling back to 15 minutes.
    f.pool.setAnswer(QStringLiteral("/api/miners"),
                     answerJson(QStringLiteral(R"({"items":[{"address":"quor1other","worker_id":"%1",
                         "hashrate_1h":0,"hashrate_15m":"750"},{"address":"%1","hashrate_1h":5},{}]})")
                                    .arg(address)
                                    .toUtf8()));
    MiningDashboardWidget* w = f.make();
    QCOMPARE(w->poolPill->text(), QStringLiteral("●  127.0.0.1"));
    QTRY_COMPARE(card(w, w->vyxJobsStat), QStringLiteral("2.0k"));
    // Needed for the second poll further down as well: pollStats() sends nothing while a reply
    // from the previous poll is still out.
    QTRY_VERIFY(polled(w));
    QTRY_COMPARE(card(w, w->poolHashrateStat), QStringLiteral("1.23 kH/s"));
    QCOMPARE(card(w, w->blocksStat), QStringLiteral("42"));
    QTRY_COMPARE(card(w, w->sharesStat), QStringLiteral("15.2k"));
    QTRY_COMPARE(card(w, w->paidOutStat), QStringLiteral("1.5k QVL"));
    QCOMPARE(card(w, w->minersStat), QStringLiteral("3"));
    QTRY_COMPARE(card(w, w->myHashrateStat), QStringLiteral("750.00 H/s"));
    QCOMPARE(card(w, w->vyxContributorsStat), QStringLiteral("12"));
    QCOMPARE(card(w, w->vyxRunsStat), QStringLiteral("3"));
    QCOMPARE(w->addressLabel->text(), address);
    const QStringList agents = f.pool.userAgents();
    QVERIFY(!agents.isEmpty());
    // Every request the pool has seen must carry the same agent text, so the count of matches
    // equals the size of the list.
    QCOMPARE(agents.count(QStringLiteral("QuorvelMiner/1.0")), agents.size());

    // With workers_with_balance, ACTIVE MINERS shows whichever reply came last: here the status, later.
    f.pool.setAnswer(QStringLiteral("/api/mining/status"),
                     QJsonObject{{QStringLiteral("delay_ms"), 300},
                                 {QStringLiteral("json"), json(R"({"health":{"accounting":{"workers_with_balance":7}}})")}});
    w->pollStats();
    QTRY_VERIFY(polled(w));
    QTRY_COMPARE(card(w, w->minersStat), QStringLiteral("7"));
    // The new status has no pool_hashrate. A missing number in a valid reply counts as zero, so
    // the card eases down from 1.23 kH/s instead of keeping its old value.
    QTRY_COMPARE(card(w, w->poolHashrateStat), QStringLiteral("0.00 H/s"));
}

// The rows fall into two groups. A reply that failed or is not JSON turns the pill offline and
// leaves the dashes alone. Any valid JSON counts as online, and a field that holds no usable
// number becomes zero.
void TestMiningDashboard::badPoolAnswers_data()
{
    QTest::addColumn<QJsonObject>("status");
    QTest::addColumn<QString>("pill");
    QTest::addColumn<QString>("hashrate");
    QTest::addColumn<QString>("blocks");
    QTest::addColumn<QString>("paidOut");
    const QString online = QStringLiteral("●  127.0.0.1");
    const QString offline = QStringLiteral("●  127.0.0.1 — offline");
    const QString dash = QStringLiteral("—");
    QTest::addRow("not JSON") << QJsonObject{{QStringLiteral("raw"), QStringLiteral("<html>oops")}} << offline
                              << dash << dash << dash;
    QTest::addRow("HTTP 500") << QJsonObject{{QStringLiteral("status"), 500}} << offline << dash << dash << dash;
    QTest::addRow("missing keys") << answerJson("{}") << online << "0.00 H/s" << "0" << "0.00 QVL";
    QTest::addRow("top level array") << answerJson("[1,2]") << online << "0.00 H/s" << "0" << "0.00 QVL";
    QTest::addRow("wrong types") << answerJson(R"({"pool_hashrate":true,"health":[1],"x":null})") << online
                                 << "0.00 H/s" << "0" << "0.00 QVL";
    // "inf" and "nan" are accepted by many number parsers, but here they must count as no number
    // and give zero.
    QTest::addRow("strings without numbers")
        << answerJson(R"({"pool_hashrate":"fast","health":{"accounting":{"accepted_blocks":"inf",
                      "paid_out_total":"nan"}}})")
        << online << "0.00 H/s" << "0" << "0.00 QVL";
    // Negative figures are shown as sent: -250000000 base units divided by 10^9 is -0.25 QVL. The
    // fractional 2.5 blocks round to 3.
    QTest::addRow("negative and fractional")
        << answerJson(R"({"pool_hashrate":-5000,"health":{"accounting":{"accepted_blocks":2.5,
                      "paid_out_total":-250000000}}})")
        << online << "-5000.00 H/s" << "3" << "-0.25 QVL";
    // Values from 10^12 on switch to the exponent form. The paid-out total arrives as the string
    // "2.5e8" and is still read as 250000000 base units, or 0.25 QVL.
    QTest::addRow("huge") << answerJson(R"({"pool_hashrate":1e300,"health":{"accounting":{"accepted_blocks":1e15,
                                         "paid_out_total":"2.5e8"}}})")
                          << online << "1.00e+300 H/s" << "1.00e+15" << "0.25 QVL";
}

// Combines each bad status with a broken miner list and a good stats reply, to show that the
// replies of one poll are handled independently.
void TestMiningDashboard::badPoolAnswers()
{
    QFETCH(QJsonObject, status);
    QFETCH(QString, pill);
    QFETCH(QString, hashrate);
    QFETCH(QString, blocks);
    QFETCH(QString, paidOut);
    Fixture f;
    f.pool.setAnswer(QStringLiteral("/api/mining/status"), status);
    f.pool.setAnswer(QStringLiteral("/api/miners"), QJsonObject{{QStringLiteral("raw"), QStringLiteral("{")}});
    MiningDashboardWidget* w = f.make();
    // The pill starts out online, so checking it before the first reply would let the online rows
    // pass without testing anything.
    QTRY_VERIFY(firstPollDone(f, w));
    QCOMPARE(w->poolPill->text(), pill);
    // Cards ease towards their values; on a loaded machine that takes more steps.
    if (!hashrate.isNull())
        QTRY_COMPARE(card(w, w->poolHashrateStat), hashrate);
    else
        QTRY_VERIFY(card(w, w->poolHashrateStat).endsWith(QStringLiteral(" MH/s")));
    QTRY_COMPARE(card(w, w->blocksStat), blocks);
    QTRY_COMPARE(card(w, w->paidOutStat), paidOut);
    // The miner list failed: its cards keep their dash; the stats reply still lands.
    QCOMPARE(card(w, w->myHashrateStat), QStringLiteral("—"));
    QTRY_COMPARE(card(w, w->vyxContributorsStat), QStringLiteral("12"));
}

void TestMiningDashboard::pillFollowsTheMiningStatus()
{
    Fixture f;
    f.pool.setAnswer(QStringLiteral("/api/mining/status"), QJsonObject{{QStringLiteral("status"), 503}});
    MiningDashboardWidget* w = f.make();
    // Online until the first reply says otherwise.
    QCOMPARE(w->poolPill->text(), QStringLiteral("●  127.0.0.1"));
    QTRY_COMPARE(w->poolPill->text(), QStringLiteral("●  127.0.0.1 — offline"));
    QVERIFY(w->poolPill->styleSheet().contains(QStringLiteral("#ff8a8a")));
    // The pill changes with the status reply, while other replies of the same poll may still be
    // out. A new poll would then be skipped.
    QTRY_VERIFY(polled(w));
    // An empty scenario takes the place of the 503 answer, so the next poll succeeds and the pill
    // must recover.
    f.pool.setScenario({});
    w->pollStats();
    QTRY_COMPARE(w->poolPill->text(), QStringLiteral("●  127.0.0.1"));
    QVERIFY(w->poolPill->styleSheet().contains(QStringLiteral("#16d9c3")));
    QVERIFY(!logText(w).contains(QStringLiteral("⚠")));   // pool failures are not logged
}

// A pool that never answers: the request ends at the time-out, and no second
// poll is sent while the first is still out.
void TestMiningDashboard::unansweredPollTimesOutAndIsNotDoubled()
{
    Fixture f;
    f.pool.setAnswer(QStringLiteral("/api/mining/status"), QJsonObject{{QStringLiteral("hang"), true}});
    MiningDashboardWidget* w = f.make();
    // The miner list arriving shows that the first poll is out, while its status request is still
    // hanging.
    QTRY_COMPARE(f.pool.requestCount(QStringLiteral("/api/miners")), 1);
    // Both ways of asking, the poll itself and the full refresh, must respect the poll that is
    // still out.
    w->pollStats();
    w->refresh();
    // Leaves time for a wrongly sent second request to reach the pool before the counts are
    // checked.
    QTest::qWait(300);
    QCOMPARE(f.pool.requestCount(QStringLiteral("/api/mining/status")), 1);
    QCOMPARE(f.pool.requestCount(QStringLiteral("/api/miners")), 1);
    QTRY_COMPARE_WITH_TIMEOUT(w->poolPill->text(), QStringLiteral("●  127.0.0.1 — offline"), 5000);
    // The time-out has to count as a reply. If the counter stayed above zero, the dashboard would
    // never poll again.
    QVERIFY(polled(w));
    w->pollStats();
    QTRY_COMPARE(f.pool.requestCount(QStringLiteral("/api/miners")), 2);
}

void TestMiningDashboard::balanceCardSumsTrackedBaseUnits()
{
    Fixture f;
    const QString first = f.addAccount();
    const QString second = f.engine.createAccount(QStringLiteral("two"), 4099).address;
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    // The handler copies what it captures, so it holds shared pointers: both sides then see the
    // same flags. They are atomic so that a change stays valid even if the handler runs on another
    // thread.
    auto later = std::make_shared<std::atomic<bool>>(false);
    auto latest = std::make_shared<std::atomic<bool>>(false);
    // Amounts are sent as decimal strings of base units, because a JSON number held as a double
    // cannot carry every 64-bit value exactly.
    f.node.setHandler(QStringLiteral("state.getBalance"), [=](const QJsonValue& params) {
        const bool isFirst = params.toArray().at(0).toString() == first;
        if (*latest)
            return QJsonValue(isFirst ? QStringLiteral("2000000000") : QStringLiteral("0"));
        if (*later)
            return QJsonValue(isFirst ? QStringLiteral("12000000000000") : QStringLiteral("345600000000"));
        return QJsonValue(isFirst ? QStringLiteral("1500000000") : QStringLiteral("2250000001"));
    });
    f.engine.refreshBalances();
    // Both balances must have arrived before the dashboard is built. The sum is 1500000000 +
    // 2250000001 = 3750000001 units, cut to 3.75 QVL.
    QTRY_COMPARE(f.engine.getBalance(second).amount, quint64(2250000001));
    QTRY_COMPARE(f.engine.getBalance(first).amount, quint64(1500000000));
    MiningDashboardWidget* w = f.make();
    QTRY_COMPARE(card(w, w->balanceStat), QStringLiteral("3.75 QVL"));

    // A refresh reads the balances again at once; the card then eases to the new sum.
    *later = true;
    f.engine.refreshBalances();
    QTRY_COMPARE(f.engine.getBalance(first).amount, quint64(12000000000000));
    QTRY_COMPARE(f.engine.getBalance(second).amount, quint64(345600000000));
    // The engine knows the new amounts, but the card is expected to change only when the dashboard
    // reads them, so it must still show the old sum after a short wait.
    QTest::qWait(100);
    QCOMPARE(card(w, w->balanceStat), QStringLiteral("3.75 QVL"));
    // The new sum is 12000 + 345.6 = 12345.6 QVL, shown in compact form as 12.3k.
    w->refresh();
    QTRY_COMPARE(card(w, w->balanceStat), QStringLiteral("12.3k QVL"));

    // The poll timer reads them as well, so the card never stays behind the wallet.
    *latest = true;
    f.engine.refreshBalances();
    QTRY_COMPARE(f.engine.getBalance(second).amount, quint64(0));
    // Shortens the poll interval so the test need not wait for a normal one. No refresh is called
    // here, so only the timer can bring the card to 2.00 QVL.
    w->pollTimer->setInterval(50);
    QTRY_COMPARE(card(w, w->balanceStat), QStringLiteral("2.00 QVL"));
}

// Takes the miner through start, stop and a second start, checking the button, the status, the log
// and what the child process was given.
void TestMiningDashboard::minerStartsAndStops()
{
    Fixture f;
    MiningDashboardWidget* w = f.make();
    QTRY_COMPARE(w->addressLabel->text(), QStringLiteral("no account yet — create one in the Accounts tab"));
    const QString program = QDir(f.env.filePath(QStringLiteral("bin"))).filePath(QStringLiteral("quorvel"));

    w->mineButton->click();
    QVERIFY(logText(w).contains(QStringLiteral("\nLaunching bundled quorvel miner…")));
    QTRY_COMPARE(w->miningStatusLabel->text(), QStringLiteral("Mining…"));
    QCOMPARE(w->mineButton->text(), QStringLiteral("Stop Mining"));
    QCOMPARE(w->mineButton->property("mining").toBool(), true);
    QVERIFY(logText(w).contains(QStringLiteral("▶ Started miner: %1 up").arg(program)));
    // A line printed by the child itself proves that its output reaches the log, not just that a
    // process was started.
    QTRY_VERIFY(logText(w).contains(QStringLiteral("hashrate ")));

    // A QPointer turns null once its object is deleted, which later shows that the ended process
    // was really removed.
    QPointer<QProcess> first = w->miner;
    w->mineButton->click();   // stops: the finished signal arrives during the wait
    // Compared without waiting: the click returns only after the process has ended, so the idle
    // state must already be in place.
    QCOMPARE(w->miningStatusLabel->text(), QStringLiteral("Idle"));
    QCOMPARE(w->mineButton->text(), QStringLiteral("Start Mining"));
    QCOMPARE(w->mineButton->property("mining").toBool(), false);
    QVERIFY(logText(w).contains(QStringLiteral("■ Stopping miner…")));
    QVERIFY(logText(w).contains(QStringLiteral("■ Miner exited (code 0).")));

    // The miner got "up", the application's PYTHONPATH, and the wallet's own directory.
    const QJsonObject start = json(f.minerStarts().value(0).toUtf8());
    QCOMPARE(start.value(QStringLiteral("argv")).toArray(), QJsonArray{QStringLiteral("up")});
    if (qEnvironmentVariableIsSet("PYTHONPATH"))
        QCOMPARE(start.value(QStringLiteral("pythonpath")).toString(), qEnvironmentVariable("PYTHONPATH"));
    else
        QVERIFY(start.value(QStringLiteral("pythonpath")).isNull());
    // A process reports its working directory with symbolic links resolved, so the expected path
    // has to be resolved in the same way.
    QCOMPARE(start.value(QStringLiteral("cwd")).toString(), QDir(f.env.dataDir()).canonicalPath());

    // A new start replaces the ended process: it is gone, not kept beside the new one.
    w->mineButton->click();
    QTRY_COMPARE(w->miningStatusLabel->text(), QStringLiteral("Mining…"));
    QTRY_VERIFY(first.isNull());
    // The check for the training packages runs as a child process too. It has to be over before
    // the processes are counted, or two would be found.
    QTRY_VERIFY(!w->probe);
    QCOMPARE(w->findChildren<QProcess*>().size(), 1);
}

void TestMiningDashboard::minerFaults_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QString>("logLine");
    QTest::addRow("crashes at start") << QByteArray("crash") << "■ Miner exited (code 3).";
    QTest::addRow("cannot start") << QByteArray("nostart") << "⚠ Miner error: ";
    // The flood is set to 50000 lines counted from zero, so share 49999 is the last. Seeing it
    // means the whole output was read.
    QTest::addRow("floods its output") << QByteArray("flood") << "share 49999 accepted";
    // This miner does not end when asked, so it is killed. The code 9 is the number of the kill
    // signal.
    QTest::addRow("ignores the stop request") << QByteArray("stubborn") << "■ Miner exited (code 9).";
}

// Whatever goes wrong, the dashboard must return to "Idle" with a working start button.
void TestMiningDashboard::minerFaults()
{
    QFETCH(QByteArray, mode);
    QFETCH(QString, logLine);
    // For "nostart" the link is left out, so that the unstartable file can be written under the
    // same name.
    Fixture f(mode != "nostart");
    if (mode == "nostart")
        f.env.writeFile(QStringLiteral("bin/quorvel"), "#!/nonexistent/interpreter\n", true);
    // Set before the click because the child receives its environment when it is started.
    ScopedEnv minerMode("FAKE_MINER_MODE", mode);
    ScopedEnv flood("FAKE_MINER_FLOOD", "50000");
    MiningDashboardWidget* w = f.make();
    w->mineButton->click();
    if (mode == "stubborn" || mode == "flood") {
        // Stop once the miner runs its own code (its signal handling is set up by then).
        // A flood may push the first line out of the capped log before it is looked at.
        if (mode != "flood")
            QTRY_VERIFY(logText(w).contains(QStringLiteral("connecting to pool")));
        if (mode == "flood")
            QTRY_VERIFY_WITH_TIMEOUT(logText(w).contains(logLine), 20000);
        w->mineButton->click();   // a stubborn miner is killed after the wait
        QTRY_COMPARE(w->miningStatusLabel->text(), QStringLiteral("Idle"));
    }
    // Crashing and unstartable miners come here straight from the click, as they end without a
    // stop. The end of the log is printed on failure to show what happened instead.
    QTRY_VERIFY2(logText(w).contains(logLine), qPrintable(logText(w).right(400)));
    QTRY_COMPARE(w->miningStatusLabel->text(), QStringLiteral("Idle"));
    QCOMPARE(w->mineButton->text(), QStringLiteral("Start Mining"));
    // The log keeps at most 2000 lines, so a flood of 50000 cannot make it grow without limit.
    QVERIFY(w->logView->document()->blockCount() <= 2000);
    if (mode == "nostart") {
        // Not started, no finished signal: the process is gone and the next click tries again.
        QTRY_VERIFY(w->findChildren<QProcess*>().isEmpty());
        QVERIFY(!w->miner);
        w->mineButton->click();
        // Exactly two error lines, one for each click: the second attempt really tried again, and
        // neither failure was reported twice.
        QTRY_COMPARE(int(logText(w).count(QStringLiteral("⚠ Miner error: "))), 2);
    }
}

void TestMiningDashboard::missingMinerOffersTheCommand()
{
    Fixture f(false);
    MiningDashboardWidget* w = f.make();
    // The answer is queued before the click, because the box is shown and answered while click()
    // is still running. Index 0 is the box's own "Copy command" button.
    f.prompt.answerCustom(0);
    w->mineButton->click();
    QCOMPARE(f.prompt.calls.size(), 1);
    const ScriptedPrompt::Call& call = f.prompt.calls.first();
    QCOMPARE(call.kind, QStringLiteral("messageBox"));
    QCOMPARE(call.title, QStringLiteral("Bundled miner not found"));
    QCOMPARE(call.text, QStringLiteral("Could not find the bundled quorvel miner next to this app.\n\nYou can run "
                                       "the miner from a terminal instead:"));
    QCOMPARE(call.informativeText, QStringLiteral("pip install --upgrade quorvel && quorvel up"));
    QCOMPARE(call.buttons, QStringList{QStringLiteral("Copy command")});
    QCOMPARE(call.standardButtons, QMessageBox::StandardButtons(QMessageBox::Close));
    // The clipboard holding the command proves that the button was acted on, not only offered.
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("pip install --upgrade quorvel && quorvel up"));
    QVERIFY(!w->miner);
    QCOMPARE(w->miningStatusLabel->text(), QStringLiteral("Idle"));
}

// Walks the training card through checking, not installed, installing, ready and training, then
// back to ready, and finally runs it together with the miner.
void TestMiningDashboard::trainingRunsThroughItsStates()
{
    Fixture f;
    const QString address = f.addAccount();
    QVERIFY(!address.isEmpty());
    MiningDashboardWidget* w = f.make();
    QCOMPARE(w->trainStatusLabel->text(), QStringLiteral("checking…"));
    // Installing is possible while the check is still running, but training has to wait for a
    // successful check.
    QVERIFY(w->enableTrainingButton->isEnabled());
    QVERIFY(!w->startTrainingButton->isEnabled());
    // Nothing installed: the probe fails.
    QTRY_COMPARE(w->trainStatusLabel->text(), QStringLiteral("not installed"));
    QVERIFY(!w->probe);

    w->enableTrainingButton->click();
    QCOMPARE(w->trainStatusLabel->text(), QStringLiteral("installing…"));
    QVERIFY(!w->enableTrainingButton->isEnabled() && !w->startTrainingButton->isEnabled());
    QVERIFY(logText(w).contains(QStringLiteral("▶ Installing the VYX training stack into:\n   ")
                                + MiningTools::vyxRuntimeDir()));
    QTRY_VERIFY(logText(w).contains(QStringLiteral("Collecting torch")));
    QTRY_VERIFY(logText(w).contains(QStringLiteral("✓ Training stack installed — verifying…")));
    // A finished install is not trusted by itself: the packages are checked again, and only that
    // result turns the card to "ready".
    QTRY_COMPARE(w->trainStatusLabel->text(), QStringLiteral("ready"));
    QCOMPARE(w->trainStatusLabel->property("ready").toBool(), true);
    QCOMPARE(w->enableTrainingButton->text(), QStringLiteral("Repair / Update"));
    QVERIFY(w->startTrainingButton->isEnabled());
    QVERIFY(!w->pip);

    w->startTrainingButton->click();
    QVERIFY(logText(w).contains(QStringLiteral("Finding an VYX training pool…")));
    QTRY_COMPARE(w->trainStatusLabel->text(), QStringLiteral("training…"));
    QCOMPARE(w->poolId, QStringLiteral("vyx-main-1"));   // the first of two
    QCOMPARE(w->startTrainingButton->text(), QStringLiteral("Stop Training"));
    QVERIFY(!w->enableTrainingButton->isEnabled());
    QVERIFY(logText(w).contains(QStringLiteral("▶ Joined VYX pool vyx-main-1 as a trainer.")));
    QTRY_VERIFY(logText(w).contains(QStringLiteral("step 1 loss")));

    // The first record belongs to training, as the miner has not been started yet in this test.
    const QJsonObject start = json(f.minerStarts().value(0).toUtf8());
    const QString endpoint = f.pool.url() + QStringLiteral("/api/vyx");
    // The wallet address serves both as worker id and as payout address, and the pool's own URL is
    // the base of the endpoint.
    QCOMPARE(start.value(QStringLiteral("argv")).toArray(),
             QJsonArray::fromStringList({"vyx", "pool", "train-loop", "vyx-main-1", "--worker-id", address,
                                         "--address", address, "--endpoint", endpoint}));
    // The runtime directory must come first in the module path, so that the packages installed
    // there win over others of the same name.
    QVERIFY(start.value(QStringLiteral("pythonpath")).toString().startsWith(MiningTools::vyxRuntimeDir()));

    w->startTrainingButton->click();
    QVERIFY(logText(w).contains(QStringLiteral("■ Stopping VYX training…")));
    QVERIFY(logText(w).contains(QStringLiteral("■ Training stopped (code 0).")));
    QCOMPARE(w->trainStatusLabel->text(), QStringLiteral("ready"));
    QCOMPARE(w->startTrainingButton->text(), QStringLiteral("Start Training"));

    // Mining runs beside training.
    w->startTrainingButton->click();
    w->mineButton->click();
    QTRY_COMPARE(w->trainStatusLabel->text(), QStringLiteral("training…"));
    QTRY_COMPARE(w->miningStatusLabel->text(), QStringLiteral("Mining…"));
    // Training was started twice with a single request for the list, because the pool id from the
    // first start is reused.
    QCOMPARE(f.pool.requestCount(QStringLiteral("/api/vyx/pool/list")), 1);
}

void TestMiningDashboard::failedInstallLeavesTheCardUsable_data()
{
    QTest::addColumn<bool>("broken");
    QTest::addColumn<QString>("logLine");
    QTest::addRow("installer fails") << false
                                     << "⚠ Install failed (pip exit 1). See output above; re-run to resume — the "
                                        "download is resumable.";
    QTest::addRow("installer cannot start") << true << "⚠ pip error: ";
}

void TestMiningDashboard::failedInstallLeavesTheCardUsable()
{
    QFETCH(bool, broken);
    QFETCH(QString, logLine);
    Fixture f(true, broken ? Python::Broken : Python::Fake);
    ScopedEnv pipMode("FAKE_PY_PIP_MODE", "fail");
    MiningDashboardWidget* w = f.make();
    QTRY_COMPARE(w->trainStatusLabel->text(), QStringLiteral("not installed"));
    // The second round shows that a failure can be retried. Comparing the count with the attempt
    // number also catches a failure that is logged twice.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        w->enableTrainingButton->click();
        QTRY_COMPARE(int(logText(w).count(logLine)), attempt);
        QTRY_COMPARE(w->trainStatusLabel->text(), QStringLiteral("not installed"));
        QVERIFY(w->enableTrainingButton->isEnabled());
        QCOMPARE(w->enableTrainingButton->text(), QStringLiteral("Enable VYX Training  (~2 GB)"));
        QVERIFY(!w->startTrainingButton->isEnabled());
        QTRY_VERIFY(!w->pip);
    }
    // Neither the checks nor the two failed installs may leave a process object behind.
    QTRY_VERIFY(w->findChildren<QProcess*>().isEmpty());
}

void TestMiningDashboard::noInterpreter()
{
    Fixture f(true, Python::None);
    MiningDashboardWidget* w = f.make();
    QTRY_COMPARE(w->trainStatusLabel->text(), QStringLiteral("not installed"));
    w->enableTrainingButton->click();
    QCOMPARE(f.onlyBox(), QStringLiteral("Python not found|Could not find the bundled Python runtime next to this app."));
    // With no interpreter the install never begins, so the card must not be stuck at
    // "installing…".
    QCOMPARE(w->trainStatusLabel->text(), QStringLiteral("not installed"));
}

// The second column tells whether the refusal is logged as a malformed id. The rows with false
// hold no string id at all, so they end before its form is examined.
void TestMiningDashboard::unusablePoolList_data()
{
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<bool>("unsafe");
    // Takes a JSON value, not a string, so that one row can send a number as the id.
    auto pools = [](const QJsonValue& id) {
        return QJsonObject{{QStringLiteral("json"),
                            QJsonObject{{QStringLiteral("pools"), QJsonArray{QJsonObject{{"pool_id", id}}}}}}};
    };
    QTest::addRow("no pools") << answerJson(R"({"pools":[]})") << false;
    QTest::addRow("pool_id a number") << pools(7) << false;
    QTest::addRow("not JSON") << QJsonObject{{QStringLiteral("raw"), QStringLiteral("nope")}} << false;
    QTest::addRow("HTTP 502") << QJsonObject{{QStringLiteral("status"), 502}} << false;
    QTest::addRow("path") << pools(QStringLiteral("../../etc")) << true;
    QTest::addRow("space and option") << pools(QStringLiteral("x --endpoint http://evil")) << true;
    // The id becomes an argument of its own on the command line, where a leading dash would make
    // it an option.
    QTest::addRow("leading dash") << pools(QStringLiteral("--help")) << true;
    // In many regular expression dialects a closing $ also matches before a final newline, so this
    // form needs its own row.
    QTest::addRow("trailing newline") << pools(QStringLiteral("pool1\n")) << true;
    // Every character here is allowed, so only the length can be the reason for the refusal.
    QTest::addRow("65 characters") << pools(QString(65, QLatin1Char('a'))) << true;
}

// Whatever is wrong with the list, the user gets the same closing message, the card stays ready
// and no process is started.
void TestMiningDashboard::unusablePoolList()
{
    QFETCH(QJsonObject, answer);
    QFETCH(bool, unsafe);
    Fixture f;
    QVERIFY(!f.addAccount().isEmpty());
    f.pool.setAnswer(QStringLiteral("/api/vyx/pool/list"), answer);
    MiningDashboardWidget* w = f.makeReady();
    QVERIFY(w);
    w->startTrainingButton->click();
    QTRY_VERIFY(logText(w).contains(QStringLiteral("⚠ No VYX training pool is available right now.")));
    QCOMPARE(logText(w).contains(QStringLiteral("not a plain identifier")), unsafe);
    // A refused id must not be stored, or the next start would use it without asking the pool
    // again.
    QVERIFY(w->poolId.isEmpty());
    QVERIFY(!w->train);
    QCOMPARE(w->trainStatusLabel->text(), QStringLiteral("ready"));
    QVERIFY(f.minerStarts().isEmpty());
}

// While the pool list is awaited, another click does not ask again or start twice;
// the id found is kept for later starts.
void TestMiningDashboard::poolListIsAwaitedOnceAndKept()
{
    Fixture f;
    QVERIFY(!f.addAccount().isEmpty());
    QJsonObject slow = answerJson(R"({"pools":[{"pool_id":"vyx-slow"}]})");
    // The delay is long enough for all three clicks to arrive while the list is still awaited.
    slow.insert(QStringLiteral("delay_ms"), 600);
    f.pool.setAnswer(QStringLiteral("/api/vyx/pool/list"), slow);
    MiningDashboardWidget* w = f.makeReady();
    QVERIFY(w);
    w->startTrainingButton->click();
    w->startTrainingButton->click();
    w->startTrainingButton->click();
    QTRY_COMPARE(w->trainStatusLabel->text(), QStringLiteral("training…"));
    // The loop's own start is logged by the child itself, which may take a while on a loaded machine.
    QTRY_COMPARE(f.minerStarts().size(), 1);
    // A second start would show up in the record with some delay, so the counts are checked only
    // after a pause.
    QTest::qWait(300);
    QCOMPARE(f.pool.requestCount(QStringLiteral("/api/vyx/pool/list")), 1);
    QCOMPARE(f.minerStarts().size(), 1);
    QCOMPARE(int(logText(w).count(QStringLiteral("Finding an VYX training pool…"))), 1);

    QPointer<QProcess> first = w->train;
    w->startTrainingButton->click();
    QCOMPARE(w->trainStatusLabel->text(), QStringLiteral("ready"));
    QTRY_VERIFY(first.isNull());   // an ended loop is deleted once
    w->startTrainingButton->click();
    QTRY_COMPARE(w->trainStatusLabel->text(), QStringLiteral("training…"));
    QCOMPARE(f.pool.requestCount(QStringLiteral("/api/vyx/pool/list")), 1);
    // The ended loop and the finished package check are gone, so the running loop is the only
    // process left.
    QCOMPARE(w->findChildren<QProcess*>().size(), 1);
}

// Checks the two conditions separately: a ready runtime without an account, then an account
// without the program to run.
void TestMiningDashboard::trainingNeedsAccountAndRuntime()
{
    {
        // The inner block ends this fixture before the next is built. Both set the same
        // environment variables, which belong to the whole process.
        Fixture f;
        MiningDashboardWidget* w = f.makeReady();
        QVERIFY(w);
        w->startTrainingButton->click();
        QCOMPARE(f.onlyBox(), QStringLiteral("No account|Create an account in the Accounts tab first — VYX training "
                                             "rewards are paid to your wallet address."));
        // The account is checked first, so the pool is not even asked when there is no address to
        // pay.
        QCOMPARE(f.pool.requestCount(QStringLiteral("/api/vyx/pool/list")), 0);
    }
    Fixture f(false);
    QVERIFY(!f.addAccount().isEmpty());
    MiningDashboardWidget* w = f.makeReady();
    QVERIFY(w);
    w->startTrainingButton->click();
    QTRY_COMPARE(f.onlyBox(),
                 QStringLiteral("Runtime not found|Could not find the bundled quorvel runtime next to this app."));
    QCOMPARE(w->trainStatusLabel->text(), QStringLiteral("ready"));
}

void TestMiningDashboard::linksGoToThePool()
{
    Fixture f;
    MiningDashboardWidget* w = f.make();
    // "Refresh" sends nothing while a poll is out, so the first poll has to be over before the
    // button is clicked.
    QTRY_VERIFY(firstPollDone(f, w));
    const int before = f.pool.requestCount(QStringLiteral("/api/miners"));
    for (QPushButton* button : w->findChildren<QPushButton*>(QStringLiteral("Ghost"))) {
        // The install button shares this object name, and clicking it would start an installation.
        // The other buttons are clicked in the order the widget created them, which the list of
        // addresses relies on.
        if (!button->text().startsWith(QStringLiteral("Enable")))
            button->click();
    }
    QCOMPARE(f.opened, (QList<QUrl>{QUrl(f.pool.url()), QUrl(f.pool.url() + QStringLiteral("/training-pools"))}));
    QTRY_COMPARE(f.pool.requestCount(QStringLiteral("/api/miners")), before + 1);   // "Refresh"
}

// Creates the QApplication that widgets and the clipboard need, then runs the slots. The generated
// moc code is included below because the Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_MAIN(TestMiningDashboard)
#include "tst_miningdashboard.moc"
