#include "ContractInteractionWidget.h"
#include "DataDirManager.h"
#include "FaultRelay.h"
#include "LocalChainNode.h"
#include "MiningTools.h"
#include "Money.h"
#include "QuorvelRpcClient.h"
#include "ScopedEnv.h"
#include "ScriptedPrompt.h"
#include "TestEnv.h"
#include "TestStore.h"
#include "TestRpcNode.h"
#include "TransactionMonitor.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"
#include "WalletStartup.h"
#include "MiningDashboardWidget.h"
#include "SendWidget.h"
#include "TransactionHistoryWidget.h"
#include "WalletTabs.h"
#include "WalletWidget.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QImage>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QTabWidget>
#include <QTableView>
#include <QToolBar>

#include <QLockFile>
#include <QSysInfo>

#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The shell's own label: the screens on the tabs have labels of the same names.
QString labelText(QWidget* root, const char* name)
{
    const QTabWidget* tabs = root->findChild<QTabWidget*>();
    for (QLabel* label : root->findChildren<QLabel*>(QLatin1String(name))) {
        if (!tabs || !tabs->isAncestorOf(label))
            return label->text();
    }
    return QString();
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
        qputenv("QUORVEL_WALLET_PYTHON", TestEnv::fakePython().toLocal8Bit());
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

void verifyInUseBox(const ScriptedPrompt::Call& box, const QString& dataDir)
{
    QCOMPARE(box.kind, QStringLiteral("critical"));
    QVERIFY(!box.hadParent);
    QCOMPARE(box.title, QStringLiteral("Startup Error"));
    QCOMPARE(box.text, QStringLiteral("Quorvel Wallet is already running with the data directory %1.\n\n"
                                      "Close it before starting the wallet again.")
                           .arg(QDir::toNativeSeparators(dataDir)));
    QCOMPARE(box.standardButtons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

QString modeText(const QString& path)
{
    // Qt's permission flags in hexadecimal read like the octal mode: "7700" is owner and user rwx.
    return QString::number(int(QFileInfo(path).permissions()), 16);
}

// Sets a file's modification time an hour back, as of a file an earlier run left.
bool backdate(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite)
        && file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A closed wallet.db of 2000 final rows whose pages past the schema are overwritten:
// its schema reads, its rows do not.
bool writeDamagedDatabase(const QString& path)
{
    {
        WalletDatabase db(path);
        if (!db.initialize() || !db.beginTransaction())
            return false;
        for (int i = 0; i < 2000; ++i) {
            WalletTx tx;
            tx.txid = QStringLiteral("tx-%1-%2").arg(i).arg(QString(200, QLatin1Char('x')));
            tx.direction = QStringLiteral("out");
            tx.state = QStringLiteral("FINAL");
            if (!db.addTransaction(tx))
                return false;
        }
        if (!db.commit())
            return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.seek(file.size() / 2))
        return false;
    return file.write(QByteArray(64 * 1024, '\x5a')) > 0;
}

// A sent transfer of account "acct" waiting for a block, with the amount it holds back.
bool addPendingSend(WalletDatabase& db, const QString& txid)
{
    WalletTx tx;
    tx.txid = txid;
    tx.direction = QStringLiteral("out");
    tx.fromAccountId = QStringLiteral("acct");
    tx.amount = 420000000;
    tx.state = QStringLiteral("MEMPOOL");
    LedgerEntry held{};
    held.txid = txid;
    held.accountId = tx.fromAccountId;
    held.asset = QStringLiteral("QVL");
    held.type = QStringLiteral("PENDING_OUT");
    held.delta = -tx.amount;
    held.stateVersion = db.nextStateVersion();
    return db.addTransaction(tx) && db.addLedgerEntry(held);
}

// The rows of wallet_tx a copy of wallet.db holds on its own; -1 when it holds no such table.
int rowsInFileAlone(const QString& path)
{
    int rows = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("alone"));
        db.setDatabaseName(path);
        QSqlQuery q(db);
        if (db.open() && q.exec(QStringLiteral("SELECT COUNT(*) FROM wallet_tx")) && q.next())
            rows = q.value(0).toInt();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("alone"));
    return rows;
}

// Builds and shows the wallet with its node on `node`, one that says it is on chain 1.
bool showOnNode(WalletStartup& startup, TestRpcNode& node)
{
    node.setResult(QStringLiteral("chain.getChainId"), 1);
    if (!startup.build())
        return false;
    startup.walletWidget()->setRpcEndpoint(node.url().toString());
    startup.show();
    return true;
}

// File > Exit, or the user closing the window.
void askToExit(QMainWindow* window, bool viaExitAction)
{
    if (viaExitAction)
        window->menuBar()->actions().at(0)->menu()->actions().last()->trigger();
    else
        window->close();
}

// The same from the event loop; the loop's code once it has ended (-1: no such menu item).
int exitThrough(QMainWindow* window, bool viaExitAction)
{
    if (window->menuBar()->actions().at(0)->menu()->actions().last()->text() != QLatin1String("E&xit"))
        return -1;
    QTimer::singleShot(0, window, [window, viaExitAction] { askToExit(window, viaExitAction); });
    return QApplication::exec();
}

constexpr int kWaitMs = 30000;
const QString kKvAbi = QStringLiteral(
    R"([{"type":"function","name":"get","inputs":[{"name":"key","type":"string"}],)"
    R"("outputs":[{"name":"","type":"string"}]},)"
    R"({"type":"function","name":"set","inputs":[{"name":"key","type":"string"},{"name":"value","type":"string"}],)"
    R"("outputs":[]}])");

// A wallet started as the program starts it, on a local chain node behind a relay that
// can hold the node's replies back; its store is open with Alice (funded) and Bob.
struct ChainStartup
{
    TestEnv env;
    LocalChainNode node{0, {QStringLiteral("--finality-depth"), QStringLiteral("2")}};
    FaultRelay relay{node.url()};
    ScriptedPrompt prompt;
    WalletStartup startup;
    WalletAccount alice;
    WalletAccount bob;

    bool start()
    {
        if (!node.isRunning() || !relay.isRunning() || !startup.build())
            return false;
        startup.walletWidget()->setRpcEndpoint(relay.url().toString());
        startup.show();
        WalletEngine* engine = startup.walletEngine();
        if (!QTest::qWaitFor([engine] { return engine->isLoaded(); }, kWaitMs))
            return false;
        alice = engine->createAccount(QStringLiteral("Alice"), 4099);
        bob = engine->createAccount(QStringLiteral("Bob"), 4099);
        return !alice.address.isEmpty() && !bob.address.isEmpty()
            && node.fund(alice.address, 10 * quint64(Money::kBaseUnitsPerQvl));
    }

    void answerYesToEveryQuestion()
    {
        prompt.onCall = [this](const ScriptedPrompt::Call& call) {
            if (call.kind == QLatin1String("question"))
                prompt.answerButton(QMessageBox::Yes);
        };
    }

    template <typename T>
    T* showTab(const char* title) const
    {
        return wallettabs::show<T>(startup.walletWidget(), QLatin1String(title));
    }

    // The user closes the window; how long the shutdown after the event loop took.
    qint64 closeAndShutDown()
    {
        QMainWindow* window = startup.mainWindow();
        QTimer::singleShot(0, window, [window] { window->close(); });
        if (QApplication::exec() != 0)
            return -1;
        QElapsedTimer clock;
        clock.start();
        startup.shutdown();
        return clock.elapsed();
    }
};

// The Contracts tab with a call of the KV contract typed in (a read unless said), its preview encoded.
ContractInteractionWidget* typeContractRead(const ChainStartup& w, const QString& method = QStringLiteral("get"),
                                            const QString& args = QStringLiteral(R"(["colour"])"))
{
    auto* contracts = w.showTab<ContractInteractionWidget>("Contracts");
    if (!contracts)
        return nullptr;
    contracts->findChild<QLineEdit*>(QStringLiteral("addressEdit"))->setText(LocalChainNode::kvContractAddress());
    contracts->findChild<QPlainTextEdit*>(QStringLiteral("abiEdit"))->setPlainText(kKvAbi);
    contracts->findChild<QComboBox*>(QStringLiteral("methodCombo"))->setCurrentText(method);
    contracts->findChild<QPlainTextEdit*>(QStringLiteral("argsEdit"))->setPlainText(args);
    auto* output = contracts->findChild<QPlainTextEdit*>(QStringLiteral("outputView"));
    const bool encoded = QTest::qWaitFor(
        [output] { return output->toPlainText().startsWith(QStringLiteral("Calldata preview:")); }, kWaitMs);
    return encoded ? contracts : nullptr;
}

// The Send tab with 2.5 QVL from Alice to Bob typed in; its button, once it takes a press.
QPushButton* typeTransfer(const ChainStartup& w)
{
    auto* send = w.showTab<SendWidget>("Send");
    auto* account = send->findChild<QComboBox*>(QStringLiteral("accountCombo"));
    account->setCurrentIndex(account->findData(w.alice.accountId));
    auto* balance = send->findChild<QLabel*>(QStringLiteral("balanceLabel"));
    if (!QTest::qWaitFor([balance] { return balance->text().contains(QLatin1String("10.000000000")); }, kWaitMs))
        return nullptr;
    send->findChild<QLineEdit*>(QStringLiteral("recipientEdit"))->setText(w.bob.address);
    send->findChild<QDoubleSpinBox*>(QStringLiteral("amountSpin"))->findChild<QLineEdit*>()->setText("2.5 QVL");
    auto* button = send->findChild<QPushButton*>(QStringLiteral("sendButton"));
    return QTest::qWaitFor([button] { return button->isEnabled(); }, kWaitMs) ? button : nullptr;
}

// The Contracts tab with a write of the KV contract typed in, Alice signing; its Write button.
QPushButton* typeContractWrite(const ChainStartup& w)
{
    ContractInteractionWidget* contracts =
        typeContractRead(w, QStringLiteral("set"), QStringLiteral(R"(["colour","blue"])"));
    if (!contracts)
        return nullptr;
    auto* signer = contracts->findChild<QComboBox*>(QStringLiteral("walletCombo"));
    signer->setCurrentIndex(signer->findData(w.alice.address));
    return contracts->findChild<QPushButton*>(QStringLiteral("writeButton"));
}

// The History tab once it lists the one transfer Alice made through the engine.
TransactionHistoryWidget* historyWithOneRow(const ChainStartup& w)
{
    const QJsonObject request{{QStringLiteral("from_address"), w.alice.address},
                              {QStringLiteral("to_address"), w.bob.address},
                              {QStringLiteral("amount"), QStringLiteral("1.5")},
                              {QStringLiteral("gas_limit"), 21000},
                              {QStringLiteral("max_fee"), 2}};
    if (w.startup.walletEngine()->submitTransaction(request).value(QStringLiteral("tx_hash")).toString().isEmpty())
        return nullptr;
    auto* history = w.showTab<TransactionHistoryWidget>("History");
    QAbstractItemModel* rows = history->findChild<QTableView*>(QStringLiteral("historyTable"))->model();
    auto* refresh = history->findChild<QPushButton*>(QStringLiteral("refreshButton"));
    const bool listed = QTest::qWaitFor([&] { return refresh->isEnabled() && rows->rowCount() == 1; }, kWaitMs);
    return listed ? history : nullptr;
}

// Backend children of this process still running.
int backendChildren()
{
    const QByteArray self = QByteArray::number(::getpid());
    int count = 0;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const QByteArray stat = TestEnv::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const QList<QByteArray> fields = stat.split(')').value(1).trimmed().split(' ');
        if (fields.value(1) == self
            && TestEnv::readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).contains("quorvel.qt_wallet_bridge"))
            ++count;
    }
    return count;
}

QWidget* closingNotice()
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->objectName() == QLatin1String("closingNotice"))
            return top;
    }
    return nullptr;
}

// With "--run-wallet <node url> <settings dir>" this program is a wallet running on
// the data directory named by the environment, for the tests that need one in
// another process. It starts as the program does, the store's children before the
// application object, and says "ready" once it holds the directory.
int runWallet(int argc, char** argv)
{
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromLocal8Bit(argv[3]));
    WalletStartup startup;
    const bool early = startup.prepareBeforeApplication();
    QApplication app(argc, argv);
    applyApplicationIdentity();
    keepToLoopback();
    MiningDashboardWidget::setPoolForTests({QStringLiteral("http://127.0.0.1:9"), 2000});
    if (!startup.build())
        return 1;
    startup.walletWidget()->setRpcEndpoint(QString::fromLocal8Bit(argv[2]));
    WalletEngine* engine = startup.walletEngine();
    QObject::connect(engine, &WalletEngine::openingFinished, [engine, early]() {
        QStringList labels;
        for (const WalletAccount& account : engine->listAccounts())
            labels << account.label;
        std::printf("early %d accounts %s\n", early ? 1 : 0, qPrintable(labels.join(QLatin1Char(','))));
        std::printf("ready\n");
        std::fflush(stdout);
    });
    startup.show();
    const int code = QApplication::exec();
    // As the program ends: the screens go while the application object still exists.
    startup.shutdown();
    return code;
}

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
    void secondStartOnTheSameDataDirectory();
    void walletRunningInAnotherProcess();
    void privateDirectoriesAndFiles_data();
    void privateDirectoriesAndFiles();
    void filesMadeAfterStartAreOwnerOnly();
    void lockFileStates_data();
    void lockFileStates();
    void closingMarkerReadings_data();
    void closingMarkerReadings();
    void plantedLinksAreNotWrittenThrough_data();
    void plantedLinksAreNotWrittenThrough();
    void foldersMadeForTheWallet_data();
    void foldersMadeForTheWallet();
    void walletErrorsAroundTheFirstShow_data();
    void walletErrorsAroundTheFirstShow();
    void exitEndsLoopAndShutsDownInOrder_data();
    void exitEndsLoopAndShutsDownInOrder();
    void walletDbAloneHoldsTheSessionAfterExit_data();
    void walletDbAloneHoldsTheSessionAfterExit();
    void oldFilesCopiedIntoTheNewDataDirectory();
    void readsOutAtExitAreLetGo_data();
    void readsOutAtExitAreLetGo();
    void sendsOutAtExitAreRecordedFirst_data();
    void sendsOutAtExitAreRecordedFirst();
    void confirmedSendStillReadingAtExitIsToldNotSent_data();
    void confirmedSendStillReadingAtExitIsToldNotSent();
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
    // The store opens after the window's first paint; until then the screens say so.
    WalletEngine* engine = startup.walletEngine();
    QVERIFY(engine->isOpening());
    QVERIFY(!engine->isLoaded());
    bool shownWhenOpened = false;
    connect(engine, &WalletEngine::openingFinished, window, [&] { shownWhenOpened = window->isVisible(); });
    QVERIFY(QFileInfo::exists(QDir(env.dataDir()).filePath(QStringLiteral("wallet.db"))));
    QVERIFY(QFileInfo(QDir(env.dataDir()).filePath(QStringLiteral("logs"))).isDir());

    // The menus and their handlers are tested with the main menu.
    QStringList menus;
    for (QAction* a : window->menuBar()->actions())
        menus << a->text();
    QCOMPARE(menus, (QStringList{"&File", "&Settings", "&Help"}));

    QCOMPARE(labelText(window, "statusLabel"), QStringLiteral("Opening wallet store..."));
    QCOMPARE(labelText(window, "endpointLabel"), QStringLiteral("Endpoint: %1").arg(node.url().toString()));

    // The first refresh waits for the event loop, which runs after the show.
    startup.show();
    QVERIFY(window->isVisible());
    QVERIFY(!engine->isLoaded());
    QCOMPARE(node.requestCount(QStringLiteral("chain.getChainId")), 0);
    QTRY_VERIFY(engine->isLoaded());
    QVERIFY(shownWhenOpened);
    QVERIFY(!engine->isOpening());
    QCOMPARE(engine->walletFilePath(), QDir(env.dataDir()).filePath(QStringLiteral("wallets.json")));
    QCOMPARE(labelText(window, "statusLabel"), QStringLiteral("Wallets: 0"));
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

void TestStartup::secondStartOnTheSameDataDirectory()
{
    TestEnv env;
    TestRpcNode node;
    ScriptedPrompt prompt;
    WalletStartup first;
    QVERIFY(first.build());
    first.walletWidget()->setRpcEndpoint(node.url().toString());
    // A wallet that has run for an hour still holds its directory.
    QFile lock(QDir(env.dataDir()).filePath(QStringLiteral("quorvel-wallet.lock")));
    QVERIFY(lock.open(QIODevice::ReadWrite));
    QVERIFY(lock.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    lock.close();

    WalletStartup second;
    QVERIFY(!second.build());
    QCOMPARE(prompt.calls.size(), 1);
    verifyInUseBox(prompt.calls.at(0), env.dataDir());
    QVERIFY(!second.mainWindow());
    QVERIFY(!second.dataDirManager());
    QVERIFY(first.finishOpening());

    // Once the first has shut down, the data directory is free again.
    first.shutdown();
    WalletStartup third;
    QVERIFY(third.build());
    third.walletWidget()->setRpcEndpoint(node.url().toString());
    QCOMPARE(prompt.calls.size(), 1);
}

// The other wallet starts as the program does: its store is opened by children
// started before its application object, and it lists the store's accounts.
void TestStartup::walletRunningInAnotherProcess()
{
    TestEnv env;
    TestRpcNode node;
    node.setResult(QStringLiteral("chain.getChainId"), 1);
    QVERIFY(writeTestStore(QDir(env.dataDir()).filePath(QStringLiteral("wallets.json")),
                       {QStringLiteral("Savings"), QStringLiteral("Daily")}));
    // This program again, as a wallet running on the same data directory.
    QProcess other;
    other.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString otherSettings = env.filePath(QStringLiteral("other-settings"));
    other.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--run-wallet"), node.url().toString(), otherSettings});
    QByteArray output;
    while (!output.contains("ready\n") && other.waitForReadyRead(60000))
        output += other.readAllStandardOutput();
    QVERIFY2(output.contains("ready\n"), output.constData());
#ifdef Q_OS_LINUX
    QVERIFY2(output.contains("early 1 accounts Savings,Daily\n"), output.constData());
#else
    QVERIFY2(output.contains(" accounts Savings,Daily\n"), output.constData());
#endif

    ScriptedPrompt prompt;
    {
        WalletStartup refused;
        QVERIFY(!refused.build());
        QCOMPARE(prompt.calls.size(), 1);
        verifyInUseBox(prompt.calls.at(0), env.dataDir());
    }

    // A wallet that crashed leaves its lock file behind, but not its hold on the directory.
    other.kill();
    QVERIFY(other.waitForFinished(30000));
    QVERIFY(QFileInfo::exists(QDir(env.dataDir()).filePath(QStringLiteral("quorvel-wallet.lock"))));
    WalletStartup next;
    QVERIFY(next.build());
    next.walletWidget()->setRpcEndpoint(node.url().toString());
    QVERIFY(next.finishOpening());
    QCOMPARE(prompt.calls.size(), 1);
}

void TestStartup::privateDirectoriesAndFiles_data()
{
    QTest::addColumn<bool>("existing");   // the user's own directory, 0755, already there
    QTest::newRow("directory the wallet creates") << false;
    QTest::newRow("directory that exists") << true;
}

void TestStartup::privateDirectoriesAndFiles()
{
    QFETCH(bool, existing);
    TestEnv env;
    // A common mask, under which anything created without a mode of its own is world-readable.
    const mode_t oldMask = ::umask(022);
    const QString dataDir = env.filePath(QStringLiteral("chosen/data"));
    if (existing) {
        QVERIFY(QDir().mkpath(dataDir));
        QVERIFY(QFile::setPermissions(dataDir, QFileDevice::Permissions(0x7755)));
    }
    // A settings file and folder left world-readable by an older run, or none yet.
    const QString settingsFile = QSettings().fileName();
    const QString settingsFolder = QFileInfo(settingsFile).absolutePath();
    QFile::remove(settingsFile);
    if (existing) {
        QVERIFY(QDir().mkpath(settingsFolder));
        QVERIFY(QFile::setPermissions(settingsFolder, QFileDevice::Permissions(0x7755)));
        QFile old(settingsFile);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.close();
        QVERIFY(QFile::setPermissions(settingsFile, QFileDevice::Permissions(0x6644)));
        QVERIFY(QDir().mkpath(QDir(dataDir).filePath(QStringLiteral("vyx-runtime"))));
    }
    ScopedEnv dataDirEnv("QUORVEL_WALLET_DATA_DIR", dataDir.toLocal8Bit());
    ScriptedPrompt prompt;
    WalletStartup startup;
    const bool built = startup.build();
    MiningTools::vyxRuntimeDir();
    // Written twice after start-up: each write replaces the file.
    for (const char* value : {"one", "two"}) {
        QSettings settings;
        settings.setValue(QStringLiteral("WalletQt/recentRecipients"), QStringList{QLatin1String(value)});
    }
    ::umask(oldMask);
    QVERIFY(built);
    QVERIFY(prompt.calls.isEmpty());

    // The database is open, so its -wal and -shm files are there too.
    // Qt's permission flags in hexadecimal read like the octal mode: "7700" is owner and user rwx.
    const auto mode = [&](const QString& name) {
        return QString::number(int(QFileInfo(QDir(dataDir).filePath(name)).permissions()), 16);
    };
    QCOMPARE(mode(QString()), existing ? QStringLiteral("7755") : QStringLiteral("7700"));
    QCOMPARE(mode(QStringLiteral("logs")), QStringLiteral("7700"));
    for (const char* name : {"wallet.db", "wallet.db-wal", "wallet.db-shm", "quorvel-wallet.lock"})
        QCOMPARE(mode(QLatin1String(name)), QStringLiteral("6600"));
    QCOMPARE(mode(QStringLiteral("vyx-runtime")), QStringLiteral("7700"));
    QCOMPARE(QSettings().value(QStringLiteral("WalletQt/recentRecipients")).toStringList(), QStringList{"two"});
    QCOMPARE(QString::number(int(QFileInfo(settingsFolder).permissions()), 16), QStringLiteral("7700"));
    QCOMPARE(QString::number(int(QFileInfo(settingsFile).permissions()), 16), QStringLiteral("6600"));
}

// Under a common mask, what Qt creates after start-up with no mode of its own is the
// owner's alone: the file dialog's QtProject settings naming the folders saved into, a
// saved QR image and its folder.
void TestStartup::filesMadeAfterStartAreOwnerOnly()
{
    TestEnv env;
    const QString org = QCoreApplication::organizationName();
    const QString app = QCoreApplication::applicationName();
    const mode_t oldMask = ::umask(022);
    const auto restore = qScopeGuard([&] {
        ::umask(oldMask);
        QCoreApplication::setOrganizationName(org);
        QCoreApplication::setApplicationName(app);
    });
    mode_t mask = 0;
    {
        WalletStartup startup;
        startup.prepareBeforeApplication();
        mask = ::umask(0);
        ::umask(mask);
    }
    QCOMPARE(QString::number(mask, 8), QStringLiteral("77"));

    QSettings dialogState(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("QtProject"));
    QFile::remove(dialogState.fileName());
    dialogState.setValue(QStringLiteral("FileDialog/lastVisited"),
                         QUrl::fromLocalFile(env.filePath(QStringLiteral("backups"))));
    dialogState.sync();
    QCOMPARE(dialogState.status(), QSettings::NoError);
    const QString image = env.filePath(QStringLiteral("saved/qr.png"));
    QVERIFY(QDir().mkpath(QFileInfo(image).absolutePath()));
    QImage qr(16, 16, QImage::Format_RGB32);
    qr.fill(Qt::white);
    QVERIFY(qr.save(image));

    QCOMPARE(modeText(dialogState.fileName()), QStringLiteral("6600"));
    QCOMPARE(modeText(image), QStringLiteral("6600"));
    QCOMPARE(modeText(QFileInfo(image).absolutePath()), QStringLiteral("7700"));
}

void TestStartup::lockFileStates_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("outcome");   // "starts", "in use" or "link"
    QTest::newRow("empty") << "empty" << "starts";
    QTest::newRow("garbage") << "garbage" << "starts";
    QTest::newRow("process of this host that is gone") << "dead process" << "starts";
    QTest::newRow("held by a wallet that has not written it yet") << "held" << "in use";
    QTest::newRow("link to nothing") << "link to nothing" << "link";
    QTest::newRow("link to a stale lock") << "link to a stale lock" << "link";
}

// A lock file left by a crash, however far it got, gives way; one that a process
// holds does not, and a link is refused for what it is.
void TestStartup::lockFileStates()
{
    QFETCH(QString, state);
    QFETCH(QString, outcome);
    TestEnv env;
    TestRpcNode node;
    ScriptedPrompt prompt;
    const QString lockPath = QDir(env.dataDir()).filePath(QStringLiteral("quorvel-wallet.lock"));

    QProcess gone;
    gone.start(QStringLiteral("/bin/true"), QStringList());
    QVERIFY(gone.waitForStarted());
    const qint64 deadPid = gone.processId();
    QVERIFY(gone.waitForFinished());
    const QByteArray staleText = QByteArray::number(deadPid) + "\nquorvel-wallet\n"
        + QSysInfo::machineHostName().toUtf8() + "\n";
    const QString elsewhere = env.filePath(QStringLiteral("elsewhere.lock"));
    int heldFd = -1;
    if (state == "empty" || state == "held")
        env.writeFile(QStringLiteral("data/quorvel-wallet.lock"), QByteArray());
    else if (state == "garbage")
        env.writeFile(QStringLiteral("data/quorvel-wallet.lock"), "\x01\x02 not a lock\n");
    else if (state == "dead process")
        env.writeFile(QStringLiteral("data/quorvel-wallet.lock"), staleText);
    else if (state == "link to nothing")
        QVERIFY(QFile::link(elsewhere, lockPath));
    else if (state == "link to a stale lock")
        QVERIFY(env.writeFile(QStringLiteral("elsewhere.lock"), staleText) == elsewhere
                && QFile::link(elsewhere, lockPath));
    if (!state.startsWith(QLatin1String("link")))
        QVERIFY(backdate(lockPath));
    if (state == "held") {
        // A wallet locks the file the moment it makes it, before writing its name there.
        heldFd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(heldFd >= 0 && ::flock(heldFd, LOCK_EX | LOCK_NB) == 0);
    }

    WalletStartup startup;
    const bool built = startup.build();
    if (heldFd >= 0)
        ::close(heldFd);
    if (built)
        startup.walletWidget()->setRpcEndpoint(node.url().toString());
    QCOMPARE(built, outcome == "starts");
    if (outcome == "starts") {
        QVERIFY(prompt.calls.isEmpty());
        qint64 pid = 0;
        QString host;
        QString app;
        QVERIFY(QLockFile(lockPath).getLockInfo(&pid, &host, &app));
        QCOMPARE(pid, QCoreApplication::applicationPid());
        return;
    }
    QCOMPARE(prompt.calls.size(), 1);
    if (outcome == "in use") {
        verifyInUseBox(prompt.calls.at(0), env.dataDir());
        QVERIFY(QFileInfo::exists(lockPath));
        return;
    }
    const ScriptedPrompt::Call& box = prompt.calls.at(0);
    QCOMPARE(box.kind, QStringLiteral("critical"));
    QCOMPARE(box.title, QStringLiteral("Startup Error"));
    QCOMPARE(box.text, QStringLiteral("The lock file %1 of the data directory is a symbolic link, which the wallet "
                                      "does not follow.\n\nRemove it before starting the wallet again.")
                           .arg(QDir::toNativeSeparators(lockPath)));
    QVERIFY(QFileInfo(lockPath).isSymLink());
    QCOMPARE(readFile(elsewhere), state == "link to nothing" ? QByteArray() : staleText);
    QCOMPARE(QFileInfo::exists(elsewhere), state != "link to nothing");
}

void TestStartup::closingMarkerReadings_data()
{
    QTest::addColumn<QByteArray>("after");   // the marker's lines after the process
    QTest::addColumn<bool>("lockHolder");    // whether the marker names the lock's process
    QTest::addColumn<QString>("named");      // what the start is told is out; empty: in use
    QTest::newRow("an older wallet's, the process alone") << QByteArray() << true << "a transfer being sent is";
    QTest::newRow("a contract write") << QByteArray("contract write\n") << true << "a contract write being sent is";
    QTest::newRow("both") << QByteArray("transfer\ncontract write\n") << true
                          << "a transfer and a contract write being sent are";
    QTest::newRow("a line that is no word") << QByteArray("contract write\n<b>Paid</b> 9 QVL\n") << true
                                            << "a contract write being sent is";
    QTest::newRow("another process") << QByteArray("transfer\n") << false << "";
}

// What a start is told while the lock's process is closing, as its marker says.
void TestStartup::closingMarkerReadings()
{
    QFETCH(QByteArray, after);
    QFETCH(bool, lockHolder);
    QFETCH(QString, named);
    TestEnv env;
    ScriptedPrompt prompt;
    QLockFile held(QDir(env.dataDir()).filePath(QStringLiteral("quorvel-wallet.lock")));
    QVERIFY(held.tryLock(0));
    const qint64 pid = lockHolder ? QCoreApplication::applicationPid() : 1;
    env.writeFile(QStringLiteral("data/quorvel-wallet.closing"), QByteArray::number(pid) + '\n' + after);

    WalletStartup startup;
    QVERIFY(!startup.build());
    QCOMPARE(prompt.calls.size(), 1);
    if (named.isEmpty()) {
        verifyInUseBox(prompt.calls.at(0), env.dataDir());
        return;
    }
    QCOMPARE(prompt.calls.at(0).text,
             QStringLiteral("Quorvel Wallet is still closing with the data directory %1: %2 being recorded, and it "
                            "closes by itself when that is done.\n\nStart the wallet again in a moment.")
                 .arg(QDir::toNativeSeparators(env.dataDir()), named));
}

void TestStartup::plantedLinksAreNotWrittenThrough_data()
{
    QTest::addColumn<QString>("name");        // in the data directory; "settings" for the settings file
    QTest::addColumn<bool>("targetExists");   // else the link names nothing
    QTest::addColumn<QByteArray>("target");   // what the link names holds
    QTest::addColumn<bool>("replaced");       // else the file is refused
    QTest::newRow("settings file") << "settings" << true << QByteArray("[General]\nkept=1\n") << true;
    QTest::newRow("settings file, link to nothing") << "settings" << false << QByteArray() << true;
    QTest::newRow("wallets.json, link to nothing") << "wallets.json" << false << QByteArray() << true;
    QTest::newRow("wallet.db, link to an empty file") << "wallet.db" << true << QByteArray() << false;
    QTest::newRow("wallet.db-wal, link to an empty file") << "wallet.db-wal" << true << QByteArray() << false;
}

// Whatever a planted link names stays as it was: files the wallet writes replace the
// link with an owner-only file of their own, and the activity database refuses it.
void TestStartup::plantedLinksAreNotWrittenThrough()
{
    QFETCH(QString, name);
    QFETCH(bool, targetExists);
    QFETCH(QByteArray, target);
    QFETCH(bool, replaced);
    TestEnv env;
    TestRpcNode node;
    ScriptedPrompt prompt;
    const QString path = name == "settings" ? QSettings().fileName() : QDir(env.dataDir()).filePath(name);
    const QString elsewhere = env.filePath(QStringLiteral("elsewhere/") + QFileInfo(path).fileName());
    QFile::remove(path);
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    if (targetExists) {
        env.writeFile(QStringLiteral("elsewhere/") + QFileInfo(path).fileName(), target);
        QVERIFY(QFile::setPermissions(elsewhere, QFileDevice::Permissions(0x6644)));
    }
    QVERIFY(QFile::link(elsewhere, path));

    {
        WalletStartup startup;
        QVERIFY(startup.build());
        startup.walletWidget()->setRpcEndpoint(node.url().toString());
        startup.finishOpening();
        QSettings().setValue(QStringLiteral("WalletQt/recentRecipients"), QStringList{QStringLiteral("one")});
    }

    QCOMPARE(QFileInfo::exists(elsewhere), targetExists);
    if (targetExists) {
        QCOMPARE(readFile(elsewhere), target);
        QCOMPARE(modeText(elsewhere), QStringLiteral("6644"));
    }
    if (replaced) {
        QVERIFY(prompt.calls.isEmpty());
        QVERIFY(!QFileInfo(path).isSymLink());
        QCOMPARE(modeText(path), QStringLiteral("6600"));
        if (name == "settings")
            QCOMPARE(QSettings().value(QStringLiteral("kept")).toString(), targetExists ? "1" : QString());
        return;
    }
    QCOMPARE(prompt.kindsAndTitles(), QStringList{"warning:Wallet Error"});
    QCOMPARE(prompt.calls.at(0).text, QStringLiteral("Failed to initialize the wallet activity database."));
    QVERIFY(QFileInfo(path).isSymLink());
}

void TestStartup::foldersMadeForTheWallet_data()
{
    QTest::addColumn<bool>("existing");   // ~/.config and ~/.local/share there already, 0755
    QTest::newRow("folders the wallet creates") << false;
    QTest::newRow("folders that exist") << true;
}

// The default places, under a home of the test's own: what the wallet creates there
// is owner-only, what was there before keeps its mode.
void TestStartup::foldersMadeForTheWallet()
{
    QFETCH(bool, existing);
    TestEnv env;
    TestRpcNode node;
    ScriptedPrompt prompt;
    const QString home = env.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home));
    QVERIFY(QFile::setPermissions(home, QFileDevice::Permissions(0x7755)));
    for (const char* folder : {".config", ".local", ".local/share"}) {
        if (existing) {
            QVERIFY(QDir(home).mkpath(QLatin1String(folder)));
            QVERIFY(QFile::setPermissions(QDir(home).filePath(QLatin1String(folder)),
                                          QFileDevice::Permissions(0x7755)));
        }
    }
    const QString settingsRoot = QFileInfo(QFileInfo(QSettings().fileName()).absolutePath()).absolutePath();
    bool built = false;
    {
        ScopedEnv homeEnv("HOME", QFile::encodeName(home));
        ScopedEnv configEnv("XDG_CONFIG_HOME", QByteArray());
        ScopedEnv dataEnv("XDG_DATA_HOME", QByteArray());
        ScopedEnv dataDirEnv("QUORVEL_WALLET_DATA_DIR", QByteArray());
        QStandardPaths::setTestModeEnabled(false);
        // Where Qt puts the settings of a user whose XDG_CONFIG_HOME is not set.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QDir(home).filePath(QStringLiteral(".config")));
        const mode_t oldMask = ::umask(022);
        {
            WalletStartup startup;
            built = startup.build();
            if (built)
                startup.walletWidget()->setRpcEndpoint(node.url().toString());
        }
        ::umask(oldMask);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsRoot);
        QStandardPaths::setTestModeEnabled(true);
    }
    QVERIFY(built);
    QVERIFY(prompt.calls.isEmpty());

    const QString made = existing ? QStringLiteral("7755") : QStringLiteral("7700");
    QCOMPARE(modeText(home), QStringLiteral("7755"));
    QCOMPARE(modeText(QDir(home).filePath(QStringLiteral(".config"))), made);
    QCOMPARE(modeText(QDir(home).filePath(QStringLiteral(".local"))), made);
    QCOMPARE(modeText(QDir(home).filePath(QStringLiteral(".local/share"))), made);
    const QString org = QCoreApplication::organizationName();
    for (const QString& folder : {QStringLiteral(".config/") + org, QStringLiteral(".local/share/") + org,
                                  QStringLiteral(".local/share/%1/%2").arg(org, QCoreApplication::applicationName())})
        QCOMPARE(modeText(QDir(home).filePath(folder)), QStringLiteral("7700"));
}

void TestStartup::walletErrorsAroundTheFirstShow_data()
{
    QTest::addColumn<QString>("database");          // "fine", "unopenable" or "damaged"
    QTest::addColumn<QByteArray>("backendReply");   // empty: the real backend
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<int>("beforeShow");            // how many of them come before the window shows

    const QString db = QStringLiteral("Failed to initialize the wallet activity database.");
    QTest::newRow("database") << "unopenable" << QByteArray() << QStringList{db} << 1;
    QTest::newRow("damaged database, found after the show") << "damaged" << QByteArray() << QStringList{db} << 0;
    QTest::newRow("store") << "fine" << QByteArray(R"({"ok":false,"error":{"message":"Store is broken"}})")
                           << QStringList{QStringLiteral("Store is broken")} << 0;
    QTest::newRow("both, database first") << "unopenable"
                                          << QByteArray(R"({"ok":false,"error":{"message":"  Store is broken\n"}})")
                                          << QStringList{db, QStringLiteral("Store is broken")} << 1;
    QTest::newRow("blank engine error") << "fine" << QByteArray(R"({"ok":false,"error":{"message":"   "}})")
                                        << QStringList{QStringLiteral("Failed to initialize the canonical wallets.json store.")}
                                        << 0;
}

// A database that cannot be opened is refused before the window shows; one whose pages
// are damaged, after it, by the page check, before anything has written to it; a store
// that does not open, once the window has shown the store opening.
void TestStartup::walletErrorsAroundTheFirstShow()
{
    QFETCH(QString, database);
    QFETCH(QByteArray, backendReply);
    QFETCH(QStringList, texts);
    QFETCH(int, beforeShow);

    TestEnv env;
    TestRpcNode node;
    const QString dbPath = QDir(env.dataDir()).filePath(QStringLiteral("wallet.db"));
    if (database == QLatin1String("unopenable"))
        QVERIFY(QDir(env.dataDir()).mkpath(QStringLiteral("wallet.db")));   // a directory cannot be opened
    if (database == QLatin1String("damaged"))
        QVERIFY(writeDamagedDatabase(dbPath));
    const QByteArray dbBefore = database == QLatin1String("damaged") ? readFile(dbPath) : QByteArray();
    std::unique_ptr<FakeBackend> fake;
    if (!backendReply.isEmpty())
        fake = std::make_unique<FakeBackend>(backendReply);
    ScriptedPrompt prompt;

    WalletStartup startup;
    QVERIFY(startup.build());
    startup.walletWidget()->setRpcEndpoint(node.url().toString());
    QMainWindow* window = startup.mainWindow();
    QCOMPARE(prompt.calls.size(), beforeShow);

    // The window still comes up; with the store unavailable it offers neither Lock nor Unlock.
    startup.show();
    QVERIFY(window->isVisible());
    QTRY_COMPARE(prompt.calls.size(), texts.size());
    QTRY_VERIFY(!startup.walletEngine()->isOpening());
    QCOMPARE(prompt.calls.size(), texts.size());
    for (int i = 0; i < texts.size(); ++i) {
        const ScriptedPrompt::Call& box = prompt.calls.at(i);
        QCOMPARE(box.kind, QStringLiteral("warning"));
        QCOMPARE(box.title, QStringLiteral("Wallet Error"));
        QCOMPARE(box.text, texts.at(i));
        QCOMPARE(box.parent.data(), static_cast<QWidget*>(window));
        QCOMPARE(box.parentVisible, i >= beforeShow);
    }
    QCOMPARE(startup.transactionMonitor()->isRunning(), database != QLatin1String("damaged"));
    if (database == QLatin1String("damaged")) {
        WalletTx tx;
        tx.txid = QStringLiteral("tx-after");
        tx.direction = QStringLiteral("out");
        tx.state = QStringLiteral("BROADCAST");
        QVERIFY(!startup.walletDatabase()->addTransaction(tx));
        QCOMPARE(readFile(dbPath), dbBefore);
    }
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
    WalletStartup startup;
    QVERIFY(showOnNode(startup, node));
    QMainWindow* window = startup.mainWindow();
    QCOMPARE(exitThrough(window, viaExitAction), 0);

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

void TestStartup::walletDbAloneHoldsTheSessionAfterExit_data()
{
    QTest::addColumn<int>("earlier");   // rows a closed wallet.db holds before the session
    QTest::addColumn<bool>("moving");
    QTest::newRow("a fresh wallet.db") << 0 << false;
    QTest::newRow("a wallet.db with earlier rows") << 3 << false;
    QTest::newRow("after choosing another data directory") << 0 << true;
}

// The user copies or moves wallet.db on its own, as the data directory's texts name it:
// after an exit it holds every row and no log is left beside it.
void TestStartup::walletDbAloneHoldsTheSessionAfterExit()
{
    QFETCH(int, earlier);
    QFETCH(bool, moving);
    TestEnv env;
    const QString dbPath = QDir(env.dataDir()).filePath(QStringLiteral("wallet.db"));
    if (earlier > 0) {
        WalletDatabase before(dbPath);
        QVERIFY(before.initialize());
        for (int i = 0; i < earlier; ++i)
            QVERIFY(addPendingSend(before, QStringLiteral("tx-earlier-%1").arg(i)));
    }
    TestRpcNode node;
    WalletStartup startup;
    QVERIFY(showOnNode(startup, node));
    QVERIFY(addPendingSend(*startup.walletDatabase(), QStringLiteral("tx-this-session")));
    if (moving) {
        QVERIFY(QDir().mkpath(env.filePath(QStringLiteral("elsewhere"))));
        QVERIFY(startup.dataDirManager()->setDataDir(env.filePath(QStringLiteral("elsewhere")), true));
    }
    QTimer::singleShot(0, startup.mainWindow(), [&startup] { startup.mainWindow()->close(); });
    QCOMPARE(QApplication::exec(), 0);
    startup.shutdown();

    const QString copy = env.filePath(QStringLiteral("copied/wallet.db"));
    QVERIFY(QDir().mkpath(QFileInfo(copy).absolutePath()));
    QVERIFY(QFile::copy(dbPath, copy));
    QCOMPARE(rowsInFileAlone(copy), earlier + 1);
    QVERIFY(!QFileInfo::exists(dbPath + QStringLiteral("-wal")));
    QVERIFY(!QFileInfo::exists(dbPath + QStringLiteral("-shm")));
}

// Settings > Change Data Directory, a restart on the new folder and an exit; then the user
// copies the old wallet.db and wallets.json in. The next start reads the old rows and
// their reservations, with nothing of the new folder's own first file laid over them.
void TestStartup::oldFilesCopiedIntoTheNewDataDirectory()
{
    TestEnv env;
    TestRpcNode node;
    const QString moved = env.filePath(QStringLiteral("moved"));
    QVERIFY(QDir().mkpath(moved));
    qint64 reserved = 0;
    {
        WalletStartup first;
        QVERIFY(showOnNode(first, node));
        QVERIFY(addPendingSend(*first.walletDatabase(), QStringLiteral("tx-old-1")));
        QVERIFY(addPendingSend(*first.walletDatabase(), QStringLiteral("tx-old-2")));
        reserved = first.walletDatabase()->getReservedBalance(QStringLiteral("acct"), QStringLiteral("QVL"));
        QVERIFY(reserved < 0);
        QVERIFY(first.dataDirManager()->setDataDir(moved, true));
        QTimer::singleShot(0, first.mainWindow(), [&first] { first.mainWindow()->close(); });
        QCOMPARE(QApplication::exec(), 0);
    }
    ScopedEnv restarted("QUORVEL_WALLET_DATA_DIR", moved.toLocal8Bit());
    {
        WalletStartup second;
        QVERIFY(showOnNode(second, node));
        QVERIFY(QTest::qWaitFor([&second] { return second.walletEngine()->isLoaded(); }, kWaitMs));
        QTimer::singleShot(0, second.mainWindow(), [&second] { second.mainWindow()->close(); });
        QCOMPARE(QApplication::exec(), 0);
    }
    for (const QString& name : {QStringLiteral("wallet.db"), QStringLiteral("wallets.json")}) {
        const QString target = QDir(moved).filePath(name);
        QVERIFY(!QFileInfo::exists(target) || QFile::remove(target));
        QVERIFY(QFile::copy(QDir(env.dataDir()).filePath(name), target));
    }

    WalletStartup third;
    QVERIFY(showOnNode(third, node));
    QCOMPARE(third.walletDatabase()->listTransactions(QString()).size(), 2);
    QCOMPARE(third.walletDatabase()->getReservedBalance(QStringLiteral("acct"), QStringLiteral("QVL")), reserved);
}

void TestStartup::readsOutAtExitAreLetGo_data()
{
    QTest::addColumn<QString>("read");
    QTest::addColumn<QString>("method");   // the node call whose reply never comes
    QTest::newRow("History's fetch") << "fetch" << "tx.listByAddress";
    QTest::newRow("a row's details") << "details" << "tx.getTransactionByHash";
    QTest::newRow("a contract read") << "contract" << "contract.call";
}

// The node never answers the read: the wallet closes at once all the same, its read's
// child ended, and the data directory is free for the next start.
void TestStartup::readsOutAtExitAreLetGo()
{
    QFETCH(QString, read);
    QFETCH(QString, method);
    ChainStartup w;
    QVERIFY(w.start());
    TransactionHistoryWidget* history = read == "details" ? historyWithOneRow(w) : nullptr;
    ContractInteractionWidget* contracts = read == "contract" ? typeContractRead(w) : nullptr;
    QVERIFY(read == "fetch" || history || contracts);

    // Longer than the backend waits for a node (8 s), so only its own limit would end it.
    QVERIFY(w.relay.setFault(method, QStringLiteral("hold"), 1000, 60000));
    if (read == "fetch") {
        QVERIFY(w.showTab<TransactionHistoryWidget>("History"));
    } else if (history) {
        QTableView* table = history->findChild<QTableView*>(QStringLiteral("historyTable"));
        emit table->doubleClicked(table->model()->index(0, 0));
    } else {
        contracts->findChild<QPushButton*>(QStringLiteral("readButton"))->click();
    }
    QTRY_COMPARE_WITH_TIMEOUT(w.relay.heldReplies(method), 1, kWaitMs);
    QCOMPARE(backendChildren(), 1);

    const qint64 took = w.closeAndShutDown();
    QVERIFY2(took >= 0 && took < 4000, qPrintable(QString::number(took)));
    QCOMPARE(backendChildren(), 0);
    QVERIFY(w.prompt.calls.isEmpty());
    QVERIFY(!closingNotice());

    WalletStartup next;
    QVERIFY(next.build());
    next.walletWidget()->setRpcEndpoint(w.node.url().toString());
    QVERIFY(w.prompt.calls.isEmpty());
}

void TestStartup::sendsOutAtExitAreRecordedFirst_data()
{
    QTest::addColumn<bool>("transfer");
    QTest::addColumn<bool>("write");
    QTest::addColumn<QString>("named");   // as the notice and a start meanwhile name what is out
    QTest::newRow("a transfer") << true << false << "a transfer being sent is";
    QTest::newRow("a contract write") << false << true << "a contract write being sent is";
    QTest::newRow("both") << true << true << "a transfer and a contract write being sent are";
}

// A send's reply is late when the window closes; beside a lone transfer a contract read is
// out too, let go with nothing shown. The wallet waits for the sends, naming them in place
// of its window, and a start meanwhile hears that it is closing, up to the moment the lock
// is freed. Each send is recorded with its hash, then the wallet ends and frees the data
// directory.
void TestStartup::sendsOutAtExitAreRecordedFirst()
{
    QFETCH(bool, transfer);
    QFETCH(bool, write);
    QFETCH(QString, named);
    ChainStartup w;
    w.answerYesToEveryQuestion();
    QVERIFY(w.start());
    const QString sendRaw = QStringLiteral("tx.sendRawTransaction");
    const int sends = int(transfer) + int(write);
    QVERIFY(w.relay.setFault(sendRaw, QStringLiteral("delay"), sends, 6000));
    QStringList asked;
    if (transfer) {
        QPushButton* sendButton = typeTransfer(w);
        QVERIFY(sendButton);
        sendButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.relay.heldReplies(sendRaw), 1, kWaitMs);
        asked << "question:Confirm Transaction";
    }
    if (write) {
        QPushButton* writeButton = typeContractWrite(w);
        QVERIFY(writeButton);
        writeButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.relay.heldReplies(sendRaw), sends, kWaitMs);
        // Beside the transfer still out, it is written as a separate one on purpose.
        if (transfer)
            asked << "question:Earlier Transfer Unresolved";
        asked << "question:Confirm Contract Transaction";
    }
    if (!write) {
        // The Contracts tab is free for a read, which is let go.
        QVERIFY(w.relay.setFault(QStringLiteral("contract.call"), QStringLiteral("hold"), 1, 60000));
        ContractInteractionWidget* contracts = typeContractRead(w);
        QVERIFY(contracts);
        contracts->findChild<QPushButton*>(QStringLiteral("readButton"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.relay.heldReplies(QStringLiteral("contract.call")), 1, kWaitMs);
    }
    QCOMPARE(w.prompt.kindsAndTitles(), asked);

    QMainWindow* window = w.startup.mainWindow();
    const QString marker = QDir(w.env.dataDir()).filePath(QStringLiteral("quorvel-wallet.closing"));
    QString noticeText;
    bool windowShown = true;
    bool marked = false;
    bool refused = false;
    // While the shutdown below waits for the sends.
    QTimer::singleShot(1000, [&] {
        if (QWidget* notice = closingNotice(); notice && notice->isVisible())
            noticeText = notice->windowTitle() + QLatin1Char('|')
                + notice->findChild<QLabel*>(QStringLiteral("closingText"))->text();
        windowShown = window->isVisible();
        marked = QFileInfo::exists(marker);
        WalletStartup second;
        refused = !second.build();
    });
    // The last moment before the lock is freed: the screens and services are gone.
    bool refusedLast = false;
    QObject::connect(w.startup.dataDirManager(), &QObject::destroyed, [&refusedLast] {
        WalletStartup late;
        refusedLast = !late.build();
    });
    QVERIFY(w.closeAndShutDown() >= 0);

    QString notice = named + QStringLiteral(" being recorded.\n\nThe wallet closes by itself when %1.")
                                 .arg(sends > 1 ? QStringLiteral("they are") : QStringLiteral("it is"));
    notice[0] = notice.at(0).toUpper();
    QCOMPARE(noticeText, QStringLiteral("Quorvel Wallet|") + notice);
    QVERIFY(!windowShown);
    QVERIFY(marked);
    QVERIFY(refused);
    QVERIFY(refusedLast);
    QCOMPARE(w.prompt.kindsAndTitles(), asked + QStringList(2, QStringLiteral("critical:Startup Error")));
    const QString closingText = QStringLiteral("Quorvel Wallet is still closing with the data directory %1: %2 being "
                                               "recorded, and it closes by itself when that is done.\n\n"
                                               "Start the wallet again in a moment.")
                                    .arg(QDir::toNativeSeparators(w.env.dataDir()), named);
    for (const ScriptedPrompt::Call& box : w.prompt.calls.mid(asked.size())) {
        QVERIFY(!box.hadParent);
        QCOMPARE(box.text, closingText);
    }
    QVERIFY(!closingNotice());
    QVERIFY(!QFileInfo::exists(marker));
    QCOMPARE(backendChildren(), 0);

    const QJsonArray onNode = w.node.call(QStringLiteral("tx.listByAddress"), {w.alice.address, 1000}).toArray();
    QCOMPARE(onNode.size(), sends);
    WalletDatabase database(QDir(w.env.dataDir()).filePath(QStringLiteral("wallet.db")));
    QVERIFY(database.initialize());
    QStringList recorded;
    for (const WalletTx& row : database.listTransactions(QString()))
        recorded << row.txid;
    QStringList sent;
    for (const QJsonValue& tx : onNode)
        sent << tx.toObject().value(QStringLiteral("hash")).toString();
    recorded.sort();
    sent.sort();
    QCOMPARE(recorded, sent);

    WalletStartup next;
    QVERIFY(next.build());
    next.walletWidget()->setRpcEndpoint(w.node.url().toString());
    QCOMPARE(w.prompt.calls.size(), asked.size() + 2);
}

void TestStartup::confirmedSendStillReadingAtExitIsToldNotSent_data()
{
    QTest::addColumn<QString>("screen");
    // The exit comes in a local loop (the monitor's wait for a slow node, say) that runs
    // while Yes is on its way back from the box; else while the nonce read is out.
    QTest::addColumn<bool>("answering");
    QTest::addColumn<bool>("viaExitAction");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("noun");
    QTest::newRow("nonce read out, File > Exit") << "Send" << false << true << "Transfer Not Sent" << "transfer";
    QTest::newRow("nonce read out, closing the window")
        << "Send" << false << false << "Transfer Not Sent" << "transfer";
    QTest::newRow("nonce read out, a contract write, File > Exit")
        << "Contracts" << false << true << "Contract Write Not Sent" << "contract write";
    QTest::newRow("Yes on its way back, File > Exit") << "Send" << true << true << "Transfer Not Sent" << "transfer";
    QTest::newRow("Yes on its way back, closing the window")
        << "Send" << true << false << "Transfer Not Sent" << "transfer";
}

// The user said Yes, and the wallet closes before anything of the transfer is written:
// it waits for no read, and before its window goes it says that what was confirmed was
// not sent. Nothing reaches the node or the activity database.
void TestStartup::confirmedSendStillReadingAtExitIsToldNotSent()
{
    QFETCH(QString, screen);
    QFETCH(bool, answering);
    QFETCH(bool, viaExitAction);
    QFETCH(QString, title);
    QFETCH(QString, noun);
    ChainStartup w;
    QVERIFY(w.start());
    QMainWindow* window = w.startup.mainWindow();
    w.prompt.onCall = [&](const ScriptedPrompt::Call& call) {
        if (call.kind != QLatin1String("question"))
            return;
        w.prompt.answerButton(QMessageBox::Yes);
        if (answering && call.title.startsWith(QLatin1String("Confirm"))) {
            QEventLoop loop;
            QTimer::singleShot(0, &loop, [&] { askToExit(window, viaExitAction); });
            QTimer::singleShot(kWaitMs, &loop, &QEventLoop::quit);
            loop.exec();
        }
    };
    const QString nonceRead = QStringLiteral("state.getNonce");
    QPushButton* button = screen == QLatin1String("Send") ? typeTransfer(w) : typeContractWrite(w);
    QVERIFY(button);
    const int asked = int(w.prompt.calls.size());
    QElapsedTimer clock;
    if (answering) {
        clock.start();
        QTimer::singleShot(0, button, &QPushButton::click);
        QCOMPARE(QApplication::exec(), 0);
    } else {
        QVERIFY(w.relay.setFault(nonceRead, QStringLiteral("hold"), 1, 60000));
        button->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.relay.heldReplies(nonceRead), 1, kWaitMs);
        clock.start();
        QCOMPARE(exitThrough(window, viaExitAction), 0);
    }
    w.startup.shutdown();
    QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
    QStringList told = w.prompt.kindsAndTitles().mid(asked);
    told.removeAll(QStringLiteral("question:Confirm Transaction"));
    told.removeAll(QStringLiteral("question:Confirm Contract Transaction"));
    QCOMPARE(told, QStringList{QStringLiteral("warning:") + title});
    const ScriptedPrompt::Call& box = w.prompt.calls.last();
    QVERIFY(box.hadParent && box.parentVisible);
    QVERIFY2(box.text.startsWith(QStringLiteral("The %1 you confirmed was not sent").arg(noun)), qPrintable(box.text));
    QVERIFY(!closingNotice());
    QCOMPARE(backendChildren(), 0);

    QCOMPARE(w.node.call(QStringLiteral("tx.listByAddress"), {w.alice.address, 1000}).toArray().size(), 0);
    WalletDatabase database(QDir(w.env.dataDir()).filePath(QStringLiteral("wallet.db")));
    QVERIFY(database.initialize());
    QVERIFY(database.listTransactions(QString()).isEmpty());
    QVERIFY(database.listSendIntents(QString()).isEmpty());
}

int main(int argc, char** argv)
{
    if (argc == 4 && qstrcmp(argv[1], "--run-wallet") == 0)
        return runWallet(argc, argv);
    QTEST_MAIN_SETUP()
    TestStartup test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startup.moc"
