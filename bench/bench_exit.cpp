// Exit while transfers are followed: the time from File > Exit to the end of the wallet's
// process. The wallet starts as the program does, in a fresh process each run, on a store
// of two accounts and a wallet.db of 50 FINAL and 5 CONFIRMED transfers (each with its send
// intent, as the Send tab leaves them), against the local chain node that holds them; a
// block has come since, so the monitor follows the five a block deeper first. No send is
// out, so exit waits for nothing. Cases: the node answering at once, then answering 3 s
// late, 3 s late with History fetching, 3 s late after a transfer sent through the Send
// tab, and 3 s late 0.3 s after Yes to a transfer whose nonce read is then out (the exit
// says it was not sent, and waits for no read). Ten runs each; a run exits at its own moment of the monitor's polling (with a late
// node, while the monitor waits in its local loop for one of its reads). Each run is split
// at the end of the event loop and of the shutdown.
//
//     bench_exit [--cpus N]      the wallet's process pinned to its first N CPUs
//
// Target: at most 0.3 s in every case.
#include "BenchStore.h"
#include "FirstPaintReport.h"
#include "LeftIntent.h"
#include "LocalChainNode.h"
#include "Money.h"
#include "PinnedCpus.h"
#include "QuorvelRpcClient.h"
#include "RpcReply.h"
#include "ScriptedPrompt.h"
#include "SendWidget.h"
#include "SendIntents.h"
#include "TestEnv.h"
#include "TransactionStates.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"
#include "WalletStartup.h"
#include "WalletTabs.h"
#include "WalletWidget.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

constexpr int kRuns = 10;
constexpr int kFinalRows = 50;
constexpr int kConfirmedRows = 5;
constexpr int kLateMs = 3000;
constexpr int kSpreadMs = 170;   // between the exit moments of two runs
constexpr int kAfterYesMs = 300;
constexpr int kChildLimitMs = 120000;
constexpr double kTargetMs = 300;
constexpr qint64 kQvl = Money::kBaseUnitsPerQvl;
const QString kRealPython = QStringLiteral("/usr/bin/python3");

// ---- Child: one wallet, closed through its File menu ----

// The GUI thread waits in the monitor's local loop for one of its reads.
bool monitorWaiting(const QuorvelRpcClient* rpc)
{
    if (QThread::currentThread()->loopLevel() < 2)
        return false;
    for (const RpcReply* reply : rpc->findChildren<RpcReply*>()) {
        if (!reply->done
            && (reply->body.contains("tx.getStatus") || reply->body.contains("chain.getHead")
                || reply->body.contains("chain.getBlockByNumber")))
            return true;
    }
    return false;
}

QAction* exitAction(QMainWindow* window)
{
    for (QAction* action : window->menuBar()->actions().at(0)->menu()->actions()) {
        if (action->text() == QLatin1String("E&xit"))
            return action;
    }
    return nullptr;
}

void stamp(const char* what)
{
    std::printf("%s %lld\n", what, firstpaint::monotonicNs());
    std::fflush(stdout);
}

enum class Before { Nothing, History, Send, Confirmed };

// A transfer of 1.5 QVL from the first account to the second through the Send tab, its
// question answered Yes; calls `pressing` just before the press and `sent` once the tab says
// it was sent.
bool sendThroughTab(WalletWidget* wallet, WalletEngine* engine, const std::function<void()>& sent,
                    const std::function<void()>& pressing = nullptr)
{
    const QList<WalletAccount> accounts = engine->listAccounts();
    auto* send = wallettabs::show<SendWidget>(wallet, QStringLiteral("Send"));
    if (accounts.size() < 2 || !send)
        return false;
    auto* account = send->findChild<QComboBox*>(QStringLiteral("accountCombo"));
    account->setCurrentIndex(account->findData(accounts.at(0).accountId));
    send->findChild<QLineEdit*>(QStringLiteral("recipientEdit"))->setText(accounts.at(1).address);
    send->findChild<QDoubleSpinBox*>(QStringLiteral("amountSpin"))->findChild<QLineEdit*>()->setText(
        QStringLiteral("1.5 QVL"));
    auto* button = send->findChild<QPushButton*>(QStringLiteral("sendButton"));
    QObject::connect(send, &SendWidget::transactionSent, send, [sent] {
        if (sent)
            sent();
    }, Qt::SingleShotConnection);
    auto* tries = new QTimer(send);
    QObject::connect(tries, &QTimer::timeout, send, [button, tries, pressing] {
        if (!button->isEnabled())
            return;
        tries->deleteLater();
        if (pressing)
            pressing();
        button->click();
    });
    tries->start(20);
    return true;
}

// argv: --child <node url> <settings dir> <late: 0|1> <before: nothing|history|send|confirmed> <delay ms> <cpus>
int childMain(int argc, char** argv)
{
    // Before any thread or child is made, as a taskset around the program would.
    const int cpus = std::atoi(argv[7]);
    if (cpus > 0 && pinToFirstCpus(cpus) == 0)
        return 1;
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromLocal8Bit(argv[3]));
    const QString url = QString::fromLocal8Bit(argv[2]);
    const bool late = QByteArray(argv[4]) == "1";
    const Before before = QByteArray(argv[5]) == "history" ? Before::History
        : QByteArray(argv[5]) == "send"                    ? Before::Send
        : QByteArray(argv[5]) == "confirmed"               ? Before::Confirmed
                                                           : Before::Nothing;
    const int delayMs = std::atoi(argv[6]);

    // As the program starts (qMain), kept to loopback, its endpoint the local node.
    WalletStartup startup;
    startup.prepareBeforeApplication();
    QApplication app(argc, argv);
    applyApplicationIdentity();
    keepToLoopback();
    ScriptedPrompt prompt;
    if (!startup.build())
        return 1;
    startup.walletWidget()->setRpcEndpoint(url);
    QAction* exit = exitAction(startup.mainWindow());
    if (!exit)
        return 1;
    prompt.onCall = [&prompt, before, exit](const ScriptedPrompt::Call& call) {
        if (call.kind != QLatin1String("question"))
            return;
        prompt.answerButton(QMessageBox::Yes);
        if (before == Before::Confirmed && call.title == QLatin1String("Confirm Transaction")) {
            QTimer::singleShot(kAfterYesMs, exit, [exit] {
                stamp("exit");
                exit->trigger();
            });
        }
    };

    // Once the monitor has followed the new block (and the send is through), the node turns
    // late; the exit's delay runs from then, or with a late node from a moment the monitor
    // waits in its local loop (History's child out too).
    const quint16 port = quint16(QUrl(url).port());
    const qint64 head = LocalChainNode::callAt(port, QStringLiteral("chain.getHead"), {}, nullptr)
                            .toObject()
                            .value(QStringLiteral("height"))
                            .toInteger(-1);
    WalletDatabase* database = startup.walletDatabase();
    auto followed = [database, head] {
        const QList<WalletTx> rows = database->listTransactionsInState(TxState::kConfirmed);
        return !rows.isEmpty() && std::all_of(rows.cbegin(), rows.cend(), [head](const WalletTx& row) {
            return row.confirmations == head - row.blockHeight + 1;
        });
    };
    bool sent = before != Before::Send;
    bool turned = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, &app, [&, exit] {
        if (!sent || !followed())
            return;
        if (!turned) {
            turned = true;
            if (before == Before::History)
                wallettabs::show(startup.walletWidget(), QStringLiteral("History"));
            if (before == Before::Confirmed) {
                // The node turns late as Send is pressed: Yes is followed by its nonce read.
                poll.stop();
                if (!sendThroughTab(startup.walletWidget(), startup.walletEngine(), nullptr, [port] {
                        LocalChainNode::callAt(port, QStringLiteral("test.setStall"), {kLateMs}, nullptr);
                    }))
                    QCoreApplication::exit(1);
                return;
            }
            if (late)
                LocalChainNode::callAt(port, QStringLiteral("test.setStall"), {kLateMs}, nullptr);
        }
        if (late && !monitorWaiting(startup.rpcClient()))
            return;
        if (before == Before::History && !backendChildRunning())
            return;
        poll.stop();
        QTimer::singleShot(delayMs, &app, [exit] {
            stamp("exit");
            exit->trigger();
        });
    });
    QObject::connect(startup.walletEngine(), &WalletEngine::openingFinished, &app, [&] {
        poll.start();
        if (before == Before::Send
            && !sendThroughTab(startup.walletWidget(), startup.walletEngine(), [&sent] { sent = true; }))
            QCoreApplication::exit(1);
    });
    startup.show();
    const int code = QApplication::exec();
    stamp("loop-ended");
    startup.shutdown();
    stamp("shut-down");
    // Measured only where the exit came while the confirmed transfer's nonce read was out.
    if (before == Before::Confirmed && !prompt.kindsAndTitles().contains(QStringLiteral("warning:Transfer Not Sent")))
        return 1;
    return code;
}

// ---- Parent: the store, the node and the runs ----

struct Account
{
    QString id;
    QString address;
};

struct Sent
{
    QString hash;
    QByteArray raw;
    qint64 nonce = 0;
};

QString blockHashAt(const LocalChainNode& node, qint64 height)
{
    return node.call(QStringLiteral("chain.getBlockByNumber"), {QString::number(height), false})
        .toObject()
        .value(QStringLiteral("hash"))
        .toString();
}

// One transfer's intent and row as a send that reached the node leaves them, then where
// the monitor took it: FINAL, or CONFIRMED, in the block at `height`.
bool recordTransfer(WalletDatabase& db, const Account& from, const Account& to, const Sent& sent, qint64 height,
                    const QString& blockHash, qint64 head, bool final)
{
    const LeftIntent left{QStringLiteral("bench-%1").arg(sent.nonce), from.id, from.address, to.address, kQvl,
                          sent.nonce, -1, QString()};
    if (left.writeTo(db).isEmpty())
        return false;
    const std::optional<SendIntent> intent = SendIntents::byKey(&db, from.id, left.key);
    if (!intent || !SendIntents::recordSent(&db, left.placeholder(), sent.hash, TxState::kBroadcast, sent.raw, nullptr))
        return false;
    SendIntents::keepSignedHash(&db, *intent, sent.hash);
    const int confirmations = int(head - height + 1);
    if (final)
        return SendIntents::recordFinal(&db, sent.hash, sent.hash, height, blockHash, confirmations);
    WalletTx tx = db.getTransaction(sent.hash);
    tx.state = TxState::kConfirmed;
    tx.blockHeight = height;
    tx.blockHash = blockHash;
    tx.confirmations = confirmations;
    return db.updateTransaction(sent.hash, tx);
}

// Alice, funded, and Bob on the node and in the store; Alice's transfers to Bob go to the
// node as she signs them (the node checks no signature).
struct Chain
{
    LocalChainNode node;
    Account alice;
    Account bob;

    Sent send() const
    {
        Sent sent;
        sent.nonce = node.nonce(alice.address, true);
        sent.raw = LocalChainNode::unsignedTransfer(alice.address, bob.address, kQvl, sent.nonce);
        QString error;
        sent.hash = node.call(QStringLiteral("tx.sendRawTransaction"), {QString::fromLatin1(sent.raw.toHex())}, &error)
                        .toObject()
                        .value(QStringLiteral("tx_hash"))
                        .toString();
        if (!error.isEmpty())
            std::fprintf(stderr, "send refused: %s\n", qPrintable(error));
        return sent;
    }

    // The two accounts made by the backend, and 50 transfers in block 1 a dozen blocks deep.
    bool makeStore(const QString& dataDir)
    {
        WalletEngine engine(nullptr);
        if (!node.isRunning() || !engine.openWallet(QDir(dataDir).filePath(QStringLiteral("wallets.json"))))
            return false;
        const WalletAccount a = engine.createAccount(QStringLiteral("Alice"), 4099);
        const WalletAccount b = engine.createAccount(QStringLiteral("Bob"), 4099);
        alice = {a.accountId, a.address};
        bob = {b.accountId, b.address};
        if (a.address.isEmpty() || b.address.isEmpty() || !node.fund(alice.address, 10000 * quint64(kQvl)))
            return false;
        std::vector<Sent> finals;
        for (int i = 0; i < kFinalRows; ++i)
            finals.push_back(send());
        if (node.mineBlock() != 1 || node.mineBlock(12) != 13)
            return false;
        WalletDatabase db(QDir(dataDir).filePath(QStringLiteral("wallet.db")));
        const QString block = blockHashAt(node, 1);
        return db.initialize() && std::all_of(finals.cbegin(), finals.cend(), [&](const Sent& sent) {
            return !sent.hash.isEmpty() && recordTransfer(db, alice, bob, sent, 1, block, 13, true);
        });
    }

    // Five more, each in a block of its own, CONFIRMED in the store; then one more block.
    bool addFollowed(const QString& dataDir)
    {
        WalletDatabase db(QDir(dataDir).filePath(QStringLiteral("wallet.db")));
        if (!db.initialize())
            return false;
        std::vector<std::pair<Sent, qint64>> confirmed;
        for (int i = 0; i < kConfirmedRows; ++i) {
            const Sent sent = send();
            confirmed.emplace_back(sent, node.mineBlock());
        }
        const qint64 head = node.headHeight();
        for (const auto& [sent, height] : confirmed) {
            if (sent.hash.isEmpty()
                || !recordTransfer(db, alice, bob, sent, height, blockHashAt(node, height), head, false))
                return false;
        }
        return node.mineBlock() == head + 1 && db.listTransactionsInState(TxState::kFinal).size() == kFinalRows
            && db.listTransactionsInState(TxState::kConfirmed).size() == kConfirmedRows;
    }
};

bool copyStore(const QString& from, const QString& to)
{
    QDir().mkpath(to);
    for (const QString& name : {QStringLiteral("wallets.json"), QStringLiteral("wallet.db")}) {
        if (!QFile::copy(QDir(from).filePath(name), QDir(to).filePath(name)))
            return false;
    }
    return true;
}

struct Run
{
    double exitMs = -1;     // File > Exit to the end of the process
    double loopMs = -1;     // ... to the end of the event loop
    double shutdownMs = -1; // ... to the end of the shutdown
};

Run runOnce(const QString& temp, const QString& dataDir, const QString& url, bool late, const char* before,
            int delayMs, int cpus)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUORVEL_WALLET_DATA_DIR"), dataDir);
    env.insert(QStringLiteral("QUORVEL_WALLET_PYTHON"), kRealPython);
    env.insert(QStringLiteral("QUORVEL_REPO_ROOT"), QStringLiteral(QUORVEL_SOURCE_ROOT));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false;*.warning=false"));
    QProcess child;
    child.setProcessEnvironment(env);
    QStringList args{QStringLiteral("--child"), url, QDir(temp).filePath(QStringLiteral("settings")),
                     late ? QStringLiteral("1") : QStringLiteral("0"), QString::fromLatin1(before),
                     QString::number(delayMs), QString::number(cpus)};
    child.start(QCoreApplication::applicationFilePath(), args);
    Run run;
    const bool ended = child.waitForFinished(kChildLimitMs);
    const long long end = firstpaint::monotonicNs();
    if (!ended || child.exitCode() != 0) {
        std::fprintf(stderr, "wallet run failed: %s\n", child.readAllStandardError().constData());
        child.kill();
        child.waitForFinished();
        return run;
    }
    long long exitAt = 0;
    long long loopAt = 0;
    long long downAt = 0;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 2)
            continue;
        const long long at = parts[1].toLongLong();
        if (parts[0] == "exit")
            exitAt = at;
        else if (parts[0] == "loop-ended")
            loopAt = at;
        else if (parts[0] == "shut-down")
            downAt = at;
    }
    if (exitAt == 0)
        return run;
    run.exitMs = (end - exitAt) / 1e6;
    run.loopMs = (loopAt - exitAt) / 1e6;
    run.shutdownMs = (downAt - exitAt) / 1e6;
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc >= 8 && QByteArray(argv[1]) == "--child")
        return childMain(argc, argv);
    int cpus = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "--cpus") == 0)
            cpus = std::atoi(argv[++i]);
    }

    QTemporaryDir temp;
    isolateBench(temp.path(), QStringLiteral("bench_exit"));
    QCoreApplication app(argc, argv);
    keepToLoopback();
    Chain chain;
    const QString store = temp.filePath(QStringLiteral("store"));
    QDir().mkpath(store);
    if (!chain.makeStore(store)) {
        std::fprintf(stderr, "store setup failed\n");
        return 1;
    }
    LocalChainNode& node = chain.node;

    struct Case
    {
        const char* name;
        bool late;
        const char* before;
    };
    const Case cases[] = {
        {"node answering at once", false, "nothing"},
        {"node then 3 s late", true, "nothing"},
        {"3 s late, History fetching", true, "history"},
        {"3 s late after a send", true, "send"},
        {"3 s late, 0.3 s after Yes", true, "confirmed"},
    };
    std::printf("File > Exit to the end of the process, %d FINAL and %d CONFIRMED transfers followed, no send out, "
                "%d fresh processes each%s (target: at most %.0f ms)\n",
                kFinalRows, kConfirmedRows, kRuns,
                cpus > 0 ? qPrintable(QStringLiteral(", pinned to %1 CPU(s)").arg(cpus)) : "", kTargetMs);
    double fastMedian = 0;
    int index = 0;
    for (const Case& c : cases) {
        QList<double> exits;
        QList<double> loops;
        QList<double> downs;
        for (int i = 0; i < kRuns; ++i) {
            // The run's wallet makes the node late itself, once it has followed the new block.
            const QString dir = temp.filePath(QStringLiteral("run-%1").arg(index++));
            if (!node.setStall(0) || !copyStore(store, dir) || !chain.addFollowed(dir))
                return 1;
            const Run run = runOnce(temp.path(), dir, node.url().toString(), c.late, c.before, 200 + i * kSpreadMs,
                                    cpus);
            if (run.exitMs < 0)
                return 1;
            exits << run.exitMs;
            loops << run.loopMs;
            downs << run.shutdownMs;
        }
        const QList<double> sorted = [&] {
            QList<double> s = exits;
            std::sort(s.begin(), s.end());
            return s;
        }();
        const double mid = median(exits);
        if (!c.late)
            fastMedian = mid;
        std::printf("  %-28s median %7.1f ms (min %6.1f, max %7.1f; %.2fx the answering node), event loop ended "
                    "%6.1f ms, shutdown done %6.1f ms; %s\n",
                    c.name, mid, sorted.first(), sorted.last(), fastMedian > 0 ? mid / fastMedian : 1.0,
                    median(loops), median(downs), sorted.last() <= kTargetMs ? "within target" : "OVER TARGET");
        QStringList each;
        for (qsizetype i = 0; i < exits.size(); ++i)
            each << QStringLiteral("%1 (%2/%3)").arg(exits[i], 0, 'f', 0).arg(loops[i], 0, 'f', 0).arg(downs[i], 0, 'f', 0);
        std::printf("  %-28s runs, ms (loop ended/shutdown done): %s\n", "", qPrintable(each.join(QLatin1Char(' '))));
        std::fflush(stdout);
    }
    node.setStall(0);
    return 0;
}
