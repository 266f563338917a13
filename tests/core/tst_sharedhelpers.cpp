#include "FileSizeLimit.h"
#include "Money.h"
#include "PoolTask.h"
#include "TestEnv.h"
#include "UserFileWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>
#include <QTest>

#include <atomic>
#include <limits>
#include <memory>
#include <vector>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

class SharedHelpersTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { quorvelTestInit(); }

    void parseMoney_data();
    void parseMoney();
    void formatMoney_data();
    void formatMoney();
    void formatRoundTrip();

    void protectedTargets_data();
    void protectedTargets();
    void writeReplacesWholeFileAndReportsFailure();
    void secretFileIsOwnerOnly();
    void safeFileName_data();
    void safeFileName();

    void poolTaskRunsOneAtATimeAndDelivers();
    void poolTaskFinishNowDeliversSynchronously();
    void poolTasksOfEveryKindRunAtOnceBesideQtsPool();
    void backgroundWorkRunsBelowTheWindow();
};

void SharedHelpersTest::parseMoney_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("units");
    QTest::addColumn<int>("error");

    const int none = int(Money::ParseError::None);
    const int malformed = int(Money::ParseError::Malformed);
    QTest::newRow("whole") << "12" << true << qint64(12000000000) << none;
    QTest::newRow("fraction") << "0.000000001" << true << qint64(1) << none;
    QTest::newRow("nine decimals") << "1.123456789" << true << qint64(1123456789) << none;
    QTest::newRow("leading point") << ".5" << true << qint64(500000000) << none;
    QTest::newRow("trailing point") << "5." << true << qint64(5000000000) << none;
    QTest::newRow("spaces") << "  2.5 " << true << qint64(2500000000) << none;
    QTest::newRow("zero") << "0" << true << qint64(0) << none;
    // 0.1 + 0.2 style values that a double would blur
    QTest::newRow("exact decimal") << "0.3" << true << qint64(300000000) << none;
    QTest::newRow("max") << "9223372036.854775807" << true << std::numeric_limits<qint64>::max() << none;
    QTest::newRow("past max") << "9223372036.854775808" << false << qint64(0) << int(Money::ParseError::OutOfRange);
    QTest::newRow("huge") << "99999999999999999999999" << false << qint64(0) << int(Money::ParseError::OutOfRange);
    // 2^64: the whole part must not wrap to 0 on its way past the range.
    QTest::newRow("two to the 64") << "18446744073709551616" << false << qint64(0) << int(Money::ParseError::OutOfRange);
    QTest::newRow("ten decimals") << "0.0000000001" << false << qint64(0) << int(Money::ParseError::TooManyDecimals);
    QTest::newRow("empty") << "  " << false << qint64(0) << int(Money::ParseError::Empty);
    QTest::newRow("lone point") << "." << false << qint64(0) << malformed;
    QTest::newRow("two points") << "1.2.3" << false << qint64(0) << malformed;
    QTest::newRow("negative") << "-1" << false << qint64(0) << malformed;
    QTest::newRow("plus") << "+1" << false << qint64(0) << malformed;
    QTest::newRow("exponent") << "1e3" << false << qint64(0) << malformed;
    QTest::newRow("comma") << "1,5" << false << qint64(0) << malformed;
    QTest::newRow("arabic digits") << QString::fromUtf8("\u0661") << false << qint64(0) << malformed;
    QTest::newRow("inner space") << "1 000" << false << qint64(0) << malformed;
}

void SharedHelpersTest::parseMoney()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(qint64, units);
    QFETCH(int, error);
    const Money::ParseResult result = Money::parse(text);
    QCOMPARE(result.ok, ok);
    QCOMPARE(result.units, units);
    QCOMPARE(int(result.error), error);
    QCOMPARE(result.message.isEmpty(), ok);
}

void SharedHelpersTest::formatMoney_data()
{
    QTest::addColumn<qint64>("units");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("fixed");
    QTest::addColumn<QString>("trimmed");

    QTest::newRow("zero") << qint64(0) << 6 << "0.000000" << "0.0";
    QTest::newRow("one unit") << qint64(1) << 9 << "0.000000001" << "0.000000001";
    QTest::newRow("cut not rounded") << qint64(999999999) << 6 << "0.999999" << "0.999999";
    QTest::newRow("total") << qint64(1500250000) << 6 << "1.500250" << "1.50025";
    QTest::newRow("whole") << qint64(3000000000) << 0 << "3" << "3.0";
    QTest::newRow("negative") << qint64(-1500000000) << 2 << "-1.50" << "";
    QTest::newRow("min") << std::numeric_limits<qint64>::min() << 9 << "-9223372036.854775808" << "";
}

void SharedHelpersTest::formatMoney()
{
    QFETCH(qint64, units);
    QFETCH(int, decimals);
    QFETCH(QString, fixed);
    QFETCH(QString, trimmed);
    QCOMPARE(Money::formatSigned(units, decimals), fixed);
    if (units >= 0)
        QCOMPARE(Money::formatTrimmed(quint64(units), decimals), trimmed);
}

void SharedHelpersTest::formatRoundTrip()
{
    const qint64 samples[] = {0, 1, 10, 999999999, 1000000000, 1000000001, 123456789012345678,
                              std::numeric_limits<qint64>::max()};
    for (qint64 units : samples) {
        const Money::ParseResult back = Money::parse(Money::requestText(units));
        QVERIFY2(back.ok, qPrintable(Money::requestText(units)));
        QCOMPARE(back.units, units);
        QCOMPARE(Money::parse(Money::formatTrimmed(quint64(units))).units, units);
    }
    QCOMPARE(Money::requestText(1), QStringLiteral("0.000000001"));
    qint64 product = -1;
    QVERIFY(Money::multiply(21000, 1000000, &product));
    QCOMPARE(product, qint64(21000000000));
    QVERIFY(!Money::multiply(std::numeric_limits<qint64>::max(), 2, &product));
    QCOMPARE(product, qint64(21000000000));
}

void SharedHelpersTest::protectedTargets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isProtected");
    QTest::newRow("store") << "wallets.json" << true;
    QTest::newRow("import backup") << "wallets.json.bak.20261215-101010" << true;
    QTest::newRow("recovery copy") << "wallets.json.corrupt.20261215.bak" << true;
    QTest::newRow("replace backup") << "wallets.json.replaced.x.bak" << true;
    QTest::newRow("lock") << "wallets.json.lock" << true;
    QTest::newRow("listing copy") << ".wallets.json.list-cache" << true;
    QTest::newRow("dotted store path") << "sub/../wallets.json" << true;
    QTest::newRow("other file") << "wallets-export.json" << false;
    QTest::newRow("other folder") << "elsewhere/wallets.json" << false;
}

void SharedHelpersTest::protectedTargets()
{
    QFETCH(QString, name);
    QFETCH(bool, isProtected);
    TestEnv env;
    QDir(env.path()).mkpath(QStringLiteral("sub"));
    QDir(env.path()).mkpath(QStringLiteral("elsewhere"));
    const QString store = env.writeFile(QStringLiteral("wallets.json"), "{}");
    QCOMPARE(UserFileWriter::isProtectedTarget(env.filePath(name), store), isProtected);

    QString error;
    const QString target = env.filePath(name);
    QCOMPARE(UserFileWriter::write(target, "new", store, UserFileWriter::Kind::Plain, &error), !isProtected);
    if (isProtected) {
        QVERIFY(error.contains(QStringLiteral("live wallet store")));
        QFile f(store);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("{}"));
    }
}

void SharedHelpersTest::writeReplacesWholeFileAndReportsFailure()
{
    TestEnv env;
    const QString target = env.writeFile(QStringLiteral("out.json"), "old contents that are longer");
    QString error;
    QVERIFY(UserFileWriter::write(target, "new", QString(), UserFileWriter::Kind::Plain, &error));
    QFile f(target);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("new"));
    f.close();

    QVERIFY(!UserFileWriter::write(env.filePath(QStringLiteral("missing/out.json")), "x", QString(),
                                   UserFileWriter::Kind::Plain, &error));
    QVERIFY(error.contains(QStringLiteral("does not exist")));
    QVERIFY(!UserFileWriter::write(env.path(), "x", QString(), UserFileWriter::Kind::Plain, &error));

    // A full disk: the write fails and the old file stays whole.
    const QString kept = env.writeFile(QStringLiteral("keep.json"), "keep");
    {
        FileSizeLimit limit(2);
        QVERIFY(!UserFileWriter::write(kept, QByteArray(64, 'x'), QString(), UserFileWriter::Kind::Plain, &error));
        QCOMPARE(error, QStringLiteral("Cannot write %1: File too large").arg(kept));
        QVERIFY(!UserFileWriter::write(kept, QByteArray(64, 'x'), QString(), UserFileWriter::Kind::Secret, &error));
        QCOMPARE(error, QStringLiteral("Cannot write %1: File too large").arg(kept));
    }
    QFile keptFile(kept);
    QVERIFY(keptFile.open(QIODevice::ReadOnly));
    QCOMPARE(keptFile.readAll(), QByteArray("keep"));
    QCOMPARE(QDir(env.path()).entryList(QDir::Files).size(), 2);
}

void SharedHelpersTest::secretFileIsOwnerOnly()
{
    TestEnv env;
    const QString target = env.filePath(QStringLiteral("secret.json"));
    QString error;
    QVERIFY(UserFileWriter::write(target, "secret", QString(), UserFileWriter::Kind::Secret, &error));
    QCOMPARE(QFileInfo(target).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther
                                                 | QFileDevice::WriteGroup | QFileDevice::WriteOther),
             QFileDevice::Permissions());
}

void SharedHelpersTest::safeFileName_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("expected");
    const QString wallet = QStringLiteral("-wallet.json");
    QTest::newRow("plain") << "Savings" << wallet << "Savings-wallet.json";
    QTest::newRow("quotes and comma") << R"(Bob's "Savings", 2026/Q4)" << wallet << "Bob_s _Savings__ 2026_Q4-wallet.json";
    QTest::newRow("slashes") << "../../etc/passwd" << "" << "_.._etc_passwd";
    QTest::newRow("backslash and colon") << "a\\b:c" << "" << "a_b_c";
    QTest::newRow("control") << QString::fromUtf8("a\nb\tc\x7f") << "" << "a_b_c_";
    QTest::newRow("shell and glob") << "a*b?c|d<e>f$g;h~i" << "" << "a_b_c_d_e_f_g_h_i";
    QTest::newRow("leading dots") << " .. .hidden (1)" << wallet << "hidden (1)-wallet.json";
    QTest::newRow("letters of any script") << QString::fromUtf8("M\u00fcller \u00e9t\u00e9 \u4e2d 2") << ""
                                           << QString::fromUtf8("M\u00fcller \u00e9t\u00e9 \u4e2d 2");
    QTest::newRow("symbol outside the BMP") << QString::fromUtf8("a\U0001F600b") << "" << "a_b";
    QTest::newRow("dots only") << ".." << wallet << "fallback-wallet.json";
    QTest::newRow("empty") << "   " << "" << "fallback";
    QTest::newRow("long ASCII") << QString(300, QLatin1Char('a')) << wallet
                                << QString(243, QLatin1Char('a')) + wallet;
    QTest::newRow("long two-byte") << QString(200, QChar(0xe9)) << wallet << QString(121, QChar(0xe9)) + wallet;
    QTest::newRow("long four-byte letters") << QString::fromUtf8("\U0001D49C").repeated(100) << wallet
                                            << QString::fromUtf8("\U0001D49C").repeated(60) + wallet;
    QTest::newRow("cut before a space") << QString(242, QLatin1Char('a')) + QStringLiteral(" bb") << wallet
                                        << QString(242, QLatin1Char('a')) + wallet;
}

void SharedHelpersTest::safeFileName()
{
    QFETCH(QString, label);
    QFETCH(QString, suffix);
    QFETCH(QString, expected);
    const QString name = UserFileWriter::safeFileName(label, QStringLiteral("fallback"), suffix);
    QCOMPARE(name, expected);
    QVERIFY(name.toUtf8().size() <= 255);
}

void SharedHelpersTest::poolTaskRunsOneAtATimeAndDelivers()
{
    QObject owner;
    PoolTask<int> task(&owner);
    QSemaphore gate;
    int delivered = 0;
    QThread* deliveredOn = nullptr;
    QVERIFY(task.run([&gate]() { gate.acquire(); return 42; },
                     [&](int value) { delivered = value; deliveredOn = QThread::currentThread(); }));
    QVERIFY(task.isRunning());
    QVERIFY(!task.run([]() { return 1; }, [&](int) { delivered = -1; }));
    gate.release();
    QTRY_COMPARE(delivered, 42);
    QCOMPARE(deliveredOn, QThread::currentThread());
    QVERIFY(!task.isRunning());
    QVERIFY(task.run([]() { return 7; }, [&](int value) { delivered = value; }));
    QTRY_COMPARE(delivered, 7);
}

void SharedHelpersTest::poolTaskFinishNowDeliversSynchronously()
{
    QObject owner;
    int delivered = 0;
    {
        PoolTask<int> task(&owner);
        QVERIFY(task.run([]() { QThread::msleep(50); return 5; }, [&](int value) { delivered += value; }));
        task.finishNow();
        QCOMPARE(delivered, 5);
        task.finishNow();
    }
    QCoreApplication::processEvents();
    QCOMPARE(delivered, 5);
}

void SharedHelpersTest::poolTasksOfEveryKindRunAtOnceBesideQtsPool()
{
    // Qt's pool with one thread, and that thread taken: as on one CPU while the
    // raster engine waits there for parts of a paint.
    const int qtThreads = QThreadPool::globalInstance()->maxThreadCount();
    QSemaphore qtRelease;
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    QThreadPool::globalInstance()->start([&qtRelease]() { qtRelease.acquire(); });

    // Every task waits until all have started, as tasks that wait for a
    // backend child or the node do: they can only end if all run at once.
    constexpr int kKinds = 12;
    QObject owner;
    std::vector<std::unique_ptr<PoolTask<int>>> tasks;
    QSemaphore started;
    QSemaphore go;
    int delivered = 0;
    for (int i = 0; i < kKinds; ++i) {
        tasks.push_back(std::make_unique<PoolTask<int>>(&owner));
        QVERIFY(tasks.back()->run(
            [&started, &go, i]() {
                started.release();
                go.acquire();
                return i;
            },
            [&delivered](int) { ++delivered; }));
    }
    const bool allRan = started.tryAcquire(kKinds, 30000);
    go.release(kKinds);
    QTRY_COMPARE_WITH_TIMEOUT(delivered, kKinds, 30000);
    qtRelease.release();
    QThreadPool::globalInstance()->waitForDone();
    QThreadPool::globalInstance()->setMaxThreadCount(qtThreads);
    QVERIFY(allRan);
}

void SharedHelpersTest::backgroundWorkRunsBelowTheWindow()
{
#ifndef Q_OS_LINUX
    QSKIP("Each thread has a nice value of its own on Linux only");
#else
    // What a task computes, and a backend child's start, must leave a machine of one CPU
    // to the window first; Qt's LowPriority changes nothing for a normal Linux thread.
    const int window = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    const int below = qMin(window + WalletThreadPool::kNiceSteps, 19);
    auto ownNice = []() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); };
    QObject owner;
    PoolTask<QPair<int, QByteArray>> task(&owner);
    QPair<int, QByteArray> seen{window, {}};
    bool delivered = false;
    QVERIFY(task.run(
        [ownNice]() {
            QProcess child;
            child.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import os; print(os.nice(0))")});
            child.waitForFinished(30000);
            return qMakePair(ownNice(), child.readAllStandardOutput().trimmed());
        },
        [&](QPair<int, QByteArray> value) {
            seen = value;
            delivered = true;
        }));
    std::atomic<int> started{window};
    std::atomic<bool> ran{false};
    WalletThreadPool::start([&]() {
        started = ownNice();
        ran = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(delivered && ran, 30000);
    QCOMPARE(seen.first, below);
    QCOMPARE(seen.second, QByteArray::number(below));
    QCOMPARE(started.load(), below);
    // A background child the window starts itself.
    QProcess probe;
    WalletThreadPool::startBelowWindow(&probe);
    probe.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import os; print(os.nice(0))")});
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(probe.readAllStandardOutput().trimmed(), QByteArray::number(below));
    // With the pool full, the window's own wait for a task takes it from the queue and
    // runs it on the GUI thread, which stays where it is.
    const int threads = WalletThreadPool::instance()->maxThreadCount();
    QSemaphore held;
    QSemaphore hold;
    for (int i = 0; i < threads; ++i)
        WalletThreadPool::start([&held, &hold]() {
            held.release();
            hold.acquire();
        });
    QVERIFY(held.tryAcquire(threads, 30000));
    {
        PoolTask<int> taken(&owner);
        int nice = -100;
        QVERIFY(taken.run(ownNice, [&nice](int value) { nice = value; }));
        taken.finishNow();
        QCOMPARE(nice, window);
    }
    hold.release(threads);
    QCOMPARE(ownNice(), window);
#endif
}

QTEST_GUILESS_MAIN(SharedHelpersTest)
#include "tst_sharedhelpers.moc"
