#include "FaultRelay.h"
#include "LocalChainNode.h"
#include "Money.h"
#include "QuorvelRpcClient.h"
#include "ScriptedPrompt.h"
#include "SendIntents.h"
#include "SendRoad.h"
#include "SendWidget.h"
#include "TestEnv.h"
#include "TransactionMonitor.h"
#include "TransactionStates.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QJsonArray>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr qint64 kQvl = Money::kBaseUnitsPerQvl;
const char kHelperFlag[] = "--send-wallet";

QString dataDir()
{
    return qEnvironmentVariable("QUORVEL_WALLET_DATA_DIR");
}

WalletAccount accountNamed(const WalletEngine& engine, const QString& label)
{
    for (const WalletAccount& account : engine.listAccounts()) {
        if (account.label == label)
            return account;
    }
    return WalletAccount();
}

void say(const QByteArray& line)
{
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

// Presses Send `sends` times for 0.01 QVL from Alice to Bob, answering Yes to every
// question, and says "ready" before the first and "done <box>" after each.
int sendLoop(WalletEngine& engine, QuorvelRpcClient& rpc, WalletDatabase& database, TransactionMonitor& monitor,
             int sends)
{
    ScriptedPrompt prompt;
    prompt.onCall = [&prompt](const ScriptedPrompt::Call&) { prompt.answerButton(QMessageBox::Yes); };
    SendWidget widget(&engine, &rpc, &database, &monitor);
    widget.show();
    auto* combo = widget.findChild<QComboBox*>(QStringLiteral("accountCombo"));
    combo->setCurrentIndex(combo->findData(accountNamed(engine, QStringLiteral("Alice")).accountId));
    auto* send = widget.findChild<QPushButton*>(QStringLiteral("sendButton"));
    const QString bob = accountNamed(engine, QStringLiteral("Bob")).address;
    say("ready");
    for (int i = 0; i < sends; ++i) {
        widget.findChild<QLineEdit*>(QStringLiteral("recipientEdit"))->setText(bob);
        widget.findChild<QDoubleSpinBox*>(QStringLiteral("amountSpin"))->findChild<QLineEdit*>()->setText(
            QStringLiteral("0.01 QVL"));
        if (!QTest::qWaitFor([&] { return send->isEnabled(); }, 20000))
            return 3;
        const int before = int(prompt.calls.size());
        send->click();
        const auto finalBox = [&] {
            for (int c = before; c < prompt.calls.size(); ++c) {
                if (prompt.calls.at(c).kind != QLatin1String("question"))
                    return true;
            }
            return false;
        };
        if (!QTest::qWaitFor(finalBox, 60000))
            return 4;
        say("done " + prompt.calls.last().title.toUtf8());
    }
    return 0;
}

// With "--send-wallet <node url> <settings dir> <sends>" this program is a wallet
// process on the data directory named by the environment: engine, activity database,
// monitor and Send tab. With 0 sends it runs until no send is left unsettled.
int runSendWallet(int argc, char** argv)
{
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromLocal8Bit(argv[3]));
    QApplication app(argc, argv);
    keepToLoopback();
    QuorvelRpcClient rpc;
    rpc.setRetryPolicy(0, 0);
    rpc.setTimeoutMs(5000);
    WalletEngine engine(&rpc);
    engine.setRpcEndpoint(QString::fromLocal8Bit(argv[2]));
    engine.balanceTracker()->setPollingInterval(200);
    if (!engine.openWallet(QDir(dataDir()).filePath(QStringLiteral("wallets.json"))))
        return 2;
    WalletDatabase database(QDir(dataDir()).filePath(QStringLiteral("wallet.db")));
    if (!database.initialize())
        return 2;
    say("left " + QByteArray::number(SendIntents::unresolved(&database, QString()).size()));
    TransactionMonitor monitor(&rpc, &database);
    monitor.setPollInterval(200);
    monitor.setFastPollInterval(200);
    monitor.start();
    const int sends = std::atoi(argv[4]);
    if (sends > 0)
        return sendLoop(engine, rpc, database, monitor, sends);
    const bool settled = QTest::qWaitFor([&] { return database.listSendIntents(QString()).isEmpty()
                                                     || SendIntents::unresolved(&database, QString()).isEmpty(); },
                                         60000);
    say(settled ? "settled" : "unsettled");
    return settled ? 0 : 5;
}

// The backend children still running for this test's data directory.
int bridgeChildrenOf(const QString& dir)
{
    int count = 0;
    const QByteArray marker = "QUORVEL_WALLET_DATA_DIR=" + dir.toLocal8Bit();
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("quorvel.qt_wallet_bridge")
            && environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(marker))
            ++count;
    }
    return count;
}

} // namespace

// A real wallet process killed at fixed moments of its sends, then started again: what
// the node holds and what wallet.db says stay one and the same.
class TestSendKill : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { quorvelTestInit(); }
    void killedWalletLosesNoTransfer();
    void backendChildDiesWithWallet();
};

void TestSendKill::killedWalletLosesNoTransfer()
{
    TestEnv env;
    LocalChainNode node(300, {QStringLiteral("--finality-depth"), QStringLiteral("2")});
    QVERIFY(node.isRunning());
    {
        QuorvelRpcClient rpc;
        WalletEngine engine(&rpc);
        engine.setRpcEndpoint(node.url().toString());
        QVERIFY(engine.openWallet(QDir(env.dataDir()).filePath(QStringLiteral("wallets.json"))));
        const WalletAccount alice = engine.createAccount(QStringLiteral("Alice"), 4099);
        QVERIFY(!engine.createAccount(QStringLiteral("Bob"), 4099).address.isEmpty());
        QVERIFY(node.fund(alice.address, 10 * kQvl));
    }
    const QStringList base{QString::fromLatin1(kHelperFlag), node.url().toString(), env.filePath(QStringLiteral("helper"))};
    // Fixed moments (ms after the wallet is ready) spread over the sends' phases, so
    // every run kills at the same points of the road.
    const int killAfterMs[] = {150, 900, 1700, 400, 2600, 1200, 60, 2100, 650, 3100, 1450, 280};
    int kills = 0;
    int leftOver = 0;   // unsettled sends a restarted wallet found
    for (const int offset : killAfterMs) {
        QProcess wallet;
        wallet.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        wallet.start(QCoreApplication::applicationFilePath(), base + QStringList{QStringLiteral("6")});
        QVERIFY(wallet.waitForStarted(10000));
        QByteArray said;
        QVERIFY(QTest::qWaitFor([&] {
            said += wallet.readAllStandardOutput();
            return said.contains("ready") || wallet.state() != QProcess::Running;
        }, 30000));
        const int left = said.indexOf("left ");
        leftOver += left >= 0 ? said.mid(left + 5, said.indexOf('\n', left) - left - 5).toInt() : 0;
        QTest::qWait(offset);
        if (wallet.state() == QProcess::Running) {
            ::kill(pid_t(wallet.processId()), SIGKILL);
            ++kills;
        }
        QVERIFY(wallet.state() == QProcess::NotRunning || wallet.waitForFinished(10000));
        said += wallet.readAllStandardOutput();
        QVERIFY2(wallet.exitStatus() == QProcess::CrashExit || wallet.exitCode() == 0, said.constData());
        // Its backend child, if one was sending, died with it.
        QTRY_COMPARE_WITH_TIMEOUT(bridgeChildrenOf(env.dataDir()), 0, 5000);
    }
    QVERIFY(kills > 0);

    QProcess settle;
    settle.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    settle.start(QCoreApplication::applicationFilePath(), base + QStringList{QStringLiteral("0")});
    QVERIFY(settle.waitForStarted(10000));
    // A send killed before it left ends only when the chain passes its validity.
    QVERIFY(node.mineBlock(int(SendRoad::kValidityBlocks) + 20) > SendRoad::kValidityBlocks);
    QVERIFY(settle.waitForFinished(90000));
    QCOMPARE(settle.exitCode(), 0);

    WalletDatabase database(QDir(env.dataDir()).filePath(QStringLiteral("wallet.db")));
    QVERIFY(database.initialize());
    QSet<QString> onNode;
    QuorvelRpcClient rpc;
    WalletEngine engine(&rpc);
    QVERIFY(engine.openWallet(QDir(env.dataDir()).filePath(QStringLiteral("wallets.json"))));
    const WalletAccount from = accountNamed(engine, QStringLiteral("Alice"));
    for (const QJsonValue& tx : node.call(QStringLiteral("tx.listByAddress"), {from.address, 1000}).toArray()) {
        if (tx.toObject().value(QStringLiteral("from")).toString() == from.address)
            onNode.insert(tx.toObject().value(QStringLiteral("hash")).toString());
    }
    QSet<QString> recorded;
    int failed = 0;
    for (const WalletTx& row : database.listTransactions(QString())) {
        failed += row.state == TxState::kFailed ? 1 : 0;
        QVERIFY2(!SendIntents::isUnresolvedState(row.state), qPrintable(row.txid + QLatin1Char(' ') + row.state));
        if (row.state == TxState::kFailed)
            QVERIFY2(!onNode.contains(row.txid), qPrintable(row.txid));   // failed, yet on the node
        else
            QVERIFY2(onNode.contains(row.txid), qPrintable(row.txid));    // claims what the node lacks
        recorded.insert(row.txid);
    }
    for (const QString& hash : onNode)
        QVERIFY2(recorded.contains(hash), qPrintable(hash));             // on the node, never recorded
    QVERIFY(!onNode.isEmpty());
    // Whatever is reserved belongs to a transfer still waiting for its block.
    for (const LedgerEntry& entry : database.listLedgerEntries()) {
        const QString state = database.getTransaction(entry.txid).state;
        QVERIFY2(state == TxState::kBroadcast || state == TxState::kMempool, qPrintable(entry.txid + state));
    }
    qInfo("%d kills, %d unsettled sends found on restart, %lld transfers on the node, %lld rows (%d never sent)",
          kills, leftOver, qint64(onNode.size()), qint64(database.listTransactions(QString()).size()), failed);
}

// The wallet dies while its backend child waits for the node's answer to a send the node
// has taken: the child goes at once, and the restarted wallet records the transfer.
void TestSendKill::backendChildDiesWithWallet()
{
    TestEnv env;
    LocalChainNode node;
    QVERIFY(node.isRunning());
    FaultRelay relay(node.url());
    QVERIFY(relay.isRunning());
    QString alice;
    {
        QuorvelRpcClient rpc;
        WalletEngine engine(&rpc);
        engine.setRpcEndpoint(node.url().toString());
        QVERIFY(engine.openWallet(QDir(env.dataDir()).filePath(QStringLiteral("wallets.json"))));
        alice = engine.createAccount(QStringLiteral("Alice"), 4099).address;
        QVERIFY(!engine.createAccount(QStringLiteral("Bob"), 4099).address.isEmpty());
        QVERIFY(node.fund(alice, 10 * kQvl));
    }
    QVERIFY(relay.setFault(QStringLiteral("tx.sendRawTransaction"), QStringLiteral("hold"), 1, 60000));
    const QString settings = env.filePath(QStringLiteral("helper"));
    QProcess wallet;
    wallet.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    wallet.start(QCoreApplication::applicationFilePath(),
                 {QString::fromLatin1(kHelperFlag), relay.url().toString(), settings, QStringLiteral("1")});
    QVERIFY(wallet.waitForStarted(10000));
    QTRY_COMPARE_WITH_TIMEOUT(node.nonce(alice, true), qint64(1), 30000);
    QCOMPARE(bridgeChildrenOf(env.dataDir()), 1);
    ::kill(pid_t(wallet.processId()), SIGKILL);
    QVERIFY(wallet.waitForFinished(10000));
    // Held by the relay, the child would wait 8 s for its answer; it must not outlive its wallet.
    QTRY_COMPARE_WITH_TIMEOUT(bridgeChildrenOf(env.dataDir()), 0, 5000);
    // Its hash never reached the wallet: a block shows the nonce it took.
    QCOMPARE(node.mineBlock(), qint64(1));

    QProcess settle;
    settle.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    settle.start(QCoreApplication::applicationFilePath(),
                 {QString::fromLatin1(kHelperFlag), node.url().toString(), settings, QStringLiteral("0")});
    QVERIFY(settle.waitForFinished(60000));
    QCOMPARE(settle.exitCode(), 0);
    WalletDatabase database(QDir(env.dataDir()).filePath(QStringLiteral("wallet.db")));
    QVERIFY(database.initialize());
    const QList<WalletTx> rows = database.listTransactions(QString());
    QCOMPARE(rows.size(), 1);
    QCOMPARE(node.txStatus(rows.at(0).txid).value(QStringLiteral("status")).toString(), QStringLiteral("confirmed"));
    QVERIFY(!SendIntents::isUnresolvedState(rows.at(0).state));
}

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], kHelperFlag) == 0)
        return runSendWallet(argc, argv);
    QApplication app(argc, argv);
    TestSendKill test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sendkill.moc"
