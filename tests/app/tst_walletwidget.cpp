/*
 * Runs the wallet's main window against a scripted JSON-RPC node and a wallet store in a test
 * directory, then compares what the user would see: toolbar actions, status labels, the connection
 * banner and the account lists on the tabs. Tests build their own Fixture, set the node's answers
 * and the store's state, and call make(), because the window queues a chain-ID probe as it is
 * built and may lock the store by its settings. Later steps change the node, the client or the
 * engine and compare the window again. Results that arrive through the event loop are awaited with
 * the QTRY macros, while plain comparisons mark effects that must be in place when a call returns.
 * The helpers ahead of the test class read the screens by object name, so renaming a widget breaks
 * them.
 */
#include "QuorvelRpcClient.h"
#include "RpcReply.h"
#include "RpcSettings.h"
#include "ScriptedPrompt.h"
#include "TestEnv.h"
#include "TestRpcNode.h"
#include "WalletEngine.h"
#include "WalletSecuritySettings.h"
#include "WalletTabs.h"
#include "WalletWidget.h"
#include "AccountsWidget.h"
#include "MiningDashboardWidget.h"
#include "ModalAnswerer.h"
#include "SettingsKeys.h"
#include "SettingsWidget.h"
#include "TestStore.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QTableView>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QDir>
#include <QTabWidget>
#include <QTest>
#include <QToolBar>

#include <memory>

namespace {

// These texts are compared for exact equality with what the window shows, so a wording change in
// the widget has to be made here too.
const QString kConnected = QStringLiteral("RPC: Connected");
const QString kError = QStringLiteral("RPC: Error");
const QString kTitleUnreachable = QStringLiteral("Cannot reach the Quorvel network.");
const QString kTitleHosted = QStringLiteral("Hosted RPC temporarily unavailable.");
const QString kTitleUnexpected = QStringLiteral("Unexpected RPC response.");
const QString kTitleWrongNetwork = QStringLiteral("Wrong network detected.");

// One wallet widget on real services: a test node, a client pointed at it and
// an engine on the stand-in backend.
struct Fixture
{
    // Members are destroyed in reverse order of declaration, and that order matters: the widget
    // goes first, then the engine that was given the client's address, then the client, the node
    // and the environment.
    TestEnv env;
    TestRpcNode node;
    QuorvelRpcClient rpc;
    WalletEngine engine{&rpc};
    // Stays empty until make() runs, so a test can prepare the store and the node's answers before
    // the window sees them.
    std::unique_ptr<WalletWidget> widget;

    // Starts every test from a healthy node that reports chain ID 1; a test that needs another
    // answer overrides it before make() or before the next probe.
    Fixture()
    {
        rpc.setTimeoutMs(3000);
        // The tests count requests exactly, for example one probe after start-up, so a failed
        // request must not add further ones.
        rpc.setRetryPolicy(0, 0);
        rpc.setEndpoint(node.url().toString());
        node.setResult(QStringLiteral("chain.getChainId"), 1);
        node.setResult(QStringLiteral("sync.getStatus"), false);
    }

    // Returns false on failure, with the reason in engine.lastError(). Call it before make() when
    // the window should be built on an opened store; calling it afterwards exercises the
    // late-opening path.
    bool openStore() { return engine.openWallet(QDir(env.dataDir()).filePath(QStringLiteral("wallets.json"))); }

    // A second call builds the new window before the old one is destroyed, since the assignment
    // replaces the pointer last. Pointers taken from the earlier window dangle after that. The
    // client may be null, while the engine keeps using the fixture's own client.
    WalletWidget* make(QuorvelRpcClient* client)
    {
        widget = std::make_unique<WalletWidget>(&engine, client, nullptr, nullptr);
        widget->resize(960, 600);
        // Child widgets report isVisible() as false while their window is hidden, so the
        // visibility checks in the tests depend on this call.
        widget->show();
        return widget.get();
    }
    WalletWidget* make() { return make(&rpc); }

    // The shell's own label: the screens on the tabs have labels of the same names.
    QLabel* label(const char* name) const
    {
        // Takes the first label of that name lying outside the tab widget and returns null when
        // there is none.
        for (QLabel* found : widget->findChildren<QLabel*>(QLatin1String(name))) {
            if (!widget->findChild<QTabWidget*>()->isAncestorOf(found))
                return found;
        }
        return nullptr;
    }
    // Requires that the shell has a label of this name, because the result of label() is
    // dereferenced unchecked.
    QString text(const char* name) const { return label(name)->text(); }
    QFrame* banner() const { return widget->findChild<QFrame*>(QStringLiteral("connectionBanner")); }
    QString bannerTitle() const { return text("connectionBannerTitle"); }
    QString bannerDetails() const { return text("connectionBannerDetails"); }
    QAction* action(const QString& name) const
    {
        // Finds the action by its exact visible text. Separators have no text and so do not match
        // a real name; an unknown name gives null.
        for (QAction* a : widget->findChild<QToolBar*>()->actions()) {
            if (a->text() == name)
                return a;
        }
        return nullptr;
    }
    // Called by name through the meta-object system, so the method must stay a slot or otherwise
    // invokable. Widget and test share a thread, so it has finished when this returns.
    void updateStatus() { QMetaObject::invokeMethod(widget.get(), "updateStatus"); }
};

// Shows every tab once, so each screen is made, and returns to the first.
void showEveryTab(WalletWidget* widget)
{
    // Goes backwards so that the walk ends on index 0: with eight tabs it visits 7, 6 and so on
    // down to 0. Screens are made when first shown, so helpers that look up a screen's widgets
    // need this to have run.
    auto* tabs = widget->findChild<QTabWidget*>(QStringLiteral("tabWidget"));
    for (int i = tabs->count() - 1; i >= 0; --i)
        tabs->setCurrentIndex(i);
}

QTableView* accountsTable(WalletWidget* widget)
{
    // The Accounts screen must already have been shown, otherwise there is no AccountsWidget to
    // search and the chained call has nothing to work on.
    return widget->findChild<AccountsWidget*>()->findChild<QTableView*>();
}

QString cellText(const QTableView* table, int row, int column)
{
    // A cell without data comes back as an empty string, not as an error.
    return table->model()->index(row, column).data().toString();
}

QStringList comboTexts(QWidget* root, const char* name)
{
    // A missing combo box gives the same empty list as an empty one, so a caller expecting
    // accounts sees both as a mismatch.
    QStringList texts;
    if (auto* combo = root->findChild<QComboBox*>(QLatin1String(name))) {
        for (int i = 0; i < combo->count(); ++i)
            texts << combo->itemText(i);
    }
    return texts;
}

// Every list or label of the screens that names the store's accounts, against the
// engine's list: empty when all agree, else what differs, by screen.
QString accountListMismatch(WalletWidget* widget, const QList<WalletAccount>& accounts)
{
    QStringList labels;
    QString address;
    // Works out the address the Mining screen should show: the default account's, or the first
    // one's when none is default. For Alice, Bob (default) and Carol it takes Alice's address,
    // replaces it with Bob's and leaves it there at Carol.
    for (const WalletAccount& account : accounts) {
        labels << account.label;
        if (address.isEmpty() || account.isDefault)
            address = account.address;
    }
    // Compares a list with the labels in order, skipping `extra` leading entries that are not
    // accounts. Only the start of each entry has to match, since a list may add text after the
    // label. With three accounts and extra 1 there must be four entries, and entry 1 is held
    // against label 0.
    auto names = [&labels](const QStringList& texts, int extra) {
        if (texts.size() != labels.size() + extra)
            return false;
        for (int i = 0; i < labels.size(); ++i) {
            if (!texts.at(i + extra).startsWith(labels.at(i)))
                return false;
        }
        return true;
    };
    QStringList wrong;
    const QStringList send = comboTexts(widget, "accountCombo");
    if (!names(send, 0))
        wrong << QStringLiteral("send %1").arg(send.join(QLatin1Char('/')));
    const QStringList receive = comboTexts(widget, "receiveAccountCombo");
    // Without accounts this list is not empty but holds a single placeholder starting with a
    // parenthesis, so that case is tested separately.
    if (!(labels.isEmpty() ? receive.size() == 1 && receive.first().startsWith(QLatin1Char('(')) : names(receive, 0)))
        wrong << QStringLiteral("receive %1").arg(receive.join(QLatin1Char('/')));
    const QStringList history = comboTexts(widget, "walletFilter");
    // The history filter has one entry ahead of the accounts, so it has one item even when the
    // store lists none.
    if (!names(history, 1))
        wrong << QStringLiteral("history %1").arg(history.join(QLatin1Char('/')));
    const QStringList signers = comboTexts(widget, "walletCombo");
    if (!names(signers, 0))
        wrong << QStringLiteral("contracts %1").arg(signers.join(QLatin1Char('/')));
    // The table is held to a stricter rule than the lists: its label column must equal the account
    // labels exactly, in the same order.
    QStringList table;
    QTableView* rows = accountsTable(widget);
    for (int row = 0; row < rows->model()->rowCount(); ++row)
        table << cellText(rows, row, 1);
    if (table != labels)
        wrong << QStringLiteral("accounts %1").arg(table.join(QLatin1Char('/')));
    // The whole text of a label must equal this. With no accounts the screen has to show the
    // invitation to create one instead of an address.
    const QString reward = address.isEmpty() ? QStringLiteral("no account yet — create one in the Accounts tab") : address;
    bool rewardShown = false;
    // The reward label is not looked up by name; it is enough that one label on the Mining screen
    // carries the expected text.
    for (QLabel* label : widget->findChild<MiningDashboardWidget*>()->findChildren<QLabel*>())
        rewardShown = rewardShown || label->text() == reward;
    if (!rewardShown)
        wrong << QStringLiteral("mining lacks %1").arg(reward);
    return wrong.join(QStringLiteral("; "));
}

// The lists of the screens in which the user chooses one of the store's accounts.
const char* const kAccountChoices[] = {"accountCombo", "receiveAccountCombo", "walletFilter", "walletCombo"};

// Chooses the account labelled `label` in every such list and in the accounts table.
void chooseEverywhere(WalletWidget* widget, const QString& label)
{
    // Needs every screen to exist, since the combo boxes are used without a null check. The inner
    // loop does not stop at a match, so if one label were the start of another, the last matching
    // entry would win.
    for (const char* name : kAccountChoices) {
        auto* combo = widget->findChild<QComboBox*>(QLatin1String(name));
        for (int i = 0; i < combo->count(); ++i) {
            if (combo->itemText(i).startsWith(label))
                combo->setCurrentIndex(i);
        }
    }
    QTableView* table = accountsTable(widget);
    // Selecting the row stands for a user's click in the table, and choiceMismatch() later reads
    // this selection back.
    for (int row = 0; row < table->model()->rowCount(); ++row) {
        if (cellText(table, row, 1) == label)
            table->selectRow(row);
    }
}

// The lists that do not show the account labelled `label` as chosen: empty when all do.
QString choiceMismatch(WalletWidget* widget, const QString& label)
{
    QStringList wrong;
    for (const char* name : kAccountChoices) {
        const QString current = widget->findChild<QComboBox*>(QLatin1String(name))->currentText();
        if (!current.startsWith(label))
            wrong << QStringLiteral("%1 shows %2").arg(QLatin1String(name), current);
    }
    // A selected row contributes one index per column, all in the same row, so the first is enough
    // to find the label. No selection gives an empty label, which is reported as a mismatch for
    // any named account.
    const QModelIndexList selected = accountsTable(widget)->selectionModel()->selectedIndexes();
    const QString row = selected.isEmpty() ? QString() : cellText(accountsTable(widget), selected.first().row(), 1);
    if (row != label)
        wrong << QStringLiteral("accounts selects \"%1\"").arg(row);
    return wrong.join(QStringLiteral("; "));
}

} // namespace

// Qt Test runs each private slot as a test, in order of declaration, after calling initTestCase()
// once. A slot ending in _data fills the table for the test it is named after, which then runs
// once per row.
class TestWalletWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        quorvelTestInit();
        // The Mining tab polls its pool: a closed loopback port, never the real one.
        MiningDashboardWidget::setPoolForTests({QStringLiteral("http://127.0.0.1:9"), 2000});
    }

    void layoutAndInitialState();
    void toolbarFollowsStoreState_data();
    void toolbarFollowsStoreState();
    void lockAndUnlockActions();
    void statusCountsListedAccountsAndTheirBalances();
    void endpointLabelShowsLastUrl();
    void probeVerdict_data();
    void probeVerdict();
    void failuresFollowClientSignals_data();
    void failuresFollowClientSignals();
    void blockingFailureShowsUnreachable();
    void recoveryWaitsForChainIdProbe();
    void retryControlsProbeAgain();
    void withoutClient();
    void createAccountFlow_data();
    void createAccountFlow();
    void settingsSaveAppliesAndLocks();
    void accountListsFollowTheStore_data();
    void accountListsFollowTheStore();
};

void TestWalletWidget::layoutAndInitialState()
{
    Fixture f;
    // Hold the first probe so that the state before any outcome can be seen.
    f.node.setHang(QStringLiteral("chain.getChainId"));
    WalletWidget* w = f.make();

    // Separators are recorded as a bar, so the comparison fixes the grouping of the actions as
    // well as their order.
    QStringList texts;
    for (QAction* a : w->findChild<QToolBar*>()->actions())
        texts << (a->isSeparator() ? QStringLiteral("|") : a->text());
    QCOMPARE(texts, (QStringList{"Unlock Wallet", "Lock Wallet", "|", "Create Account", "|", "Refresh", "Retry RPC"}));
    QCOMPARE(f.action("Retry RPC")->toolTip(), QStringLiteral("Retry the hosted Quorvel RPC connection"));
    QVERIFY(!w->findChild<QToolBar*>()->isMovable());

    QVERIFY(!f.banner()->isVisible());
    QCOMPARE(f.bannerTitle(), QString());
    // Before the first probe starts the label has a neutral text and no colour; amber, green and
    // red appear only once probing has begun.
    QCOMPARE(f.text("rpcStatusLabel"), QStringLiteral("RPC: Connecting"));
    QCOMPARE(f.label("rpcStatusLabel")->styleSheet(), QString());
    // All eight screens, in their order; Mining is the first and current page, and the
    // only one made with the window.
    auto* tabs = w->findChild<QTabWidget*>();
    QStringList tabTexts;
    for (int i = 0; i < tabs->count(); ++i)
        tabTexts << tabs->tabText(i);
    QCOMPARE(tabTexts, (QStringList{"Mining", "Accounts", "Address Book", "Send", "Receive", "History", "Contracts",
                                    "Settings"}));
    QVERIFY(wallettabs::screenOn<MiningDashboardWidget>(tabs, 0));
    QCOMPARE(tabs->currentIndex(), 0);
    // The other pages must still be empty here. Touching a tab earlier in this test would create
    // its screen and make the check fail.
    for (int i = 1; i < tabs->count(); ++i)
        QVERIFY2(!wallettabs::screenOn(tabs, i), qPrintable(tabs->tabText(i)));

    // The first refresh is queued, not run by the constructor.
    QCOMPARE(f.node.requestCount(QStringLiteral("chain.getChainId")), 0);
    QTRY_COMPARE(f.node.requestCount(QStringLiteral("chain.getChainId")), 1);
    // The node holds its answer, so the probe stays pending and the intermediate state can be
    // compared without racing the reply, as long as the client's 3000 ms timeout has not passed.
    QCOMPARE(f.text("rpcStatusLabel"), QStringLiteral("RPC: Checking"));
    QCOMPARE(f.label("rpcStatusLabel")->styleSheet(), QStringLiteral("color: #92400e;"));
}

void TestWalletWidget::toolbarFollowsStoreState_data()
{
    QTest::addColumn<int>("state");   // 0 not loaded, 1 locked, 2 unlocked
    QTest::addColumn<bool>("unlockShown");
    QTest::addColumn<bool>("lockShown");
    QTest::addColumn<bool>("createEnabled");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("total");

    // A store that is missing or locked shows a dash in place of a total, whereas an unlocked
    // store without accounts shows a real zero. The rows keep unknown and nothing apart.
    QTest::newRow("not loaded") << 0 << false << false << false << "Wallet store unavailable" << "Total: \u2014";
    QTest::newRow("locked") << 1 << true << false << false << "Wallet store locked" << "Total: \u2014";
    QTest::newRow("unlocked") << 2 << false << true << true << "Wallets: 0" << "Total: 0.000000 QVL";
}

void TestWalletWidget::toolbarFollowsStoreState()
{
    QFETCH(int, state);
    QFETCH(bool, unlockShown);
    QFETCH(bool, lockShown);
    QFETCH(bool, createEnabled);
    QFETCH(QString, status);
    QFETCH(QString, total);

    Fixture f;
    // A locked store has to be opened first and locked afterwards, so state 1 passes through both
    // steps. Both happen before make(), which means the window's initial state is under test and
    // not its reaction to a change.
    if (state > 0)
        QVERIFY2(f.openStore(), qPrintable(f.engine.lastError()));
    if (state == 1)
        f.engine.lockWallet();
    f.make();

    // Lock and Unlock swap places: the one that does not apply is both hidden and disabled. Create
    // Account stays in the toolbar and is only disabled.
    QCOMPARE(f.action("Unlock Wallet")->isVisible(), unlockShown);
    QCOMPARE(f.action("Unlock Wallet")->isEnabled(), unlockShown);
    QCOMPARE(f.action("Lock Wallet")->isVisible(), lockShown);
    QCOMPARE(f.action("Lock Wallet")->isEnabled(), lockShown);
    QCOMPARE(f.action("Create Account")->isEnabled(), createEnabled);
    for (const char* always : {"Refresh", "Retry RPC"}) {
        QVERIFY(f.action(always)->isVisible());
        QVERIFY(f.action(always)->isEnabled());
    }
    QCOMPARE(f.text("statusLabel"), status);
    QCOMPARE(f.text("balanceLabel"), total);
}

void TestWalletWidget::lockAndUnlockActions()
{
    Fixture f;
    QVERIFY(f.openStore());
    f.make();
    // Records each dialog the window asks for and supplies the scripted answers, so nothing waits
    // for a person. Answers have to be queued before the action is triggered, because the prompt
    // runs inside the trigger.
    ScriptedPrompt prompt;

    f.action("Lock Wallet")->trigger();
    QVERIFY(f.engine.isLocked());
    QVERIFY(f.action("Unlock Wallet")->isVisible());
    QCOMPARE(f.text("statusLabel"), QStringLiteral("Wallet store locked"));

    // Without a stored verifier the store unlocks at once, with no prompt.
    f.action("Unlock Wallet")->trigger();
    QVERIFY(!f.engine.isLocked());
    QVERIFY(f.action("Lock Wallet")->isVisible());
    QCOMPARE(f.text("statusLabel"), QStringLiteral("Wallets: 0"));
    QVERIFY(prompt.calls.isEmpty());

    // With protection on: a wrong entry is refused before the engine is asked.
    QVERIFY(WalletSecuritySettings::storeTransferPassword(QStringLiteral("correct horse")));
    // The stored password alone does not ask for protection; this setting turns it on, and the
    // next unlock then has to prompt.
    QSettings().setValue(QLatin1String(WalletSecuritySettings::kWalletEncryptionKey), true);
    f.action("Lock Wallet")->trigger();
    prompt.answerText(QStringLiteral("wrong horse"));
    f.action("Unlock Wallet")->trigger();
    // Two calls make up one refused unlock: the password entry and the message that follows it.
    QCOMPARE(prompt.calls.size(), 2);
    QCOMPARE(prompt.calls[0].kind, QStringLiteral("getText"));
    QCOMPARE(prompt.calls[0].title, QStringLiteral("Wallet Password"));
    QCOMPARE(prompt.calls[0].echoMode, QLineEdit::Password);
    QCOMPARE(prompt.calls[1].title, QStringLiteral("Unlock Failed"));
    QCOMPARE(prompt.calls[1].text, QStringLiteral("Wallet password is incorrect."));
    QVERIFY(f.engine.isLocked());

    prompt.answerText(QStringLiteral("correct horse"));
    f.action("Unlock Wallet")->trigger();
    QVERIFY(!f.engine.isLocked());
    // The record is cumulative: two calls from the refused attempt plus one password entry. A
    // fourth would mean that a message box had followed the successful unlock.
    QCOMPARE(prompt.calls.size(), 3);
}

void TestWalletWidget::statusCountsListedAccountsAndTheirBalances()
{
    Fixture f;
    QVERIFY(f.openStore());
    // Keeps the addresses in order of creation and is not shortened when an account is removed
    // later, so the position of an amount passed to answer() keeps its meaning throughout the
    // test.
    QStringList addresses;
    for (const char* label : {"one", "two", "three"}) {
        const WalletAccount account = f.engine.createAccount(QString::fromLatin1(label), 4099);
        QVERIFY2(!account.address.isEmpty(), qPrintable(f.engine.lastError()));
        addresses << account.address;
    }
    // The Send tab's first fee lookup waits in a local loop while the shell is
    // built, so balance replies may land during construction: zeros until then.
    f.node.setResult(QStringLiteral("state.getBalance"), QStringLiteral("0"));
    // Sets the balance of every address by position and asks the engine to fetch them again. It
    // needs at least as many amounts as addresses. It only starts the requests, so callers wait
    // for the labels.
    const auto answer = [&f, &addresses](const QStringList& amounts) {
        QMap<QString, QString> byAddress;
        for (int i = 0; i < addresses.size(); ++i)
            byAddress.insert(addresses.at(i), amounts.at(i));
        // The map is captured by value because the node keeps the handler after this call has
        // returned. The first request parameter is the address; an unknown one is answered with
        // zero.
        f.node.setHandler(QStringLiteral("state.getBalance"), [byAddress](const QJsonValue& params) {
            return QJsonValue(byAddress.value(params.toArray().at(0).toString(), QStringLiteral("0")));
        });
        f.engine.refreshBalances();
    };

    WalletWidget* widget = f.make();
    QCOMPARE(f.text("statusLabel"), QStringLiteral("Wallets: 3"));
    QCOMPARE(f.text("balanceLabel"), QStringLiteral("Total: 0.000000 QVL"));
    // Each account's row in the Accounts table shows its own reply.
    QVERIFY(wallettabs::show<AccountsWidget>(widget, QStringLiteral("Accounts")));
    QTableView* table = accountsTable(widget);
    // Looks the row up by label each time rather than remembering an index, since removing an
    // account shifts the rows below it. Column 1 holds the label and column 5 the balance.
    const auto balanceOf = [table](const QString& label) {
        for (int row = 0; row < table->model()->rowCount(); ++row) {
            if (cellText(table, row, 1) == label)
                return cellText(table, row, 5);
        }
        return QString();
    };
    // Amounts are in units of a billionth: 1500000000 + 250000 + 0 = 1500250000, shown as 1.500250
    // with six decimals.
    answer({QStringLiteral("1500000000"), QStringLiteral("250000"), QStringLiteral("0")});
    QTRY_COMPARE(f.text("balanceLabel"), QStringLiteral("Total: 1.500250 QVL"));
    // Waited for separately, since the total showing its final value does not prove that the table
    // row has been repainted with it.
    QTRY_COMPARE(balanceOf(QStringLiteral("two")), QStringLiteral("0.000250 QVL"));
    QCOMPARE(balanceOf(QStringLiteral("one")), QStringLiteral("1.500000 QVL"));

    // A balance that changes replaces its share of the total, and only its row.
    answer({QStringLiteral("1500000000"), QStringLiteral("750000000"), QStringLiteral("0")});
    // 1500000000 + 750000000 = 2250000000. Adding the new reply to the old total, instead of
    // replacing the 250000, would give 2.250250.
    QTRY_COMPARE(f.text("balanceLabel"), QStringLiteral("Total: 2.250000 QVL"));
    QCOMPARE(balanceOf(QStringLiteral("two")), QStringLiteral("0.750000 QVL"));
    QCOMPARE(balanceOf(QStringLiteral("one")), QStringLiteral("1.500000 QVL"));

    // A removed account's last amount stays in the tracker but no longer counts;
    // the rows below it moved up, and a reply still reaches its own row.
    QVERIFY2(f.engine.removeAccount(f.engine.listAccounts().at(0).accountId), qPrintable(f.engine.lastError()));
    // Recomputes the labels directly, so the comparisons below need no waiting. What remains is
    // 750000000 for "two" and 0 for "three".
    f.updateStatus();
    QCOMPARE(f.text("statusLabel"), QStringLiteral("Wallets: 2"));
    QCOMPARE(f.text("balanceLabel"), QStringLiteral("Total: 0.750000 QVL"));
    // The first amount belongs to the removed account and must not count: 750000000 + 2000000000
    // gives 2.750000, while including it would give 4.250000.
    answer({QStringLiteral("1500000000"), QStringLiteral("750000000"), QStringLiteral("2000000000")});
    QTRY_COMPARE(f.text("balanceLabel"), QStringLiteral("Total: 2.750000 QVL"));
    QCOMPARE(balanceOf(QStringLiteral("three")), QStringLiteral("2.000000 QVL"));
    QCOMPARE(balanceOf(QStringLiteral("two")), QStringLiteral("0.750000 QVL"));

    // Past the 64-bit range the total saturates, and falls back to the exact sum.
    answer({QStringLiteral("0"), QStringLiteral("18446744073709551615"), QStringLiteral("2000000000")});
    // The first listed amount is already the largest unsigned 64-bit value, so adding 2000000000
    // would wrap to a small number. The total stays at the maximum instead. Its fraction
    // .709551615 is cut to .709551; rounding would show .709552.
    QTRY_COMPARE(f.text("balanceLabel"), QStringLiteral("Total: 18446744073.709551 QVL"));
    answer({QStringLiteral("0"), QStringLiteral("1000000000"), QStringLiteral("2000000000")});
    // 1000000000 + 2000000000 is exact again, which shows that the total is summed afresh from the
    // current amounts and not adjusted from the saturated value.
    QTRY_COMPARE(f.text("balanceLabel"), QStringLiteral("Total: 3.000000 QVL"));
}

void TestWalletWidget::endpointLabelShowsLastUrl()
{
    Fixture f;
    WalletWidget* w = f.make();
    QCOMPARE(f.text("endpointLabel"), QStringLiteral("Endpoint: %1").arg(f.rpc.endpoint()));
    w->setRpcEndpoint(RpcSettings::canonicalRpcUrl());
    QCOMPARE(f.text("endpointLabel"), QStringLiteral("Endpoint: %1").arg(RpcSettings::canonicalRpcUrl()));
    // The engine hands a changed URL on to the client.
    QCOMPARE(f.rpc.endpoint(), RpcSettings::canonicalRpcUrl());
    // Points the client back at the loopback node, so a request sent after this goes there and not
    // to the hosted endpoint.
    w->setRpcEndpoint(f.node.url().toString());
}

void TestWalletWidget::probeVerdict_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("title");

    const QString ok = kConnected;
    const QString error = kError;
    const QString wrong = QStringLiteral("RPC: Wrong Network");
    // Wraps a fragment of raw JSON as the result of a complete reply. The fragment is inserted as
    // it stands, so a string result must bring its own quotes.
    auto reply = [](const char* result) {
        return QByteArray(R"({"jsonrpc":"2.0","id":1,"result":)") + result + "}";
    };

    QTest::newRow("number 1") << reply("1") << ok << QString();
    QTest::newRow("string 1") << reply(R"("1")") << ok << QString();
    QTest::newRow("hex 0x1") << reply(R"("0x1")") << ok << QString();
    QTest::newRow("hex 0X01") << reply(R"("0X01")") << ok << QString();
    QTest::newRow("spaced") << reply(R"("  1 ")") << ok << QString();
    QTest::newRow("object chainId") << reply(R"({"chainId":"0x1"})") << ok << QString();
    // An unusable value under the first key does not end the check; the second key is tried before
    // the reply is rejected.
    QTest::newRow("object falls back to chain_id") << reply(R"({"chainId":"abc","chain_id":1})") << ok << QString();
    // A fractional number is cut to its whole part, so 1.9 counts as chain 1 and is accepted.
    QTest::newRow("fraction") << reply("1.9") << ok << QString();

    QTest::newRow("negative") << reply("-1") << error << kTitleUnexpected;
    // This is 2 to the power 31, one more than the largest signed 32-bit integer, so it has to be
    // refused rather than wrapped to a negative ID.
    QTest::newRow("too large") << reply("2147483648") << error << kTitleUnexpected;
    QTest::newRow("0x alone") << reply(R"("0x")") << error << kTitleUnexpected;
    // The escape becomes a NUL character inside the decoded string. A conversion that stopped at
    // the NUL would read a valid 1, so the row demands that the whole string be checked.
    QTest::newRow("embedded NUL") << reply(R"("1\u0000abc")") << error << kTitleUnexpected;
    QTest::newRow("hex with embedded NUL") << reply(R"("0x1\u0000zz")") << error << kTitleUnexpected;
    QTest::newRow("trailing junk") << reply(R"("1abc")") << error << kTitleUnexpected;
    QTest::newRow("boolean") << reply("true") << error << kTitleUnexpected;
    QTest::newRow("null") << reply("null") << error << kTitleUnexpected;
    // A well-formed error reply from the node still proves no chain ID, and so it counts as an
    // unexpected response.
    QTest::newRow("error object")
        << QByteArray(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})")
        << error << kTitleUnexpected;

    // A valid ID of another chain is a verdict of its own, with its own label and title, and is
    // not mixed with unreadable replies.
    QTest::newRow("other chain") << reply("2") << wrong << kTitleWrongNetwork;

    // This is valid JSON, but a reply must be an object, so it is reported with the same
    // malformed-JSON message as the HTML page below.
    QTest::newRow("array body") << QByteArray("[1]") << error << kTitleUnexpected;
    QTest::newRow("not json") << QByteArray("<html>gateway</html>") << error << kTitleUnexpected;
}

void TestWalletWidget::probeVerdict()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, label);
    QFETCH(QString, title);

    Fixture f;
    // Must come before make(), since this body replaces the fixture's healthy answer for the
    // window's first probe.
    f.node.setRawBody(QStringLiteral("chain.getChainId"), body);
    f.make();
    QTRY_COMPARE(f.text("rpcStatusLabel"), label);
    QCOMPARE(f.label("rpcStatusLabel")->styleSheet(),
             label == kConnected ? QStringLiteral("color: #15803d;") : QStringLiteral("color: #b91c1c;"));
    // The banner is visible exactly when a title is expected, so rows with an empty title also
    // prove that success leaves it hidden.
    QCOMPARE(f.banner()->isVisible(), !title.isEmpty());
    QCOMPARE(f.bannerTitle(), title);

    // Splits the two messages that share one title. Bodies that are not JSON objects, here "[1]"
    // and the HTML page, are called malformed; an object without a usable ID gets the chain-ID
    // message.
    const bool malformed = !body.startsWith('{');
    if (title == kTitleWrongNetwork) {
        QCOMPARE(f.bannerDetails(),
                 QStringLiteral("The wallet expects Quorvel mainnet (chain ID 1) but the RPC returned chain ID 2."));
    } else if (title == kTitleUnexpected) {
        QCOMPARE(f.bannerDetails(),
                 malformed ? QStringLiteral("The hosted endpoint returned malformed JSON while checking mainnet connectivity.")
                           : QStringLiteral("The hosted endpoint did not return a valid chain ID."));
    }
}

void TestWalletWidget::failuresFollowClientSignals_data()
{
    QTest::addColumn<bool>("serverError");
    QTest::addColumn<QString>("finalTitle");

    QTest::newRow("HTTP 503") << true << kTitleHosted;
    QTest::newRow("refused connection") << false << kTitleUnreachable;
}

// The client's own handler runs before the probe's: disconnected() shows row A,
// error() then row B or C, and the probe's verdict repeats the error.
void TestWalletWidget::failuresFollowClientSignals()
{
    QFETCH(bool, serverError);
    QFETCH(QString, finalTitle);

    Fixture f;
    WalletWidget* w = f.make();
    // The client must first have reached the node, because disconnected() marks the change from a
    // working connection to a broken one.
    QTRY_COMPARE(f.text("rpcStatusLabel"), kConnected);

    QStringList seen;
    // Notes the signal together with the label and title at that moment. Qt calls slots in the
    // order they were connected, and these are connected after the window was built, so each
    // snapshot shows the state the window's own handler has just set.
    auto snapshot = [&](const QString& signal) {
        seen << signal + QLatin1Char(':') + f.text("rpcStatusLabel") + QLatin1Char(':') + f.bannerTitle();
    };
    QObject::connect(&f.rpc, &QuorvelRpcClient::disconnected, w, [&] { snapshot(QStringLiteral("disconnected")); });
    QObject::connect(&f.rpc, &QuorvelRpcClient::error, w, [&] { snapshot(QStringLiteral("error")); });
    QObject::connect(&f.rpc, &QuorvelRpcClient::connected, w, [&] { snapshot(QStringLiteral("connected")); });

    // The two rows fail at different levels: one gets an HTTP error from a node that answers, the
    // other finds a port where nothing listens.
    if (serverError)
        f.node.setHttpStatus(QStringLiteral("chain.getChainId"), 503, "Service Unavailable");
    else
        f.rpc.setEndpoint(TestRpcNode::closedUrl());
    // Created before the retry so that the error cannot be missed; its recorded argument is the
    // message the banner has to quote.
    QSignalSpy errors(&f.rpc, &QuorvelRpcClient::error);
    QMetaObject::invokeMethod(w, "retryRpcProbe");
    QVERIFY(errors.wait(5000));
    QTRY_COMPARE(f.text("rpcStatusLabel"), kError);

    // Comparing the whole list checks the order of the signals, that each arrived once and that no
    // connected() came between them.
    QCOMPARE(seen, (QStringList{QStringLiteral("disconnected:RPC: Unreachable:") + kTitleUnreachable,
                                QStringLiteral("error:RPC: Error:") + finalTitle}));
    const QString message = errors.at(0).at(0).toString();
    QCOMPARE(f.bannerTitle(), finalTitle);
    QVERIFY(f.banner()->isVisible());
    if (serverError) {
        QVERIFY2(message.startsWith(QLatin1String("Hosted RPC unavailable")), qPrintable(message));
        // The arg() call applies only to the literal, not to the joined string, so a percent sign
        // inside the message could not be taken for a placeholder.
        QVERIFY(f.bannerDetails().startsWith(message + QStringLiteral("\n\nThe wallet reached %1, but")
                                                           .arg(RpcSettings::canonicalRpcUrl())));
    } else {
        // Both values are filled in by one arg() call, so a placeholder-like sequence in the first
        // is not replaced by the second. The banner names the canonical URL although the client
        // was pointed at a closed loopback port.
        QCOMPARE(f.bannerDetails(), QStringLiteral("The wallet could not complete a request to %1.\n\n%2")
                                        .arg(RpcSettings::canonicalRpcUrl(), message));
    }
}

void TestWalletWidget::blockingFailureShowsUnreachable()
{
    Fixture f;
    f.make();
    QTRY_COMPARE(f.text("rpcStatusLabel"), kConnected);

    // Blocking calls report only the connection edge, never error().
    f.node.setCloseConnection(QStringLiteral("chain.getHead"));
    // The blocking call returns after the connection has been dropped, and the window has already
    // reacted by then, so the comparisons below do not wait.
    QVERIFY(!f.rpc.getHeadResult().answered);
    QCOMPARE(f.text("rpcStatusLabel"), QStringLiteral("RPC: Unreachable"));
    QCOMPARE(f.bannerTitle(), kTitleUnreachable);
    // With no error() there is no message to quote, so the banner keeps the general text that
    // belongs to the disconnected state.
    QCOMPARE(f.bannerDetails(), QStringLiteral("The wallet could not contact %1. Check internet access and retry.")
                                    .arg(RpcSettings::canonicalRpcUrl()));
}

// A node that comes back after a failure may be another chain's: the label
// waits for a fresh chain-ID probe before it says Connected.
void TestWalletWidget::recoveryWaitsForChainIdProbe()
{
    Fixture f;
    f.make();
    QTRY_COMPARE(f.text("rpcStatusLabel"), kConnected);

    // Only the ping fails, while the chain-ID method still has its good answer. The failure
    // therefore comes from ordinary traffic and not from a probe.
    f.node.setHttpStatus(QStringLiteral("node.ping"), 503, "Service Unavailable");
    RpcReply* failed = f.rpc.ping();
    QTRY_COMPARE(f.text("rpcStatusLabel"), kError);
    // The reply is left to the caller, who releases it through the event loop once its outcome has
    // been seen.
    failed->deleteLater();

    f.node.setResult(QStringLiteral("node.ping"), true);
    // Changed before the successful ping, so the node that comes back answers normally but belongs
    // to chain 2.
    f.node.setResult(QStringLiteral("chain.getChainId"), 2);
    const int probesBefore = f.node.requestCount(QStringLiteral("chain.getChainId"));
    QStringList labels;
    // Connected after the window's own handler, so the recorded text is what the window chose to
    // show on connected().
    QObject::connect(&f.rpc, &QuorvelRpcClient::connected, f.widget.get(),
                     [&] { labels << f.text("rpcStatusLabel"); });
    RpcReply* recovered = f.rpc.ping();
    QTRY_COMPARE(f.text("rpcStatusLabel"), QStringLiteral("RPC: Wrong Network"));
    recovered->deleteLater();
    // One entry reading Checking proves both points: the connection came back once, and the window
    // did not claim Connected on the strength of the ping alone.
    QCOMPARE(labels, QStringList{QStringLiteral("RPC: Checking")});
    // The recovery starts exactly one probe. Were the probe's own success to start another, this
    // count would grow.
    QCOMPARE(f.node.requestCount(QStringLiteral("chain.getChainId")), probesBefore + 1);
    QCOMPARE(f.bannerTitle(), kTitleWrongNetwork);

    // Back on the right chain after another failure: Connected once probed.
    f.node.setHttpStatus(QStringLiteral("node.ping"), 503, "Service Unavailable");
    failed = f.rpc.ping();
    QTRY_COMPARE(f.text("rpcStatusLabel"), kError);
    failed->deleteLater();
    f.node.setResult(QStringLiteral("node.ping"), true);
    f.node.setResult(QStringLiteral("chain.getChainId"), 1);
    recovered = f.rpc.ping();
    QTRY_COMPARE(f.text("rpcStatusLabel"), kConnected);
    recovered->deleteLater();
    QVERIFY(!f.banner()->isVisible());
}

void TestWalletWidget::retryControlsProbeAgain()
{
    Fixture f;
    f.node.setResult(QStringLiteral("chain.getChainId"), 7);
    WalletWidget* w = f.make();
    QTRY_COMPARE(f.bannerTitle(), kTitleWrongNetwork);
    // Fixes the starting point for the total of four checked at the end.
    QCOMPARE(f.node.requestCount(QStringLiteral("chain.getChainId")), 1);

    f.node.setResult(QStringLiteral("chain.getChainId"), 1);
    // Clicks the button inside the banner, which can be reached here because the wrong-network
    // verdict has made the banner visible.
    w->findChild<QFrame*>(QStringLiteral("connectionBanner"))->findChild<QPushButton*>()->click();
    QTRY_COMPARE(f.text("rpcStatusLabel"), kConnected);
    QVERIFY(!f.banner()->isVisible());
    // The title is cleared along with hiding the banner, so an old failure cannot reappear with
    // the next one.
    QCOMPARE(f.bannerTitle(), QString());

    f.action("Retry RPC")->trigger();
    f.action("Refresh")->trigger();
    // Both actions only start requests, and no event loop has run since, so the label must still
    // say Checking.
    QCOMPARE(f.text("rpcStatusLabel"), QStringLiteral("RPC: Checking"));
    // One probe from the start, one from the banner's button and one each from Retry RPC and
    // Refresh make four. The second action is not swallowed because the first probe is still
    // pending.
    QTRY_COMPARE(f.node.requestCount(QStringLiteral("chain.getChainId")), 4);
    QTRY_COMPARE(f.text("rpcStatusLabel"), kConnected);
}

void TestWalletWidget::withoutClient()
{
    Fixture f;
    f.make(nullptr);
    // The first refresh is queued, so the banner appears only after the event loop has run.
    QTRY_VERIFY(f.banner()->isVisible());
    QCOMPARE(f.bannerTitle(), QStringLiteral("RPC client unavailable."));
    QCOMPARE(f.bannerDetails(), QStringLiteral("The wallet cannot create requests for the hosted Quorvel RPC endpoint."));
    // No probe can begin without a client, so the label keeps the text it was built with and the
    // banner alone tells the user what is wrong.
    QCOMPARE(f.text("rpcStatusLabel"), QStringLiteral("RPC: Connecting"));
    QCOMPARE(f.text("endpointLabel"), QString());
}

void TestWalletWidget::createAccountFlow_data()
{
    QTest::addColumn<int>("state");         // 0 never opened, 1 locked and protected, 2 unlocked
    QTest::addColumn<QString>("password");  // typed into the unlock prompt
    QTest::addColumn<QStringList>("boxes");  // titles of the boxes shown, in order
    QTest::addColumn<int>("accounts");      // listed afterwards

    // The box titles are compared as a complete list, so each row also states which boxes must not
    // appear: a refused password, for instance, must not lead to "Success".
    QTest::newRow("never opened") << 0 << "" << QStringList{"Wallet Unavailable"} << 0;
    QTest::newRow("locked, wrong password") << 1 << "wrong horse" << QStringList{"Wallet Password", "Unlock Failed"} << 0;
    QTest::newRow("locked, right password") << 1 << "correct horse" << QStringList{"Wallet Password", "Success"} << 1;
    QTest::newRow("unlocked") << 2 << "" << QStringList{"Success"} << 1;
}

void TestWalletWidget::createAccountFlow()
{
    QFETCH(int, state);
    QFETCH(QString, password);
    QFETCH(QStringList, boxes);
    QFETCH(int, accounts);

    Fixture f;
    if (state > 0)
        QVERIFY(f.openStore());
    // Protection is set up after the store has been opened but before make(), so it is the
    // window's construction that locks the store.
    if (state == 1) {
        QVERIFY(WalletSecuritySettings::storeTransferPassword(QStringLiteral("correct horse")));
        QSettings().setValue(SettingsKeys::kWalletEncryptionEnabled, true);
    }
    WalletWidget* w = f.make();
    QCOMPARE(f.engine.isLocked(), state < 2);   // the lock rule ran at construction
    auto* accountsScreen = wallettabs::show<AccountsWidget>(w, QStringLiteral("Accounts"));
    ScriptedPrompt prompt;
    // Queued for every row, but used only if the flow asks for a password. In the unlocked row no
    // prompt may appear, which the list of titles confirms.
    prompt.answerText(password);

    bool dialogShown = false;
    // Must be armed before the flow starts, because the dialog blocks the call that opens it. The
    // limit is 5000 ms where an account is expected and 300 ms where no dialog should come, which
    // keeps the refused rows short.
    ModalAnswerer::answerNext([&dialogShown](QWidget* modal) {
        dialogShown = true;
        modal->findChild<QLineEdit*>(QStringLiteral("labelEdit"))->setText(QStringLiteral("From the flow"));
        QTest::mouseClick(modal->findChild<QPushButton*>(QStringLiteral("createButton")), Qt::LeftButton);
    }, accounts > 0 ? 5000 : 300);
    // A disabled action ignores trigger(), so the other states start the flow from the accounts
    // screen. Invoking a signal by name emits it as the screen itself would.
    if (state == 2)
        f.action("Create Account")->trigger();
    else   // the toolbar offers nothing here; the accounts screen's request still runs the flow
        QVERIFY(QMetaObject::invokeMethod(accountsScreen, "createAccountRequested"));

    QStringList titles;
    for (const ScriptedPrompt::Call& call : prompt.calls)
        titles << call.title;
    QCOMPARE(titles, boxes);
    QCOMPARE(dialogShown, accounts > 0);
    QCOMPARE(f.engine.listAccounts().size(), accounts);
    if (state == 0)
        QCOMPARE(prompt.calls[0].text, QStringLiteral("The wallet store is unavailable. The application could not "
                                                      "open or create wallets.json."));
    if (accounts > 0) {
        const QString address = f.engine.listAccounts().first().address;
        QCOMPARE(prompt.calls.last().text, QStringLiteral("Account created.\n\nAddress:\n%1").arg(address));
        // The screen was made before the account existed, so the row shows that an open table
        // follows the creation.
        QCOMPARE(accountsScreen->findChild<QTableView*>()->model()->rowCount(), 1);
    }
}

void TestWalletWidget::settingsSaveAppliesAndLocks()
{
    Fixture f;
    QVERIFY(f.openStore());
    QVERIFY(!f.engine.createAccount(QStringLiteral("Main"), 4099).address.isEmpty());
    WalletWidget* w = f.make();
    // No protection is set yet, so building the window leaves the store open. The lock seen below
    // must therefore come from saving the settings.
    QVERIFY(!f.engine.isLocked());
    // Saving points the client at the hosted endpoint; keep every request on loopback.
    const QNetworkProxy before = QNetworkProxy::applicationProxy();
    // The application proxy applies to the whole process. Pointing it at a closed local port makes
    // requests to other hosts fail on this machine.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), TestRpcNode::closedPort()));

    // The password has to be stored before the box is ticked and saved, so that protection has
    // something to check against.
    QVERIFY(WalletSecuritySettings::storeTransferPassword(QStringLiteral("correct horse")));
    auto* settings = wallettabs::show<SettingsWidget>(w, QStringLiteral("Settings"));
    settings->findChild<QCheckBox*>(QStringLiteral("encryptionCheck"))->setChecked(true);
    QTest::mouseClick(settings->findChild<QPushButton*>(QStringLiteral("saveButton")), Qt::LeftButton);

    // Saving must lock the store at once, not at the next start, and the labels and the toolbar
    // have to follow in the same step.
    QVERIFY(f.engine.isLocked());
    QCOMPARE(f.text("endpointLabel"), QStringLiteral("Endpoint: %1").arg(RpcSettings::canonicalRpcUrl()));
    QCOMPARE(f.rpc.endpoint(), RpcSettings::canonicalRpcUrl());
    QCOMPARE(f.text("statusLabel"), QStringLiteral("Wallet store locked"));
    QCOMPARE(wallettabs::show(w, QStringLiteral("Accounts"))->findChild<QLabel*>(QStringLiteral("titleLabel"))->text(),
             QStringLiteral("Accounts (Locked)"));
    QVERIFY(f.action("Unlock Wallet")->isVisible());
    // The probe started by saving goes through the closed proxy and fails. Waiting for that
    // outcome also means it has ended before the proxy is put back.
    QTRY_COMPARE(f.text("rpcStatusLabel"), kError);
    // Restored because the setting would otherwise reach the tests that run after this one.
    QNetworkProxy::setApplicationProxy(before);
}


// Every list naming the accounts is rebuilt on the store's events, not only when built;
// a screen first shown after the event starts from the store as it is then.
void TestWalletWidget::accountListsFollowTheStore_data()
{
    QTest::addColumn<QString>("event");
    QTest::newRow("unlock after a locked start") << QStringLiteral("unlock");
    QTest::newRow("store opens after the window") << QStringLiteral("open");
    QTest::newRow("lock") << QStringLiteral("lock");
    QTest::newRow("lock, then unlock") << QStringLiteral("relock");
    QTest::newRow("rename") << QStringLiteral("rename");
    QTest::newRow("create") << QStringLiteral("create");
    QTest::newRow("remove") << QStringLiteral("remove");
    QTest::newRow("set default") << QStringLiteral("default");
}

void TestWalletWidget::accountListsFollowTheStore()
{
    QFETCH(QString, event);
    Fixture f;
    // Each its own address: the contracts signer is chosen by address.
    QVERIFY(writeTestStore(QDir(f.env.dataDir()).filePath(QStringLiteral("wallets.json")),
                           {QStringLiteral("Alice"), QStringLiteral("Bob"), QStringLiteral("Carol")},
                           {QStringLiteral("quor1r6m64l2s4y52vh6ctlwduuyr9sms5gk570l9fp"),
                            QStringLiteral("quor1qqv3lsjqc9mw7mzs2n8cksn5zqdhs6t0hqk2ys"),
                            QStringLiteral("quor1zy0d0xwqz5v8ffkhrx7ejx6nh7u3tmqyq0j4ju")}));
    // Only this row sets up protection, and it does so before make(), so the window locks the
    // store as it is built and the lists start out empty.
    if (event == QLatin1String("unlock")) {
        QVERIFY(WalletSecuritySettings::storeTransferPassword(QStringLiteral("correct horse")));
        QSettings().setValue(SettingsKeys::kWalletEncryptionEnabled, true);
    }
    // Leaves the store in its opening state, so the window is built and every screen made before
    // any account is available.
    if (event == QLatin1String("open"))
        f.engine.beginOpening();
    else
        QVERIFY(f.openStore());
    WalletWidget* widget = f.make();
    QVERIFY(QTest::qWaitForWindowExposed(widget));
    // The screens have to exist before the event; one made later would read the new state anyway
    // and prove nothing about updates.
    showEveryTab(widget);
    // Where the lists show accounts, the user has chosen one that is neither first nor default.
    const bool chosen = !f.engine.isLocked() && !f.engine.isOpening();
    // Skipped in the "unlock" and "open" rows, where the lists hold no accounts yet. Carol is last
    // in the store, so falling back to the first or the default entry would be noticed.
    if (chosen)
        chooseEverywhere(widget, QStringLiteral("Carol"));

    // A reload says accountUpdated for every account: each list is rebuilt once, not once an account.
    std::vector<std::pair<QString, std::unique_ptr<QSignalSpy>>> rebuilds;
    // The spies are attached after the choice has been made, so they count only the resets caused
    // by the event.
    for (QComboBox* box : widget->findChildren<QComboBox*>())
        rebuilds.emplace_back(box->objectName(),
                              std::make_unique<QSignalSpy>(box->model(), &QAbstractItemModel::modelReset));

    if (event == QLatin1String("unlock")) {
        QVERIFY(f.engine.isLocked());
        QVERIFY(f.engine.unlockWallet(QStringLiteral("correct horse")));
    } else if (event == QLatin1String("open")) {
        QCOMPARE(f.text("statusLabel"), QStringLiteral("Opening wallet store..."));
        // Completes the opening announced by beginOpening(), with the window and its screens
        // already waiting.
        QVERIFY(f.openStore());
    } else if (event == QLatin1String("lock")) {
        f.engine.lockWallet();
    } else if (event == QLatin1String("relock")) {
        f.engine.lockWallet();
        // Between locking and unlocking the lists must really have been emptied; otherwise lists
        // that ignored both events would pass the final check.
        const QString emptied = accountListMismatch(widget, {});
        QVERIFY2(emptied.isEmpty(), qPrintable(QStringLiteral("locked: ") + emptied));
        QVERIFY(f.engine.unlockWallet(QString()));
        QCoreApplication::processEvents();   // the shell's refresh after an unlock
    } else if (event == QLatin1String("rename")) {
        // The accounts changed by the events are chosen to spare id-2, the one selected above: the
        // rename touches id-1 and the removal id-0.
        QVERIFY(f.engine.renameAccount(QStringLiteral("id-1"), QStringLiteral("Robert")));
    } else if (event == QLatin1String("create")) {
        QVERIFY(!f.engine.createAccount(QStringLiteral("Dave"), 4099).accountId.isEmpty());
    } else if (event == QLatin1String("remove")) {
        QVERIFY(f.engine.removeAccount(QStringLiteral("id-0")));
    } else if (event == QLatin1String("default")) {
        QVERIFY(!f.engine.setDefaultAccount(QStringLiteral("id-2")).accountId.isEmpty());
    }

    const QList<WalletAccount> accounts = f.engine.listAccounts();
    // Locking is the one event that leaves the store without visible accounts, so only that row is
    // compared against empty lists.
    QCOMPARE(accounts.isEmpty(), event == QLatin1String("lock"));
    // The limit applies to single changes in an open store. The "relock" row passes through two
    // states and would rightly rebuild twice.
    if (QStringList{"rename", "create", "remove", "default"}.contains(event)) {
        for (const auto& [name, spy] : rebuilds)
            QVERIFY2(spy->count() <= 1, qPrintable(QStringLiteral("%1: %2 rebuilds").arg(name).arg(spy->count())));
    }
    QString mismatch = accountListMismatch(widget, accounts);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    // The choice stays wherever its account is still listed.
    if (chosen && !accounts.isEmpty()) {
        // The label is read from the engine by ID rather than written out, so the check follows
        // the account itself and not its place in the lists.
        const QString choice = choiceMismatch(widget, f.engine.getAccount(QStringLiteral("id-2")).label);
        QVERIFY2(choice.isEmpty(), qPrintable(choice));
    }

    // A new window applies the lock rule again; the mining line comes with its first refresh.
    widget = f.make();
    showEveryTab(widget);
    // Read again instead of reusing the earlier list, since building a window can change whether
    // the store is locked and so which accounts are listed.
    const QList<WalletAccount> now = f.engine.listAccounts();
    // The comparison is repeated until it succeeds, because the Mining screen's address arrives
    // with a queued refresh while the other lists are filled when made.
    QTRY_VERIFY2(accountListMismatch(widget, now).isEmpty(),
                 qPrintable(QStringLiteral("made after: ") + accountListMismatch(widget, now)));
}

// Supplies main() with the application object that widgets need, then runs the class. The
// generated file included next is required because a class with Q_OBJECT is declared in a source
// file and not in a header.
QTEST_MAIN(TestWalletWidget)
#include "tst_walletwidget.moc"
