// The program's own window on a machine of one CPU (or of two, with "--cpus 2"): the
// process pins itself before its application object exists, so Qt's global pool has as
// many threads as such a machine gives it. The window is large enough that the raster
// engine splits its fills over that pool and waits for them.
#include "ChainWallet.h"
#include "FaultRelay.h"
#include "HistoryRecords.h"
#include "MiningDashboardWidget.h"
#include "ModalAnswerer.h"
#include "PinnedCpus.h"
#include "QuorvelRpcClient.h"
#include "ScriptedPrompt.h"
#include "SendWidget.h"
#include "TestEnv.h"
#include "TestRpcNode.h"
#include "WalletEngine.h"
#include "WalletStartup.h"
#include "WalletTabs.h"
#include "WalletWidget.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kWaitMs = 90000;
constexpr int kRows = 3000;
const QSize kWindowSize(1600, 1000);

// Within the backend's time limit for one node call, so every held reply is answered.
constexpr int kSendHeldMs = 7000;
// Each of the list's pages (two per account): the fetch is out longer than the send.
constexpr int kListHeldMs = 4000;
constexpr int kDetailsHeldMs = 3000;

// The whole window paints and its event loop runs a 10 ms timer. A paint that waits
// for a pool thread held by a task never returns, or returns only once the task ends.
bool paintsAndRuns(QWidget* window)
{
    window->repaint();
    if (window->grab().isNull())
        return false;
    QTimer timer;
    timer.setSingleShot(true);
    bool fired = false;
    QObject::connect(&timer, &QTimer::timeout, [&fired] { fired = true; });
    timer.start(10);
    return QTest::qWaitFor([&fired] { return fired; }, kWaitMs);
}

// The program's window, as it starts, pointed at `endpoint`.
struct Window
{
    ScriptedPrompt prompt;
    WalletStartup startup;

    bool start(const QString& endpoint)
    {
        if (!startup.build())
            return false;
        startup.rpcClient()->setEndpoint(endpoint);
        startup.walletWidget()->setRpcEndpoint(endpoint);
        window()->resize(kWindowSize);
        startup.show();
        return QTest::qWaitForWindowExposed(window())
            && QTest::qWaitFor([this] { return !startup.walletEngine()->isOpening(); }, kWaitMs);
    }

    QMainWindow* window() const { return startup.mainWindow(); }
    QTabWidget* tabs() const { return window()->findChild<QTabWidget*>(QStringLiteral("tabWidget")); }
    template <typename T = QWidget>
    T* child(const char* name) const
    {
        return window()->findChild<T*>(QLatin1String(name));
    }
    QWidget* show(const char* title) const { return wallettabs::show(window(), QLatin1String(title)); }
    QPushButton* historyRefresh() const
    {
        return child("historyWidget")->findChild<QPushButton*>(QStringLiteral("refreshButton"));
    }
    int historyRows() const
    {
        auto* table = child<QTableView>("historyTable");
        return table && table->model() ? table->model()->rowCount() : -1;
    }
    bool qrReady() const
    {
        auto* code = child<QLabel>("receiveQrCodeLabel");
        return code && !code->pixmap().isNull()
            && child<QLabel>("receiveQrStatusLabel")->text().startsWith(QLatin1String("QR ready."));
    }
};

} // namespace

class TestSmallMachine : public QObject
{
    Q_OBJECT

public:
    explicit TestSmallMachine(int cpus)
        : m_cpus(cpus)
    {
    }

private slots:
    void initTestCase()
    {
        quorvelTestInit();
        QLoggingCategory::setFilterRules(QStringLiteral("quorvel.*=false"));
        MiningDashboardWidget::setPoolForTests({QStringLiteral("http://127.0.0.1:9"), 2000});
        // As small as Qt's pool is on such a machine.
        QCOMPARE(QThread::idealThreadCount(), m_cpus);
        QCOMPARE(QThreadPool::globalInstance()->maxThreadCount(), m_cpus);
    }

    void everyTabPaintsOnAFreshStore_data();
    void everyTabPaintsOnAFreshStore();
    void paintsWhileASendAndHistoryWaitForTheNode();

private:
    int m_cpus;
};

void TestSmallMachine::everyTabPaintsOnAFreshStore_data()
{
    QTest::addColumn<bool>("withNode");
    QTest::newRow("no node") << false;
    QTest::newRow("local chain node") << true;
}

// A first start: no store yet; each tab is made, shown and painted in turn.
void TestSmallMachine::everyTabPaintsOnAFreshStore()
{
    QFETCH(bool, withNode);
    TestEnv env;
    std::unique_ptr<LocalChainNode> node;
    if (withNode) {
        node = std::make_unique<LocalChainNode>();
        QVERIFY(node->isRunning());
    }
    Window w;
    QVERIFY(w.start(node ? node->url().toString() : TestRpcNode::closedUrl()));
    QVERIFY(paintsAndRuns(w.window()));

    QTabWidget* tabs = w.tabs();
    QVERIFY(tabs->count() > 0);
    for (int i = 0; i < tabs->count(); ++i) {
        const QString title = tabs->tabText(i);
        tabs->setCurrentIndex(i);
        QWidget* screen = wallettabs::screenOn(tabs, i);
        QVERIFY2(screen && screen->isVisible(), qPrintable(title));
        // History's first list is fetched and built as the tab comes up.
        QVERIFY2(paintsAndRuns(w.window()), qPrintable(title));
        if (screen == w.child("historyWidget")) {
            QTRY_VERIFY_WITH_TIMEOUT(w.historyRefresh()->isEnabled(), kWaitMs);
            QCOMPARE(w.historyRows(), 0);
            QVERIFY(paintsAndRuns(w.window()));
        }
        QVERIFY2(!screen->grab().isNull(), qPrintable(title));
    }
}

// A send whose reply the node holds back, with History (thousands of rows) fetched,
// a row's details and Receive's QR asked meanwhile: the window paints while the send's
// reply is still held, and every answer arrives once the replies go.
void TestSmallMachine::paintsWhileASendAndHistoryWaitForTheNode()
{
    ChainWallet chain;
    QVERIFY(chain.setUp());
    QString error;
    chain.node.call(QStringLiteral("test.seedHistory"), {chain.alice.address, chain.bob.address, kRows}, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    FaultRelay relay(chain.node.url());
    QVERIFY(relay.isRunning());
    Window w;
    QVERIFY(w.start(relay.url().toString()));

    w.show("History");
    QTRY_COMPARE_WITH_TIMEOUT(w.historyRows(), kRows, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(w.historyRefresh()->isEnabled(), kWaitMs);

    w.show("Send");
    auto* send = w.window()->findChild<SendWidget*>();
    QVERIFY(send);
    QSignalSpy sent(send, &SendWidget::transactionSent);
    w.child<QLineEdit>("recipientEdit")->setText(chain.bob.address);
    w.child("amountSpin")->findChild<QLineEdit*>()->setText(QStringLiteral("1.5 QVL"));
    auto* sendButton = w.child<QPushButton>("sendButton");
    QTRY_VERIFY_WITH_TIMEOUT(sendButton->isEnabled(), kWaitMs);

    // The list is fetched again, and the send goes out; both wait for the node.
    QVERIFY(relay.setFault(QStringLiteral("tx.listByAddress"), QStringLiteral("delay"), 4, kListHeldMs));
    QVERIFY(relay.setFault(QStringLiteral("tx.sendRawTransaction"), QStringLiteral("delay"), 1, kSendHeldMs));
    QVERIFY(relay.setFault(QStringLiteral("tx.getTransactionByHash"), QStringLiteral("delay"), 1, kDetailsHeldMs));
    w.show("History");
    w.historyRefresh()->click();
    QTRY_COMPARE_WITH_TIMEOUT(relay.heldReplies(QStringLiteral("tx.listByAddress")), 1, kWaitMs);
    w.show("Send");
    w.prompt.answerButton(QMessageBox::Yes);
    sendButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(relay.heldReplies(QStringLiteral("tx.sendRawTransaction")), 1, kWaitMs);

    // Details of the newest row, then Receive with its QR.
    w.show("History");
    QString details;
    ModalAnswerer::answerNext([&details](QWidget* modal) {
        if (auto* text = modal->findChild<QTextEdit*>(QStringLiteral("detailsText")))
            details = text->toPlainText();
        modal->close();
    }, kWaitMs);
    auto* table = w.child<QTableView>("historyTable");
    const QModelIndex first = table->model()->index(0, 0);
    const QString hash = first.siblingAtColumn(HistoryRecords::kHashColumn).data(Qt::UserRole).toString();
    QVERIFY(!hash.isEmpty());
    const QPoint cell = table->visualRect(first).center();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell);
    w.show("Receive");

    QVERIFY(paintsAndRuns(w.window()));
    // Painted while the send still waited: no paint waited for its task.
    QCOMPARE(relay.heldReplies(QStringLiteral("tx.sendRawTransaction")), 1);

    QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 1, kWaitMs);
    QVERIFY(!sent.at(0).at(0).toString().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(w.qrReady(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(details.contains(hash), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(w.historyRefresh()->isEnabled(), kWaitMs);
    QVERIFY(w.historyRows() >= kRows);
    QCOMPARE(relay.heldReplies(QStringLiteral("tx.listByAddress")), 0);
    QVERIFY(paintsAndRuns(w.window()));
}

int main(int argc, char** argv)
{
    // "--cpus N" is this program's own: the rest goes to QTest.
    int cpus = 1;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (qstrcmp(argv[i], "--cpus") == 0 && i + 1 < argc)
            cpus = std::atoi(argv[++i]);
        else
            args.push_back(argv[i]);
    }
    int count = int(args.size());
    args.push_back(nullptr);
    const int pinned = pinToFirstCpus(cpus);
    if (pinned == 0) {
        std::perror("sched_setaffinity");
        return 1;
    }
    QApplication app(count, args.data());
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestSmallMachine test(pinned);
    return QTest::qExec(&test, count, args.data());
}

#include "tst_smallmachine.moc"
