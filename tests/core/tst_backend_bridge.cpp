/*
 * Runs the wallet backend bridge against a scripted child process and compares the JSON it hands
 * back, the request the child received and the fate of the child itself. A test puts its script
 * into environment variables, which the child inherits, then builds a bridge and makes a blocking
 * call. The environment and the closing state belong to the whole process, so cleanup has to reset
 * both before the next row runs. Two tests go further: one sends the same replies through the
 * wallet engine, the other calls from a worker thread while the wallet closes.
 */
#include "JsonListText.h"
#include "QuorvelRpcClient.h"
#include "QuorvelWalletBackend.h"
#include "WalletClosing.h"
#include "WalletEngine.h"
#include "TestEnv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

// The bridge against the fake interpreter (tests/support/fake_python), driven by FAKE_PY_* variables.
class TestBackendBridge : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    // Qt Test pairs a slot with the one of the same name ending in _data, and runs it once per
    // row, with cleanup after each row.
    void replies_data();
    void replies();
    void timeoutKillsTheChild();
    void failedStart();
    void argumentMerge_data();
    void argumentMerge();
    void childSeesSourceTreeAndWorkingDirectory();
    void errorResponseShape();
    void workingDirectoryFallback();
    void longListComesAsText_data();
    void longListComesAsText();
    void readsAreLetGoWhileClosing_data();
    void readsAreLetGoWhileClosing();

private:
    static QString fake() { return TestEnv::supportDir() + QStringLiteral("/fake_python"); }
    // Only sets variables and never clears one, so a value stays for later bridges until cleanup
    // removes it.
    static void setFakeEnv(const QMap<QString, QString>& vars)
    {
        for (auto it = vars.cbegin(); it != vars.cend(); ++it)
            qputenv(it.key().toUtf8().constData(), it.value().toUtf8());
    }
    static QJsonObject echoResult(const QJsonObject& reply)
    {
        return reply.value(QStringLiteral("result")).toObject();
    }
};

namespace {

// The names cleanup unsets. A variable used by a test but missing here would leak into the rows
// that follow.
const char* const kFakeVars[] = { "FAKE_PY_MODE", "FAKE_PY_REPLY", "FAKE_PY_REPLIES", "FAKE_PY_STDERR",
                                  "FAKE_PY_EXIT", "FAKE_PY_DELAY_MS", "FAKE_PY_LOG", "FAKE_PY_PID_FILE" };

// Text that does not parse gives an empty object rather than an error, so a typo in an expected
// literal shows up as a comparison with {}.
QJsonObject parse(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

// The expected envelope for output that is not a JSON object. Empty details leave the details
// member out, as errorResponseShape checks.
QJsonObject invalid(const QString& details)
{
    return QuorvelWalletBackend::errorResponse(
        QStringLiteral("The Quorvel wallet backend returned an invalid response."), details);
}

} // namespace

void TestBackendBridge::initTestCase()
{
    quorvelTestInit();
    QVERIFY(QFileInfo(fake()).isExecutable());
    // Set before any bridge exists, so that its calls start the fake and not a real Python.
    qputenv("QUORVEL_WALLET_PYTHON", fake().toLocal8Bit());
    qputenv("QUORVEL_REPO_ROOT", TestEnv::sourceRoot().toLocal8Bit());
}

// Qt Test calls this even when a check failed and the test function returned early, which is why
// the resets sit here and not at the end of the tests.
void TestBackendBridge::cleanup()
{
    // Ends the closing state that readsAreLetGoWhileClosing begins; otherwise reads in later rows
    // would be refused.
    WalletClosing::finish();
    for (const char* var : kFakeVars)
        qunsetenv(var);
    // failedStart points this at a broken file, so the fake is put back.
    qputenv("QUORVEL_WALLET_PYTHON", fake().toLocal8Bit());
}

void TestBackendBridge::replies_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("stderrText");
    QTest::addColumn<QString>("exitCode");
    QTest::addColumn<QJsonObject>("expected");

    // The same text is given to the fake in replies(); change both together, or the rows that
    // expect it will fail.
    const QByteArray reply = R"({"ok":true,"result":{"n":1,"s":"x"}})";
    const QJsonObject printed = parse(reply);
    QTest::newRow("success") << "reply" << QString() << "0" << printed;
    // A printed object outranks the exit code and stderr: the reply is passed on as it is, without
    // the noise.
    QTest::newRow("object then exit code 1") << "reply" << "noise" << "1" << printed;
    QTest::newRow("object then crash") << "reply-then-crash" << QString() << "0" << printed;
    QTest::newRow("surrounded by blank lines") << "padded" << QString() << "0" << printed;
    // Details are trimmed: "  Traceback: boom \n" is expected as "Traceback: boom".
    QTest::newRow("not JSON, stderr as details") << "nonjson" << "  Traceback: boom \n" << "1"
                                                 << invalid(QStringLiteral("Traceback: boom"));
    // With nothing on stderr, stdout serves as the details.
    QTest::newRow("not JSON, stdout as details")
        << "nonjson" << QString() << "0" << invalid(QStringLiteral("this is not json"));
    // The object is not picked out from behind the log line; the output as a whole must be one
    // object, and otherwise all of it becomes the details.
    QTest::newRow("log line before the object")
        << "log-then-json" << QString() << "0"
        << invalid(QStringLiteral("INFO starting backend\n") + QString::fromUtf8(reply));
    // Valid JSON, but the top level must be an object, so this counts as an invalid response.
    QTest::newRow("array") << "array" << QString() << "0" << invalid(QStringLiteral(R"([{"ok":true}])"));
    QTest::newRow("nothing printed") << "empty" << QString() << "0" << invalid(QString());
    QTest::newRow("dies before printing") << "crash" << QString() << "0" << invalid(QString());
}

void TestBackendBridge::replies()
{
    QFETCH(QString, mode);
    QFETCH(QString, stderrText);
    QFETCH(QString, exitCode);
    QFETCH(QJsonObject, expected);

    setFakeEnv({ { "FAKE_PY_MODE", mode },
                 { "FAKE_PY_REPLY", QStringLiteral(R"({"ok":true,"result":{"n":1,"s":"x"}})") },
                 { "FAKE_PY_EXIT", exitCode } });
    // For rows without stderr text the variable stays unset instead of being set to an empty
    // string.
    if (!stderrText.isEmpty())
        setFakeEnv({ { "FAKE_PY_STDERR", stderrText } });
    QuorvelWalletBackend bridge;
    QCOMPARE(bridge.call(QStringLiteral("list_wallets"), {}, 10000), expected);
}

void TestBackendBridge::timeoutKillsTheChild()
{
    TestEnv env;
    const QString pidFile = env.filePath(QStringLiteral("pid"));
    setFakeEnv({ { "FAKE_PY_MODE", "hang" }, { "FAKE_PY_PID_FILE", pidFile } });
    QuorvelWalletBackend bridge;
    QElapsedTimer clock;
    clock.start();
    // Long enough for a loaded machine to start the child and let it write its pid.
    const QJsonObject reply = bridge.call(QStringLiteral("init_store"), {}, 2000);
    // The call may take its 2000 ms plus the time to end the child; the wide margin keeps a slow
    // machine from failing the test.
    QVERIFY(clock.elapsed() < 8000);
    QCOMPARE(reply,
             QuorvelWalletBackend::errorResponse(QStringLiteral("Timed out waiting for the Quorvel wallet backend."),
                                                 QString()));
    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(file.readAll().toLongLong());
    // An empty or unreadable number converts to 0, and kill with pid 0 addresses the caller's own
    // process group, so the check below would say nothing about the child.
    QVERIFY(pid > 0);
    // Signal 0 delivers nothing and only asks whether the process exists. A child that was killed
    // but not yet reaped still exists, so this also requires the bridge to have waited for it.
    QVERIFY2(::kill(pid, 0) != 0, "the timed-out child must be gone");
}

void TestBackendBridge::failedStart()
{
    TestEnv env;
    // Executable, so discovery accepts it, but the kernel cannot run it.
    const QString broken = env.writeFile(QStringLiteral("python3"), "#!/nonexistent/interpreter\n", true);
    qputenv("QUORVEL_WALLET_PYTHON", broken.toLocal8Bit());
    QuorvelWalletBackend bridge;
    const QJsonObject reply = bridge.call(QStringLiteral("list_wallets"), {}, 5000);
    // The default of true makes a reply without an "ok" member fail here.
    QCOMPARE(reply.value(QStringLiteral("ok")).toBool(true), false);
    const QJsonObject error = reply.value(QStringLiteral("error")).toObject();
    QCOMPARE(error.value(QStringLiteral("message")).toString(),
             QStringLiteral("Failed to start the Quorvel wallet backend bridge."));
    // The wording comes from the system, so only its presence is checked.
    QVERIFY(!error.value(QStringLiteral("details")).toString().isEmpty());
}

void TestBackendBridge::argumentMerge_data()
{
    QTest::addColumn<QStringList>("fields"); // walletFile, rpcUrl, explorerUrl
    QTest::addColumn<QJsonObject>("callerArgs");
    QTest::addColumn<QJsonObject>("expectedArgs");

    QTest::newRow("all three added")
        << QStringList { "/w/wallets.json", "http://r", "http://e" } << QJsonObject { { "label", "A" } }
        << QJsonObject { { "label", "A" },
                         { "wallet_file", "/w/wallets.json" },
                         { "rpc_url", "http://r" },
                         { "explorer_url", "http://e" } };
    QTest::newRow("empty fields are not added")
        << QStringList { "/w/wallets.json", QString(), QString() } << QJsonObject {}
        << QJsonObject { { "wallet_file", "/w/wallets.json" } };
    // What counts is whether the key is present, not its value: an empty string and a null from
    // the caller both block the bridge's own setting.
    QTest::newRow("caller's members are never replaced")
        << QStringList { "/w/wallets.json", "http://r", "http://e" }
        << QJsonObject { { "wallet_file", "" }, { "rpc_url", QJsonValue::Null }, { "explorer_url", "mine" } }
        << QJsonObject { { "wallet_file", "" }, { "rpc_url", QJsonValue::Null }, { "explorer_url", "mine" } };
    QTest::newRow("nothing set") << QStringList { QString(), QString(), QString() } << QJsonObject {}
                                 << QJsonObject {};
}

void TestBackendBridge::argumentMerge()
{
    QFETCH(QStringList, fields);
    QFETCH(QJsonObject, callerArgs);
    QFETCH(QJsonObject, expectedArgs);

    // In echo mode the result describes what the child saw: the request, its raw text, argv,
    // PYTHONPATH and working directory.
    setFakeEnv({ { "FAKE_PY_MODE", "echo" } });
    QuorvelWalletBackend bridge;
    bridge.setWalletFile(fields.at(0));
    bridge.setRpcUrl(fields.at(1));
    bridge.setExplorerUrl(fields.at(2));
    QCOMPARE(bridge.currentWalletFile(), fields.at(0));

    const QJsonObject result = echoResult(bridge.call(QStringLiteral("create_wallet"), callerArgs, 10000));
    const QJsonObject expectedRequest { { "op", "create_wallet" }, { "args", expectedArgs } };
    // Compares the parsed request first; the raw comparison below then pins the exact bytes. That
    // works because QJsonObject keeps its keys sorted, so "args" is written before "op" on both
    // sides.
    QCOMPARE(result.value(QStringLiteral("request")).toObject(), expectedRequest);
    // Compact, UTF-8, no trailing newline.
    QCOMPARE(result.value(QStringLiteral("raw")).toString().toUtf8(),
             QJsonDocument(expectedRequest).toJson(QJsonDocument::Compact));
    QCOMPARE(result.value(QStringLiteral("argv")).toArray(), QJsonArray({ "-m", "quorvel.qt_wallet_bridge" }));
}

void TestBackendBridge::childSeesSourceTreeAndWorkingDirectory()
{
    const QString sep = QDir::listSeparator();
    const QByteArray oldPath = qgetenv("PYTHONPATH");
    // Both %1 markers take the separator, giving /inherited/a:/inherited/b where it is a colon.
    qputenv("PYTHONPATH", QStringLiteral("/inherited/a%1%1/inherited/b").arg(sep).toUtf8());
    setFakeEnv({ { "FAKE_PY_MODE", "echo" } });
    QuorvelWalletBackend bridge;
    const QJsonObject result = echoResult(bridge.call(QStringLiteral("list_wallets"), {}, 10000));
    // Restored before the first check, because a failing QCOMPARE returns at once and cleanup does
    // not handle this variable.
    qputenv("PYTHONPATH", oldPath);

    const QString root = QDir::cleanPath(TestEnv::sourceRoot());
    // The source directories must come first, so that modules there win over inherited ones of the
    // same name; the inherited entries keep their order.
    QCOMPARE(result.value(QStringLiteral("pythonpath")).toString(),
             QStringList({ root + "/python", root + "/sdk/python", "/inherited/a", "/inherited/b" }).join(sep));
    // The source tree, never the inherited directory.
    QCOMPARE(QDir(result.value(QStringLiteral("cwd")).toString()).canonicalPath(), QDir(root).canonicalPath());
}

void TestBackendBridge::errorResponseShape()
{
    QCOMPARE(QuorvelWalletBackend::errorResponse(QStringLiteral("m"), QString()),
             parse(R"({"ok":false,"error":{"message":"m"}})"));
    QCOMPARE(QuorvelWalletBackend::errorResponse(QStringLiteral("m"), QStringLiteral("d")),
             parse(R"({"ok":false,"error":{"message":"m","details":"d"}})"));
}

void TestBackendBridge::workingDirectoryFallback()
{
    TestEnv env;
    // A given root wins over the second directory; that one is used when the root is empty, and
    // only if it exists.
    QCOMPARE(QuorvelWalletBackend::pythonWorkingDirectory(QStringLiteral("/r"), env.path()), QStringLiteral("/r"));
    QCOMPARE(QuorvelWalletBackend::pythonWorkingDirectory(QString(), env.path()), env.path());
    const QString missing = env.filePath(QStringLiteral("missing"));
    // The last resort is left open: it must be some path, and not the missing one.
    QVERIFY(!QuorvelWalletBackend::pythonWorkingDirectory(QString(), missing).isEmpty());
    QVERIFY(QuorvelWalletBackend::pythonWorkingDirectory(QString(), missing) != missing);
}

void TestBackendBridge::longListComesAsText_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("listed");          // elements in the list text; -1 for a failure
    QTest::addColumn<bool>("cutByBridge");    // false: only the engine turns the tree into text

    QTest::newRow("a list") << R"({"ok":true,"result":{"items":[{"hash":"0xa"},7,{"hash":"0xb"}]}})" << 3 << true;
    QTest::newRow("an empty list") << R"({"ok":true,"result":{"items":[]}})" << 0 << true;
    // The raw string keeps the escape, so a JSON parser reads the key as "items" while the
    // bridge's scan of the text does not match it. The bridge leaves the list in the tree, and the
    // engine still delivers its 1 element as text.
    QTest::newRow("a key the scan does not follow") << R"({"ok":true,"result":{"it\u0065ms":[{"hash":"0xa"}]}})" << 1
                                                    << false;
    // Not a failure: the engine reports no error and an empty list.
    QTest::newRow("items not a list") << R"({"ok":true,"result":{"items":5}})" << 0 << false;
    QTest::newRow("a failure") << R"({"ok":false,"error":{"message":"node down"}})" << -1 << false;
    QTest::newRow("not JSON") << R"({"ok":true,"result":{"items":[1,]})" << -1 << false;
}

void TestBackendBridge::longListComesAsText()
{
    QFETCH(QString, reply);
    QFETCH(int, listed);
    QFETCH(bool, cutByBridge);
    setFakeEnv({ { "FAKE_PY_MODE", QStringLiteral("reply") }, { "FAKE_PY_REPLY", reply } });

    // The bridge: the envelope as call gives it, with an empty list where it cut one out.
    QuorvelWalletBackend bridge;
    JsonListText items;
    // The call without a list parameter is the reference for the envelope and, further down, for
    // the engine's last element.
    const QJsonObject plain = bridge.call(QStringLiteral("fetch_history"), {}, 10000);
    const QJsonObject envelope = bridge.call(QStringLiteral("fetch_history"), {}, 10000, &items);
    QCOMPARE(items.size(), cutByBridge ? listed : 0);
    QJsonObject rebuilt = envelope;
    // Puts the cut-out elements back, so the rebuilt envelope must equal the plain one. For the
    // first row that is three elements, with the bare 7 between two objects.
    if (cutByBridge) {
        QJsonArray whole;
        for (int i = 0; i < items.size(); ++i)
            whole.append(items.at(i));
        QCOMPARE(envelope.value("result").toObject().value("items"), QJsonValue(QJsonArray()));
        QJsonObject result = envelope.value("result").toObject();
        result.insert("items", whole);
        // value() returned a copy, so the changed result has to be inserted again to take effect.
        rebuilt.insert("result", result);
    }
    QCOMPARE(rebuilt, plain);

    // The engine: every readable list as text, whichever way the reply came.
    QuorvelRpcClient rpc;
    WalletEngine engine(&rpc);
    QString error;
    // The same list object is passed again, still holding the bridge's elements. The size check
    // below therefore also shows that they are replaced: 3 for the first row, not 6.
    const QJsonObject result = engine.fetchTransactionHistory({}, &items, &error);
    QCOMPARE(result.isEmpty(), listed < 0);
    QCOMPARE(items.size(), qMax(listed, 0));
    QCOMPARE(error.isEmpty(), listed >= 0);
    // With no elements the index would be -1, hence the guard.
    if (listed > 0)
        QCOMPARE(items.at(listed - 1), plain.value("result").toObject().value("items").toArray().at(listed - 1));
}

void TestBackendBridge::readsAreLetGoWhileClosing_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<bool>("out");     // the child waits when closing begins; else asked after
    QTest::addColumn<bool>("letGo");

    QTest::newRow("history fetch asked while closing") << "fetch_history" << false << true;
    QTest::newRow("history fetch out") << "fetch_history" << true << true;
    QTest::newRow("details out") << "transaction_details" << true << true;
    QTest::newRow("status asked while closing") << "transaction_status" << false << true;
    QTest::newRow("contract read out") << "contract_read" << true << true;
    QTest::newRow("raw contract read asked while closing") << "raw_contract_read" << false << true;
    QTest::newRow("call-data preview out") << "preview_contract_call" << true << true;
    QTest::newRow("recipient check asked while closing") << "validate_address" << false << true;
    // From here on the operations change something, on the chain or in the store, and must run to
    // their reply even while closing.
    QTest::newRow("send out") << "send_transaction" << true << false;
    QTest::newRow("send asked while closing") << "send_transaction" << false << false;
    QTest::newRow("contract write out") << "contract_write" << true << false;
    QTest::newRow("store change out") << "create_wallet" << true << false;
}

// Once the wallet closes a read starts no child, one that waits is ended at once, and
// everything else runs to its reply as ever.
void TestBackendBridge::readsAreLetGoWhileClosing()
{
    QFETCH(QString, op);
    QFETCH(bool, out);
    QFETCH(bool, letGo);

    TestEnv env;
    const QString pidFile = env.filePath(QStringLiteral("pid"));
    const QString log = env.filePath(QStringLiteral("log"));
    const QString replied = QStringLiteral(R"({"ok":true,"result":{"tx_hash":"0xabc"}})");
    // Long past the bound below: a reply that comes was waited for.
    setFakeEnv({ { "FAKE_PY_MODE", "reply" }, { "FAKE_PY_REPLY", replied }, { "FAKE_PY_DELAY_MS", "3000" },
                 { "FAKE_PY_PID_FILE", pidFile }, { "FAKE_PY_LOG", log } });
    QuorvelWalletBackend bridge;
    if (!out)
        WalletClosing::begin();
    // call() blocks until the reply, so it runs on a worker thread and leaves this one free to
    // begin closing. The bridge is captured by reference and must outlive the call.
    QFuture<QJsonObject> call = QtConcurrent::run([&bridge, op]() { return bridge.call(op, {}, 30000); });
    QElapsedTimer clock;
    if (out) {
        // A pid in the file proves that the child is running. Closing before that would test the
        // refusal of a new read instead of the ending of a waiting one.
        QTRY_VERIFY_WITH_TIMEOUT(TestEnv::readFile(pidFile).toLongLong() > 0, 10000);
        // Started only now, so the child's start-up time does not count against the bound.
        clock.start();
        WalletClosing::begin();
    } else {
        clock.start();
    }
    call.waitForFinished();
    const QJsonObject reply = call.result();

    // The full reply shows that closing did not cut the operation short; it takes at least the
    // fake's delay, so no time bound applies.
    if (!letGo) {
        QCOMPARE(reply, parse(replied.toUtf8()));
        return;
    }
    // Half the fake's 3000 ms delay, so a read that waited for its reply cannot pass.
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(reply.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString(),
             QStringLiteral("The wallet is closing."));
    if (!out) {
        // The log path lies in this row's own test directory; no file there means the fake never
        // ran.
        QVERIFY(!QFileInfo::exists(log));
        return;
    }
    const pid_t pid = pid_t(TestEnv::readFile(pidFile).toLongLong());
    QVERIFY2(::kill(pid, 0) != 0, "the read's child must be gone");
}

// Runs with a QCoreApplication, so no display is needed. The moc include below is required because
// the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TestBackendBridge)
#include "tst_backend_bridge.moc"
