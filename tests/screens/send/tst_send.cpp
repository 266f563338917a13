/*
 * Drives the send screen as a user would, by typing in its fields and pressing its buttons, then
 * checks its labels, the boxes it shows, the requests the backend received and what the wallet
 * database holds. Wallet engine, database and RPC client are real; the signing backend is a script
 * steered by environment variables, and the node is a local test server. A press of Send runs the
 * checks, asks for a password where one is needed and for confirmation, writes a row with its
 * reservation, and then starts the backend, whose reply settles or keeps that row. Answers to the
 * boxes and the backend's reply must therefore be scripted before the press. The checks on
 * addresses and the base fee finish in the background, so tests wait for the labels to settle
 * before they judge the form.
 */
#include "FeeEstimator.h"
#include "Money.h"
#include "QuorvelRpcClient.h"
#include "ScopedEnv.h"
#include "ScriptedPrompt.h"
#include "SendIntents.h"
#include "SendWidget.h"
#include "SettingsKeys.h"
#include "TestEnv.h"
#include "TestRpcNode.h"
#include "TransactionMonitor.h"
#include "TransactionStates.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"
#include "WalletSecuritySettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QStringListModel>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// The hash that accepted replies name. A recorded transfer is found in the database under it.
const QString kHash = QStringLiteral("0xfeedbeef");
constexpr qint64 kQvl = Money::kBaseUnitsPerQvl;

QByteArray backendPath()
{
    // The script is started where the wallet would otherwise start Python, through the variable
    // that the fixture sets.
    return (TestEnv::sourceRoot() + QStringLiteral("/tests/screens/send/send_backend")).toLocal8Bit();
}

QByteArray okReply(const QJsonObject& result)
{
    // The compact form keeps the whole reply on one line.
    return QJsonDocument(QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("result"), result}})
        .toJson(QJsonDocument::Compact);
}

// The defaults describe a transfer the node took into its mempool. The two parameters vary what
// the backend says about it, and with that the state the row gets.
QByteArray acceptedReply(const QString& status = QStringLiteral("pending"), bool admitted = true)
{
    return okReply({{QStringLiteral("tx_hash"), kHash},
                    {QStringLiteral("wallet_record_status"), status},
                    {QStringLiteral("mempool_admitted"), admitted},
                    {QStringLiteral("raw_transaction"), QStringLiteral("0xc0ffee")}});
}

// A FAILED row at the hash the send will take that still books a credit: the send's
// row cannot take it over.
bool addClashingRow(WalletDatabase& database)
{
    WalletTx clash;
    clash.txid = kHash;
    clash.direction = QStringLiteral("in");
    clash.state = TxState::kFailed;
    LedgerEntry credit{};
    credit.txid = kHash;
    credit.accountId = QStringLiteral("elsewhere");
    credit.asset = QStringLiteral("QVL");
    credit.type = LedgerType::kPendingIn;
    credit.delta = 1;
    // The version comes from the database's own counter, so this entry takes its place in order
    // among the entries written before and after it.
    credit.stateVersion = database.nextStateVersion();
    return database.addTransaction(clash) && database.addLedgerEntry(credit);
}

// A CONFIRMED row made FINAL, as the monitor does once its block is deep enough.
bool finalise(WalletDatabase& database, const QString& txid)
{
    // The whole row is read, changed and written back, so that fields such as the block height
    // keep their values.
    WalletTx row = database.getTransaction(txid);
    row.state = TxState::kFinal;
    row.confirmations = 10;
    return database.updateTransaction(txid, row);
}

// The send screen on real parts: the stand-in backend (with send_transaction
// scripted by tests/screens/send/send_backend), a test node for fees and balances,
// an activity database file, and two accounts.
struct Fixture
{
    // Order of declaration matters. The paths below are built from env, and the engine, monitor
    // and widget hold pointers to members above them; since destruction runs backwards, the widget
    // goes first and the database and engine outlive it.
    TestEnv env;
    ScopedEnv python{"QUORVEL_WALLET_PYTHON", backendPath()};
    // sentRequests() reads this log of send requests and backendOps() reads the next one, which
    // names the operations the backend was asked for. Both are new for each fixture.
    ScopedEnv sendLog{"SEND_BACKEND_LOG", env.filePath(QStringLiteral("send.log")).toLocal8Bit()};
    ScopedEnv opsLog{"SEND_BACKEND_OPS", env.filePath(QStringLiteral("ops.log")).toLocal8Bit()};
    // Tests override this and the next two variables with a ScopedEnv of their own, which restores
    // the value here when its scope ends.
    ScopedEnv reply{"SEND_BACKEND_REPLY", acceptedReply()};
    ScopedEnv delay{"SEND_BACKEND_DELAY_MS", "0"};
    ScopedEnv mode{"SEND_BACKEND_MODE", "reply"};
    TestRpcNode node;
    QuorvelRpcClient rpc;
    WalletEngine engine{&rpc};
    WalletDatabase database{env.filePath(QStringLiteral("wallet.db"))};
    std::unique_ptr<TransactionMonitor> monitor;
    ScriptedPrompt prompt;
    std::unique_ptr<SendWidget> widget;
    WalletAccount alice;
    WalletAccount bob;

    // The balance is in base units, 10^9 to one QVL, and both accounts get it, as the node gives
    // one answer whatever the address. fill() waits for the default of 5 QVL to be shown.
    explicit Fixture(qint64 balance = 5 * kQvl)
    {
        // Without retries a failing node is reported at once, and the request counts stay exact.
        rpc.setRetryPolicy(0, 0);
        rpc.setTimeoutMs(3000);
        rpc.setEndpoint(node.url().toString());
        // A price of 1 with the 21000 gas of a plain transfer gives the reserve of 21000 base
        // units, or 0.000021 QVL, that most amounts in these tests are built around.
        node.setResult(QStringLiteral("chain.getParams"), QJsonObject{{QStringLiteral("min_gas_price"), 1}});
        // Sent as text so that large balances, such as the 2000000000 QVL of one test, keep each
        // digit.
        node.setResult(QStringLiteral("state.getBalance"), QString::number(balance));
        node.setResult(QStringLiteral("state.getNonce"), 0);
        node.setResult(QStringLiteral("chain.getHead"), QJsonObject{{QStringLiteral("height"), 100}});
        QVERIFY(database.initialize());
        QVERIFY(engine.openWallet(QDir(env.dataDir()).filePath(QStringLiteral("wallets.json"))));
        alice = engine.createAccount(QStringLiteral("Alice"), 4099);
        bob = engine.createAccount(QStringLiteral("Bob"), 4099);
        QVERIFY(!alice.address.isEmpty() && !bob.address.isEmpty());
    }

    // Showing the widget matters, since its first fetch of the base fee waits for that. The
    // monitor is made only on request and is not started here; without it the widget gets a null
    // pointer. The fixture keeps ownership of the widget.
    SendWidget* make(bool withMonitor = false)
    {
        if (withMonitor)
            monitor = std::make_unique<TransactionMonitor>(&rpc, &database);
        widget = std::make_unique<SendWidget>(&engine, &rpc, &database, monitor.get());
        widget->resize(900, 700);
        widget->show();
        return widget.get();
    }

    template <typename T = QWidget>
    T* child(const char* name) const
    {
        // Widgets are found by object name and type. A renamed widget gives null here, and the
        // helpers below use the result without a test.
        return widget->findChild<T*>(QLatin1String(name));
    }
    QString text(const char* name) const { return child<QLabel>(name)->text(); }
    QLineEdit* edit(const char* name) const { return child<QLineEdit>(name); }
    QPushButton* sendButton() const { return child<QPushButton>("sendButton"); }
    void setAmount(const QString& text) const
    {
        // The text goes into the spin box's inner line edit, not through setValue(), so that input
        // such as "abc" or ten decimals reaches the form's own parser unrounded. The suffix is
        // added because it is part of that text.
        QLineEdit* line = child<QDoubleSpinBox>("amountSpin")->findChild<QLineEdit*>();
        line->setText(text + QStringLiteral(" QVL"));
    }
    void chooseAccount(const WalletAccount& account) const
    {
        auto* combo = child<QComboBox>("accountCombo");
        // An account that is not in the list gives index -1, which leaves the combo box without a
        // selection.
        combo->setCurrentIndex(combo->findData(account.accountId));
    }
    // Alice's balance shown, recipient Bob, amount typed.
    void fill(const QString& amount) const
    {
        // The balance must be in before the amount is judged. The wait is for exactly 5 QVL, so a
        // fixture with another balance has to take these steps by hand, as feeLineWarningAndMax()
        // does.
        chooseAccount(alice);
        QTRY_VERIFY(text("balanceLabel").startsWith(QStringLiteral("Confirmed: 5.000000000")));
        edit("recipientEdit")->setText(bob.address);
        setAmount(amount);
        settle();
    }
    // The backend's verdict on the recipient and the base fee come in the background.
    void settle() const
    {
        // Both waits end at once when nothing is pending. The long limit allows for starting a
        // backend process to judge the address.
        QTRY_VERIFY_WITH_TIMEOUT(text("addressStatusLabel") != QStringLiteral("Checking\u2026"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(text("feeLabel") != QStringLiteral("Fetching base fee\u2026"), 15000);
    }
    // Each line of the log is one request. A file that does not exist yet gives an empty list,
    // which is how tests prove that nothing was sent.
    QList<QJsonObject> sentRequests() const
    {
        QList<QJsonObject> requests;
        QFile file(env.filePath(QStringLiteral("send.log")));
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                if (!line.isEmpty())
                    requests.append(QJsonDocument::fromJson(line).object());
            }
        }
        return requests;
    }
    int backendOps(const QString& op) const
    {
        QFile file(env.filePath(QStringLiteral("ops.log")));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        // Whole lines are compared, so an operation whose name merely contains this one is not
        // counted.
        return file.readAll().split('\n').count(op.toUtf8());
    }
    // Presses Send with a Yes to the confirmation and waits for the task to end.
    void send() const
    {
        // Both spies are set up before the click, since a refusal can be signalled while click()
        // is still running. The answers to the boxes must be queued before this call.
        QSignalSpy done(widget.get(), &SendWidget::transactionSent);
        QSignalSpy failed(widget.get(), &SendWidget::error);
        QVERIFY(sendButton()->isEnabled());
        // A transfer that may have been sent raises neither signal, so its warning box is the
        // third way for the wait to end. Boxes from earlier sends are left out by counting from
        // here.
        const int before = prompt.calls.size();
        sendButton()->click();
        // Sent, refused, or a box saying the outcome is being checked.
        QTRY_VERIFY_WITH_TIMEOUT(done.count() + failed.count() > 0
                                     || (prompt.calls.size() > before && prompt.calls.last().kind == "warning"),
                                 15000);
    }
    QStringList promptKinds() const { return prompt.kindsAndTitles(); }
};

} // namespace

// Qt Test runs a slot ending in _data first to fill the rows, then the slot of the same name once
// for each row. A row builds its own Fixture, so no wallet, database or log carries over from one
// to the next.
class TestSend : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { quorvelTestInit(); }

    void lockedScreenAndAccountListOnUnlock();
    void feeWaitsForTheFirstShow();
    void checksInOrder_data();
    void checksInOrder();
    void recipientMessageFollowsTheSender();
    void feeLineWarningAndMax();
    void failedBaseFeeShownBesideFeeLine();
    void feeLineFollowsASlowNode();
    void baseFeeFetchedAgainOnReconnect();
    void typingAnAddressAsksTheBackendOnce();
    void valueChangesRunTheChecks_data();
    void valueChangesRunTheChecks();
    void refusedTextStaysAsTyped_data();
    void refusedTextStaysAsTyped();
    void uncheckedRecipientIsCheckedAgain();
    void acceptedSendIsRecordedAndBooked_data();
    void acceptedSendIsRecordedAndBooked();
    void confirmedFeeIsTheFeeSent();
    void passwordAndConfirmation_data();
    void passwordAndConfirmation();
    void failedSendOutcomes_data();
    void failedSendOutcomes();
    void statusFollowsTheUnknownSend_data();
    void statusFollowsTheUnknownSend();
    void statusUnderTheOutcomeBox_data();
    void statusUnderTheOutcomeBox();
    void statusFollowsTheSentTransferToItsEnd_data();
    void statusFollowsTheSentTransferToItsEnd();
    void availableHoldsBackPendingSends();
    void unresolvedTransferIsResentOrAskedAbout();
    void sendStaysDisabledUntilHandedOff();
    void sendEndingDuringDestructionIsRecorded();
    void failedRecordingIsReported();
    void fullDatabaseSaysWhy();
    void suggestionsAndRecentRecipients();
    void suggestionsFollowTheStoreOpening();
};

void TestSend::lockedScreenAndAccountListOnUnlock()
{
    Fixture f;
    f.engine.lockWallet();
    f.make();
    auto* combo = f.child<QComboBox>("accountCombo");
    QCOMPARE(combo->count(), 0);
    QCOMPARE(f.text("balanceLabel"), QStringLiteral("Balance: unavailable"));
    // With no account to send from, bad input must not raise messages: the error line stays empty
    // and Send stays disabled.
    f.edit("recipientEdit")->setText(QStringLiteral("nonsense"));
    f.setAmount(QStringLiteral("0"));
    QVERIFY(f.text("errorLabel").isEmpty());
    QVERIFY(!f.sendButton()->isEnabled());

    // Unlocking reloads the engine's accounts without account signals.
    QVERIFY(f.engine.unlockWallet(QString()));
    // The screen has to refill the list from the unlock itself. Relying on account signals would
    // leave it empty here.
    QCOMPARE(combo->count(), 2);
    QVERIFY(combo->itemText(0).endsWith(f.alice.address));
    f.engine.lockWallet();
    QCOMPARE(combo->count(), 0);
    QCOMPARE(f.text("balanceLabel"), QStringLiteral("Balance: unavailable"));
}

// Built in a tab that is not shown (as at start-up), the screen does not ask the node for
// the fee: a blocking fetch there would hold up the window's first show.
void TestSend::feeWaitsForTheFirstShow()
{
    Fixture f;
    // Built directly because make() would show it at once, and the point is what happens before
    // that.
    f.widget = std::make_unique<SendWidget>(&f.engine, &f.rpc, &f.database, nullptr);
    // The constructor has finished without a request, so building the tab costs no wait on the
    // node.
    QCOMPARE(f.node.requestCount(QStringLiteral("chain.getParams")), 0);
    f.widget->resize(900, 700);
    f.widget->show();
    // The fetch runs in the background; the line follows its end.
    QCOMPARE(f.text("feeLabel"), QStringLiteral("Fetching base fee\u2026"));
    // The reserve is the price times 21000 gas: 0.000000001 * 21000 = 0.000021 QVL.
    QTRY_COMPARE(f.text("feeLabel"), QStringLiteral("Max Fee/Gas: 0.000000001 QVL | Reserve: 0.000021000 QVL"));
    QCOMPARE(f.node.requestCount(QStringLiteral("chain.getParams")), 1);
}

// A node that takes 3 s to answer neither holds up the tab nor loses its answer.
void TestSend::feeLineFollowsASlowNode()
{
    Fixture f;
    // The timeout must be longer than the 3 s delay, or the answer would be lost to the client and
    // the fallback shown instead.
    f.rpc.setTimeoutMs(8000);
    // A price of 7 tells the node's answer from the fallback of 1: 7 * 21000 = 147000 base units,
    // shown as 0.000147000 QVL.
    f.node.setResult(QStringLiteral("chain.getParams"), QJsonObject{{QStringLiteral("min_gas_price"), 7}});
    f.node.setDelay(QStringLiteral("chain.getParams"), 3000);
    f.make();
    f.chooseAccount(f.alice);
    f.edit("recipientEdit")->setText(f.bob.address);
    f.setAmount(QStringLiteral("1"));
    QCOMPARE(f.text("feeLabel"), QStringLiteral("Fetching base fee\u2026"));
    // The form is complete but for the fee, so the fee alone holds Send back, and the error line
    // stays empty because waiting is no mistake of the user.
    QVERIFY(!f.sendButton()->isEnabled());
    QVERIFY(f.text("errorLabel").isEmpty());
    // Max waits for a fee to leave room for, and shows it: disabled until the fee is in.
    auto* max = f.child<QPushButton>("maxButton");
    QVERIFY(!max->isEnabled());
    // A click on a disabled button does nothing, so the typed amount must still be there.
    max->click();
    QCOMPARE(f.child<QDoubleSpinBox>("amountSpin")->cleanText(), QStringLiteral("1"));
    QTRY_COMPARE_WITH_TIMEOUT(f.text("feeLabel"),
                              QStringLiteral("Max Fee/Gas: 0.000000007 QVL | Reserve: 0.000147000 QVL"), 15000);
    QVERIFY(f.text("feeErrorLabel").isEmpty());
    QTRY_VERIFY(f.sendButton()->isEnabled());
    QVERIFY(max->isEnabled());
    QCOMPARE(f.node.requestCount(QStringLiteral("chain.getParams")), 1);
}

// A base fee the node could not be asked for is asked again once the node answers.
void TestSend::baseFeeFetchedAgainOnReconnect()
{
    Fixture f;
    f.rpc.setEndpoint(TestRpcNode::closedUrl());
    f.make();
    f.chooseAccount(f.alice);
    f.edit("recipientEdit")->setText(f.bob.address);
    f.setAmount(QStringLiteral("1"));
    // Here the wait ends with the fetch failing, which also removes the waiting text from the fee
    // line.
    f.settle();
    QVERIFY2(f.text("feeErrorLabel").startsWith(QStringLiteral("Base fee unavailable (RPC error: ")),
             qPrintable(f.text("feeErrorLabel")));

    // Any answer of the node starts the fetch; the form waits for it as for the first.
    f.node.setDelay(QStringLiteral("chain.getParams"), 1500);
    f.rpc.setEndpoint(f.node.url().toString());
    // A balance request has nothing to do with fees; its answer alone tells the screen that the
    // node is back.
    f.engine.refreshBalances();
    QTRY_COMPARE(f.text("feeLabel"), QStringLiteral("Fetching base fee\u2026"));
    QVERIFY(!f.child<QPushButton>("maxButton")->isEnabled());
    QVERIFY(!f.sendButton()->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(f.text("feeLabel"),
                              QStringLiteral("Max Fee/Gas: 0.000000001 QVL | Reserve: 0.000021000 QVL"), 15000);
    QVERIFY(f.text("feeErrorLabel").isEmpty());
    // The failed attempt went to the closed address, so this node has seen just the fetch made
    // after the reconnect.
    QCOMPARE(f.node.requestCount(QStringLiteral("chain.getParams")), 1);
    QTRY_VERIFY(f.sendButton()->isEnabled());
}

void TestSend::checksInOrder_data()
{
    QTest::addColumn<QString>("recipient");   // "bob", "alice" or literal text
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QStringList>("advanced");   // nonce, valid after, valid until, payload
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("addressLabel");
    QTest::addColumn<bool>("enabled");

    // Empty advanced fields mean "not given" and must pass the checks.
    const QStringList none{QString(), QString(), QString(), QString()};
    const QString invalid = QStringLiteral("Recipient address is invalid.");
    const QString notWhole = QStringLiteral("%1 must be a non-negative integer.");
    QTest::newRow("all good") << "bob" << "1.5" << none << "" << "Valid" << true;
    // 5 QVL less the reserve of 0.000021 leaves 4.999979, which is still allowed; the next row
    // goes one base unit past it.
    QTest::newRow("exactly available") << "bob" << "4.999979" << none << "" << "Valid" << true;
    QTest::newRow("one unit over") << "bob" << "4.999979001" << none
                                   << "Insufficient available balance for amount plus fee reserve." << "Valid" << false;
    // The recipient's fault is told beside the address and the error line stays empty, although
    // 600 QVL is far above the balance.
    QTest::newRow("bad recipient beats amount") << "quor1nope" << "600" << none << "" << invalid << false;
    QTest::newRow("checksum over no data") << "quor1gq3a8c" << "1" << none << "" << invalid << false;
    QTest::newRow("sender itself") << "alice" << "1" << none << ""
                                   << "Recipient is the sending wallet." << false;
    QTest::newRow("amount zero") << "bob" << "0" << none << "Amount must be greater than zero." << "Valid" << false;
    QTest::newRow("amount words") << "bob" << "abc" << none << "Amount must be a decimal number." << "Valid" << false;
    QTest::newRow("ten decimals") << "bob" << "1.0000000001" << none
                                  << "Amount can have at most 9 decimal places." << "Valid" << false;
    // 99999999999 QVL is about 10^20 base units, past the 64-bit maximum of about 9.2 * 10^18, so
    // it must be refused before it is compared with the balance.
    QTest::newRow("past 64 bits") << "bob" << "99999999999" << none << "Amount is too large." << "Valid" << false;
    QTest::newRow("nonce words") << "bob" << "1" << QStringList{"abc", "", "", ""}
                                 << notWhole.arg("Nonce Override") << "Valid" << false;
    QTest::newRow("nonce negative") << "bob" << "1" << QStringList{"-1", "", "", ""}
                                    << notWhole.arg("Nonce Override") << "Valid" << false;
    QTest::newRow("nonce whole") << "bob" << "1" << QStringList{"12", "", "", ""} << "" << "Valid" << true;
    // Valid Until holds a good number here, so the message has to name the field that is wrong.
    QTest::newRow("valid after words") << "bob" << "1" << QStringList{"", "abc", "5", ""}
                                       << notWhole.arg("Valid After") << "Valid" << false;
    QTest::newRow("valid until fraction") << "bob" << "1" << QStringList{"", "3", "5.5", ""}
                                          << notWhole.arg("Valid Until") << "Valid" << false;
    // The end must lie above the start, so equal bounds are refused; 7 and 8 in a later row make
    // the narrowest window that passes.
    QTest::newRow("empty window") << "bob" << "1" << QStringList{"", "7", "7", ""}
                                  << "Valid Until must be greater than Valid After." << "Valid" << false;
    QTest::newRow("window ok") << "bob" << "1" << QStringList{"", "7", "8", ""} << "" << "Valid" << true;
    QTest::newRow("payload odd") << "bob" << "1" << QStringList{"", "", "", "0xabc"}
                                 << "Raw payload must be even-length hexadecimal." << "Valid" << false;
    // Just a lower-case 0x is taken as a prefix. With 0X the X remains in the text and is no
    // hexadecimal digit.
    QTest::newRow("payload upper prefix") << "bob" << "1" << QStringList{"", "", "", "0Xabcd"}
                                          << "Raw payload must be even-length hexadecimal." << "Valid" << false;
    QTest::newRow("payload hex") << "bob" << "1" << QStringList{"", "", "", "0xabcd"} << "" << "Valid" << true;
    QTest::newRow("payload bare") << "bob" << "1" << QStringList{"", "", "", "ABCD"} << "" << "Valid" << true;
    // The amount of 9 is above the 5 QVL balance and "zz" is not hexadecimal. Both checks fail,
    // and the message of the later one is shown.
    QTest::newRow("last failing message wins") << "bob" << "9" << QStringList{"", "", "", "zz"}
                                               << "Raw payload must be even-length hexadecimal." << "Valid" << false;
}

void TestSend::checksInOrder()
{
    QFETCH(QString, recipient);
    QFETCH(QString, amount);
    QFETCH(QStringList, advanced);
    QFETCH(QString, error);
    QFETCH(QString, addressLabel);
    QFETCH(bool, enabled);
    Fixture f;
    f.make();
    // Filled with Bob first, so that the balance, the fee and the account are settled before the
    // row's own recipient replaces him.
    f.fill(amount);
    f.edit("nonceEdit")->setText(advanced.at(0));
    f.edit("validAfterEdit")->setText(advanced.at(1));
    f.edit("validUntilEdit")->setText(advanced.at(2));
    f.edit("rawPayloadEdit")->setText(advanced.at(3));
    // The rows hold names because the addresses exist only once the fixture has created the
    // accounts.
    const QString address = recipient == QLatin1String("bob")     ? f.bob.address
                          : recipient == QLatin1String("alice") ? f.alice.address
                                                                 : recipient;
    // The labelled form of a suggestion is judged by the address inside it.
    f.edit("recipientEdit")->setText(QStringLiteral("Someone <%1>").arg(address));
    // The new recipient may need the backend's verdict, so the form is left to settle again before
    // it is judged.
    f.settle();

    QCOMPARE(f.text("errorLabel"), error);
    QCOMPARE(f.text("addressStatusLabel"), addressLabel);
    QCOMPARE(f.sendButton()->isEnabled(), enabled);
}

// The recipient's message is what the checks say of the form as it is now: the sender
// chosen as recipient is refused, and choosing another From ends the refusal.
void TestSend::recipientMessageFollowsTheSender()
{
    Fixture f;
    f.make();
    f.fill(QStringLiteral("1"));
    f.edit("recipientEdit")->setText(f.alice.address);
    f.settle();
    QCOMPARE(f.text("addressStatusLabel"), QStringLiteral("Recipient is the sending wallet."));
    QVERIFY(!f.sendButton()->isEnabled());

    // The recipient field is not touched here. The change of sender alone has to bring the check
    // of the recipient up to date.
    f.chooseAccount(f.bob);
    QTRY_COMPARE(f.text("addressStatusLabel"), QStringLiteral("Valid"));
    QTRY_VERIFY(f.sendButton()->isEnabled());

    // Changing back must refuse the address again, so a verdict of "Valid" may not outlive the
    // sender it was given for.
    f.chooseAccount(f.alice);
    QTRY_COMPARE(f.text("addressStatusLabel"), QStringLiteral("Recipient is the sending wallet."));
    QVERIFY(!f.sendButton()->isEnabled());
}

void TestSend::feeLineWarningAndMax()
{
    // fill() cannot be used with this balance, since it waits for 5 QVL.
    Fixture f(1 * kQvl);
    f.make();
    f.chooseAccount(f.alice);
    QTRY_VERIFY(f.text("balanceLabel").startsWith(QStringLiteral("Confirmed: 1.000000000")));
    f.edit("recipientEdit")->setText(f.bob.address);
    // One percent of 2099999 base units is 20999.99, just under the reserve of 21000, so the
    // warning shows. At 0.0021 QVL one percent is exactly 21000, which is not less than the
    // reserve, and the warning goes.
    f.setAmount(QStringLiteral("0.002099999"));
    f.settle();
    QCOMPARE(f.text("feeLabel"), QStringLiteral("Max Fee/Gas: 0.000000001 QVL | Reserve: 0.000021000 QVL"));
    QCOMPARE(f.text("feeWarningLabel"), QStringLiteral("Fee reserve is more than 1% of the transfer amount."));
    f.setAmount(QStringLiteral("0.0021"));
    QVERIFY(f.text("feeWarningLabel").isEmpty());

    f.child<QPushButton>("maxButton")->click();
    // 1 QVL less the reserve of 0.000021 is 0.999979, the largest amount that still leaves room
    // for the fee.
    QCOMPARE(f.child<QDoubleSpinBox>("amountSpin")->cleanText(), QStringLiteral("0.999979000"));
    QVERIFY(f.sendButton()->isEnabled());

    auto* custom = f.child<QCheckBox>("customFeeCheck");
    // The custom price starts at 0.001 QVL; times 21000 gas that reserves 21 QVL, more than the
    // whole balance, so the amount just set by Max no longer fits.
    custom->setChecked(true);
    QVERIFY(!f.child<QComboBox>("feeTierCombo")->isEnabled());
    QCOMPARE(f.text("feeLabel"), QStringLiteral("Custom Max Fee/Gas: 0.001000000 QVL | Reserve: 21.000000000 QVL"));
    QCOMPARE(f.text("errorLabel"), QStringLiteral("Insufficient available balance for amount plus fee reserve."));
    // A reserve above the balance leaves the smallest amount the form holds.
    f.child<QPushButton>("maxButton")->click();
    // Subtracting the 21 QVL reserve would give a negative amount, so Max stops at the smallest
    // one. That does not make the transfer affordable.
    QCOMPARE(f.child<QDoubleSpinBox>("amountSpin")->cleanText(), QStringLiteral("0.000000001"));
    // The switch is written to the settings as soon as it is changed, without a send.
    QVERIFY(QSettings().value(SettingsKeys::kSendCustomFeeEnabled).toBool());
}

void TestSend::failedBaseFeeShownBesideFeeLine()
{
    Fixture f;
    f.node.setError(QStringLiteral("chain.getParams"), -32000, QStringLiteral("params offline"));
    f.make();
    f.fill(QStringLiteral("1"));
    // A failed fetch does not block sending: the reason is told in a label of its own and the fee
    // line uses the fallback price of 1.
    QCOMPARE(f.text("feeErrorLabel"), QStringLiteral("Base fee unavailable (RPC error: params offline); using the minimum."));
    QCOMPARE(f.text("feeLabel"), QStringLiteral("Max Fee/Gas: 0.000000001 QVL | Reserve: 0.000021000 QVL"));
    QVERIFY(f.sendButton()->isEnabled());
    // A custom fee does not depend on the node.
    f.child<QCheckBox>("customFeeCheck")->setChecked(true);
    QVERIFY(f.text("feeErrorLabel").isEmpty());
}

// Typing answers every keystroke from the text alone; only the complete
// address goes to the backend, once, and its answer comes back later.
void TestSend::typingAnAddressAsksTheBackendOnce()
{
    Fixture f;
    f.make();
    f.chooseAccount(f.alice);
    f.setAmount(QStringLiteral("1"));
    // Settled first, so that the fee is in and cannot be what keeps Send disabled in the checks
    // below.
    f.settle();
    QLineEdit* recipient = f.edit("recipientEdit");
    // All but the last character. The verdict is compared without a wait, which shows that an
    // incomplete address is refused from its text alone.
    QTest::keyClicks(recipient, f.bob.address.chopped(1));
    QCOMPARE(f.text("addressStatusLabel"), QStringLiteral("Recipient address is invalid."));
    QTest::keyClicks(recipient, f.bob.address.right(1));
    QCOMPARE(f.text("addressStatusLabel"), QStringLiteral("Checking\u2026"));
    // An address still being checked must not be sent to.
    QVERIFY(!f.sendButton()->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(f.text("addressStatusLabel"), QStringLiteral("Valid"), 15000);
    QVERIFY(f.sendButton()->isEnabled());
    QCOMPARE(f.backendOps(QStringLiteral("validate_address")), 1);

    // The same address in other forms, and other edits, ask nothing more.
    recipient->setText(QStringLiteral("  %1 ").arg(f.bob.address));
    recipient->setText(QStringLiteral("Bob <%1>").arg(f.bob.address));
    f.setAmount(QStringLiteral("2"));
    f.edit("nonceEdit")->setText(QStringLiteral("3"));
    QCOMPARE(f.text("addressStatusLabel"), QStringLiteral("Valid"));
    recipient->setText(f.alice.address);
    recipient->setText(f.bob.address);
    QCOMPARE(f.text("addressStatusLabel"), QStringLiteral("Valid"));
    // The second request is for Alice's address. Bob's verdict is still known when his address
    // returns, so it shows at once. The wait is needed because the request for Alice may still be
    // on its way.
    QTRY_COMPARE_WITH_TIMEOUT(f.backendOps(QStringLiteral("validate_address")), 2, 15000);
}

// Max, the arrows and Up/Down change the value without an edit of the text; the
// checks and the fee line follow them all the same.
void TestSend::valueChangesRunTheChecks_data()
{
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QString>("change");   // "max", "up" (amount), "fee up" (custom fee)
    QTest::addColumn<QString>("errorBefore");
    QTest::addColumn<QString>("warningBefore");
    QTest::addColumn<QString>("amountAfter");
    QTest::addColumn<QString>("feeAfter");
    QTest::addColumn<bool>("enabledAfter");
    const QString insufficient = QStringLiteral("Insufficient available balance for amount plus fee reserve.");
    const QString large = QStringLiteral("Fee reserve is more than 1% of the transfer amount.");
    const QString slowLine = QStringLiteral("Max Fee/Gas: 0.000000001 QVL | Reserve: 0.000021000 QVL");
    QTest::newRow("max after too much") << "600" << "max" << insufficient << "" << "0.999979000" << slowLine << true;
    QTest::newRow("max after a small amount") << "0.002" << "max" << "" << large << "0.999979000" << slowLine << true;
    // One step adds 1 QVL, so 0.2 becomes 1.2 and passes the balance of 1. Changes made by the
    // arrows must disable Send as typing would.
    QTest::newRow("up arrow into the balance") << "0.2" << "up" << "" << "" << "1.200000000" << slowLine << false;
    // One step of a base unit takes the price from 1 to 2, and the reserve to 2 * 21000 = 42000.
    // The amount is not touched, so it stays "0.5" as typed and is not rewritten with nine
    // decimals.
    QTest::newRow("custom fee stepped") << "0.5" << "fee up" << "" << "" << "0.5"
                                        << "Custom Max Fee/Gas: 0.000000002 QVL | Reserve: 0.000042000 QVL" << true;
}

void TestSend::valueChangesRunTheChecks()
{
    QFETCH(QString, amount);
    QFETCH(QString, change);
    QFETCH(QString, errorBefore);
    QFETCH(QString, warningBefore);
    QFETCH(QString, amountAfter);
    QFETCH(QString, feeAfter);
    QFETCH(bool, enabledAfter);
    Fixture f(1 * kQvl);
    f.make();
    f.chooseAccount(f.alice);
    QTRY_VERIFY(f.text("balanceLabel").startsWith(QStringLiteral("Confirmed: 1.000000000")));
    auto* fee = f.child<QDoubleSpinBox>("customFeeSpin");
    if (change == QLatin1String("fee up")) {
        f.child<QCheckBox>("customFeeCheck")->setChecked(true);
        fee->findChild<QLineEdit*>()->setText(QStringLiteral("0.000000001 QVL"));
        // The step is set to one base unit, so that stepUp() goes from 0.000000001 to exactly
        // 0.000000002.
        fee->setSingleStep(0.000000001);
    }
    f.edit("recipientEdit")->setText(f.bob.address);
    f.setAmount(amount);
    f.settle();
    // The state before the change is checked too, so that the results below cannot simply be what
    // was there already.
    QCOMPARE(f.text("errorLabel"), errorBefore);
    QCOMPARE(f.text("feeWarningLabel"), warningBefore);

    auto* spin = f.child<QDoubleSpinBox>("amountSpin");
    if (change == QLatin1String("max")) {
        f.child<QPushButton>("maxButton")->click();
    } else if (change == QLatin1String("up")) {
        spin->setFocus();
        QTest::keyClick(spin, Qt::Key_Up);
    } else {
        fee->stepUp();
        // A stepped custom fee is stored in the settings as well, although no text was edited.
        QCOMPARE(QSettings().value(SettingsKeys::kSendCustomFeeQvl).toDouble(), 0.000000002);
    }
    QCOMPARE(spin->cleanText(), amountAfter);
    QCOMPARE(f.text("feeLabel"), feeAfter);
    QCOMPARE(f.text("errorLabel"), enabledAfter ? QString() : QStringLiteral("Insufficient available balance for amount plus fee reserve."));
    QVERIFY(f.text("feeWarningLabel").isEmpty());
    QCOMPARE(f.sendButton()->isEnabled(), enabledAfter);
}

// Text the parser refuses stays as typed with its message, whatever is done to the
// field; nothing is sent or stored from it, and the message goes with a figure.
void TestSend::refusedTextStaysAsTyped_data()
{
    QTest::addColumn<QString>("field");   // "amount" or "fee" (the custom fee)
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("action");  // "leave", "enter", "up", "down"
    QTest::addColumn<QString>("message");
    const QString notDecimal = QStringLiteral("Amount must be a decimal number.");
    const QString tooPrecise = QStringLiteral("Amount can have at most 9 decimal places.");
    const QString badFee = QStringLiteral("Custom max fee must be a decimal number with at most 9 decimals.");
    // A spin box tends to rewrite or round text it cannot read when the field is left or stepped.
    // That would turn a typing mistake into an amount the user never entered, so each row tries
    // one way of setting it off.
    QTest::newRow("comma, leaving") << "amount" << "1,5" << "leave" << notDecimal;
    QTest::newRow("comma, up arrow") << "amount" << "1,5" << "up" << notDecimal;
    QTest::newRow("exponent, leaving") << "amount" << "1e3" << "leave" << notDecimal;
    QTest::newRow("exponent, down arrow") << "amount" << "1e3" << "down" << notDecimal;
    QTest::newRow("ten decimals, leaving") << "amount" << "1.1234567891" << "leave" << tooPrecise;
    QTest::newRow("ten decimals, Enter") << "amount" << "1.1234567891" << "enter" << tooPrecise;
    QTest::newRow("zero, leaving") << "amount" << "0" << "leave" << "Amount must be greater than zero.";
    QTest::newRow("fee comma, leaving") << "fee" << "0,5" << "leave" << badFee;
    QTest::newRow("fee exponent, up arrow") << "fee" << "1e-3" << "up" << badFee;
    QTest::newRow("fee zero, leaving") << "fee" << "0" << "leave" << "Max fee per gas must be greater than zero.";
}

void TestSend::refusedTextStaysAsTyped()
{
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, action);
    QFETCH(QString, message);
    Fixture f;
    f.make();
    const bool fee = field == QLatin1String("fee");
    f.child<QCheckBox>("customFeeCheck")->setChecked(fee);
    auto* spin = f.child<QDoubleSpinBox>(fee ? "customFeeSpin" : "amountSpin");
    // The field under test starts from a good value. For the amount, fill() then replaces it with
    // 1; for the fee it keeps the reserve at 21000 base units, well within the balance.
    spin->findChild<QLineEdit*>()->setText(QStringLiteral("0.000000001 QVL"));
    f.fill(QStringLiteral("1"));
    QVERIFY(f.sendButton()->isEnabled());
    // Read before the bad text goes in, so that the comparison below shows the stored fee was not
    // overwritten by it.
    const QVariant storedFee = QSettings().value(SettingsKeys::kSendCustomFeeQvl);

    spin->findChild<QLineEdit*>()->setText(typed + QStringLiteral(" QVL"));
    if (action == QLatin1String("leave")) {
        // Sent straight to the spin box, so the test does not depend on the window really having
        // the keyboard focus.
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QCoreApplication::sendEvent(spin, &out);
    } else if (action == QLatin1String("enter")) {
        QTest::keyClick(spin, Qt::Key_Return);
    } else if (action == QLatin1String("up")) {
        QTest::keyClick(spin, Qt::Key_Up);
    } else {
        // Calls the step itself, the path a press on the arrow button takes, where no key event
        // reaches the field.
        spin->stepDown();
    }
    QCOMPARE(spin->cleanText(), typed);
    QCOMPARE(f.text("errorLabel"), message);
    QVERIFY(!f.sendButton()->isEnabled());
    QCOMPARE(QSettings().value(SettingsKeys::kSendCustomFeeQvl), storedFee);

    // A good figure must clear the message and enable Send again, so the refusal leaves nothing
    // behind.
    spin->findChild<QLineEdit*>()->setText(fee ? QStringLiteral("0.000000002 QVL") : QStringLiteral("0.5 QVL"));
    QVERIFY(f.text("errorLabel").isEmpty());
    QVERIFY(f.sendButton()->isEnabled());
}

// A check the backend could not run is no verdict: the form says why, and the address
// is asked about again on its next edit or on Send (which then sends nothing).
void TestSend::uncheckedRecipientIsCheckedAgain()
{
    Fixture f;
    f.make();
    f.chooseAccount(f.alice);
    f.setAmount(QStringLiteral("1"));
    f.settle();
    const QString unchecked = QStringLiteral(
        "Recipient address could not be checked: The Quorvel wallet backend returned an invalid response.");
    const QByteArray brokenPython = (TestEnv::sourceRoot() + QStringLiteral("/tests/support/fake_python")).toLocal8Bit();
    // The broken backend is in force only inside this function. It waits for the failure to be
    // shown before it returns, so the check has ended by the time the working backend is restored.
    auto failOnce = [&](const QString& text) {
        ScopedEnv python("QUORVEL_WALLET_PYTHON", brokenPython);
        ScopedEnv crash("FAKE_PY_MODE", "crash");
        f.edit("recipientEdit")->setText(text);
        QTRY_COMPARE_WITH_TIMEOUT(f.text("addressStatusLabel"), unchecked, 15000);
    };
    failOnce(f.bob.address);
    // Other edits do not ask again.
    f.setAmount(QStringLiteral("2"));
    // Compared without a wait: a new check would have changed the label to the checking text.
    QCOMPARE(f.text("addressStatusLabel"), unchecked);
    // The crashing script writes no log, so 0 means that the working backend has not been asked
    // yet.
    QCOMPARE(f.backendOps(QStringLiteral("validate_address")), 0);

    // An edit of the recipient asks again.
    f.edit("recipientEdit")->setText(f.bob.address + QStringLiteral(" "));
    QCOMPARE(f.text("addressStatusLabel"), QStringLiteral("Checking\u2026"));
    QTRY_COMPARE_WITH_TIMEOUT(f.text("addressStatusLabel"), QStringLiteral("Valid"), 15000);

    // So does Send, which sends nothing to an address not checked.
    const WalletAccount carol = f.engine.createAccount(QStringLiteral("Carol"), 4099);
    failOnce(carol.address);
    // Send stays enabled after a check that could not run, because pressing it is one of the ways
    // to ask again.
    QVERIFY(f.sendButton()->isEnabled());
    f.sendButton()->click();
    QCOMPARE(f.text("addressStatusLabel"), QStringLiteral("Checking\u2026"));
    QVERIFY(!f.sendButton()->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(f.text("addressStatusLabel"), QStringLiteral("Valid"), 15000);
    QVERIFY(f.sendButton()->isEnabled());
    // The press was spent on the check alone: no confirmation was shown and no request left. The
    // user has to press Send again.
    QVERIFY(f.prompt.calls.isEmpty());
    QVERIFY(f.sentRequests().isEmpty());
    // One successful check for Bob and one for Carol; the two crashed attempts are not in the log.
    QCOMPARE(f.backendOps(QStringLiteral("validate_address")), 2);
}

void TestSend::acceptedSendIsRecordedAndBooked_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("admitted");
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("booked");
    QTest::addColumn<QString>("line");   // the status line once the form is reset
    const QString submitted = QStringLiteral("Submitted: %1").arg(kHash);
    // The two words differ in what the node has confirmed: a transfer admitted to the mempool is
    // recorded as such, one that is merely queued as broadcast. Both hold the amount and the fee
    // back.
    QTest::newRow("mempool") << "pending" << true << QString(TxState::kMempool) << true << submitted;
    QTest::newRow("broadcast") << "queued" << false << QString(TxState::kBroadcast) << true << submitted;
    // Mined, the backend says, but it names no block: pending, and held, until the node names one.
    QTest::newRow("mined with blanks") << "  Mined " << true << QString(TxState::kMempool) << true << submitted;
}

void TestSend::acceptedSendIsRecordedAndBooked()
{
    QFETCH(QString, status);
    QFETCH(bool, admitted);
    QFETCH(QString, state);
    QFETCH(bool, booked);
    QFETCH(QString, line);
    // 2000000000 QVL is 2 * 10^18 base units, which still fits in 64 bits and covers the large
    // amount sent below.
    Fixture f(2000000000 * kQvl);
    ScopedEnv reply("SEND_BACKEND_REPLY", acceptedReply(status, admitted));
    f.make();
    f.chooseAccount(f.alice);
    QTRY_VERIFY(f.text("balanceLabel").startsWith(QStringLiteral("Confirmed: 2000000000.000000000")));
    f.edit("recipientEdit")->setText(QStringLiteral("Bob <%1>").arg(f.bob.address));
    // More digits than a double holds: the integer travels unchanged.
    f.setAmount(QStringLiteral("123456789.123456789"));
    f.edit("nonceEdit")->setText(QStringLiteral("12"));
    f.edit("validAfterEdit")->setText(QStringLiteral("5"));
    f.edit("validUntilEdit")->setText(QStringLiteral("9"));
    f.edit("rawPayloadEdit")->setText(QStringLiteral(" 0xABCD "));
    f.edit("localNoteEdit")->setText(QStringLiteral("rent"));
    f.settle();
    f.prompt.answerButton(QMessageBox::Yes);
    f.send();

    const QList<QJsonObject> requests = f.sentRequests();
    QCOMPARE(requests.size(), 1);
    const QJsonObject request = requests.first();
    QCOMPARE(request.value("from_address").toString(), f.alice.address);
    QCOMPARE(request.value("to_address").toString(), f.bob.address);
    // The amount travels as decimal text, not as a JSON number, so no digit is lost on the way to
    // the backend.
    QCOMPARE(request.value("amount").toString(), QStringLiteral("123456789.123456789"));
    QCOMPARE(request.value("gas_limit").toInteger(), 21000);
    QCOMPARE(request.value("max_fee").toInteger(), 1);
    QCOMPARE(request.value("nonce").toInteger(), 12);
    QCOMPARE(request.value("valid_after").toInteger(), 5);
    QCOMPARE(request.value("valid_until").toInteger(), 9);
    // The blanks around the payload are gone, while its prefix and the case of its digits are
    // passed on as typed.
    QCOMPARE(request.value("data_hex").toString(), QStringLiteral("0xABCD"));
    // The local note is for this wallet's own use and must not leave it with the transfer.
    QVERIFY(!request.contains("local_note") && !request.contains("note"));

    const ScriptedPrompt::Call question = f.prompt.calls.at(0);
    QCOMPARE(question.title, QStringLiteral("Confirm Transaction"));
    // The total is the amount plus the reserve: 123456789.123456789 + 0.000021 =
    // 123456789.123477789.
    QCOMPARE(question.text, QStringLiteral("Send 123456789.123456789 QVL from\n%1\n\nto\n%2\n\nMax fee per gas: "
                                           "0.000000001 QVL\nFee reserve (gasLimit \u00d7 price): 0.000021000 QVL\n"
                                           "Total required: 123456789.123477789 QVL")
                                .arg(f.alice.address, f.bob.address));
    QCOMPARE(f.promptKinds().last(), QStringLiteral("information:Transaction Sent"));
    QCOMPARE(f.prompt.calls.last().text, kHash);

    const WalletTx tx = f.database.getTransaction(kHash);
    QCOMPARE(tx.state, state);
    QCOMPARE(tx.direction, QStringLiteral("out"));
    QCOMPARE(tx.fromAccountId, f.alice.accountId);
    QCOMPARE(tx.toAddress, f.bob.address);
    QCOMPARE(tx.amount, qint64(123456789123456789));
    QCOMPARE(tx.fee, qint64(21000));
    QCOMPARE(tx.confirmations, booked ? 0 : 1);
    // No block is known yet, which the row says with a height of -1.
    QCOMPARE(tx.blockHeight, qint64(-1));
    // The signed transaction comes back as hexadecimal text and is stored as bytes: 0xc0ffee
    // becomes three bytes.
    QCOMPARE(tx.rawTx, QByteArray::fromHex("c0ffee"));
    const QList<LedgerEntry> entries = f.database.getLedgerEntries(kHash);
    QCOMPARE(entries.size(), booked ? 2 : 0);
    if (booked) {
        // The amount and the fee reserve are booked as two entries, both negative, in this order.
        // Their state versions must rise so that the order can be told later.
        QCOMPARE(entries.at(0).type, QStringLiteral("PENDING_OUT"));
        QCOMPARE(entries.at(0).delta, -qint64(123456789123456789));
        QCOMPARE(entries.at(1).type, QStringLiteral("FEE_RESERVED"));
        QCOMPARE(entries.at(1).delta, qint64(-21000));
        QVERIFY(entries.at(1).stateVersion > entries.at(0).stateVersion);
        QCOMPARE(entries.at(0).createdAt, tx.firstSeenAt);
    }

    // The form is reset; the custom-fee switch stays.
    QVERIFY(f.edit("recipientEdit")->text().isEmpty());
    QVERIFY(f.edit("nonceEdit")->text().isEmpty());
    // The amount goes back to the smallest value the form holds, not to zero.
    QCOMPARE(f.child<QDoubleSpinBox>("amountSpin")->cleanText(), QStringLiteral("0.000000001"));
    QCOMPARE(f.text("statusLabel"), line);
    QVERIFY(!f.sendButton()->isEnabled());
    // The bare address is remembered, not the labelled text that was typed, so the same recipient
    // cannot appear in two forms.
    QCOMPARE(QSettings().value(SettingsKeys::kRecentRecipients).toStringList(), QStringList{f.bob.address});
}

void TestSend::confirmedFeeIsTheFeeSent()
{
    Fixture f;
    // Every price lookup asks the node, which names a higher price each time.
    f.node.setResults(QStringLiteral("chain.getParams"),
                      {QJsonObject{{"min_gas_price", 1}}, QJsonObject{{"min_gas_price", 2}},
                       QJsonObject{{"min_gas_price", 3}}, QJsonObject{{"min_gas_price", 4}},
                       QJsonObject{{"min_gas_price", 5}}, QJsonObject{{"min_gas_price", 6}},
                       QJsonObject{{"min_gas_price", 7}}, QJsonObject{{"min_gas_price", 8}},
                       QJsonObject{{"min_gas_price", 9}}});
    f.make();
    // Without a cache a second lookup between the question and the request would get a higher
    // price. The test thus fails if the price is not taken once and carried through.
    f.child<FeeEstimator>("feeEstimator")->setCacheDuration(0);
    f.fill(QStringLiteral("1"));
    f.prompt.answerButton(QMessageBox::Yes);
    f.send();

    // With no request logged, value(0) gives an empty object and a fee of 0, which the next check
    // catches.
    const qint64 sentFee = f.sentRequests().value(0).value("max_fee").toInteger();
    QVERIFY(sentFee > 0);
    // The prices scripted above stay below 10, so a single digit completes the nine decimals: a
    // price of 3 reads 0.000000003 QVL.
    QVERIFY2(f.prompt.calls.at(0).text.contains(
                 QStringLiteral("Max fee per gas: 0.00000000%1 QVL").arg(sentFee)),
             qPrintable(f.prompt.calls.at(0).text));
    // The row and the ledger must use the price that was sent as well, here times the 21000 gas
    // limit.
    QCOMPARE(f.database.getTransaction(kHash).fee, sentFee * 21000);
    QCOMPARE(f.database.getLedgerEntries(kHash).value(1).delta, -sentFee * 21000);
}

void TestSend::passwordAndConfirmation_data()
{
    QTest::addColumn<bool>("stored");
    QTest::addColumn<bool>("required");
    QTest::addColumn<QString>("password");   // "<cancel>" cancels the dialog
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<QStringList>("prompts");
    QTest::addColumn<int>("sent");
    const QString ask = QStringLiteral("getText:Transfer Password");
    const QString question = QStringLiteral("question:Confirm Transaction");
    const QString refused = QStringLiteral("critical:Authorization Failed");
    const QString sent = QStringLiteral("information:Transaction Sent");
    // The password is asked for only when one is stored and the setting requires it; either alone
    // goes straight to the confirmation.
    QTest::newRow("none stored") << false << true << "" << true << QStringList{question, sent} << 1;
    QTest::newRow("not required") << true << false << "" << true << QStringList{question, sent} << 1;
    QTest::newRow("right password") << true << true << "correct horse" << true << QStringList{ask, question, sent} << 1;
    QTest::newRow("wrong password") << true << true << "wrong horse!" << true << QStringList{ask, refused} << 0;
    // An empty answer is a wrong password and is refused with a message, unlike a cancelled
    // dialog, which ends the send in silence.
    QTest::newRow("empty password") << true << true << "" << true << QStringList{ask, refused} << 0;
    QTest::newRow("cancelled") << true << true << "<cancel>" << true << QStringList{ask} << 0;
    QTest::newRow("not confirmed") << false << false << "" << false << QStringList{question} << 0;
}

void TestSend::passwordAndConfirmation()
{
    QFETCH(bool, stored);
    QFETCH(bool, required);
    QFETCH(QString, password);
    QFETCH(bool, confirm);
    QFETCH(QStringList, prompts);
    QFETCH(int, sent);
    Fixture f;
    if (stored)
        QVERIFY(WalletSecuritySettings::storeTransferPassword(QStringLiteral("correct horse")));
    QSettings().setValue(SettingsKeys::kRequireTransferPassword, required);
    f.make();
    f.fill(QStringLiteral("1"));
    // Answers are taken in the order they are queued, so the one for the password has to come
    // before the one for the confirmation. If the password fails, the second stays unused.
    if (password == QLatin1String("<cancel>"))
        f.prompt.answerCancel();
    else if (stored && required)
        f.prompt.answerText(password);
    f.prompt.answerButton(confirm ? QMessageBox::Yes : QMessageBox::No);
    QSignalSpy errors(f.widget.get(), &SendWidget::error);
    f.sendButton()->click();
    // A send ends in the background and has to be waited for. In the other rows each box has been
    // shown by the time click() returns.
    if (sent)
        QTRY_COMPARE_WITH_TIMEOUT(f.promptKinds().size(), prompts.size(), 15000);
    QCOMPARE(f.promptKinds(), prompts);
    // The typed password must be hidden on the screen.
    if (prompts.contains(QStringLiteral("getText:Transfer Password")))
        QCOMPARE(f.prompt.calls.at(0).echoMode, QLineEdit::Password);
    QCOMPARE(f.sentRequests().size(), sent);
    // Just a refused password counts as an error; cancelling and answering No are the user's own
    // choice.
    QCOMPARE(errors.count(), prompts.contains(QStringLiteral("critical:Authorization Failed")) ? 1 : 0);
    if (!sent) {
        // The row is written after the confirmation, so a send stopped before that leaves no trace
        // in the database.
        QVERIFY(f.database.listTransactions(QString()).isEmpty());
        QVERIFY(f.sendButton()->isEnabled());   // the form stands for another try
    }
}

void TestSend::failedSendOutcomes_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("certain");     // the backend says the node never took it
    QTest::addColumn<QString>("message");
    // Only "refused" and "not_sent" make a failure certain. An unknown outcome, a reply without
    // one, a success without a hash and a crash all leave open whether the node has the transfer.
    QTest::newRow("insufficient funds")
        << QByteArray("reply")
        << QByteArray(R"({"ok": false, "error": {"message": "Insufficient funds for amount plus fee.", "outcome": "refused"}})")
        << true << "Insufficient funds for amount plus fee.";
    QTest::newRow("bad nonce")
        << QByteArray("reply")
        << QByteArray(R"({"ok": false, "error": {"message": "  Nonce too low  ", "outcome": "refused"}})") << true
        << "Nonce too low";
    QTest::newRow("never left")
        << QByteArray("reply")
        << QByteArray(R"({"ok": false, "error": {"message": "No signer.", "outcome": "not_sent"}})") << true
        << "No signer.";
    QTest::newRow("transport failure")
        << QByteArray("reply")
        << QByteArray(R"({"ok": false, "error": {"message": "Cannot reach the node.", "outcome": "unknown", "tx_hash": "0xfeedbeef"}})")
        << false << "Cannot reach the node.";
    QTest::newRow("no outcome given")
        << QByteArray("reply") << QByteArray(R"({"ok": false, "error": {"message": "Something broke."}})") << false
        << "Something broke.";
    // The reply says ok but names no hash. Calling that a failure could lead the user to pay
    // twice, so it is handled as possibly sent.
    QTest::newRow("empty result") << QByteArray("reply") << okReply({}) << false
                                  << "The node did not return a transaction hash.";
    QTest::newRow("no hash") << QByteArray("reply") << okReply({{"wallet_record_status", "pending"}}) << false
                             << "The node did not return a transaction hash.";
    QTest::newRow("backend crash") << QByteArray("crash") << QByteArray() << false << "";
}

// A send the node certainly never took is failed with nothing held back; one that may
// have gone out keeps its row and reservation and says so, never "Send Failed".
void TestSend::failedSendOutcomes()
{
    QFETCH(QByteArray, mode);
    QFETCH(QByteArray, reply);
    QFETCH(bool, certain);
    QFETCH(QString, message);
    Fixture f;
    f.make();
    f.fill(QStringLiteral("1"));
    // Set after fill(), when the check of the address has already ended, so that the script is met
    // by the send.
    ScopedEnv scriptedMode("SEND_BACKEND_MODE", mode);
    ScopedEnv scriptedReply("SEND_BACKEND_REPLY", reply);
    f.prompt.answerButton(QMessageBox::Yes);
    QSignalSpy errors(f.widget.get(), &SendWidget::error);
    f.send();

    const QString shown = f.prompt.calls.last().text;
    const QList<WalletTx> rows = f.database.listTransactions(QString());
    // The row exists even for a failed send, because it is written before the backend is asked.
    QCOMPARE(rows.size(), 1);
    // The form keeps its contents in both cases, so the user can correct it or send the same
    // transfer again.
    QCOMPARE(f.edit("recipientEdit")->text(), f.bob.address);
    QVERIFY(f.sendButton()->isEnabled());
    if (certain) {
        QCOMPARE(f.promptKinds(), (QStringList{"question:Confirm Transaction", "critical:Send Failed"}));
        QCOMPARE(shown, message);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), shown);
        QCOMPARE(f.text("statusLabel"), QStringLiteral("Transaction failed."));
        QCOMPARE(rows.at(0).state, QString(TxState::kFailed));
        QCOMPARE(rows.at(0).failureReason, message);
        // Nothing may stay reserved for a transfer that did not happen: the ledger entries and the
        // intent are both gone, and the recipient is not remembered as recent.
        QVERIFY(f.database.listLedgerEntries().isEmpty());
        QVERIFY(f.database.listSendIntents(QString()).isEmpty());
        QVERIFY(QSettings().value(SettingsKeys::kRecentRecipients).toStringList().isEmpty());
        return;
    }
    QCOMPARE(f.promptKinds(), (QStringList{"question:Confirm Transaction", "warning:Transfer Not Confirmed"}));
    QVERIFY2(shown.startsWith(QStringLiteral("The transfer may have been sent.")), qPrintable(shown));
    // The text must tell the user that a repeat with the same details is no second payment, since
    // it carries the same nonce and at most one of the two can be included.
    QVERIFY2(shown.contains(QStringLiteral("\n\nPressing Send Transaction again with the same details re-sends this "
                                           "same transfer with the same nonce")),
             qPrintable(shown));
    if (!message.isEmpty())
        QVERIFY2(shown.endsWith(message), qPrintable(shown));
    // An unknown outcome is not signalled as an error, as listeners might take that for a failed
    // transfer.
    QCOMPARE(errors.count(), 0);
    QCOMPARE(f.text("statusLabel"), QStringLiteral("May have been sent; checking with the node."));
    // A hash the backend named becomes the row's key (SIGNED); without one the row waits as CREATED.
    const bool named = reply.contains("tx_hash");
    QCOMPARE(rows.at(0).state, QString(named ? TxState::kSigned : TxState::kCreated));
    QCOMPARE(rows.at(0).txid == kHash, named);
    QCOMPARE(f.database.getLedgerEntries(rows.at(0).txid).size(), 2);
    QCOMPARE(f.database.listSendIntents(f.alice.accountId).size(), 1);
    // 5 QVL less the amount of 1 and the reserve of 0.000021 leaves 3.999979 available, while the
    // confirmed balance stays as the node reports it.
    QTRY_COMPARE(f.text("balanceLabel"), QStringLiteral("Confirmed: 5.000000000 QVL | Available: 3.999979000 QVL"));
}

// After "may have been sent" the status line follows what the monitor makes of the
// row: on the node (also once the placeholder became the hash), or never to be included.
void TestSend::statusFollowsTheUnknownSend_data()
{
    QTest::addColumn<bool>("hashKnown");   // the backend named the hash before the reply was lost
    QTest::addColumn<QString>("settled");  // "sent", "sent, moved on" (its intent gone at once), "failed"
    // A later press of 2 QVL before it settles: "" none, "submitting" (its backend still
    // runs), "unknown" (told it may have been sent too).
    QTest::addColumn<QString>("later");
    QTest::addColumn<QString>("status");   // %1: the recipient
    const QString reason = QStringLiteral("Nonce 0 was used by another transfer.");
    // When a later press owns the status line, news of the earlier transfer goes on a second line
    // with its amount and recipient, so the two cannot be confused.
    const QString earlier = QStringLiteral("\nEarlier transfer of 1.000000000 QVL to %1: ");
    QTest::newRow("hash known, on the node") << true << "sent" << "" << QStringLiteral("Submitted: %1").arg(kHash);
    QTest::newRow("hash known, never included") << true << "failed" << "" << QStringLiteral("Transaction failed: ") + reason;
    QTest::newRow("no hash, on the node") << false << "sent" << "" << "Submitted: 0x77";
    QTest::newRow("no hash, moved on at once") << false << "sent, moved on" << "" << "Submitted: 0x77";
    QTest::newRow("no hash, never included") << false << "failed" << "" << QStringLiteral("Transaction failed: ") + reason;
    QTest::newRow("on the node while a later one is submitted")
        << false << "sent" << "submitting"
        << QStringLiteral("Submitting transaction...") + earlier + QStringLiteral("it reached the node as 0x77.");
    QTest::newRow("on the node while a later one is checked")
        << false << "sent" << "unknown"
        << QStringLiteral("May have been sent; checking with the node.") + earlier
            + QStringLiteral("it reached the node as 0x77.");
    QTest::newRow("never included while a later one is checked")
        << false << "failed" << "unknown"
        << QStringLiteral("May have been sent; checking with the node.") + earlier
            + QStringLiteral("Nonce 0 was used by another transfer; its reserve is released.");
}

void TestSend::statusFollowsTheUnknownSend()
{
    QFETCH(bool, hashKnown);
    QFETCH(QString, settled);
    QFETCH(QString, later);
    QFETCH(QString, status);
    Fixture f;
    f.make();
    f.fill(QStringLiteral("1"));
    ScopedEnv lost("SEND_BACKEND_REPLY",
                   hashKnown ? R"({"ok": false, "error": {"message": "Cannot reach the node.", "outcome": "unknown", "tx_hash": "0xfeedbeef"}})"
                             : R"({"ok": false, "error": {"message": "Cannot reach the node.", "outcome": "unknown"}})");
    f.prompt.answerButton(QMessageBox::Yes);
    f.send();
    QCOMPARE(f.text("statusLabel"), QStringLiteral("May have been sent; checking with the node."));
    const QList<SendIntent> intents = f.database.listSendIntents(f.alice.accountId);
    QCOMPARE(intents.size(), 1);
    // With no hash from the backend the row and its intent are kept under a placeholder, and the
    // screen has to follow the row when that key is replaced.
    const QString txid = intents.first().txid;
    QCOMPARE(txid == kHash, hashKnown);

    // Kept outside the block below, so that the delay stays in force while the earlier transfer is
    // settled.
    std::unique_ptr<ScopedEnv> slowBackend;
    if (!later.isEmpty()) {
        // Beside the unresolved one: asked about, then confirmed.
        f.setAmount(QStringLiteral("2"));
        QTRY_VERIFY(f.sendButton()->isEnabled());
        // Two answers are needed: one to the question about the unresolved transfer and one to the
        // usual confirmation.
        f.prompt.answerButton(QMessageBox::Yes);
        f.prompt.answerButton(QMessageBox::Yes);
        if (later == QLatin1String("submitting")) {
            // Three seconds keep the later send running while the earlier one is settled, so the
            // line has to show both.
            slowBackend = std::make_unique<ScopedEnv>("SEND_BACKEND_DELAY_MS", "3000");
            f.sendButton()->click();
            QTRY_COMPARE(f.text("statusLabel"), QStringLiteral("Submitting transaction..."));
        } else {
            f.send();
            QCOMPARE(f.prompt.calls.last().title, QStringLiteral("Transfer Not Confirmed"));
        }
    }

    // What the monitor's resolver and its later rounds write.
    if (settled == QLatin1String("failed")) {
        // The tests write to the database directly, as no monitor runs here. The screen has to
        // notice the change there.
        QVERIFY(SendIntents::recordNotSent(&f.database, txid, "Nonce 0 was used by another transfer."));
    } else {
        const QString hash = hashKnown ? kHash : QStringLiteral("0x77");
        // With an unknown hash this moves the row from its placeholder to 0x77; with a known one
        // the key stays the same.
        QVERIFY(SendIntents::recordSent(&f.database, txid, hash, TxState::kBroadcast, QByteArray(), nullptr));
        if (settled == QLatin1String("sent, moved on")) {
            WalletTx row = f.database.getTransaction(hash);
            row.state = TxState::kMempool;
            QVERIFY(f.database.updateTransaction(hash, row));
            // The intent is deleted with no return to the event loop since the hash was recorded.
            // A screen that looks later finds only the row, under a key it has not seen before.
            QVERIFY(f.database.deleteSendIntent(hash));
        }
    }
    // The recipient is filled in just where the text has a place for it, since arg() on a text
    // without one prints a warning.
    QTRY_COMPARE(f.text("statusLabel"), status.contains(QLatin1String("%1")) ? status.arg(f.bob.address) : status);
}

void TestSend::statusUnderTheOutcomeBox_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("clash");     // a row the hash cannot take over is there already
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("stays");     // it follows a send still unsettled, past a later press
    QTest::newRow("sent") << acceptedReply() << false << "information:Transaction Sent"
                          << QStringLiteral("Submitted: %1").arg(kHash) << false;
    QTest::newRow("refused")
        << QByteArray(R"({"ok": false, "error": {"message": "Nonce too low", "outcome": "refused"}})") << false
        << "critical:Send Failed" << "Transaction failed." << false;
    QTest::newRow("may have been sent")
        << QByteArray(R"({"ok": false, "error": {"message": "Cannot reach the node.", "outcome": "unknown"}})")
        << false << "warning:Transfer Not Confirmed" << "May have been sent; checking with the node." << true;
    QTest::newRow("sent, not recorded") << acceptedReply() << true << "critical:Recording Failed"
                                        << QStringLiteral("Sent but not recorded: %1").arg(kHash) << false;
}

// While the box that tells the outcome is up, the line below it says that outcome too.
void TestSend::statusUnderTheOutcomeBox()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, clash);
    QFETCH(QString, box);
    QFETCH(QString, status);
    QFETCH(bool, stays);
    Fixture f;
    if (clash)
        QVERIFY(addClashingRow(f.database));
    ScopedEnv scripted("SEND_BACKEND_REPLY", reply);
    f.make();
    f.fill(QStringLiteral("1"));
    QString underTheBox;
    // The label is read while the box is still open, when the code after it has not run yet. The
    // confirmation is left out because it comes before there is an outcome.
    f.prompt.onCall = [&](const ScriptedPrompt::Call& call) {
        if (call.kind != QLatin1String("question"))
            underTheBox = f.text("statusLabel");
    };
    f.prompt.answerButton(QMessageBox::Yes);
    f.send();
    QCOMPARE(f.promptKinds(), (QStringList{"question:Confirm Transaction", box}));
    QCOMPARE(underTheBox, status);
    QCOMPARE(f.text("statusLabel"), status);

    // A later press answered No sends nothing, and the line no longer says what an earlier
    // press came to, but for a send it still follows.
    f.prompt.onCall = nullptr;
    const int sentBefore = int(f.sentRequests().size());
    f.fill(QStringLiteral("2"));
    QTRY_VERIFY(f.sendButton()->isEnabled());
    const int asked = int(f.prompt.calls.size());
    // With an unresolved transfer this No answers the question about it; in the other rows it
    // answers the confirmation itself. Either way one box must be the last.
    f.prompt.answerButton(QMessageBox::No);
    f.sendButton()->click();
    QTRY_COMPARE(int(f.prompt.calls.size()), asked + 1);   // the confirmation, or a question before it
    QTRY_VERIFY(f.sendButton()->isEnabled());
    // Counted again after Send is enabled, so that a second box shown after the No would be
    // noticed.
    QCOMPARE(int(f.prompt.calls.size()), asked + 1);
    QCOMPARE(int(f.sentRequests().size()), sentBefore);
    // Only the transfer whose outcome is still open keeps its line, because the user is still
    // waiting for news of it.
    QCOMPARE(f.text("statusLabel"), stays ? status : QString());
}

void TestSend::statusFollowsTheSentTransferToItsEnd_data()
{
    QTest::addColumn<bool>("resent");        // sent again after "may have been sent", found on the node meanwhile
    QTest::addColumn<bool>("unexplained");   // its nonce used by a transfer the node never shows
    QTest::newRow("sent") << false << false;
    QTest::newRow("sent again, found on the node while confirming") << true << false;
    QTest::newRow("sent, its nonce used by a transfer never shown") << false << true;
}

// After OK the line stays with the transfer it reported sent and says where it stands: in
// a block, then final. A new press takes the line, and the earlier one adds nothing to it.
void TestSend::statusFollowsTheSentTransferToItsEnd()
{
    QFETCH(bool, resent);
    QFETCH(bool, unexplained);
    Fixture f;
    f.make();
    f.fill(QStringLiteral("1"));
    QString txid;
    if (resent) {
        {
            // The inner scope ends the lost reply after the first press, so the second press would
            // meet the fixture's accepted reply.
            ScopedEnv lost("SEND_BACKEND_REPLY",
                           R"({"ok": false, "error": {"message": "Cannot reach the node.", "outcome": "unknown", "tx_hash": "0xfeedbeef"}})");
            f.prompt.answerButton(QMessageBox::Yes);
            f.send();
        }
        QCOMPARE(f.prompt.calls.last().title, QStringLiteral("Transfer Not Confirmed"));
        txid = f.database.listSendIntents(f.alice.accountId).value(0).txid;
        QTRY_VERIFY(f.sendButton()->isEnabled());
        // The monitor finds it on the node while the user confirms sending it again.
        f.prompt.onCall = [&](const ScriptedPrompt::Call& call) {
            // Recording the hash at this point changes the row between the user's press and the
            // start of the backend, the narrowest moment for the two to meet.
            if (call.title == QLatin1String("Confirm Transaction"))
                QVERIFY(SendIntents::recordSent(&f.database, txid, kHash, TxState::kMempool, QByteArray(), nullptr));
        };
    }
    const int asked = int(f.prompt.calls.size());
    f.prompt.answerButton(QMessageBox::Yes);
    f.send();
    QCOMPARE(f.promptKinds().mid(asked),
             (QStringList{"question:Confirm Transaction", "information:Transaction Sent"}));
    // Both cases show one request. For the repeated transfer it is the first press's, as the row
    // was found to be on the node before anything was sent again.
    QCOMPARE(f.sentRequests().size(), 1);
    const QString submitted = QStringLiteral("Submitted: %1").arg(kHash);
    QCOMPARE(f.text("statusLabel"), submitted);
    // Gives queued updates a chance to run, so that a late one cannot replace the line unnoticed.
    QTest::qWait(50);
    QCOMPARE(f.text("statusLabel"), submitted);
    if (unexplained) {
        // It may have been paid: the line never calls it failed.
        const QString reason = QStringLiteral("The chain used nonce 0, but the node never showed which transfer used it.");
        QVERIFY(SendIntents::recordUnexplained(&f.database, kHash, reason));
        QTRY_COMPARE(f.text("statusLabel"), QStringLiteral("Outcome unknown: ") + reason);
        return;
    }

    // The transfer is placed in block 7 with one confirmation, which is included but not yet
    // final.
    QVERIFY(SendIntents::recordIncluded(&f.database, kHash, kHash, 7, QStringLiteral("0xb7"), 1));
    QTRY_COMPARE(f.text("statusLabel"), QStringLiteral("In block 7, not final yet: %1").arg(kHash));
    if (resent) {
        QVERIFY(finalise(f.database, kHash));
        QTRY_COMPARE(f.text("statusLabel"), QStringLiteral("Final in block 7: %1").arg(kHash));
        return;
    }

    // Another transfer; the first one ends while it is out.
    ScopedEnv slowBackend("SEND_BACKEND_DELAY_MS", "1000");
    ScopedEnv second("SEND_BACKEND_REPLY", okReply({{"tx_hash", "0x02"}, {"mempool_admitted", true}}));
    f.edit("recipientEdit")->setText(f.bob.address);
    f.setAmount(QStringLiteral("2"));
    QTRY_VERIFY(f.sendButton()->isEnabled());
    f.prompt.answerButton(QMessageBox::Yes);
    f.sendButton()->click();
    QTRY_COMPARE(f.text("statusLabel"), QStringLiteral("Submitting transaction..."));
    // The first transfer becomes final while the second is still out, in the second that its
    // backend takes. The line belongs to the second by then and must not go back.
    QVERIFY(finalise(f.database, kHash));
    // Four boxes since the start: a confirmation and a result for each of the two transfers.
    QTRY_COMPARE_WITH_TIMEOUT(f.promptKinds().size(), asked + 4, 15000);
    QCOMPARE(f.text("statusLabel"), QStringLiteral("Submitted: 0x02"));
    // The second transfer goes straight to final without being seen in a block first, so the line
    // must not depend on passing through that step.
    QVERIFY(SendIntents::recordFinal(&f.database, QStringLiteral("0x02"), QStringLiteral("0x02"), 8,
                                     QStringLiteral("0xb8"), 10));
    QTRY_COMPARE(f.text("statusLabel"), QStringLiteral("Final in block 8: 0x02"));
}

void TestSend::availableHoldsBackPendingSends()
{
    Fixture f;
    f.make();
    f.fill(QStringLiteral("3"));
    f.prompt.answerButton(QMessageBox::Yes);
    f.send();
    // 5 QVL less 3 QVL and the 0.000021 QVL reserve of the pending transfer.
    QTRY_COMPARE(f.text("balanceLabel"), QStringLiteral("Confirmed: 5.000000000 QVL | Available: 1.999979000 QVL"));
    f.edit("recipientEdit")->setText(f.bob.address);
    f.setAmount(QStringLiteral("3"));
    // 3 QVL would fit the confirmed balance of 5, but the check uses the 1.999979 that is left
    // after the pending transfer.
    QCOMPARE(f.text("errorLabel"), QStringLiteral("Insufficient available balance for amount plus fee reserve."));
    QVERIFY(!f.sendButton()->isEnabled());
    // 1.999958 plus the reserve of 0.000021 is exactly the 1.999979 available, the largest amount
    // that passes.
    f.setAmount(QStringLiteral("1.999958"));
    QVERIFY(f.sendButton()->isEnabled());
}

// After an unknown outcome the same form re-sends the same transfer (same nonce); a
// different one is asked about first and takes the next nonce.
void TestSend::unresolvedTransferIsResentOrAskedAbout()
{
    Fixture f;
    f.make();
    f.fill(QStringLiteral("1"));
    {
        // The lost reply applies to this one send; after the block the backend accepts again.
        ScopedEnv lost("SEND_BACKEND_REPLY", R"({"ok": false, "error": {"message": "Cannot reach the node.", "outcome": "unknown"}})");
        f.prompt.answerButton(QMessageBox::Yes);
        f.send();
    }
    QCOMPARE(f.prompt.calls.last().title, QStringLiteral("Transfer Not Confirmed"));

    // Another amount: a new transfer, asked about first; No sends nothing.
    f.setAmount(QStringLiteral("2"));
    QTRY_VERIFY(f.sendButton()->isEnabled());
    f.prompt.answerButton(QMessageBox::No);
    f.sendButton()->click();
    QCOMPARE(f.prompt.calls.last().title, QStringLiteral("Earlier Transfer Unresolved"));
    // No is the default, so pressing Enter without reading cannot send a second payment.
    QCOMPARE(f.prompt.calls.last().defaultButton, QMessageBox::No);
    // Still the one request and the one row of the first press: asking leaves nothing behind when
    // the answer is No.
    QCOMPARE(f.sentRequests().size(), 1);
    QCOMPARE(f.database.listTransactions(QString()).size(), 1);

    f.prompt.answerButton(QMessageBox::Yes);
    f.prompt.answerButton(QMessageBox::Yes);
    f.send();
    QCOMPARE(f.promptKinds().last(), QStringLiteral("information:Transaction Sent"));

    // The first transfer again: re-sent as it was, with no question about others.
    ScopedEnv second("SEND_BACKEND_REPLY", okReply({{"tx_hash", "0x02"}, {"mempool_admitted", true}}));
    f.edit("recipientEdit")->setText(f.bob.address);
    f.setAmount(QStringLiteral("1"));
    QTRY_VERIFY(f.sendButton()->isEnabled());
    const int asked = int(f.prompt.calls.size());
    f.prompt.answerButton(QMessageBox::Yes);
    f.send();
    QCOMPARE(f.promptKinds().mid(asked), (QStringList{"question:Confirm Transaction", "information:Transaction Sent"}));

    const QList<QJsonObject> requests = f.sentRequests();
    QCOMPARE(requests.size(), 3);
    QCOMPARE(requests.at(0).value("nonce").toInteger(), 0);
    QCOMPARE(requests.at(1).value("nonce").toInteger(), 1);   // past the unresolved one
    // The whole request is compared, so nonce, fee and other fields must all be those of the first
    // attempt. A new nonce would make it a second payment.
    QCOMPARE(requests.at(2), requests.at(0));
    // The repeat reuses the row of the first attempt, which then moves to the hash 0x02 with its
    // two ledger entries; no third row appears.
    QCOMPARE(f.database.listTransactions(QString()).size(), 2);
    QCOMPARE(f.database.getTransaction(QStringLiteral("0x02")).state, QString(TxState::kMempool));
    QCOMPARE(f.database.getLedgerEntries(QStringLiteral("0x02")).size(), 2);
}

void TestSend::sendStaysDisabledUntilHandedOff()
{
    Fixture f;
    ScopedEnv slowBackend("SEND_BACKEND_DELAY_MS", "700");
    // The monitor's first look at the new hash waits on the node.
    f.node.setResult(QStringLiteral("tx.getStatus"), QJsonObject{{"status", "pending"}});
    f.node.setDelay(QStringLiteral("tx.getStatus"), 700);
    f.node.setResult(QStringLiteral("chain.getHead"), QJsonObject{{"height", 1}, {"hash", "0x01"}});
    f.make(true);
    // The short interval makes the monitor look at the new hash soon after the send, while the
    // delays keep both steps slow enough to be watched.
    f.monitor->setFastPollInterval(200);
    f.monitor->start();
    f.fill(QStringLiteral("1"));
    f.prompt.answerButton(QMessageBox::Yes);
    // A spare answer. If a second press got through, its confirmation would be accepted and show
    // up in the counts below.
    f.prompt.answerButton(QMessageBox::Yes);

    QStringList seen;
    bool rowDuringHandOff = false;
    QSignalSpy done(f.widget.get(), &SendWidget::transactionSent);
    QTimer probe;
    // Each 50 ms the probe notes whether Send is enabled and presses it, also while the outcome
    // box is being handled.
    connect(&probe, &QTimer::timeout, [&]() {
        if (done.isEmpty())
            seen.append(f.sendButton()->isEnabled() ? QStringLiteral("enabled") : QStringLiteral("disabled"));
        // Once the monitor has asked about the hash, the row must be found under it. A hand-off
        // before recording would have it look for a transfer the database does not know.
        if (f.node.requestCount(QStringLiteral("tx.getStatus")) > 0)
            rowDuringHandOff = rowDuringHandOff || !f.database.getTransaction(kHash).txid.isEmpty();
        f.sendButton()->click();   // ignored while the first send is out
    });
    probe.start(50);
    f.sendButton()->click();
    // The monitor looks at the new hash on its next tick, after the box.
    QTRY_VERIFY_WITH_TIMEOUT(done.count() == 1 && rowDuringHandOff, 15000);
    probe.stop();

    QCOMPARE(f.sentRequests().size(), 1);
    // Not one enabled moment was seen between the first press and the signal that ends the send.
    QVERIFY(!seen.contains(QStringLiteral("enabled")));
    QVERIFY(f.node.requestCount(QStringLiteral("tx.getStatus")) >= 1);
    QVERIFY(rowDuringHandOff);
    QVERIFY(f.monitor->trackedTransactions().contains(kHash));
    QCOMPARE(f.promptKinds().count(QStringLiteral("question:Confirm Transaction")), 1);
}

void TestSend::sendEndingDuringDestructionIsRecorded()
{
    Fixture f;
    ScopedEnv slowBackend("SEND_BACKEND_DELAY_MS", "800");
    f.make(true);
    f.fill(QStringLiteral("2"));
    f.prompt.answerButton(QMessageBox::Yes);
    f.sendButton()->click();
    QCOMPARE(f.text("statusLabel"), QStringLiteral("Submitting transaction..."));
    // Written once the node's nonce is in; the backend is on its way then.
    QTRY_COMPARE(f.database.listTransactions(QString()).size(), 1);
    // The transfer cannot be called back, so destroying the screen has to wait for the backend and
    // record its reply. The checks right after this line find the row already under its hash.
    f.widget.reset();

    QCOMPARE(f.database.getTransaction(kHash).state, QString(TxState::kMempool));
    QCOMPARE(f.database.getLedgerEntries(kHash).size(), 2);
    // The result is recorded without a box, as there is no screen left to show it on.
    QCOMPARE(f.promptKinds(), QStringList{"question:Confirm Transaction"});
    QVERIFY(f.monitor->trackedTransactions().isEmpty());   // taken up when the monitor next starts
}

void TestSend::failedRecordingIsReported()
{
    Fixture f;
    QVERIFY(addClashingRow(f.database));
    f.make();
    f.fill(QStringLiteral("1"));
    f.prompt.answerButton(QMessageBox::Yes);
    QSignalSpy sent(f.widget.get(), &SendWidget::transactionSent);
    // The transfer is sent, but its hash is taken by a row that cannot be replaced. The wait ends
    // on the error signal, since success is not announced.
    f.send();

    QCOMPARE(f.promptKinds(), (QStringList{"question:Confirm Transaction", "critical:Recording Failed"}));
    // The hash is the user's only handle on a transfer the database does not list as sent, so the
    // message must contain it.
    QVERIFY(f.prompt.calls.last().text.contains(kHash));
    QCOMPARE(sent.count(), 0);
    QCOMPARE(f.database.getLedgerEntries(kHash).size(), 1);   // nothing half-booked
    // The row that was there first keeps its own data.
    QCOMPARE(f.database.getTransaction(kHash).direction, QStringLiteral("in"));
    QCOMPARE(f.text("statusLabel"), QStringLiteral("Sent but not recorded: %1").arg(kHash));
}

// A database that can take no more pages refuses the send before it leaves, in
// SQLite's own words.
void TestSend::fullDatabaseSaysWhy()
{
    Fixture f;
    f.make();
    f.fill(QStringLiteral("1"));
    QSqlDatabase connection;
    // SQLite applies the page limit to one connection at a time, so it must be set on the very
    // connection the wallet writes through. Passing false looks at the others without opening
    // them.
    for (const QString& name : QSqlDatabase::connectionNames()) {
        const QSqlDatabase candidate = QSqlDatabase::database(name, false);
        if (candidate.databaseName() == f.env.filePath(QStringLiteral("wallet.db")))
            connection = candidate;
    }
    QVERIFY(connection.isOpen());
    QSqlQuery q(connection);
    QVERIFY(q.exec(QStringLiteral("PRAGMA page_size")) && q.next());
    // One row that leaves its page too little room for another idempotency key,
    // then no page beyond those there are: the first write of a send finds it full.
    const qint64 pageSize = q.value(0).toLongLong();
    q.prepare(QStringLiteral("INSERT INTO idempotency_keys (key, processed_at) VALUES (:key, 1700000000000)"));
    // With pages of 4096 bytes this key is 4040 characters long, which nearly fills a page by
    // itself.
    q.bindValue(QStringLiteral(":key"), QString(pageSize - 56, QLatin1Char('k')));
    QVERIFY(q.exec());
    QVERIFY(q.exec(QStringLiteral("PRAGMA freelist_count")) && q.next());
    // Free pages inside the file could take new rows without the file growing, and the limit would
    // then not be met.
    QCOMPARE(q.value(0).toLongLong(), 0);
    QVERIFY(q.exec(QStringLiteral("PRAGMA page_count")) && q.next());
    const qint64 pages = q.value(0).toLongLong();
    QVERIFY(q.exec(QStringLiteral("PRAGMA max_page_count = %1").arg(pages)) && q.next());
    // SQLite answers with the limit now in force, which confirms that it was accepted at the
    // current size.
    QCOMPARE(q.value(0).toLongLong(), pages);
    // Ends the query, so that it holds no read on the connection the send is about to write
    // through.
    q.finish();

    f.prompt.answerButton(QMessageBox::Yes);
    f.send();
    QCOMPARE(f.promptKinds(), (QStringList{"question:Confirm Transaction", "critical:Send Failed"}));
    const QString shown = f.prompt.calls.last().text;
    QVERIFY2(shown.contains(QStringLiteral("database or disk is full")), qPrintable(shown));
    // The write comes before the backend is started, so when it fails there is no row and no
    // request: nothing left the wallet.
    QVERIFY(f.database.listTransactions(QString()).isEmpty());
    QVERIFY(f.sentRequests().isEmpty());
}

void TestSend::suggestionsAndRecentRecipients()
{
    Fixture f;
    QVERIFY(f.engine.addContact(QStringLiteral("Bobby"), f.bob.address, QString()));
    QStringList recent;
    for (int i = 0; i < 10; ++i)
        recent.append(QStringLiteral("quor1recent%1").arg(i));
    // Bob is both a contact and a recent recipient, which sets up the duplicate that the list must
    // drop.
    recent[4] = f.bob.address;
    QSettings().setValue(SettingsKeys::kRecentRecipients, recent);
    f.make();
    auto* model = qobject_cast<QStringListModel*>(f.edit("recipientEdit")->completer()->model());
    QVERIFY(model);
    // Contacts come first, with the labelled form before the bare address, and the recent
    // recipients follow in their stored order.
    QCOMPARE(model->stringList().mid(0, 3),
             (QStringList{QStringLiteral("Bobby <%1>").arg(f.bob.address), f.bob.address, "quor1recent0"}));
    QCOMPARE(model->stringList().count(f.bob.address), 1);
    // Two entries for the contact and the nine recent addresses other than Bob's make 11.
    QCOMPARE(model->stringList().size(), 11);

    f.fill(QStringLiteral("1"));
    f.prompt.answerButton(QMessageBox::Yes);
    f.send();
    // A recipient already in the list moves from place 4 to the front and is not added twice, so
    // the length stays at 10.
    recent.removeAt(4);
    recent.prepend(f.bob.address);
    QCOMPARE(QSettings().value(SettingsKeys::kRecentRecipients).toStringList(), recent);

    // A new recipient pushes the oldest out.
    ScopedEnv second("SEND_BACKEND_REPLY", okReply({{"tx_hash", "0x02"}, {"mempool_admitted", true}}));
    f.edit("recipientEdit")->setText(f.alice.address);
    // Alice is the sender until this line, so her address is refused until Bob is chosen. The
    // amount left by the reset, 0.000000001 QVL, is enough to send.
    f.chooseAccount(f.bob);
    QTRY_VERIFY(f.sendButton()->isEnabled());
    f.prompt.answerButton(QMessageBox::Yes);
    f.send();
    const QStringList now = QSettings().value(SettingsKeys::kRecentRecipients).toStringList();
    QCOMPARE(now.size(), 10);
    QCOMPARE(now.first(), f.alice.address);
    QVERIFY(!now.contains(QStringLiteral("quor1recent9")));
    // The suggestions of the open screen are refreshed too, not just the stored list.
    QVERIFY(model->stringList().contains(f.alice.address));
}

// A Send tab made before the store opened lists the address book once it has.
void TestSend::suggestionsFollowTheStoreOpening()
{
    Fixture f;
    QVERIFY(f.engine.addContact(QStringLiteral("Carol"), f.bob.address, QString()));
    // A second engine with nothing open yet. It is declared before the widget that points to it,
    // so it is destroyed after it.
    WalletEngine late(&f.rpc);
    SendWidget widget(&late, &f.rpc, &f.database, nullptr);
    auto* model = qobject_cast<QStringListModel*>(
        widget.findChild<QLineEdit*>(QStringLiteral("recipientEdit"))->completer()->model());
    QVERIFY(model);
    QVERIFY(model->stringList().isEmpty());
    // Opens the file the first engine has written, so the contact must arrive through the opening
    // and not through a contact being added.
    QVERIFY(late.openWallet(QDir(f.env.dataDir()).filePath(QStringLiteral("wallets.json"))));
    QCOMPARE(model->stringList(), (QStringList{QStringLiteral("Carol <%1>").arg(f.bob.address), f.bob.address}));
}

// The screen is made of widgets, which need a full QApplication and not just a core one.
QTEST_MAIN(TestSend)
#include "tst_send.moc"
