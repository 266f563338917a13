/*
 * Checks which interpreter, source root and PYTHONPATH the backend's discovery functions choose,
 * using small directory trees built for one table row at a time. The rows hold relative names;
 * Fixture turns them into files and into a DiscoveryInputs value, which is then handed to the
 * function under test. Generated scripts append their names to a log, so the interpreter test can
 * compare which ones ran, and in what order, as well as the path returned. The last test instead
 * calls the overloads without arguments, which depend on the process environment.
 */
#include "QuorvelWalletBackend.h"
#include "TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

// Interpreter and source-tree discovery against fixture trees. Every fixture interpreter
// is a tiny shell script that logs its name when probed, so the probe order is visible.
class TestBackendDiscovery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quorvelTestInit(); }

    // Qt Test calls a _data slot first and then runs the slot of the same name once for each row
    // it added.
    void interpreter_data();
    void interpreter();
    void repoRoot_data();
    void repoRoot();
    void childEnvironment_data();
    void childEnvironment();
    void environmentVariableSmoke();

private:
    // The tables are filled before a fixture exists, so they can't know its root; this struct adds
    // the root to their relative names.
    struct Fixture
    {
        TestEnv env;
        QString log() const { return env.filePath(QStringLiteral("probes.log")); }
        // An empty name stays empty instead of becoming the root plus a slash. That lets an
        // expected result of "none" compare equal to an empty answer, and keeps an unset
        // application directory unset.
        QString path(const QString& relative) const
        {
            return relative.isEmpty() ? QString() : env.path() + QLatin1Char('/') + relative;
        }
        // "name=kind": ok | fail | hang | noexec | dir | repo
        void create(const QStringList& entries) const
        {
            for (const QString& entry : entries) {
                // "repo/.venv/bin/python3=fail" splits into the file name and the kind "fail". A
                // kind that no branch knows ends up as a script that exits with 0.
                const QString name = entry.section(QLatin1Char('='), 0, 0);
                const QString kind = entry.section(QLatin1Char('='), 1);
                if (kind == QLatin1String("dir")) {
                    QDir().mkpath(path(name));
                } else if (kind == QLatin1String("repo")) {
                    // An empty bridge file is enough as a marker, but sdk/python must exist beside
                    // it: a repoRoot row without that directory expects the tree to be passed
                    // over.
                    env.writeFile(name + QStringLiteral("/python/quorvel/qt_wallet_bridge.py"), "");
                    QDir().mkpath(path(name + QStringLiteral("/sdk/python")));
                } else {
                    // The exec replaces the shell with sleep, so killing the probed process ends
                    // the sleep too and leaves no child running.
                    const QByteArray body = kind == QLatin1String("hang") ? "exec sleep 30\n"
                        : kind == QLatin1String("fail")                 ? "exit 1\n"
                                                                        : "exit 0\n";
                    // The name is logged before the body runs, so a probe that fails or is killed
                    // still shows up. Only the log path is quoted, so fixture names must not
                    // contain characters special to the shell.
                    const QByteArray script = "#!/bin/sh\necho " + name.toUtf8() + " >> '" + log().toUtf8()
                        + "'\n" + body;
                    env.writeFile(name, script, kind != QLatin1String("noexec"));
                }
            }
        }
        QStringList probes() const
        {
            // No log file means that no script ran, which counts as an empty list. The log
            // "c1\nc2\n" gives two names, because the empty piece after the last newline is
            // dropped.
            QFile file(log());
            if (!file.open(QIODevice::ReadOnly))
                return {};
            return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        }
        QuorvelWalletBackend::DiscoveryInputs inputs(const QStringList& envVars, const QString& cwd,
                                                     const QString& appDir, const QStringList& candidates) const
        {
            QuorvelWalletBackend::DiscoveryInputs in;
            for (const QString& var : envVars) {
                QString value = var.section(QLatin1Char('='), 1);
                // "@/env/py" becomes an absolute path in the fixture, while a value without the
                // sign, such as "py", stays relative and tests how relative values are resolved.
                value.replace(QStringLiteral("@"), env.path());
                in.environment.insert(var.section(QLatin1Char('='), 0, 0), value);
            }
            // The two defaults differ: an empty cwd means the fixture root, but an empty appDir is
            // passed on as empty.
            in.workingDirectory = cwd.isEmpty() ? env.path() : path(cwd);
            in.applicationDirectory = path(appDir);
            for (const QString& c : candidates)
                in.systemCandidates << path(c);
            // These limits are far below the 30 seconds a hanging script sleeps, yet leave a
            // normal script time to start and exit.
            in.probeTimeoutMs = 500;
            in.probeKillWaitMs = 500;
            return in;
        }
    };
};

void TestBackendDiscovery::interpreter_data()
{
    // Row values are matched to columns by position and must have the column's type. A bare
    // literal is stored as a QString, so it fits the QString columns.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("envVars"); // "@" stands for the fixture root
    QTest::addColumn<QString>("cwd");
    QTest::addColumn<QString>("appDir");
    QTest::addColumn<QStringList>("candidates");
    QTest::addColumn<QString>("expected"); // relative to the fixture root, empty for none
    QTest::addColumn<QStringList>("expectedProbes");

    const QString app = QStringLiteral("inst/app");
    // The empty probe list matters as much as the path: an interpreter named by the environment is
    // accepted without being run.
    QTest::newRow("environment wins over the venv beside the app")
        << QStringList { "env/py=ok", "inst/app/node/venv/Scripts/python.exe=ok" }
        << QStringList { "QUORVEL_WALLET_PYTHON=@/env/py" } << QString() << app << QStringList { "sys=ok" }
        << "env/py" << QStringList {};
    QTest::newRow("missing environment value goes on to the app venv")
        << QStringList { "inst/app/node/venv/Scripts/python.exe=ok" }
        << QStringList { "QUORVEL_WALLET_PYTHON=@/env/missing" } << QString() << app << QStringList {}
        << "inst/app/node/venv/Scripts/python.exe" << QStringList {};
    QTest::newRow("relative environment value counts from the working directory")
        << QStringList { "wd/py=ok" } << QStringList { "QUORVEL_WALLET_PYTHON=py" } << "wd" << QString()
        << QStringList {} << "wd/py" << QStringList {};
    // "sys" appears in the log because system candidates are run before they are accepted, unlike
    // the environment and venv paths.
    QTest::newRow("non-executable environment value is ignored")
        << QStringList { "env/py=noexec", "sys=ok" } << QStringList { "QUORVEL_WALLET_PYTHON=@/env/py" }
        << QString() << QString() << QStringList { "sys" } << "sys" << QStringList { "sys" };
    QTest::newRow("beside the app before the one above it")
        << QStringList { "inst/app/node/venv/Scripts/python.exe=ok", "inst/node/venv/Scripts/python.exe=ok" }
        << QStringList {} << QString() << app << QStringList {} << "inst/app/node/venv/Scripts/python.exe"
        << QStringList {};
    // The Scripts folder one level up beats the plain python.exe beside the app. The expected path
    // keeps its ".." because the comparison is made on the text, not on the cleaned path.
    QTest::newRow("both Scripts paths before the plain ones, path kept as written")
        << QStringList { "inst/app/node/venv/python.exe=ok", "inst/node/venv/Scripts/python.exe=ok" }
        << QStringList {} << QString() << app << QStringList {} << "inst/app/../node/venv/Scripts/python.exe"
        << QStringList {};
    QTest::newRow("POSIX venv layout beside the app")
        << QStringList { "inst/app/node/venv/bin/python3=ok" } << QStringList {} << QString() << app
        << QStringList {} << "inst/app/node/venv/bin/python3" << QStringList {};
    QTest::newRow("a directory is not an interpreter")
        << QStringList { "inst/app/node/venv/Scripts/python.exe=dir", "sys=ok" } << QStringList {} << QString()
        << app << QStringList { "sys" } << "sys" << QStringList { "sys" };
    // This interpreter would exit with 1 if it were run, so choosing it with an empty log proves
    // that it is taken on sight and ahead of "sys".
    QTest::newRow("source tree venv without a probe")
        << QStringList { "repo=repo", "repo/.venv/bin/python3=fail", "sys=ok" }
        << QStringList { "QUORVEL_REPO_ROOT=@/repo" } << QString() << QString() << QStringList { "sys" }
        << "repo/.venv/bin/python3" << QStringList {};
    // "missing" leaves no trace as there is nothing to run, and "c3" is not in the log because the
    // search ends at "c2".
    QTest::newRow("first probe that succeeds")
        << QStringList { "c1=fail", "c2=ok", "c3=ok" } << QStringList {} << QString() << QString()
        << QStringList { "missing", "c1", "c2", "c3" } << "c2" << QStringList { "c1", "c2" };
    // "c3" comes before "c1" in the list but can't be executed, so the fallback is "c1", the first
    // candidate that could at least be started.
    QTest::newRow("all probes fail: first usable candidate")
        << QStringList { "c1=fail", "c2=fail", "c3=noexec" } << QStringList {} << QString() << QString()
        << QStringList { "missing", "c3", "c1", "c2" } << "c1" << QStringList { "c1", "c2" };
    QTest::newRow("hanging probe is killed and the search goes on")
        << QStringList { "c1=hang", "c2=ok" } << QStringList {} << QString() << QString()
        << QStringList { "c1", "c2" } << "c2" << QStringList { "c1", "c2" };
    QTest::newRow("repeated candidate is probed twice")
        << QStringList { "c1=fail" } << QStringList {} << QString() << QString() << QStringList { "c1", "c1" }
        << "c1" << QStringList { "c1", "c1" };
    QTest::newRow("nothing usable") << QStringList { "c1=noexec", "d=dir" } << QStringList {} << QString()
                                    << app << QStringList { "c1", "d", "missing" } << QString() << QStringList {};
}

void TestBackendDiscovery::interpreter()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, envVars);
    QFETCH(QString, cwd);
    QFETCH(QString, appDir);
    QFETCH(QStringList, candidates);
    QFETCH(QString, expected);
    QFETCH(QStringList, expectedProbes);

    Fixture fx;
    fx.create(files);
    // The app directory must exist even if no row entry creates it, since the system resolves
    // "inst/app/../node" only through a real inst/app.
    QDir().mkpath(fx.path(appDir.isEmpty() ? QStringLiteral("x") : appDir));
    if (!cwd.isEmpty())
        QDir().mkpath(fx.path(cwd));

    QElapsedTimer clock;
    clock.start();
    const QString found = QuorvelWalletBackend::findPythonInterpreter(fx.inputs(envVars, cwd, appDir, candidates));
    QCOMPARE(found, fx.path(expected));
    QCOMPARE(fx.probes(), expectedProbes);
    // Two probes with 500 ms to run and 500 ms to die stay well below this bound, while waiting
    // out one 30 second sleep would exceed it.
    QVERIFY2(clock.elapsed() < 5000, "a hanging probe must be cut at its limit");
}

void TestBackendDiscovery::repoRoot_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("envVars");
    QTest::addColumn<QString>("cwd");
    QTest::addColumn<QString>("appDir");
    QTest::addColumn<QString>("expected");

    // The working directory lies in the valid tree "b", so the answer "a" shows that the variable
    // is looked at first.
    QTest::newRow("environment root") << QStringList { "a=repo", "b=repo", "b/w=dir" }
                                      << QStringList { "QUORVEL_REPO_ROOT=@/a" } << "b/w" << QString() << "a";
    QTest::newRow("relative environment root counts from the working directory")
        << QStringList { "w/r=repo" } << QStringList { "QUORVEL_REPO_ROOT=r" } << "w" << QString() << "w/r";
    QTest::newRow("environment root without sdk/python does not stop the search")
        << QStringList { "a/python/quorvel/qt_wallet_bridge.py=noexec", "b=repo", "b/w=dir" }
        << QStringList { "QUORVEL_REPO_ROOT=@/a" } << "b/w" << QString() << "b";
    // Seven steps up from r/1/2/3/4/5/6/7 reach "r". In the next row the same seven steps end at
    // r/1, so "r" is missed and the app directory leads to "q".
    QTest::newRow("seven levels up from the working directory")
        << QStringList { "r=repo", "r/1/2/3/4/5/6/7=dir" } << QStringList {} << "r/1/2/3/4/5/6/7" << QString()
        << "r";
    QTest::newRow("eight levels up is too far; the app chain still counts")
        << QStringList { "r=repo", "r/1/2/3/4/5/6/7/8=dir", "q=repo", "q/bin=dir" } << QStringList {}
        << "r/1/2/3/4/5/6/7/8" << "q/bin" << "q";
    QTest::newRow("working directory chain before the app chain")
        << QStringList { "r=repo", "r/w=dir", "q=repo", "q/bin=dir" } << QStringList {} << "r/w" << "q/bin"
        << "r";
    // The climb from "w" goes on above the fixture root, so this row relies on none of the parent
    // directories holding a source tree.
    QTest::newRow("none") << QStringList { "w=dir", "bin=dir" } << QStringList {} << "w" << "bin" << QString();
}

void TestBackendDiscovery::repoRoot()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, envVars);
    QFETCH(QString, cwd);
    QFETCH(QString, appDir);
    QFETCH(QString, expected);

    Fixture fx;
    // Unlike the interpreter test, this one does not create cwd and appDir, so the rows have to
    // bring them into being through their file list.
    fx.create(files);
    const QString found = QuorvelWalletBackend::findRepoRoot(fx.inputs(envVars, cwd, appDir, {}));
    QCOMPARE(found, fx.path(expected));
}

void TestBackendDiscovery::childEnvironment_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QVariant>("inherited"); // invalid: not set
    QTest::addColumn<QVariant>("expected");

    const QString sep = QDir::listSeparator();
    // With ":" as separator the inherited value is "/a::/b". Python would read the empty middle
    // entry as the current directory, so it must not survive.
    QTest::newRow("inherited entries follow, empty ones dropped")
        << "/r" << QVariant(QStringLiteral("/a") + sep + sep + QStringLiteral("/b"))
        << QVariant(QStringList { "/r/python", "/r/sdk/python", "/a", "/b" }.join(sep));
    QTest::newRow("nothing inherited") << "/r" << QVariant()
                                       << QVariant(QStringList { "/r/python", "/r/sdk/python" }.join(sep));
    QTest::newRow("no root: unchanged") << QString() << QVariant(QStringLiteral("/a")) << QVariant(QStringLiteral("/a"));
    QTest::newRow("no root, nothing inherited: still absent") << QString() << QVariant() << QVariant();
}

void TestBackendDiscovery::childEnvironment()
{
    QFETCH(QString, root);
    QFETCH(QVariant, inherited);
    QFETCH(QVariant, expected);

    QProcessEnvironment base;
    // An unrelated variable shows that the base environment is extended and not replaced.
    base.insert(QStringLiteral("KEEP"), QStringLiteral("1"));
    if (inherited.isValid())
        base.insert(QStringLiteral("PYTHONPATH"), inherited.toString());
    const QProcessEnvironment env = QuorvelWalletBackend::pythonChildEnvironment(base, root);
    QCOMPARE(env.value(QStringLiteral("KEEP")), QStringLiteral("1"));
    // Presence is checked on its own because value() returns an empty string both for an absent
    // variable and for an empty one.
    QCOMPARE(env.contains(QStringLiteral("PYTHONPATH")), expected.isValid());
    if (expected.isValid())
        QCOMPARE(env.value(QStringLiteral("PYTHONPATH")), expected.toString());
}

void TestBackendDiscovery::environmentVariableSmoke()
{
    const QString fake = TestEnv::supportDir() + QStringLiteral("/fake_python");
    const QByteArray old = qgetenv("QUORVEL_WALLET_PYTHON");
    qputenv("QUORVEL_WALLET_PYTHON", fake.toLocal8Bit());
    const QString found = QuorvelWalletBackend::findPythonInterpreter();
    // The saved value goes back before the comparisons, since a failing QCOMPARE leaves the
    // function at once and would skip it.
    qputenv("QUORVEL_WALLET_PYTHON", old);
    QCOMPARE(found, fake);
    QCOMPARE(QuorvelWalletBackend::findRepoRoot(), QDir::cleanPath(TestEnv::sourceRoot()));
}

// Runs on QCoreApplication, so no display is needed. The moc include that follows is required
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestBackendDiscovery)
#include "tst_backend_discovery.moc"
