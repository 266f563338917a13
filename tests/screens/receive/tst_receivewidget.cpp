/*
 * Drives a ReceiveWidget with key presses, clicks and engine signals, then checks its labels, QR
 * image, clipboard text and saved file. Each test function builds its own Fixture, which joins a
 * test node, RPC client, engine, scripted prompt and recording service. The store must be open
 * before an account is added, and make() must run before a child accessor is used. Renders run off
 * the test's thread, so tests poll with the QTRY_ macros and read the service's counters to learn
 * how many renders began, when and with which inputs.
 */
#include "QrDecode.h"
#include "QuorvelRpcClient.h"
#include "ReceiveWidget.h"
#include "ScriptedPrompt.h"
#include "TestEnv.h"
#include "TestRpcNode.h"
#include "WalletEngine.h"
#include "MiningDashboardWidget.h"
#include "WalletTabs.h"
#include "WalletWidget.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

namespace {

// Compared exactly with the label texts, so a change of wording in the widget has to be made here
// too. For kReady a mismatch shows up as timeouts, because ready() then stays false.
const QString kNoAddress = QStringLiteral("Select a wallet to generate a receive QR.");
const QString kNoAddressDetails = QStringLiteral("The receive screen does not have an address to encode yet.");
const QString kReady = QStringLiteral("QR ready. Scan it or save it as a PNG from this screen.");
const QString kGenerating = QStringLiteral("Generating QR...");

// The real service, recording each request and when it started; a render can be held back.
class RecordingService : public ReceiveQrService
{
public:
    // Guards the two lists below, which the rendering thread fills while the test reads. Mutable
    // because generate() is const.
    mutable QMutex mutex;
    mutable QList<ReceiveQrRequest> requests;
    // Appended under the same lock as requests, so an index means the same render in both lists.
    mutable QList<qint64> startedAtMs;
    // Atomic because tests read it without the mutex. While it is lower than count(), a render is
    // still running.
    mutable std::atomic<int> finished { 0 };
    std::atomic<int> holdMs { 0 };
    // Tests take their own timestamps from this clock as well, so they can be subtracted from
    // startedAtMs directly.
    QElapsedTimer clock;

    RecordingService() { clock.start(); }

    // Records the request before holding or rendering, so a test can see that a render has started
    // and act while it is still running.
    ReceiveQrResult generate(const ReceiveQrRequest& request) const override
    {
        {
            QMutexLocker lock(&mutex);
            requests << request;
            startedAtMs << clock.elapsed();
        }
        // Sleeps after the lock is released. With it held, count() would block for the whole delay
        // and no test could step in during a render.
        if (holdMs > 0)
            QThread::msleep(static_cast<unsigned long>(holdMs.load()));
        ReceiveQrResult result = ReceiveQrService::generate(request);
        // Counted before the result is handed back, so a finished render is not yet a result the
        // widget has received.
        ++finished;
        return result;
    }
    int count() const
    {
        QMutexLocker lock(&mutex);
        return requests.size();
    }
};

// One receive screen on real services: a test node for balances, the engine on
// the stand-in backend, the real renderer behind a recording service.
struct Fixture
{
    // Order of the members matters: they are destroyed in reverse, so the widget goes first, then
    // the service, prompt, engine, client and node, and last the amounts and mutex that the node's
    // handler uses.
    TestEnv env;
    QMutex amountsMutex;              // the node answers on its own thread
    // Kept as strings because a JSON number read as a double loses exactness above 2^53, and one
    // test sends 18446744073709551615.
    QMap<QString, QString> amounts;   // address -> base units as the node answers them
    TestRpcNode node;
    QuorvelRpcClient rpc;
    WalletEngine engine { &rpc };
    ScriptedPrompt prompt;
    // The fixture keeps its own share, so the counters can still be read after the widget has been
    // destroyed.
    std::shared_ptr<RecordingService> service = std::make_shared<RecordingService>();
    std::unique_ptr<ReceiveWidget> widget;

    Fixture()
    {
        rpc.setTimeoutMs(3000);
        rpc.setRetryPolicy(0, 0);
        rpc.setEndpoint(node.url().toString());
        node.setResult(QStringLiteral("sync.getStatus"), false);
        // Parameter 0 is the address. An address missing from the map is answered with "0", so
        // tests fill in just the balances they care about.
        node.setHandler(QStringLiteral("state.getBalance"), [this](const QJsonValue& params) {
            QMutexLocker lock(&amountsMutex);
            return QJsonValue(amounts.value(params.toArray().at(0).toString(), QStringLiteral("0")));
        });
    }

    // A newly opened store is unlocked and empty, which the "no accounts" row and the wallet tab
    // test rely on.
    bool openStore() { return engine.openWallet(QDir(env.dataDir()).filePath(QStringLiteral("wallets.json"))); }

    // A failure shows as an empty address in the returned account. Works before or after make(),
    // since a live widget follows the engine's signal.
    WalletAccount addAccount(const QString& label)
    {
        return engine.createAccount(label, 4099);
    }

    // Pass false to keep the screen hidden, which also holds back its renders. A second call
    // replaces the earlier widget, and pointers to it go stale.
    ReceiveWidget* make(bool show = true)
    {
        widget = std::make_unique<ReceiveWidget>(&engine, nullptr, service);
        if (show)
            widget->show();
        return widget.get();
    }

    // findChild matches both type and object name and gives null otherwise, while the accessors
    // below use the result directly. The names must therefore equal the object names set in the
    // widget.
    template <typename T>
    T* child(const char* name) const { return widget->findChild<T*>(QLatin1String(name)); }
    QComboBox* combo() const { return child<QComboBox>("receiveAccountCombo"); }
    QString text(const char* name) const { return child<QLabel>(name)->text(); }
    QLineEdit* amount() const { return child<QLineEdit>("receiveAmountEdit"); }
    QLineEdit* memo() const { return child<QLineEdit>("receiveMessageEdit"); }
    QPushButton* save() const { return child<QPushButton>("receiveSaveQrButton"); }
    QPushButton* copy() const { return child<QPushButton>("receiveCopyButton"); }
    // The encoded URI is read from the QR label's tooltip; it is empty while a code is being
    // generated or an amount is refused.
    QString shownPayload() const { return child<QLabel>("receiveQrCodeLabel")->toolTip(); }
    // Asks for both signs, because Save goes dead as soon as an input changes. A wait on ready()
    // after an edit is thus a wait for the new code.
    bool ready() const { return text("receiveQrStatusLabel") == kReady && save()->isEnabled(); }
};

} // namespace

class TestReceiveWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        quorvelTestInit();
        // The wallet widget's Mining tab polls its pool: a closed loopback port, never the real one.
        MiningDashboardWidget::setPoolForTests({QStringLiteral("http://127.0.0.1:9"), 2000});
    }

    void storeStatesShowPlaceholders_data();
    void storeStatesShowPlaceholders();
    void accountsAndChoiceSurviveRefresh();
    void balanceIsCutFromBaseUnits_data();
    void balanceIsCutFromBaseUnits();
    void renderedCodeIsTheCurrentRequest();
    void keystrokesAreDebouncedAndHiddenScreenWaits();
    void changeDuringRenderDropsTheStaleResult();
    void amountFieldAndRefusedAmounts_data();
    void amountFieldAndRefusedAmounts();
    void copyPutsTheAddressOnTheClipboard();
    void saveWritesTheImageAndRefusesTheStore();
    void destructionWaitsForARunningRender();
    void walletWidgetHostsTheReceiveTab();
};

void TestReceiveWidget::storeStatesShowPlaceholders_data()
{
    QTest::addColumn<int>("state");   // 0 not loaded, 1 locked, 2 unlocked without accounts
    QTest::addColumn<QString>("item");
    QTest::newRow("not loaded") << 0 << "(Wallet Unavailable)";
    QTest::newRow("locked") << 1 << "(Wallet Locked)";
    QTest::newRow("no accounts") << 2 << "(No Accounts)";
}

void TestReceiveWidget::storeStatesShowPlaceholders()
{
    QFETCH(int, state);
    QFETCH(QString, item);
    Fixture f;
    // The states build on each other: 1 and 2 both open the store, 1 then locks it, and 0 leaves
    // it unopened.
    if (state > 0)
        QVERIFY(f.openStore());
    if (state == 1)
        f.engine.lockWallet();
    f.make();
    // The placeholder is itself a combo entry, so an empty list still counts 1.
    QCOMPARE(f.combo()->count(), 1);
    QCOMPARE(f.combo()->itemText(0), item);
    QVERIFY(!f.combo()->isEnabled());
    QVERIFY(f.text("receiveAddressLabel").isEmpty());
    QVERIFY(f.text("receiveBalanceLabel").isEmpty());
    // Polled because the QR area is updated later, while the combo and the address and balance
    // labels are already right when make() returns.
    QTRY_COMPARE(f.text("receiveQrCodeLabel"), kNoAddress);
    QCOMPARE(f.text("receiveQrStatusLabel"), kNoAddressDetails);
    QVERIFY(!f.save()->isEnabled());
}

void TestReceiveWidget::accountsAndChoiceSurviveRefresh()
{
    Fixture f;
    QVERIFY(f.openStore());
    const WalletAccount first = f.addAccount(QStringLiteral("first"));
    const WalletAccount second = f.addAccount(QStringLiteral("second"));
    QVERIFY2(!first.address.isEmpty() && !second.address.isEmpty(), qPrintable(f.engine.lastError()));
    f.make();
    QCOMPARE(f.combo()->count(), 2);
    const QStringList texts { f.combo()->itemText(0), f.combo()->itemText(1) };
    // The backend marks exactly one account as the default.
    QCOMPARE(texts.filter(QStringLiteral(" (Default)")).size(), 1);
    // Compared with the engine's own listing rather than with first, so the test does not depend
    // on the order in which accounts are listed.
    QCOMPARE(f.text("receiveAddressLabel"), f.engine.listAccounts().at(0).address);

    f.combo()->setCurrentIndex(1);
    const WalletAccount chosen = f.engine.listAccounts().at(1);
    QCOMPARE(f.text("receiveAddressLabel"), chosen.address);
    QTRY_VERIFY(f.ready());
    // With neither amount nor memo the URI has no query part at all.
    QCOMPARE(f.shownPayload(), QStringLiteral("quorvel:%1").arg(chosen.address));

    // A new account refreshes the list (engine signal) and keeps the choice.
    QVERIFY(!f.addAccount(QStringLiteral("third")).address.isEmpty());
    QCOMPARE(f.combo()->count(), 3);
    // Entries carry the account id as their data, so the choice can be checked by identity and not
    // just by position.
    QCOMPARE(f.combo()->currentData().toString(), chosen.accountId);
    QCOMPARE(f.text("receiveAddressLabel"), chosen.address);

    // Removing the chosen account falls back to the first one, with a new QR.
    QVERIFY(f.engine.removeAccount(chosen.accountId));
    QCOMPARE(f.combo()->count(), 2);
    QCOMPARE(f.combo()->currentIndex(), 0);
    const QString address = f.engine.listAccounts().at(0).address;
    QCOMPARE(f.text("receiveAddressLabel"), address);
    // Both conditions sit in one poll so that a finished code for the removed account cannot end
    // the wait.
    QTRY_VERIFY(f.ready() && f.shownPayload() == QStringLiteral("quorvel:%1").arg(address));

    f.engine.lockWallet();
    QCOMPARE(f.combo()->itemText(0), QStringLiteral("(Wallet Locked)"));
    QVERIFY(f.text("receiveAddressLabel").isEmpty());
    QTRY_COMPARE(f.text("receiveQrCodeLabel"), kNoAddress);
    QVERIFY(!f.save()->isEnabled());
}

void TestReceiveWidget::balanceIsCutFromBaseUnits_data()
{
    // One QVL is 10^9 base units. Amounts below 1 QVL show up to eight decimals and larger ones up
    // to six; further digits are cut, not rounded, and trailing zeros are dropped.
    QTest::addColumn<QString>("units");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << "0" << "Balance: 0.0 QVL";
    // 0.000000001 cut to eight decimals leaves nothing but zeros, giving "0", whereas a true zero
    // reads "0.0".
    QTest::newRow("one unit") << "1" << "Balance: 0 QVL";
    QTest::newRow("0.1") << "100000000" << "Balance: 0.1 QVL";
    QTest::newRow("eight decimals below 1") << "123456789" << "Balance: 0.12345678 QVL";
    QTest::newRow("just below 1") << "999999999" << "Balance: 0.99999999 QVL";
    QTest::newRow("1 QVL") << "1000000000" << "Balance: 1 QVL";
    // 1.999999999 is cut after six decimals; rounding would show 2.
    QTest::newRow("just below 2") << "1999999999" << "Balance: 1.999999 QVL";
    QTest::newRow("1.5") << "1500000000" << "Balance: 1.5 QVL";
    QTest::newRow("2") << "2000000000" << "Balance: 2 QVL";
    // 1234.567890123 is cut to 1234.567890, then loses its trailing zero.
    QTest::newRow("six decimals from 1") << "1234567890123" << "Balance: 1234.56789 QVL";
    // The largest unsigned 64-bit value, 18446744073.709551615 QVL; signed arithmetic would turn
    // it negative, and a double would blur its digits.
    QTest::newRow("past the signed range") << "18446744073709551615" << "Balance: 18446744073.709551 QVL";
}

void TestReceiveWidget::balanceIsCutFromBaseUnits()
{
    QFETCH(QString, units);
    QFETCH(QString, text);
    Fixture f;
    QVERIFY(f.openStore());
    const WalletAccount shown = f.addAccount(QStringLiteral("shown"));
    const WalletAccount other = f.addAccount(QStringLiteral("other"));
    f.make(false);
    const int index = f.combo()->findData(shown.accountId);
    f.combo()->setCurrentIndex(index);
    QCOMPARE(f.text("receiveBalanceLabel"), QStringLiteral("Balance: 0.0 QVL"));
    {
        // Released before the refresh, since the node's handler needs the same mutex to answer.
        QMutexLocker lock(&f.amountsMutex);
        f.amounts.insert(shown.address, units);
        // A second, clearly different balance (777 QVL) would show up if the label followed the
        // wrong account.
        f.amounts.insert(other.address, QStringLiteral("777000000000"));
    }
    f.engine.refreshBalances();
    QTRY_COMPARE(f.text("receiveBalanceLabel"), text);
    // Waits until the other account's answer is in, then checks the label again. For the "0" row
    // this matters most: the label already read 0.0 before the refresh, so the first wait proves
    // nothing there.
    QTRY_COMPARE(f.engine.getBalance(other.address).amount, quint64(777000000000));
    QCOMPARE(f.text("receiveBalanceLabel"), text);
}

void TestReceiveWidget::renderedCodeIsTheCurrentRequest()
{
    Fixture f;
    QVERIFY(f.openStore());
    const WalletAccount account = f.addAccount(QStringLiteral("main"));
    f.make();
    QTRY_VERIFY(f.ready());
    QTest::keyClicks(f.amount(), QStringLiteral("007.50"));
    f.memo()->setText(QString::fromUtf8("rent f\u00fcr M\u00e4rz"));
    // Checked without waiting: Save must be off from the edit onward, before the delayed render,
    // or the old image could be saved under the new inputs.
    QVERIFY(!f.save()->isEnabled());
    const QString uri = QStringLiteral("quorvel:%1?amount=7.5&memo=rent%20f%C3%BCr%20M%C3%A4rz").arg(account.address);
    QTRY_VERIFY(f.ready() && f.shownPayload() == uri);
    QCOMPARE(f.child<QLabel>("receiveQrStatusLabel")->toolTip(), uri);
    // The whole code, quiet zone included, fits inside the label's padding.
    auto* code = f.child<QLabel>("receiveQrCodeLabel");
    QCOMPARE(code->size(), QSize(220, 220));
    const QSize inner = code->contentsRect().size();
    QVERIFY2(inner.width() < 220, qPrintable(QString::number(inner.width())));
    // The pixmap is a square on the shorter inner side, so neither direction is clipped.
    QCOMPARE(code->pixmap().size(), QSize(qMin(inner.width(), inner.height()), qMin(inner.width(), inner.height())));

    // What Save writes is the full-size code of these inputs.
    const QString path = f.env.filePath(QStringLiteral("qr.png"));
    // The answer is queued before the click, because the dialog is asked for while the click is
    // being handled.
    f.prompt.answerFile(path);
    QTest::mouseClick(f.save(), Qt::LeftButton);
    QImage saved;
    QVERIFY(saved.load(path, "PNG"));
    QCOMPARE(saved.size(), QSize(512, 512));
    // Decoding the file checks the image itself, not just the text the widget claims to have
    // encoded.
    QCOMPARE(decodeQr(saved), uri);
    QCOMPARE(f.save()->text(), QStringLiteral("\u2713 Saved!"));
    QTRY_COMPARE_WITH_TIMEOUT(f.save()->text(), QStringLiteral("Save QR as PNG"), 4000);
}

void TestReceiveWidget::keystrokesAreDebouncedAndHiddenScreenWaits()
{
    Fixture f;
    QVERIFY(f.openStore());
    QVERIFY(!f.addAccount(QStringLiteral("main")).address.isEmpty());
    f.make(false);
    // Hidden: changes wait.
    f.memo()->setText(QStringLiteral("hidden"));
    // Well past the 150 ms delay, so a render that was not held back would have begun by now.
    QTest::qWait(400);
    QCOMPARE(f.service->count(), 0);
    f.widget->show();
    QTRY_COMPARE(f.service->count(), 1);
    QTRY_VERIFY(f.ready());

    // Keystrokes less than 150 ms apart make one render, 150 ms after the last one.
    qint64 lastKey = 0;
    // Five keys at least 40 ms apart span 160 ms or more, longer than the 150 ms delay. A timer
    // that did not restart on each key would fire in the middle of typing.
    for (const QChar c : QStringLiteral("12.25")) {
        QTest::qWait(40);
        QTest::keyClick(f.amount(), c.toLatin1());
        lastKey = f.service->clock.elapsed();
    }
    QTRY_COMPARE(f.service->count(), 2);
    QTRY_VERIFY(f.ready());
    // Leaves time for a surplus render to appear. The total stays 2: one from showing the screen,
    // one from the typing.
    QTest::qWait(300);
    QCOMPARE(f.service->count(), 2);
    // lastKey is read after the key press has been handled, when the delay is already running, so
    // the measured gap can fall slightly short of 150 ms.
    QVERIFY2(f.service->startedAtMs.last() - lastKey >= 140,
             qPrintable(QString::number(f.service->startedAtMs.last() - lastKey)));
    QCOMPARE(f.service->requests.last().amount, QStringLiteral("12.25"));
    QCOMPARE(f.service->requests.last().pixelSize, 512);
}

void TestReceiveWidget::changeDuringRenderDropsTheStaleResult()
{
    Fixture f;
    QVERIFY(f.openStore());
    const WalletAccount account = f.addAccount(QStringLiteral("main"));
    // Set before make(), so that the first render is already slow enough for the memo to change
    // while it runs.
    f.service->holdMs = 800;
    f.make();
    QTRY_COMPARE(f.service->count(), 1);
    f.memo()->setText(QStringLiteral("newer"));
    // The first result comes back stale: never shown, and the newer inputs render next.
    QTRY_COMPARE(f.service->finished.load(), 1);
    // The second render is held for 800 ms as well, which leaves time for the checks below to see
    // the screen while it is still generating.
    QTRY_COMPARE(f.service->count(), 2);
    QVERIFY(!f.save()->isEnabled());
    QCOMPARE(f.text("receiveQrCodeLabel"), kGenerating);
    QVERIFY(f.shownPayload().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(f.ready(), 10000);
    QCOMPARE(f.shownPayload(), QStringLiteral("quorvel:%1?memo=newer").arg(account.address));
    // Dropping the stale result costs one further render, not a series of them.
    QCOMPARE(f.service->count(), 2);
}

// Every keystroke stays: a refused amount is shown as typed with its message and
// never encoded (no "1,5" read as 15, no "1e3" as 13); a figure puts it right.
void TestReceiveWidget::amountFieldAndRefusedAmounts_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("refused");
    QTest::newRow("leading point") << ".5" << true;
    QTest::newRow("lone point") << "." << true;
    QTest::newRow("comma") << "1,5" << true;
    QTest::newRow("exponent") << "1e3" << true;
    QTest::newRow("letters and second point") << "1a.2.3" << true;
    // Ten decimals would be finer than one base unit, 0.000000001 QVL.
    QTest::newRow("tenth decimal") << "1.1234567891" << true;
    // Nine decimals still come to a whole number of base units, 1123456789, so this is the longest
    // fraction accepted.
    QTest::newRow("ninth decimal") << "1.123456789" << false;
}

void TestReceiveWidget::amountFieldAndRefusedAmounts()
{
    QFETCH(QString, typed);
    QFETCH(bool, refused);
    Fixture f;
    QVERIFY(f.openStore());
    const WalletAccount account = f.addAccount(QStringLiteral("main"));
    QVERIFY(!account.address.isEmpty());
    f.make();
    QTest::keyClicks(f.amount(), typed);
    QCOMPARE(f.amount()->text(), typed);
    if (!refused) {
        // The typed text has no surplus zeros, so it appears unchanged in the URI.
        QTRY_VERIFY(f.ready() && f.shownPayload().endsWith(QStringLiteral("?amount=") + typed));
        return;
    }
    QTRY_COMPARE(f.text("receiveQrCodeLabel"), QStringLiteral("Enter a valid amount to include it in the QR."));
    QCOMPARE(f.text("receiveQrStatusLabel"),
             QStringLiteral("Amounts must be decimal QVL values with up to 9 fractional digits."));
    QVERIFY(!f.save()->isEnabled());
    QVERIFY(f.shownPayload().isEmpty());
    QCOMPARE(f.amount()->text(), typed);

    f.amount()->setText(QStringLiteral("1.5"));
    QTRY_VERIFY(f.ready());
    QCOMPARE(f.shownPayload(), QStringLiteral("quorvel:%1?amount=1.5").arg(account.address));
}

void TestReceiveWidget::copyPutsTheAddressOnTheClipboard()
{
    Fixture f;
    // No store is open, so there is no address to copy. The click must leave both the clipboard
    // and the button text alone.
    f.make();
    QApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::mouseClick(f.copy(), Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
    QCOMPARE(f.copy()->text(), QStringLiteral("Copy to Clipboard"));

    QVERIFY(f.openStore());
    const WalletAccount account = f.addAccount(QStringLiteral("main"));
    QCOMPARE(f.text("receiveAddressLabel"), account.address);
    // Started before the first click, so the limit checked at the end covers the whole time the
    // button may stay changed.
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(f.copy(), Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), account.address);
    QCOMPARE(f.copy()->text(), QStringLiteral("\u2713 Copied!"));
    QTest::qWait(1000);
    QTest::mouseClick(f.copy(), Qt::LeftButton);
    // The first copy's restore still ends the green state; the second does not extend it.
    QTRY_COMPARE_WITH_TIMEOUT(f.copy()->text(), QStringLiteral("Copy to Clipboard"), 4000);
    // The second click comes at about 1000 ms, so the text must be back within roughly 1900 ms of
    // it.
    QVERIFY2(clock.elapsed() < 2900, qPrintable(QString::number(clock.elapsed())));
}

void TestReceiveWidget::saveWritesTheImageAndRefusesTheStore()
{
    Fixture f;
    QVERIFY(f.openStore());
    const WalletAccount account = f.addAccount(QStringLiteral("main"));
    f.make();
    QTRY_VERIFY(f.ready());

    // Cancelled: nothing written.
    f.prompt.answerCancel();
    QTest::mouseClick(f.save(), Qt::LeftButton);
    // One call means the cancelled dialog was followed by neither a warning nor a success message.
    QCOMPARE(f.prompt.calls.size(), 1);
    const ScriptedPrompt::Call dialog = f.prompt.calls.at(0);
    QCOMPARE(dialog.kind, QStringLiteral("getSaveFileName"));
    QCOMPARE(dialog.title, QStringLiteral("Save Receive QR"));
    QCOMPARE(dialog.filter, QStringLiteral("PNG Images (*.png)"));
    // The suggested name uses the first 12 characters of the address and points to the home
    // folder.
    QCOMPARE(dialog.directory, QDir::home().filePath(QStringLiteral("quorvel-%1.png").arg(account.address.left(12))));
    QCOMPARE(f.save()->text(), QStringLiteral("Save QR as PNG"));

    // The live store is refused and left as it was.
    QFile store(f.engine.walletFilePath());
    QVERIFY(store.open(QIODevice::ReadOnly));
    const QByteArray before = store.readAll();
    store.close();
    f.prompt.answerFile(f.engine.walletFilePath());
    QTest::mouseClick(f.save(), Qt::LeftButton);
    // Calls add up over the test: the cancelled dialog is 0, this dialog is 1 and its warning is
    // 2.
    QCOMPARE(f.prompt.calls.size(), 3);
    QCOMPARE(f.prompt.calls.at(2).kind, QStringLiteral("warning"));
    QCOMPARE(f.prompt.calls.at(2).title, QStringLiteral("Save QR Failed"));
    QVERIFY2(f.prompt.calls.at(2).text.startsWith(QLatin1String("Refusing to write over the live wallet store")),
             qPrintable(f.prompt.calls.at(2).text));
    QVERIFY(store.open(QIODevice::ReadOnly));
    QCOMPARE(store.readAll(), before);
    QCOMPARE(f.save()->text(), QStringLiteral("Save QR as PNG"));

    // Written: the user is told the full path, through a linked folder too.
    QVERIFY(QDir(f.env.path()).mkdir(QStringLiteral("real")));
    // Makes "linked" point to "real", so the chosen path and the canonical path differ and the
    // message shows which one is reported.
    QVERIFY(QFile::link(f.env.filePath(QStringLiteral("real")), f.env.filePath(QStringLiteral("linked"))));
    const QString path = f.env.filePath(QStringLiteral("linked/qr.png"));
    f.prompt.answerFile(path);
    QTest::mouseClick(f.save(), Qt::LeftButton);
    QVERIFY(QImage(path, "PNG").size().isValid());
    // Skips the three calls already checked above.
    QCOMPARE(f.prompt.kindsAndTitles().mid(3),
             (QStringList{QStringLiteral("getSaveFileName:Save Receive QR"),
                          QStringLiteral("information:Export Successful")}));
    QCOMPARE(f.prompt.calls.last().text,
             QStringLiteral("Receive QR saved to:\n%1").arg(QFileInfo(path).canonicalFilePath()));
    QVERIFY(!QFileInfo(path).canonicalFilePath().contains(QLatin1String("linked")));
    QCOMPARE(f.save()->text(), QStringLiteral("\u2713 Saved!"));
}

void TestReceiveWidget::destructionWaitsForARunningRender()
{
    Fixture f;
    QVERIFY(f.openStore());
    QVERIFY(!f.addAccount(QStringLiteral("main")).address.isEmpty());
    // Long enough for the render to be still running when the widget is destroyed.
    f.service->holdMs = 600;
    f.make();
    QTRY_COMPARE(f.service->count(), 1);
    QCOMPARE(f.service->finished.load(), 0);
    f.widget.reset();
    // Read straight after reset(): a destructor that returned early would leave this at 0.
    QCOMPARE(f.service->finished.load(), 1);
    // Running the event loop is what would bring out such a queued delivery.
    QTest::qWait(50);   // a late delivery would touch the destroyed screen
}

void TestReceiveWidget::walletWidgetHostsTheReceiveTab()
{
    Fixture f;
    QVERIFY(f.openStore());
    // Declared after the fixture, so it is destroyed before the engine and client it points to.
    WalletWidget wallet(&f.engine, &f.rpc, nullptr, nullptr);
    QVERIFY(!wallet.findChild<ReceiveWidget*>());   // made when its tab is first shown
    // make() is not called here, so the fixture's accessors have no widget to search; the children
    // are looked up through this pointer instead.
    auto* receive = wallettabs::show<ReceiveWidget>(&wallet, QStringLiteral("Receive"));
    QVERIFY(receive);
    auto* combo = receive->findChild<QComboBox*>(QStringLiteral("receiveAccountCombo"));
    QCOMPARE(combo->itemText(0), QStringLiteral("(No Accounts)"));
    const WalletAccount account = f.addAccount(QStringLiteral("main"));
    QVERIFY(!account.address.isEmpty());
    // Checked before refresh(), which shows that the engine's signal alone reaches the hosted
    // screen.
    QCOMPARE(combo->currentData().toString(), account.accountId);
    wallet.refresh();
    QCOMPARE(receive->findChild<QLabel*>(QStringLiteral("receiveAddressLabel"))->text(), account.address);
}

// The .moc include below is needed because the Q_OBJECT class is defined in a source file rather
// than a header.
QTEST_MAIN(TestReceiveWidget)
#include "tst_receivewidget.moc"
