// The wallet's real start-up in this process, with a watchdog thread that posts an event
// to the GUI thread every 2 ms and records every wait over 40 ms, through scripted
// scenarios against the local chain node (tests/support/local_chain_node.py):
//
//   idle with a fast node, a slow one (3 s a reply), a silent one (accepts, never
//   answers) and a refusing one (closed port); idle with 1 000 accounts; balance
//   replies with 10 000 accounts; every tab made, then Refresh and Settings' Save,
//   with 10 000 accounts; typing an address on Send; typing an amount and an address
//   on Send with 10 000 past FINAL sends of the account; sending; History with
//   100 000 items; the Mining tab shown; a send to the slow node while History (10 000
//   transfers on that node), a row's details and Receive's QR are opened, the window
//   repainted every 16 ms.
//
// Waits are counted from the end of the window's first paint. Prints, per scenario, the
// longest wait and the number of waits over 40 ms and of at least 50 ms (the target is
// none); the balance-reply scenarios also print the screens' mean work per reply, for
// 10 000 accounts as a multiple of that for 3. The pool's web API is a closed loopback port; nothing leaves 127.0.0.1.
// Under a scenario's line, its longest wait and the other waits over 40 ms (five at most)
// are told apart by where they went (WaitTrace): the GUI thread's time on the CPU, ready
// to run and asleep; the events it was in and the system call it slept in, as looked at
// while it waited; its events of 2 ms or more; and what the wallet's other threads and
// child processes ran meanwhile. With QUORVEL_BENCH_STACKS=1 the GUI thread's stack is
// also sampled every 10 ms of a wait past 10 ms and printed there, symbolised.
//
// With --cpus N the process pins itself to its first N CPUs before the application
// object exists, as on a machine of N CPUs (Qt sizes its global pool from them).
//
//   bench_responsiveness [scenario-name-part] [--cpus N]
#include "BenchStore.h"
#include "HistoryRecords.h"
#include "LocalChainNode.h"
#include "MiningDashboardWidget.h"
#include "ModalAnswerer.h"
#include "PinnedCpus.h"
#include "QuorvelRpcClient.h"
#include "TransactionStates.h"
#include "ScriptedPrompt.h"
#include "SendWidget.h"
#include "TestRpcNode.h"
#include "WaitTrace.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"
#include "WalletStartup.h"
#include "WalletWidget.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

constexpr int kPostEveryMs = 2;
constexpr double kRecordOverMs = 40;
constexpr double kFreezeMs = 50;
constexpr int kIdleMs = 12000;       // two balance polls, a monitor poll, two status ticks
constexpr int kHistoryItems = 100000;
constexpr int kSlowHistoryItems = 10000;
constexpr int kRepaintEveryMs = 16;
constexpr int kManyAccounts = 10000;
constexpr int kTimedReplies = 300;
constexpr int kPastSends = 10000;
constexpr char kManyAccountsName[] = "balance replies, 10 000 accounts";
constexpr char kManyRefreshedName[] = "every tab, Refresh and Save, 10 000 accounts";
constexpr char kManyRenamedName[] = "a rename, 10 000 accounts";
constexpr quint64 kQvl = 1000000000ULL;
const QEvent::Type kProbeEvent = QEvent::Type(QEvent::User + 726);

constexpr int kWaitsDescribed = 5;

qint64 nowNs()
{
    return WaitTrace::nowNs();
}

// Hands every event the GUI thread delivers to the trace, timed.
class TracedApplication : public QApplication
{
public:
    TracedApplication(int& argc, char** argv, WaitTrace* trace)
        : QApplication(argc, argv)
        , m_trace(trace)
    {
    }
    bool notify(QObject* receiver, QEvent* event) override
    {
        if (QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        WaitTrace::Dispatch dispatch = m_trace->begin(receiver, event);
        const bool done = QApplication::notify(receiver, event);
        m_trace->end(dispatch);
        return done;
    }

private:
    WaitTrace* m_trace;
};

// Lives on the GUI thread: notes when each probe is delivered.
class ProbeReceiver : public QObject
{
public:
    std::atomic<qint64> handled{0};
    std::atomic<qint64> handledAtNs{0};

protected:
    bool event(QEvent* event) override
    {
        if (event->type() != kProbeEvent)
            return QObject::event(event);
        handledAtNs = nowNs();
        ++handled;
        return true;
    }
};

class Watchdog : public QThread
{
public:
    Watchdog(ProbeReceiver* receiver, WaitTrace* trace)
        : m_receiver(receiver)
        , m_trace(trace)
    {
        setObjectName(QStringLiteral("watchdog"));
    }
    void finish()
    {
        m_stop = true;
        wait();
    }
    void setRecording(bool on)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_recording = on;
        if (on) {
            m_waits.clear();
            m_longest = WaitTrace::Wait();
            m_origin = nowNs();
        }
    }
    // The waits over 40 ms while recording, in order.
    std::vector<WaitTrace::Wait> waits()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waits;
    }
    // The longest wait while recording, of any length.
    WaitTrace::Wait longest()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_longest;
    }
    qint64 origin()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_origin;
    }

protected:
    void run() override
    {
        qint64 posted = 0;
        while (!m_stop) {
            const qint64 sent = nowNs();
            m_trace->posted(sent);
            QCoreApplication::postEvent(m_receiver, new QEvent(kProbeEvent));
            ++posted;
            while (m_receiver->handled.load() < posted && !m_stop) {
                QThread::usleep(200);
                if (m_recording)
                    m_trace->waiting(sent, nowNs());
            }
            const qint64 handledNs = m_receiver->handledAtNs.load();
            const double waitMs = (handledNs - sent) / 1e6;
            if (m_recording) {
                std::lock_guard<std::mutex> lock(m_mutex);
                const bool longest = handledNs - sent > m_longest.handledNs - m_longest.postNs;
                if (waitMs > kRecordOverMs || longest) {
                    const WaitTrace::Wait wait = m_trace->finished(sent, handledNs);
                    if (waitMs > kRecordOverMs)
                        m_waits.push_back(wait);
                    if (longest)
                        m_longest = wait;
                }
            }
            QThread::msleep(kPostEveryMs);
        }
    }

private:
    ProbeReceiver* m_receiver;
    WaitTrace* m_trace;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::atomic<bool> m_recording{false};
    std::vector<WaitTrace::Wait> m_waits;
    WaitTrace::Wait m_longest;
    qint64 m_origin = 0;
};

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(10);
    }
    return true;
}

// Calls back at the end of the watched window's first paint.
class FirstPaint : public QObject
{
public:
    explicit FirstPaint(QWidget* window)
        : QObject(window)
    {
        window->installEventFilter(this);
    }
    bool seen = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !seen) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, [this]() { seen = true; });
        }
        return false;
    }
};

// A node that takes connections and never answers.
class SilentNode : public QTcpServer
{
public:
    SilentNode()
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket* socket = nextPendingConnection())
                socket->setParent(this);
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/rpc").arg(serverPort()); }
};

// An interpreter that answers "fetch_history" from a prepared file and hands every
// other request to the real one.
QString writeHistoryInterpreter(const QString& dir, const QString& replyPath)
{
    const QString script = QDir(dir).filePath(QStringLiteral("history-python.py"));
    QFile py(script);
    if (!py.open(QIODevice::WriteOnly))
        return QString();
    py.write(QStringLiteral("import json, os, subprocess, sys\n"
                            "if sys.argv[1:2] == ['-c']:\n"
                            "    os.execv('/usr/bin/python3', ['/usr/bin/python3'] + sys.argv[1:])\n"
                            "data = sys.stdin.buffer.read()\n"
                            "try:\n"
                            "    op = json.loads(data).get('op')\n"
                            "except ValueError:\n"
                            "    op = None\n"
                            "if op == 'fetch_history':\n"
                            "    with open('%1', 'rb') as f:\n"
                            "        sys.stdout.buffer.write(f.read())\n"
                            "    sys.exit(0)\n"
                            "done = subprocess.run(['/usr/bin/python3'] + sys.argv[1:], input=data)\n"
                            "sys.exit(done.returncode)\n")
                 .arg(replyPath)
                 .toUtf8());
    py.close();
    const QString wrapper = QDir(dir).filePath(QStringLiteral("history-python"));
    QFile sh(wrapper);
    if (!sh.open(QIODevice::WriteOnly))
        return QString();
    sh.write(QStringLiteral("#!/bin/sh\nexec /usr/bin/python3 '%1' \"$@\"\n").arg(script).toUtf8());
    sh.close();
    sh.setPermissions(sh.permissions() | QFileDevice::ExeOwner);
    return wrapper;
}

bool writeHistoryReply(const QString& path, const QList<WalletAccount>& accounts)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly)
        && file.write(syntheticHistoryReply(kHistoryItems, [&accounts](int i) {
               return accounts.isEmpty() ? QString() : accounts.at(i % accounts.size()).address;
           })) > 0;
}

struct Result
{
    QString name;
    bool ok = false;
    double longestMs = 0;
    int over40 = 0;
    int atLeast50 = 0;
    QString note;
    QString where;   // the longest wait and the others over 40 ms, told apart
};

double lengthMs(const WaitTrace::Wait& wait)
{
    return (wait.handledNs - wait.postNs) / 1e6;
}

// The longest wait first, then the other waits over 40 ms, longest first.
QString describeWaits(const WaitTrace& trace, const WaitTrace::Wait& longest, std::vector<WaitTrace::Wait> waits,
                      qint64 origin)
{
    if (longest.handledNs == 0)
        return QString();
    std::sort(waits.begin(), waits.end(),
              [](const WaitTrace::Wait& a, const WaitTrace::Wait& b) { return lengthMs(a) > lengthMs(b); });
    QString text = trace.describe(longest, origin);
    int shown = 1;
    for (const WaitTrace::Wait& wait : waits) {
        if (shown >= kWaitsDescribed)
            break;
        if (wait.postNs == longest.postNs)
            continue;
        text += trace.describe(wait, origin);
        ++shown;
    }
    return text;
}

// One start-up as the program does it, on its own data directory, pointed at `url`.
class Session
{
public:
    Session(const QString& dir, const QString& url, const QString& storeFrom)
    {
        QDir().mkpath(dir);
        if (!storeFrom.isEmpty())
            QFile::copy(storeFrom, QDir(dir).filePath(QStringLiteral("wallets.json")));
        qputenv("QUORVEL_WALLET_DATA_DIR", dir.toLocal8Bit());
        if (!startup.build())
            return;
        startup.rpcClient()->setEndpoint(url);
        startup.walletWidget()->setRpcEndpoint(url);
        paint = new FirstPaint(startup.mainWindow());
        startup.mainWindow()->resize(1100, 750);
        startup.show();
        built = waitFor([this]() { return paint->seen; }, 10000);
    }
    ~Session() { startup.shutdown(); }

    bool opened() { return waitFor([this]() { return !startup.walletEngine()->isOpening(); }, 60000); }
    QWidget* page(const char* name) const { return startup.walletWidget()->findChild<QWidget*>(QLatin1String(name)); }
    void showTab(const QString& text)
    {
        auto* tabs = startup.walletWidget()->findChild<QTabWidget*>();
        for (int i = 0; i < tabs->count(); ++i) {
            if (tabs->tabText(i) == text)
                tabs->setCurrentIndex(i);
        }
    }

    WalletStartup startup;
    FirstPaint* paint = nullptr;
    bool built = false;
};

struct Scenario
{
    const char* name;
    QString url;
    QString store;                               // wallets.json to copy in, or empty
    std::function<QString(Session&)> script;     // empty note on success
    QString python = QStringLiteral("/usr/bin/python3");  // the interpreter the wallet is given
    std::function<bool(const QString& dir)> before = nullptr;   // fills the data directory, if set
};

Result runScenario(const Scenario& scenario, Watchdog& watchdog, const WaitTrace& trace, const QString& dir)
{
    Result result;
    result.name = QLatin1String(scenario.name);
    watchdog.setRecording(false);
    qputenv("QUORVEL_WALLET_PYTHON", scenario.python.toLocal8Bit());
    QDir().mkpath(dir);
    if (scenario.before && !scenario.before(dir)) {
        result.note = QStringLiteral("could not fill the data directory");
        return result;
    }
    {
        Session session(dir, scenario.url, scenario.store);
        if (!session.built) {
            result.note = QStringLiteral("no first paint");
            return result;
        }
        watchdog.setRecording(true);
        result.note = scenario.script(session);
        watchdog.setRecording(false);
    }
    const std::vector<WaitTrace::Wait> waits = watchdog.waits();
    const WaitTrace::Wait longest = watchdog.longest();
    result.longestMs = lengthMs(longest);
    for (const WaitTrace::Wait& w : waits) {
        ++result.over40;
        result.atLeast50 += lengthMs(w) >= kFreezeMs;
    }
    result.where = describeWaits(trace, longest, waits, watchdog.origin());
    result.ok = result.note.isEmpty();
    return result;
}

QString idle(Session& s)
{
    if (!s.opened())
        return QStringLiteral("store did not open");
    QTest::qWait(kIdleMs);
    return QString();
}

QString typeAddress(Session& s, const QString& address)
{
    if (!s.opened())
        return QStringLiteral("store did not open");
    s.showTab(QStringLiteral("Send"));
    auto* recipient = s.startup.walletWidget()->findChild<QLineEdit*>(QStringLiteral("recipientEdit"));
    if (!recipient)
        return QStringLiteral("no recipient field");
    recipient->setFocus();
    QTest::qWait(200);
    for (const QChar c : address) {
        QTest::keyClicks(recipient, QString(c));
        QTest::qWait(60);
    }
    QTest::qWait(1500);
    return recipient->text() == address ? QString() : QStringLiteral("typed text differs");
}

// An amount, then a recipient, typed key by key on Send, with the monitor running.
QString typeAmountAndRecipient(Session& s, const QString& address)
{
    if (!s.opened())
        return QStringLiteral("store did not open");
    s.showTab(QStringLiteral("Send"));
    QWidget* root = s.startup.walletWidget();
    auto* recipient = root->findChild<QLineEdit*>(QStringLiteral("recipientEdit"));
    auto* amount = root->findChild<QWidget*>(QStringLiteral("amountSpin"));
    QLineEdit* amountEdit = amount ? amount->findChild<QLineEdit*>() : nullptr;
    if (!recipient || !amountEdit)
        return QStringLiteral("send form not found");
    amountEdit->setFocus();
    amountEdit->selectAll();
    QTest::qWait(200);
    for (const QChar c : QStringLiteral("1.25")) {
        QTest::keyClicks(amountEdit, QString(c));
        QTest::qWait(60);
    }
    recipient->setFocus();
    for (const QChar c : address) {
        QTest::keyClicks(recipient, QString(c));
        QTest::qWait(60);
    }
    QTest::qWait(kIdleMs);
    return recipient->text() == address ? QString() : QStringLiteral("typed text differs");
}

// `count` transfers of the account, each sent with its intent and FINAL long ago, as
// years of use leave them.
bool seedPastSends(const QString& dir, const WalletAccount& from, const QString& to, int count)
{
    WalletDatabase db(QDir(dir).filePath(QStringLiteral("wallet.db")));
    if (!db.initialize())
        return false;
    WalletDatabase::ScopedTransaction unit(&db);
    const qint64 then = QDateTime::currentMSecsSinceEpoch() - 400LL * 24 * 3600 * 1000;
    for (int i = 0; i < count; ++i) {
        const QString hash = QStringLiteral("0xa%1").arg(QString::number(i + 1, 16), 63, QLatin1Char('0'));
        WalletTx row;
        row.txid = hash;
        row.direction = TxDirection::kOut;
        row.fromAccountId = from.accountId;
        row.toAddress = to;
        row.amount = qint64(kQvl);
        row.fee = 21000;
        row.state = TxState::kFinal;
        row.firstSeenAt = then + i * 60000LL;
        row.lastUpdateAt = row.firstSeenAt;
        row.blockHeight = i + 1;
        row.blockHash = QStringLiteral("0xb%1").arg(QString::number(i + 1, 16), 63, QLatin1Char('0'));
        row.confirmations = 10;
        const QJsonObject request{{QStringLiteral("from_address"), from.address},
                                  {QStringLiteral("to_address"), to},
                                  {QStringLiteral("amount"), QStringLiteral("1")},
                                  {QStringLiteral("gas_limit"), 21000},
                                  {QStringLiteral("max_fee"), 1},
                                  {QStringLiteral("nonce"), i}};
        SendIntent intent;
        intent.txid = hash;
        intent.key = QStringLiteral("past-%1").arg(i);
        intent.accountId = from.accountId;
        intent.fromAddress = from.address;
        intent.operation = QStringLiteral("send_transaction");
        intent.request = QJsonDocument(request).toJson(QJsonDocument::Compact);
        intent.nonce = i;
        intent.attempts = 1;
        intent.createdAt = row.firstSeenAt;
        intent.signedHashes = {hash};
        if (!db.addTransaction(row) || !db.addSendIntent(intent))
            return false;
    }
    return unit.commit();
}

QString sendOnce(Session& s, LocalChainNode& node, const QString& to)
{
    if (!s.opened())
        return QStringLiteral("store did not open");
    const QList<WalletAccount> accounts = s.startup.walletEngine()->listAccounts();
    if (accounts.isEmpty())
        return QStringLiteral("no account");
    s.showTab(QStringLiteral("Send"));
    QWidget* root = s.startup.walletWidget();
    auto* recipient = root->findChild<QLineEdit*>(QStringLiteral("recipientEdit"));
    auto* amount = root->findChild<QWidget*>(QStringLiteral("amountSpin"));
    auto* send = root->findChild<QPushButton*>(QStringLiteral("sendButton"));
    if (!recipient || !send)
        return QStringLiteral("send form not found");
    recipient->setText(to);
    if (auto* amountEdit = amount ? amount->findChild<QLineEdit*>() : nullptr) {
        amountEdit->selectAll();
        QTest::keyClicks(amountEdit, QStringLiteral("1.5"));
    }
    if (!waitFor([send]() { return send->isEnabled(); }, 20000))
        return QStringLiteral("Send never enabled");
    QTest::mouseClick(send, Qt::LeftButton);
    WalletDatabase* db = s.startup.walletDatabase();
    if (!waitFor([db]() { return !db->listTransactions(QString()).isEmpty(); }, 60000))
        return QStringLiteral("no transfer recorded");
    node.mineBlock();
    QTest::qWait(6000);
    return QString();
}

QString historyOf100k(Session& s)
{
    if (!s.opened())
        return QStringLiteral("store did not open");
    s.showTab(QStringLiteral("History"));
    QWidget* root = s.page("historyWidget");
    if (!root)
        return QStringLiteral("no history screen");
    auto* table = root->findChild<QAbstractItemView*>(QStringLiteral("historyTable"));
    auto* refresh = root->findChild<QPushButton*>(QStringLiteral("refreshButton"));
    if (!table || !refresh)
        return QStringLiteral("no history table");
    // The refresh that the store's opening started may still run: ask again until it is in.
    for (int tries = 0; tries < 60; ++tries) {
        if (waitFor([table]() { return table->model() && table->model()->rowCount() >= kHistoryItems; }, 2000))
            break;
        refresh->click();
    }
    if (table->model()->rowCount() < kHistoryItems)
        return QStringLiteral("history did not fill");
    QTest::qWait(6000);
    return QString();
}

// Two polls of the node with the Accounts tab shown; then the screens' work for one
// balance reply, timed over replies handed on by the engine one event-loop turn apart.
QString balanceReplies(Session& s, int count, double* perReplyMs)
{
    if (!s.opened())
        return QStringLiteral("store did not open");
    s.showTab(QStringLiteral("Accounts"));
    QTest::qWait(kIdleMs);
    WalletEngine* engine = s.startup.walletEngine();
    const QList<WalletAccount> accounts = engine->listAccounts();
    if (accounts.size() < count)
        return QStringLiteral("accounts missing");
    qint64 spentNs = 0;
    for (int i = 0; i < kTimedReplies; ++i) {
        Balance balance;
        balance.address = accounts.at(int((i * 7919LL) % accounts.size())).address;
        balance.amount = quint64(i + 1) * kQvl;
        QElapsedTimer timer;
        timer.start();
        emit engine->balanceUpdated(balance.address, balance);
        spentNs += timer.nsecsElapsed();
        QCoreApplication::processEvents();
    }
    *perReplyMs = spentNs / 1e6 / kTimedReplies;
    return QString();
}

// Every tab shown once, so each screen fills its lists of the accounts; then the
// toolbar's Refresh and Settings' Save, each handed to the event loop as a click is.
QString refreshAndSave(Session& s)
{
    if (!s.opened())
        return QStringLiteral("store did not open");
    for (const char* tab : {"Accounts", "Address Book", "Send", "Receive", "History", "Contracts", "Settings"}) {
        s.showTab(QLatin1String(tab));
        QTest::qWait(1500);
    }
    s.showTab(QStringLiteral("Accounts"));
    QTest::qWait(2000);
    QAction* refresh = nullptr;
    for (QAction* action : s.startup.walletWidget()->findChild<QToolBar*>(QStringLiteral("toolbar"))->actions()) {
        if (action->text() == QLatin1String("Refresh"))
            refresh = action;
    }
    if (!refresh)
        return QStringLiteral("no Refresh action");
    QTimer::singleShot(0, refresh, &QAction::trigger);
    QTest::qWait(3000);
    s.showTab(QStringLiteral("Settings"));
    QWidget* settings = s.page("settingsWidget");
    auto* save = settings ? settings->findChild<QPushButton*>(QStringLiteral("saveButton")) : nullptr;
    if (!save)
        return QStringLiteral("no Save button");
    QMetaObject::invokeMethod(save, &QPushButton::click, Qt::QueuedConnection);
    QTest::qWait(3000);
    return QString();
}

// Every tab shown once, then one account renamed: the engine lists the store again and
// says so for every account. Prints how long the rename took beside a listing alone.
QString renameOne(Session& s, QString* figure)
{
    if (!s.opened())
        return QStringLiteral("store did not open");
    for (const char* tab : {"Accounts", "Address Book", "Send", "Receive", "History", "Contracts", "Settings"}) {
        s.showTab(QLatin1String(tab));
        QTest::qWait(1500);
    }
    WalletEngine* engine = s.startup.walletEngine();
    const QList<WalletAccount> accounts = engine->listAccounts();
    if (accounts.isEmpty())
        return QStringLiteral("no account");
    QElapsedTimer timer;
    timer.start();
    if (!engine->reloadAccounts(false))
        return QStringLiteral("listing failed");
    const qint64 listing = timer.restart();
    if (!engine->renameAccount(accounts.first().accountId, QStringLiteral("Renamed")))
        return QStringLiteral("rename failed");
    const qint64 rename = timer.elapsed();
    *figure = QStringLiteral("rename %1 ms, a listing alone %2 ms").arg(rename).arg(listing);
    QTest::qWait(2000);
    return QString();
}

QString miningShown(Session& s)
{
    if (!s.opened())
        return QStringLiteral("store did not open");
    s.showTab(QStringLiteral("Accounts"));
    QTest::qWait(500);
    s.showTab(QStringLiteral("Mining"));
    QTest::qWait(5000);
    return QString();
}

// A send to a node that answers every request 3 s late; meanwhile History (its list
// from that node), the newest row's details and Receive's QR, with the window
// repainted every 16 ms throughout.
QString sendOnSlowNode(Session& s, const QString& to)
{
    if (!s.opened())
        return QStringLiteral("store did not open");
    QMainWindow* window = s.startup.mainWindow();
    QTimer repaint;
    QObject::connect(&repaint, &QTimer::timeout, window, [window]() { window->repaint(); });
    repaint.start(kRepaintEveryMs);

    s.showTab(QStringLiteral("Send"));
    QWidget* root = s.startup.walletWidget();
    auto* send = root->findChild<SendWidget*>();
    auto* recipient = root->findChild<QLineEdit*>(QStringLiteral("recipientEdit"));
    auto* amount = root->findChild<QWidget*>(QStringLiteral("amountSpin"));
    auto* sendButton = root->findChild<QPushButton*>(QStringLiteral("sendButton"));
    if (!send || !recipient || !amount || !sendButton)
        return QStringLiteral("send form not found");
    QObject scope;   // ends the connection with this function
    bool sent = false;
    QObject::connect(send, &SendWidget::transactionSent, &scope, [&sent]() { sent = true; });
    recipient->setText(to);
    amount->findChild<QLineEdit*>()->setText(QStringLiteral("1.5 QVL"));
    if (!waitFor([sendButton]() { return sendButton->isEnabled(); }, 120000))
        return QStringLiteral("Send never enabled");
    QTest::mouseClick(sendButton, Qt::LeftButton);

    s.showTab(QStringLiteral("History"));
    auto* table = root->findChild<QAbstractItemView*>(QStringLiteral("historyTable"));
    if (!table || !waitFor([table]() { return table->model()->rowCount() >= kSlowHistoryItems; }, 180000)) {
        auto* said = root->findChild<QLabel*>(QStringLiteral("fetchStatusLabel"));
        return QStringLiteral("history did not fill: %1").arg(said ? said->text() : QString());
    }
    auto detailsShown = std::make_shared<bool>(false);   // the answer may come after an early return
    ModalAnswerer::answerNext([detailsShown](QWidget* modal) {
        *detailsShown = true;
        modal->close();
    }, 120000);
    const QPoint cell = table->visualRect(table->model()->index(0, HistoryRecords::kHashColumn)).center();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell);

    s.showTab(QStringLiteral("Receive"));
    auto* qrStatus = root->findChild<QLabel*>(QStringLiteral("receiveQrStatusLabel"));
    if (!qrStatus || !waitFor([qrStatus]() { return qrStatus->text().startsWith(QLatin1String("QR ready.")); }, 60000))
        return QStringLiteral("no QR");
    if (!waitFor([detailsShown]() { return *detailsShown; }, 120000))
        return QStringLiteral("no details");
    if (!waitFor([&sent]() { return sent; }, 180000))
        return QStringLiteral("no send outcome");
    QTest::qWait(3000);
    return QString();
}

// What the scenarios share: the nodes, the stores and the prepared history.
struct Setup
{
    LocalChainNode node;
    LocalChainNode slowNode;
    LocalChainNode slowHistoryNode;   // 3 s a reply, with a long history of the store's accounts
    SilentNode silent;
    QString small;
    QString large;
    QString many;   // made only when its scenario runs
    QString to;
    WalletAccount from;
    QString figure;   // a scenario's own figure, printed after its line
    double fewRepliesMs = 0;
    QString historyPython;

    bool prepare(const QTemporaryDir& temp, const QString& only)
    {
        if (!node.isRunning() || !slowNode.isRunning() || !slowNode.setStall(3000) || !slowHistoryNode.isRunning()) {
            std::fprintf(stderr, "local chain node did not start\n");
            return false;
        }
        small = temp.filePath(QStringLiteral("small.json"));
        large = temp.filePath(QStringLiteral("large.json"));
        if (only.isEmpty() || QString::fromLatin1(kManyAccountsName).contains(only, Qt::CaseInsensitive)
            || QString::fromLatin1(kManyRefreshedName).contains(only, Qt::CaseInsensitive)
            || QString::fromLatin1(kManyRenamedName).contains(only, Qt::CaseInsensitive))
            many = temp.filePath(QStringLiteral("many.json"));
        if (!fillBenchStore(small, 3) || !fillBenchStore(large, 1000)
            || (!many.isEmpty() && !fillBenchStore(many, kManyAccounts))) {
            std::fprintf(stderr, "could not make the stores\n");
            return false;
        }
        QList<WalletAccount> accounts;
        {
            WalletEngine engine(nullptr);
            if (engine.openWallet(small))
                accounts = engine.listAccounts();
        }
        if (accounts.size() < 2)
            return false;
        node.fund(accounts.at(0).address, 1000 * kQvl);
        from = accounts.at(0);
        to = accounts.at(1).address;
        QString error;
        slowHistoryNode.call(QStringLiteral("test.seedHistory"), {accounts.at(0).address, to, kSlowHistoryItems}, &error);
        if (!error.isEmpty() || !slowHistoryNode.fund(accounts.at(0).address, 1000 * kQvl)
            || !slowHistoryNode.setStall(3000)) {
            std::fprintf(stderr, "could not seed the slow node's history: %s\n", qPrintable(error));
            return false;
        }
        const QString historyReply = temp.filePath(QStringLiteral("history.json"));
        historyPython = writeHistoryInterpreter(temp.path(), historyReply);
        return writeHistoryReply(historyReply, accounts) && !historyPython.isEmpty();
    }

    std::vector<Scenario> scenarios()
    {
        const QString fast = node.url().toString();
        return {
            {"idle, fast node", fast, small, idle},
            {"idle, slow node (3 s)", slowNode.url().toString(), small, idle},
            {"idle, silent node", silent.url(), small, idle},
            {"idle, refusing node", TestRpcNode::closedUrl(), small, idle},
            {"idle, 1 000 accounts", fast, large, idle},
            {"balance replies, 3 accounts", fast, small, [this](Session& s) {
                 const QString note = balanceReplies(s, 3, &fewRepliesMs);
                 figure = QStringLiteral("work per balance reply: %1 ms (mean of %2)")
                              .arg(fewRepliesMs, 0, 'f', 3)
                              .arg(kTimedReplies);
                 return note;
             }},
            {kManyAccountsName, fast, many, [this](Session& s) {
                 double ms = 0;
                 const QString note = balanceReplies(s, kManyAccounts, &ms);
                 figure = QStringLiteral("work per balance reply: %1 ms (mean of %2), %3 x that of 3 accounts")
                              .arg(ms, 0, 'f', 3)
                              .arg(kTimedReplies)
                              .arg(fewRepliesMs > 0 ? ms / fewRepliesMs : 0.0, 0, 'f', 1);
                 return note;
             }},
            {kManyRefreshedName, fast, many, refreshAndSave},
            {kManyRenamedName, fast, many, [this](Session& s) { return renameOne(s, &figure); }},
            {"typing an address on Send", fast, small, [this](Session& s) { return typeAddress(s, to); }},
            {"typing on Send, 10 000 past sends", fast, small,
             [this](Session& s) { return typeAmountAndRecipient(s, to); }, QStringLiteral("/usr/bin/python3"),
             [this](const QString& dir) { return seedPastSends(dir, from, to, kPastSends); }},
            {"sending", fast, small, [this](Session& s) { return sendOnce(s, node, to); }},
            {"History with 100 000 items", fast, small, historyOf100k, historyPython},
            {"the Mining tab shown", fast, small, miningShown},
            {"send, History, QR and details, slow node", slowHistoryNode.url().toString(), small,
             [this](Session& s) { return sendOnSlowNode(s, to); }},
        };
    }
};

void isolate(const QTemporaryDir& temp)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QUORVEL_WALLET_PYTHON", "/usr/bin/python3");
    qputenv("QUORVEL_REPO_ROOT", QByteArray(QUORVEL_SOURCE_ROOT));
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, temp.filePath(QStringLiteral("settings")));
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.warning=false"));
}

} // namespace

int main(int argc, char** argv)
{
    QString only;
    int cpus = 0;
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--cpus") == 0 && i + 1 < argc)
            cpus = std::atoi(argv[++i]);
        else
            only = QString::fromLocal8Bit(argv[i]);
    }
    const int pinned = cpus > 0 ? pinToFirstCpus(cpus) : 0;
    if (cpus > 0 && pinned == 0) {
        std::perror("sched_setaffinity");
        return 1;
    }
    QTemporaryDir temp;
    isolate(temp);
    WaitTrace trace(qEnvironmentVariableIntValue("QUORVEL_BENCH_STACKS") == 1);
    TracedApplication app(argc, argv, &trace);
    applyApplicationIdentity();
    MiningDashboardWidget::setPoolForTests({QStringLiteral("http://127.0.0.1:9"), 2000});
    ScriptedPrompt prompt;
    prompt.onCall = [&prompt](const ScriptedPrompt::Call& call) {
        if (call.kind == QLatin1String("question"))
            prompt.answerButton(QMessageBox::Yes);
    };
    Setup setup;
    if (!setup.prepare(temp, only))
        return 1;

    ProbeReceiver receiver;
    Watchdog watchdog(&receiver, &trace);
    watchdog.start();
    if (pinned > 0)
        std::printf("pinned to %d CPU(s); Qt's global pool: %d threads\n", pinned,
                    QThreadPool::globalInstance()->maxThreadCount());
    std::printf("waits of the GUI thread over %.0f ms, from the end of the first paint (target: none >= %.0f ms)\n",
                kRecordOverMs, kFreezeMs);
    int index = 0;
    for (const Scenario& scenario : setup.scenarios()) {
        ++index;
        if (!only.isEmpty() && !QString::fromLatin1(scenario.name).contains(only, Qt::CaseInsensitive))
            continue;
        const Result r = runScenario(scenario, watchdog, trace, temp.filePath(QStringLiteral("data-%1").arg(index)));
        std::printf("  %-28s longest %7.1f ms, waits > 40 ms: %3d, >= 50 ms: %3d%s%s\n", qPrintable(r.name),
                    r.longestMs, r.over40, r.atLeast50, r.ok ? "" : "  (incomplete: ",
                    r.ok ? "" : qPrintable(r.note + QLatin1Char(')')));
        if (!setup.figure.isEmpty())
            std::printf("  %-28s %s\n", "", qPrintable(std::exchange(setup.figure, QString())));
        std::printf("%s", qPrintable(r.where));
        std::fflush(stdout);
    }
    watchdog.finish();
    return 0;
}
