#include "DataDirManager.h"
#include "QuorvelRpcClient.h"
#include "ScriptedPrompt.h"
#include "TestEnv.h"
#include "TestRpcNode.h"
#include "TransactionMonitor.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"
#include "WalletStartup.h"
#include "MiningDashboardWidget.h"
#include "WalletWidget.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>

namespace {

QString labelText(QWidget* root, const char* name)
{
    return root->findChild<QLabel*>(QLatin1String(name))->text();
}

QAction* toolbarAction(QWidget* root, const QString& text)
{
    for (QAction* a : root->findChild<QToolBar*>()->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

// Runs the wallet's backend through the fake interpreter for one test.
class FakeBackend
{
public:
    explicit FakeBackend(const QByteArray& reply)
    {
        qputenv("QUORVEL_WALLET_PYTHON", (TestEnv::supportDir() + QStringLiteral("/fake_python")).toLocal8Bit());
        qputenv("FAKE_PY_MODE", "reply");
        qputenv("FAKE_PY_REPLY", reply);
    }
    ~FakeBackend()
    {
        qputenv("QUORVEL_WALLET_PYTHON", TestEnv::python().toLocal8Bit());
        qunsetenv("FAKE_PY_MODE");
        qunsetenv("FAKE_PY_REPLY");
    }
};

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        quorvelTestInit();
        // The Mining tab polls its pool: a closed loopback port, never the real one.
        MiningDashboardWidget::setPoolForTests({QStringLiteral("http://127.0.0.1:9"), 2000});
    }

    void identity();
    void startsWindowAndServicesInOrder();
    void startupErrorWithoutDataDirectory();
    void walletErrorsBeforeTheWindowShows_data();
    void walletErrorsBeforeTheWindowShows();
    void exitEndsLoopAndShutsDownInOrder_data();
    void exitEndsLoopAndShutsDownInOrder();
};

void TestStartup::identity()
{
    const QString org = QCoreApplication::organizationName();
    const QString app = QCoreApplication::applicationName();
    applyApplicationIdentity();
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("QuorvelWallet"));
    QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("0.2.0"));
    QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Quorvel"));
    QVERIFY(!QCoreApplication::organizationDomain().isEmpty());
    QVERIFY(!QApplication::windowIcon().isNull());
    // The embedded icon: 256 x 256 with transparency.
    const QImage icon(QStringLiteral(":/icons/quorvel-wallet.png"));
    QCOMPARE(icon.size(), QSize(256, 256));
    QVERIFY(icon.hasAlphaChannel());
    QCOMPARE(qAlpha(icon.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(icon.pixel(128, 128)), 255);
    QCoreApplication::setOrganizationName(org);
    QCoreApplication::setApplicationName(app);
}

void TestStartup::startsWindowAndServicesInOrder()
{
    TestEnv env;
    TestRpcNode node;
    node.setResult(QStringLiteral("chain.getChainId"), 1);
    ScriptedPrompt prompt;

    WalletStartup startup;
    QVERIFY(startup.build());
    // Before any event is processed, so that no request leaves for the hosted endpoint.
    startup.walletWidget()->setRpcEndpoint(node.url().toString());
    QVERIFY(prompt.calls.isEmpty());

    QMainWindow* window = startup.mainWindow();
    QCOMPARE(window->windowTitle(), QStringLiteral("Quorvel Wallet"));
    QVERIFY(!window->windowIcon().isNull());
    QCOMPARE(window->minimumSize(), QSize(960, 680));
    QCOMPARE(window->centralWidget(), startup.walletWidget());
    QCOMPARE(startup.walletDatabase()->parent(), window);
    QCOMPARE(startup.transactionMonitor()->parent(), window);
    QVERIFY(startup.transactionMonitor()->isRunning());
    QVERIFY(startup.walletEngine()->isLoaded());
    QCOMPARE(startup.walletEngine()->walletFilePath(), QDir(env.dataDir()).filePath(QStringLiteral("wallets.json")));
    QVERIFY(QFileInfo::exists(QDir(env.dataDir()).filePath(QStringLiteral("wallet.db"))));
    QVERIFY(QFileInfo(QDir(env.dataDir()).filePath(QStringLiteral("logs"))).isDir());

    // The menus and their handlers are tested with the main menu.
    QStringList menus;
    for (QAction* a : window->menuBar()->actions())
        menus << a->text();
    QCOMPARE(menus, (QStringList{"&File", "&Settings", "&Help"}));

    QCOMPARE(labelText(window, "statusLabel"), QStringLiteral("Wallets: 0"));
    QCOMPARE(labelText(window, "endpointLabel"), QStringLiteral("Endpoint: %1").arg(node.url().toString()));

    // The first refresh waits for the event loop, which runs after the show.
    startup.show();
    QVERIFY(window->isVisible());
    QCOMPARE(node.requestCount(QStringLiteral("chain.getChainId")), 0);
    QTRY_COMPARE(labelText(window, "rpcStatusLabel"), QStringLiteral("RPC: Connected"));
    QCOMPARE(node.requestCount(QStringLiteral("chain.getChainId")), 1);
}

void TestStartup::startupErrorWithoutDataDirectory()
{
    TestEnv env;
    // A regular file where the data directory's parent should be.
    const QString blocker = env.writeFile(QStringLiteral("blocker"), "not a directory");
    qputenv("QUORVEL_WALLET_DATA_DIR", (blocker + QStringLiteral("/data")).toLocal8Bit());
    ScriptedPrompt prompt;

    WalletStartup startup;
    QVERIFY(!startup.build());
    QCOMPARE(prompt.calls.size(), 1);
    const ScriptedPrompt::Call& box = prompt.calls.at(0);
    QCOMPARE(box.kind, QStringLiteral("critical"));
    QVERIFY(!box.hadParent);
    QCOMPARE(box.title, QStringLiteral("Startup Error"));
    QCOMPARE(box.text, QStringLiteral("Failed to prepare the Quorvel Wallet data directory."));
    QCOMPARE(box.standardButtons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(!startup.mainWindow());
    QVERIFY(!startup.dataDirManager());
    for (QWidget* top : QApplication::topLevelWidgets())
        QVERIFY(!qobject_cast<QMainWindow*>(top));
}

void TestStartup::walletErrorsBeforeTheWindowShows_data()
{
    QTest::addColumn<bool>("databaseFails");
    QTest::addColumn<QByteArray>("backendReply");   // empty: the real backend
    QTest::addColumn<QStringList>("texts");

    const QString db = QStringLiteral("Failed to initialize the wallet activity database.");
    QTest::newRow("database") << true << QByteArray() << QStringList{db};
    QTest::newRow("store") << false << QByteArray(R"({"ok":false,"error":{"message":"Store is broken"}})")
                           << QStringList{QStringLiteral("Store is broken")};
    QTest::newRow("both, database first") << true << QByteArray(R"({"ok":false,"error":{"message":"  Store is broken\n"}})")
                                          << QStringList{db, QStringLiteral("Store is broken")};
    QTest::newRow("blank engine error") << false << QByteArray(R"({"ok":false,"error":{"message":"   "}})")
                                        << QStringList{QStringLiteral("Failed to initialize the canonical wallets.json store.")};
}

void TestStartup::walletErrorsBeforeTheWindowShows()
{
    QFETCH(bool, databaseFails);
    QFETCH(QByteArray, backendReply);
    QFETCH(QStringList, texts);

    TestEnv env;
    TestRpcNode node;
    if (databaseFails)
        QVERIFY(QDir(env.dataDir()).mkpath(QStringLiteral("wallet.db")));   // a directory cannot be opened
    std::unique_ptr<FakeBackend> fake;
    if (!backendReply.isEmpty())
        fake = std::make_unique<FakeBackend>(backendReply);
    ScriptedPrompt prompt;

    WalletStartup startup;
    QVERIFY(startup.build());
    startup.walletWidget()->setRpcEndpoint(node.url().toString());
    QMainWindow* window = startup.mainWindow();

    QCOMPARE(prompt.calls.size(), texts.size());
    for (int i = 0; i < texts.size(); ++i) {
        const ScriptedPrompt::Call& box = prompt.calls.at(i);
        QCOMPARE(box.kind, QStringLiteral("warning"));
        QCOMPARE(box.title, QStringLiteral("Wallet Error"));
        QCOMPARE(box.text, texts.at(i));
        QCOMPARE(box.parent.data(), static_cast<QWidget*>(window));
        QVERIFY(!box.parentVisible);
    }

    // The window still comes up; with the store unavailable it offers neither Lock nor Unlock.
    startup.show();
    QVERIFY(window->isVisible());
    QCOMPARE(startup.transactionMonitor()->isRunning(), true);
    if (!backendReply.isEmpty()) {
        QVERIFY(!toolbarAction(window, "Unlock Wallet")->isVisible());
        QVERIFY(!toolbarAction(window, "Lock Wallet")->isVisible());
        QVERIFY(!toolbarAction(window, "Create Account")->isEnabled());
        QCOMPARE(labelText(window, "statusLabel"), QStringLiteral("Wallet store unavailable"));
    }
}

void TestStartup::exitEndsLoopAndShutsDownInOrder_data()
{
    QTest::addColumn<bool>("viaExitAction");
    QTest::newRow("File > Exit") << true;
    QTest::newRow("closing the window") << false;
}

void TestStartup::exitEndsLoopAndShutsDownInOrder()
{
    QFETCH(bool, viaExitAction);

    TestEnv env;
    TestRpcNode node;
    node.setResult(QStringLiteral("chain.getChainId"), 1);
    WalletStartup startup;
    QVERIFY(startup.build());
    startup.walletWidget()->setRpcEndpoint(node.url().toString());
    QMainWindow* window = startup.mainWindow();
    startup.show();

    QAction* exitAction = window->menuBar()->actions().at(0)->menu()->actions().last();
    QCOMPARE(exitAction->text(), QStringLiteral("E&xit"));
    QTimer::singleShot(0, window, [&] {
        if (viaExitAction)
            exitAction->trigger();
        else
            window->close();
    });
    QCOMPARE(QApplication::exec(), 0);

    QStringList order;
    auto watch = [&](QObject* object, const QString& name) {
        QObject::connect(object, &QObject::destroyed, [&order, name] { order << name; });
    };
    watch(startup.walletWidget(), QStringLiteral("widget"));
    watch(startup.transactionMonitor(), QStringLiteral("monitor"));
    watch(startup.walletDatabase(), QStringLiteral("database"));
    watch(startup.walletEngine(), QStringLiteral("engine"));
    watch(startup.rpcClient(), QStringLiteral("client"));
    watch(window, QStringLiteral("window"));
    watch(startup.dataDirManager(), QStringLiteral("dataDir"));
    startup.shutdown();
    QCOMPARE(order, (QStringList{"widget", "monitor", "database", "engine", "client", "window", "dataDir"}));
    QVERIFY(!startup.mainWindow());
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
