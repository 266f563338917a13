/*
 * Runs AccountsWidget against a wallet engine whose Python backend and balance node are test
 * doubles, and checks the table, title, buttons, prompts and written files. A test first brings
 * the store to the state it needs through the Fixture, then builds the widget, queues answers in
 * the ScriptedPrompt and clicks a button or invokes a slot by name. The prompt records the boxes
 * and dialogs that the action raised, so their order, titles and texts can be compared afterwards.
 * Changes travel from the engine to the table through signals, and balances arrive later through
 * the RPC client, so balance checks wait for them.
 */
#include "AccountsWidget.h"
#include "QuorvelRpcClient.h"
#include "ScopedEnv.h"
#include "ScriptedPrompt.h"
#include "SettingsKeys.h"
#include "TestEnv.h"
#include "TestRpcNode.h"
#include "WalletEngine.h"
#include "WalletSecuritySettings.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <memory>

namespace {

// The accounts screen on the stand-in backend, its engine fed balances by the test node.
struct Fixture
{
    // Members are destroyed in reverse order, so the order here matters: the widget goes before
    // the engine it points to, the engine before its client, and the environment with the data
    // folder last.
    TestEnv env;
    TestRpcNode node;
    QuorvelRpcClient rpc;
    WalletEngine engine{&rpc};
    std::unique_ptr<AccountsWidget> widget;
    ScriptedPrompt prompt;

    // Both the client and the engine get the node's address. The node answers "0" to
    // state.getBalance until a test installs its own handler, so a refresh has a definite result
    // even where balances don't matter.
    Fixture()
    {
        rpc.setTimeoutMs(3000);
        rpc.setRetryPolicy(0, 0);
        rpc.setEndpoint(node.url().toString());
        engine.setRpcEndpoint(node.url().toString());
        node.setResult(QStringLiteral("state.getBalance"), QStringLiteral("0"));
    }

    // Path of the store that openStore() opens. The export tests also aim at it to check that it
    // is not overwritten.
    QString storePath() const { return QDir(env.dataDir()).filePath(QStringLiteral("wallets.json")); }
    bool openStore() { return engine.openWallet(storePath()); }
    // A failed creation is logged and returned as an account with an empty address instead of
    // stopping the test, because a QVERIFY in here could not end the caller. 4099 is the id that
    // the table shows as ml_dsa_65.
    WalletAccount create(const QString& label)
    {
        const WalletAccount account = engine.createAccount(label, 4099);
        if (account.address.isEmpty())
            qWarning("create failed: %s", qPrintable(engine.lastError()));
        return account;
    }
    // Builds the screen over the store as it is at this moment, so open, lock or fill the store
    // first to test the initial view. The accessors below dereference widget and need this call
    // before them.
    AccountsWidget* make()
    {
        widget = std::make_unique<AccountsWidget>(&engine, nullptr);
        widget->resize(900, 400);
        widget->show();
        return widget.get();
    }

    // Children are found by object name at each call. A renamed object in the widget gives a null
    // pointer here, and rows() and data() then crash instead of failing a comparison.
    QTableView* table() const { return widget->findChild<QTableView*>(QStringLiteral("table")); }
    int rows() const { return table()->model()->rowCount(); }
    QVariant data(int row, int column, int role = Qt::DisplayRole) const
    {
        return table()->model()->index(row, column).data(role);
    }
    QPushButton* button(const char* name) const { return widget->findChild<QPushButton*>(QLatin1String(name)); }
    QString title() const { return widget->findChild<QLabel*>(QStringLiteral("titleLabel"))->text(); }
    QString cell(int row, int column) const { return data(row, column).toString(); }
    // Labels in display order, read from column 1 of the model, so one comparison covers both the
    // set of rows and their order.
    QStringList labels() const
    {
        QStringList out;
        for (int row = 0; row < rows(); ++row)
            out << cell(row, 1);
        return out;
    }
    // Gives -1 for a label that is not shown and the first row if two are equal. With -1, select()
    // leaves the selection as it was, so check labels() first where absence is possible.
    int rowOf(const QString& label) const { return labels().indexOf(label); }
    void select(const QString& label) { table()->selectRow(rowOf(label)); }
    // Calls the slot by name, which also reaches slots that are not public. Sender and receiver
    // share a thread, so the slot has finished on return. QVERIFY leaves just this helper: a
    // misspelt name marks the test as failed, yet the caller's next lines still run.
    void invoke(const char* slot) { QVERIFY(QMetaObject::invokeMethod(widget.get(), slot)); }
    QString lastText() const { return prompt.calls.isEmpty() ? QString() : prompt.calls.last().text; }
};

} // namespace

// Each test body makes its own Fixture, so engine state and recorded prompts do not carry over.
// The _data functions fill the rows for the test of the same name, which then runs once for each
// row.
class TestAccounts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quorvelTestInit(); }

    void storeStates_data();
    void storeStates();
    void rowsFollowEngine();
    void rowsKeepTheirAccountsAfterARemoval();
    void contextActions();
    void renameTrimsAndRefusesBlank_data();
    void renameTrimsAndRefusesBlank();
    void backendFaultsLeaveTableUnchanged_data();
    void backendFaultsLeaveTableUnchanged();
    void exportPublicInfo();
    void exportSecretBackup();
    void secretBackupAsksForTransferPassword_data();
    void secretBackupAsksForTransferPassword();
    void exportsRefuseTheLiveStore_data();
    void exportsRefuseTheLiveStore();
    void importMergesAndRefusesWhileLocked();
};

// The title shows a count only when the store is unlocked; the other two states show a word
// instead. Import is enabled on a locked store, although the engine refuses it then, as
// importMergesAndRefusesWhileLocked checks.
void TestAccounts::storeStates_data()
{
    QTest::addColumn<int>("state");   // 0 not loaded, 1 locked, 2 unlocked
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("createEnabled");
    QTest::addColumn<bool>("importEnabled");

    QTest::newRow("not loaded") << 0 << "Accounts (Unavailable)" << false << false;
    QTest::newRow("locked") << 1 << "Accounts (Locked)" << false << true;
    QTest::newRow("unlocked, empty") << 2 << "Accounts (0)" << true << true;
}

void TestAccounts::storeStates()
{
    QFETCH(int, state);
    QFETCH(QString, title);
    QFETCH(bool, createEnabled);
    QFETCH(bool, importEnabled);

    Fixture f;
    // A newly opened store is already unlocked, so state 2 needs no further step, while state 1 is
    // reached by opening first and locking afterwards.
    if (state > 0)
        QVERIFY2(f.openStore(), qPrintable(f.engine.lastError()));
    if (state == 1)
        f.engine.lockWallet();
    f.make();
    QCOMPARE(f.title(), title);
    QCOMPARE(f.rows(), 0);
    QCOMPARE(f.button("createButton")->isEnabled(), createEnabled);
    QCOMPARE(f.button("importButton")->isEnabled(), importEnabled);
    QVERIFY(!f.button("exportButton")->isEnabled());

    // The Create Account button only asks the wallet widget.
    QSignalSpy requested(f.widget.get(), &AccountsWidget::createAccountRequested);
    // A disabled button ignores mouse clicks. Forcing it on lets the rows with Create disabled
    // check the signal too.
    f.button("createButton")->setEnabled(true);
    QTest::mouseClick(f.button("createButton"), Qt::LeftButton);
    QCOMPARE(requested.size(), 1);
    QVERIFY(f.prompt.calls.isEmpty());
}

void TestAccounts::rowsFollowEngine()
{
    Fixture f;
    QVERIFY(f.openStore());
    // Both accounts and the default exist before make(), so the first half checks what the widget
    // loads by itself and not what later signals add.
    const WalletAccount main = f.create(QStringLiteral("Main"));
    const WalletAccount savings = f.create(QStringLiteral("Savings"));
    QVERIFY(!savings.address.isEmpty());
    f.engine.setDefaultAccount(savings.accountId);
    // The handler runs when a request reaches the node, so it keeps its own copy of the account.
    // The first request parameter is the address, which decides the balance.
    f.node.setHandler(QStringLiteral("state.getBalance"), [savings](const QJsonValue& params) {
        // 1.23456789 QVL: shown cut to six decimals, never rounded up.
        return QJsonValue(params.toArray().at(0).toString() == savings.address ? QStringLiteral("1234567890")
                                                                               : QStringLiteral("0"));
    });
    f.make();

    QCOMPARE(f.title(), QStringLiteral("Accounts (2)"));
    QCOMPARE(f.labels(), (QStringList{"Main", "Savings"}));
    const QStringList headers{"", "Label", "Address", "Algorithm", "Created", "Balance"};
    for (int c = 0; c < headers.size(); ++c)
        QCOMPARE(f.table()->model()->headerData(c, Qt::Horizontal).toString(), headers.at(c));
    QCOMPARE(f.cell(0, 0), QString());
    QCOMPARE(f.cell(1, 0), QStringLiteral("\u2605"));
    QCOMPARE(f.data(1, 0, Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
    // The short form joins the first 10 and the last 6 characters around three dots. An address
    // longer than 16 characters keeps the two parts from overlapping.
    QVERIFY(main.address.size() > 16);
    QCOMPARE(f.cell(0, 2), main.address.left(10) + "..." + main.address.right(6));
    QCOMPARE(f.cell(0, 3), QStringLiteral("ml_dsa_65"));
    QCOMPARE(f.cell(0, 4), f.engine.getAccount(main.accountId).createdAt.toString(Qt::ISODate));
    // The node would already answer with a balance, but the cell stays at zero until a refresh
    // asks for it. This makes the wait below a real change.
    QCOMPARE(f.cell(1, 5), QStringLiteral("0.000000 QVL"));

    f.engine.refreshBalances();
    // The reply arrives through the event loop, so the cell is polled. The base unit is a
    // billionth: 1234567890 is 1.23456789, cut to 1.234567, where rounding would have given
    // 1.234568.
    QTRY_COMPARE(f.cell(1, 5), QStringLiteral("1.234567 QVL"));
    QCOMPARE(f.cell(0, 5), QStringLiteral("0.000000 QVL"));

    // Engine signals edit rows in place; a lock empties the view, an unlock fills it.
    f.create(QStringLiteral("Third"));
    // No wait is needed here: the engine's signal updates the table within the createAccount call,
    // and the new row goes to the end.
    QCOMPARE(f.labels(), (QStringList{"Main", "Savings", "Third"}));
    QCOMPARE(f.title(), QStringLiteral("Accounts (3)"));
    f.engine.lockWallet();
    QCOMPARE(f.title(), QStringLiteral("Accounts (Locked)"));
    QCOMPARE(f.rows(), 0);
    QVERIFY(f.button("importButton")->isEnabled());
    // This test has set no password, so an empty one unlocks the store.
    QVERIFY(f.engine.unlockWallet(QString()));
    QCOMPARE(f.rows(), 3);

    // Export follows the selection only while unlocked.
    QVERIFY(!f.button("exportButton")->isEnabled());
    QSignalSpy selected(f.widget.get(), &AccountsWidget::accountSelected);
    f.select(QStringLiteral("Main"));
    QVERIFY(f.button("exportButton")->isEnabled());
    // The signal carries the account id, not the row or the label, so a listener is not affected
    // by rows moving.
    QCOMPARE(selected.last().at(0).toString(), main.accountId);
}

// Rows are found by account and by address: after a row above goes, a balance, a
// rename and the actions still land on their own account's row.
void TestAccounts::rowsKeepTheirAccountsAfterARemoval()
{
    Fixture f;
    QVERIFY(f.openStore());
    const WalletAccount first = f.create(QStringLiteral("First"));
    f.create(QStringLiteral("Second"));
    const WalletAccount third = f.create(QStringLiteral("Third"));
    // Only the third account has a balance, 5000000000 units or 5.000000 QVL, so a value written
    // to a wrong row is visible.
    f.node.setHandler(QStringLiteral("state.getBalance"), [third](const QJsonValue& params) {
        return QJsonValue(params.toArray().at(0).toString() == third.address ? QStringLiteral("5000000000")
                                                                             : QStringLiteral("0"));
    });
    f.make();
    f.engine.refreshBalances();   // the rows' lookups are made before the removal
    QTRY_COMPARE(f.cell(2, 5), QStringLiteral("5.000000 QVL"));

    // Removing the first account moves "Third" from row 2 to row 1. A row number remembered from
    // the refresh above would now point past the end of the table.
    QVERIFY(f.engine.removeAccount(first.accountId));
    QCOMPARE(f.labels(), (QStringList{"Second", "Third"}));
    // A new amount is needed: with 5.000000 again, the old text in the moved row would satisfy the
    // check without any update.
    f.node.setHandler(QStringLiteral("state.getBalance"), [third](const QJsonValue& params) {
        return QJsonValue(params.toArray().at(0).toString() == third.address ? QStringLiteral("7000000000")
                                                                             : QStringLiteral("0"));
    });
    // The view repaints the cell it is told of.
    QSignalSpy changed(f.table()->model(), &QAbstractItemModel::dataChanged);
    f.engine.refreshBalances();
    QTRY_COMPARE(f.cell(1, 5), QStringLiteral("7.000000 QVL"));
    QTRY_VERIFY(!changed.isEmpty());
    // Argument 0 is the top-left index of the changed range, which must be the balance cell in the
    // account's present row, 1, and not its former row, 2.
    QCOMPARE(changed.last().at(0).toModelIndex(), f.table()->model()->index(1, 5));
    QCOMPARE(f.cell(0, 5), QStringLiteral("0.000000 QVL"));

    QVERIFY(f.engine.renameAccount(third.accountId, QStringLiteral("Renamed")));
    QCOMPARE(f.labels(), (QStringList{"Second", "Renamed"}));
    // The same account must still be found after its row and its label have both changed; the
    // copied address shows which account the action took.
    f.select(QStringLiteral("Renamed"));
    f.invoke("onCopyAddress");
    QCOMPARE(QApplication::clipboard()->text(), third.address);
}

void TestAccounts::contextActions()
{
    Fixture f;
    QVERIFY(f.openStore());
    const WalletAccount first = f.create(QStringLiteral("First"));
    const WalletAccount second = f.create(QStringLiteral("Second"));
    f.make();

    // Choosing the second row makes a default that wrongly goes to row 0 show up at once.
    f.select(QStringLiteral("Second"));
    f.invoke("onSetDefaultAccount");
    QCOMPARE(f.cell(f.rowOf("Second"), 0), QStringLiteral("\u2605"));
    QCOMPARE(f.cell(f.rowOf("First"), 0), QString());

    f.invoke("onCopyAddress");
    QCOMPARE(QApplication::clipboard()->text(), second.address);

    f.table()->clearSelection();
    f.invoke("onRemoveAccount");   // nothing selected: nothing asked
    QVERIFY(f.prompt.calls.isEmpty());

    f.select(QStringLiteral("First"));
    // The answer has to be queued before the slot runs, since the box is raised and answered
    // inside that call.
    f.prompt.answerButton(QMessageBox::No);
    f.invoke("onRemoveAccount");
    QCOMPARE(f.prompt.calls.last().kind, QStringLiteral("question"));
    QCOMPARE(f.prompt.calls.last().title, QStringLiteral("Remove Account"));
    QCOMPARE(f.lastText(), QStringLiteral("Remove account 'First'?\n\nThis cannot be undone unless you have a backup."));
    // With No as the default button, a stray Enter does not remove an account.
    QCOMPARE(f.prompt.calls.last().defaultButton, QMessageBox::No);
    QCOMPARE(f.rows(), 2);

    // The slot takes a row and a column. Any row works as long as it exists, so it is looked up by
    // label instead of being written as a number.
    QVERIFY(QMetaObject::invokeMethod(f.widget.get(), "onTableDoubleClicked", Q_ARG(int, f.rowOf("First")),
                                      Q_ARG(int, 3)));
    QCOMPARE(f.prompt.calls.last().title, QStringLiteral("Wallet Details"));
    // Read back from the engine so that the expected text uses the stored algorithm id and
    // creation time rather than values fixed in the test.
    const WalletAccount stored = f.engine.getAccount(first.accountId);
    QCOMPARE(f.lastText(), QStringLiteral("Label: First\nAddress: %1\nAlgorithm: ml_dsa_65 (%2)\nCreated: %3\n"
                                          "Default: No\nBalance: 0.000000 QVL")
                               .arg(first.address)
                               .arg(stored.algId)
                               .arg(stored.createdAt.toString(Qt::ISODate)));

    f.select(QStringLiteral("First"));
    f.prompt.answerButton(QMessageBox::Yes);
    f.invoke("onRemoveAccount");
    QCOMPARE(f.labels(), QStringList{"Second"});
    QCOMPARE(f.title(), QStringLiteral("Accounts (1)"));
    // For an unknown id the engine returns an account with an empty accountId, so this proves that
    // the removal reached the engine and not just the table.
    QVERIFY(f.engine.getAccount(first.accountId).accountId.isEmpty());
}

// A blank input must leave the label "Old" in place and raise a box; a padded one is stored
// without its outer spaces and raises none.
void TestAccounts::renameTrimsAndRefusesBlank_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("label");     // the label afterwards
    QTest::addColumn<QString>("message");   // the box shown, if any

    QTest::newRow("trimmed") << "  Savings  " << "Savings" << "";
    QTest::newRow("empty") << "" << "Old" << "Account label cannot be empty";
    QTest::newRow("spaces only") << "   " << "Old" << "Account label cannot be empty";
}

void TestAccounts::renameTrimsAndRefusesBlank()
{
    QFETCH(QString, typed);
    QFETCH(QString, label);
    QFETCH(QString, message);

    Fixture f;
    QVERIFY(f.openStore());
    const WalletAccount account = f.create(QStringLiteral("Old"));
    f.make();
    f.select(QStringLiteral("Old"));
    f.prompt.answerText(typed);
    f.invoke("onRenameAccount");
    QCOMPARE(f.prompt.calls.first().title, QStringLiteral("Rename Account"));
    QCOMPARE(f.prompt.calls.first().informativeText, QStringLiteral("Old"));   // prefilled
    // The engine and the table are checked separately, as a refused rename could otherwise leave
    // the typed text in the cell alone.
    QCOMPARE(f.engine.getAccount(account.accountId).label, label);
    QCOMPARE(f.cell(0, 1), label);
    // The input box is always the first call, so a second call means that a message followed. For
    // "  Savings  " there is one call and the comparison is between two empty strings.
    QCOMPARE(f.prompt.calls.size() > 1 ? f.lastText() : QString(), message);
}

void TestAccounts::backendFaultsLeaveTableUnchanged_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("slot");
    QTest::addColumn<QString>("message");   // empty: the action is silent

    // The first text of each pair names the test row and the second goes into FAKE_PY_MODE. Three
    // modes times three actions give nine rows.
    const QList<QPair<QString, QString>> modes{{"crash", "crash"}, {"junk", "nonjson"}, {"error", "reply"}};
    for (const auto& mode : modes) {
        QTest::newRow(qPrintable(mode.first + ", rename")) << mode.second << QByteArray("onRenameAccount")
                                                           << "Failed to rename account";
        QTest::newRow(qPrintable(mode.first + ", remove")) << mode.second << QByteArray("onRemoveAccount")
                                                           << "Failed to remove account";
        QTest::newRow(qPrintable(mode.first + ", default")) << mode.second << QByteArray("onSetDefaultAccount") << "";
    }
}

void TestAccounts::backendFaultsLeaveTableUnchanged()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, slot);
    QFETCH(QString, message);

    Fixture f;
    QVERIFY(f.openStore());
    f.create(QStringLiteral("One"));
    const WalletAccount two = f.create(QStringLiteral("Two"));
    f.make();
    // Column 0 holds the default star and column 1 the label. Joined for each row, they reveal a
    // moved star as well as a changed name.
    const QStringList before{f.cell(0, 0) + f.cell(0, 1), f.cell(1, 0) + f.cell(1, 1)};
    {
        // The store was opened and filled by the real backend; the fake one takes over for the
        // action alone. The closing brace restores the environment, so the check after it runs
        // against the real backend again.
        ScopedEnv python("QUORVEL_WALLET_PYTHON", TestEnv::fakePython().toLocal8Bit());
        ScopedEnv fakeMode("FAKE_PY_MODE", mode.toLocal8Bit());
        ScopedEnv reply("FAKE_PY_REPLY", R"({"ok":false,"error":{"message":"store busy"}})");
        f.select(QStringLiteral("Two"));
        // An answer is queued just for the action that will ask for it: rename reads a text,
        // remove asks a question, and setting the default asks nothing.
        if (slot == "onRenameAccount")
            f.prompt.answerText(QStringLiteral("Renamed"));
        if (slot == "onRemoveAccount")
            f.prompt.answerButton(QMessageBox::Yes);
        QVERIFY(QMetaObject::invokeMethod(f.widget.get(), slot.constData()));
        // A failed rename or removal must end with a warning after its own input. A failed change
        // of default must raise no prompt at all.
        QCOMPARE(f.prompt.calls.isEmpty() ? QString() : f.prompt.calls.last().kind,
                 message.isEmpty() ? (slot == "onSetDefaultAccount" ? QString() : QStringLiteral("question"))
                                   : QStringLiteral("warning"));
        // The text is compared in full, so the backend's own "store busy" must not appear in the
        // box.
        if (!message.isEmpty())
            QCOMPARE(f.lastText(), message);
        QCOMPARE((QStringList{f.cell(0, 0) + f.cell(0, 1), f.cell(1, 0) + f.cell(1, 1)}), before);
        // The engine's list is checked besides the table, since a removal that failed in the
        // backend must not drop the account from memory either.
        QCOMPARE(f.engine.listAccounts().size(), 2);
    }
    // The real backend again: the screen still works and nothing was half-done.
    f.select(QStringLiteral("Two"));
    f.prompt.answerText(QStringLiteral("Renamed"));
    f.invoke("onRenameAccount");
    QCOMPARE(f.engine.getAccount(two.accountId).label, QStringLiteral("Renamed"));
    QCOMPARE(f.labels(), (QStringList{"One", "Renamed"}));
}

void TestAccounts::exportPublicInfo()
{
    Fixture f;
    QVERIFY(f.openStore());
    const WalletAccount account = f.create(QStringLiteral("Main"));
    f.make();
    f.select(QStringLiteral("Main"));

    // The target already exists with other content, so the export has to replace it completely.
    // Bytes left over from the old text would break the comparison further down.
    const QString path = f.env.writeFile(QStringLiteral("out/public.json"), "old content that is longer than JSON");
    f.prompt.answerFile(path);
    f.invoke("onExportPublicInfo");
    // Two calls: the file dialog at index 0 and the success box at index 1. Public information is
    // exported without a question first.
    QCOMPARE(f.prompt.calls.size(), 2);
    QCOMPARE(f.prompt.calls[1].kind, QStringLiteral("information"));
    QCOMPARE(f.prompt.calls[1].title, QStringLiteral("Export Successful"));
    QCOMPARE(f.prompt.calls[1].text, QStringLiteral("Public information exported to:\n%1").arg(path));
    QCOMPARE(f.prompt.calls[0].title, QStringLiteral("Export Wallet Public Info"));
    QCOMPARE(f.prompt.calls[0].directory, QDir::home().filePath(QStringLiteral("wallet-public.json")));
    QCOMPARE(f.prompt.calls[0].filter, QStringLiteral("JSON Files (*.json)"));

    const QByteArray written = TestEnv::readFile(path);
    const QJsonObject info = QJsonDocument::fromJson(written).object();
    // Parsing and writing again must give the same bytes, which checks the indented layout and
    // that nothing precedes or follows the object.
    QCOMPARE(written, QJsonDocument(info).toJson(QJsonDocument::Indented));
    QCOMPARE(info.value(QStringLiteral("address")).toString(), account.address);
    QVERIFY(!info.value(QStringLiteral("public_key_hex")).toString().isEmpty());
    // A search of the raw bytes covers field names at any depth, among them secret_key_hex, which
    // the secret backup does contain.
    QVERIFY(!written.contains("secret"));
    QVERIFY(!TestEnv::readFile(f.storePath()).isEmpty());

    // A failing backend: the box comes before any file dialog.
    ScopedEnv python("QUORVEL_WALLET_PYTHON", TestEnv::fakePython().toLocal8Bit());
    ScopedEnv fakeMode("FAKE_PY_MODE", "crash");
    // Main is still selected, so the slot goes as far as the backend. Clearing the record makes
    // index 0 the first prompt of this second run.
    f.prompt.calls.clear();
    f.invoke("onExportPublicInfo");
    QCOMPARE(f.prompt.calls.size(), 1);
    QCOMPARE(f.prompt.calls[0].title, QStringLiteral("Export Failed"));
    QCOMPARE(f.lastText(), QStringLiteral("Failed to export wallet public information."));
}

void TestAccounts::exportSecretBackup()
{
    Fixture f;
    QVERIFY(f.openStore());
    f.create(QStringLiteral("Savings"));
    // These two labels are unsuitable as file names and are used at the end to check the name that
    // the dialog proposes.
    f.create(QStringLiteral("../etc/Tax\tbox"));
    f.create(QStringLiteral("Bob's \"Savings\", 2026/Q4"));
    f.make();
    f.select(QStringLiteral("Savings"));

    // No: neither a dialog nor the engine.
    f.prompt.answerButton(QMessageBox::No);
    QTest::mouseClick(f.button("exportButton"), Qt::LeftButton);
    // The question is the single prompt: after No, the export ends before it asks for a file.
    QCOMPARE(f.prompt.calls.size(), 1);
    QCOMPARE(f.prompt.calls[0].title, QStringLiteral("Export Secret Backup"));
    QCOMPARE(f.prompt.calls[0].defaultButton, QMessageBox::No);
    QCOMPARE(f.lastText(), QStringLiteral("Export the secret material for 'Savings'?\n\nThis file grants control "
                                          "over the wallet and must be stored securely."));

    const QString path = f.env.filePath(QStringLiteral("Savings-wallet.json"));
    f.prompt.answerButton(QMessageBox::Yes);
    f.prompt.answerFile(path);
    QTest::mouseClick(f.button("exportButton"), Qt::LeftButton);
    // One call remains from the refused attempt. This one adds the question, the file dialog and
    // the success box at indexes 1, 2 and 3.
    QCOMPARE(f.prompt.calls.size(), 4);
    QCOMPARE(f.prompt.calls[2].title, QStringLiteral("Export Secret Wallet Backup"));
    QCOMPARE(f.prompt.calls[2].directory, QDir::home().filePath(QStringLiteral("Savings-wallet.json")));
    // The user learns where the key went, whatever the dialog made of the name.
    QCOMPARE(f.prompt.calls[3].kind, QStringLiteral("information"));
    QCOMPARE(f.prompt.calls[3].title, QStringLiteral("Export Successful"));
    QCOMPARE(f.prompt.calls[3].text,
             QStringLiteral("Secret backup exported to:\n%1\n\nKeep this file secure.").arg(path));
    QVERIFY(QFile::exists(path));
    // The result must be empty, so none of these bits may be set: the key file is closed to group
    // and others for reading and writing. The owner's read and write bits are left out of the mask
    // because they are allowed.
    QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
                                         | QFileDevice::WriteOther | QFileDevice::ExeOwner),
             QFileDevice::Permissions());
    QVERIFY(TestEnv::readFile(path).contains("secret_key_hex"));

    // Labels with separators, control characters or quotes propose one plain name in the home folder.
    f.select(QStringLiteral("../etc/Tax\tbox"));
    // No file is queued, so the export stops at the dialog, which therefore stays the last call
    // and can be inspected for its proposed path.
    f.prompt.answerButton(QMessageBox::Yes);
    f.invoke("onExportSecretBackup");
    // Both slashes and the tab become underscores and the two leading dots are dropped:
    // "../etc/Tax", tab, "box" turns into "_etc_Tax_box".
    QCOMPARE(f.prompt.calls.last().directory, QDir::home().filePath(QStringLiteral("_etc_Tax_box-wallet.json")));
    f.select(QStringLiteral("Bob's \"Savings\", 2026/Q4"));
    f.prompt.answerButton(QMessageBox::Yes);
    f.invoke("onExportSecretBackup");
    // The apostrophe, both quotes, the comma and the slash each become one underscore, while
    // spaces stay. The quote and comma after Savings give the double underscore.
    QCOMPARE(f.prompt.calls.last().directory,
             QDir::home().filePath(QStringLiteral("Bob_s _Savings__ 2026_Q4-wallet.json")));
}

// Each row turns on one of the two settings alone, which shows that either is enough to require
// the password.
void TestAccounts::secretBackupAsksForTransferPassword_data()
{
    QTest::addColumn<QString>("switchKey");
    QTest::newRow("send protection") << QString(SettingsKeys::kRequireTransferPassword);
    QTest::newRow("wallet encryption") << QString(SettingsKeys::kWalletEncryptionEnabled);
}

void TestAccounts::secretBackupAsksForTransferPassword()
{
    QFETCH(QString, switchKey);

    Fixture f;
    QVERIFY(f.openStore());
    f.create(QStringLiteral("Main"));
    QVERIFY(WalletSecuritySettings::storeTransferPassword(QStringLiteral("correct horse")));
    QSettings().setValue(switchKey, true);
    f.make();
    f.select(QStringLiteral("Main"));
    const QString path = f.env.filePath(QStringLiteral("backup.json"));

    // Answers are queued in the order of the prompts: the question first, then the password. The
    // failure box makes three calls in total.
    f.prompt.answerButton(QMessageBox::Yes);
    f.prompt.answerText(QStringLiteral("wrong horse"));
    f.invoke("onExportSecretBackup");
    QCOMPARE(f.prompt.calls[1].kind, QStringLiteral("getText"));
    QCOMPARE(f.prompt.calls[1].echoMode, QLineEdit::Password);
    QCOMPARE(f.prompt.calls.last().title, QStringLiteral("Authorization Failed"));
    QCOMPARE(f.prompt.calls.size(), 3);   // no file dialog followed
    QVERIFY(!QFile::exists(path));

    // An earlier refusal must not block a later export with the right password. The record is
    // cleared so that the old calls do not count.
    f.prompt.calls.clear();
    f.prompt.answerButton(QMessageBox::Yes);
    f.prompt.answerText(QStringLiteral("correct horse"));
    f.prompt.answerFile(path);
    f.invoke("onExportSecretBackup");
    // The dialog comes directly before the success box. Counting from the end leaves the number of
    // earlier prompts open.
    QCOMPARE(f.prompt.calls.at(f.prompt.calls.size() - 2).kind, QStringLiteral("getSaveFileName"));
    QCOMPARE(f.prompt.calls.last().title, QStringLiteral("Export Successful"));
    QVERIFY(QFile::exists(path));
}

// Both exports are aimed at the store and at a backup beside it, since each of the two files holds
// wallet data that an export would destroy.
void TestAccounts::exportsRefuseTheLiveStore_data()
{
    QTest::addColumn<QByteArray>("slot");
    QTest::addColumn<QString>("target");   // name beside the store

    QTest::newRow("public info onto the store") << QByteArray("onExportPublicInfo") << "wallets.json";
    QTest::newRow("public info onto a backup") << QByteArray("onExportPublicInfo") << "wallets.json.bak";
    QTest::newRow("secret onto the store") << QByteArray("onExportSecretBackup") << "wallets.json";
    QTest::newRow("secret onto a backup") << QByteArray("onExportSecretBackup") << "wallets.json.bak";
}

void TestAccounts::exportsRefuseTheLiveStore()
{
    QFETCH(QByteArray, slot);
    QFETCH(QString, target);

    Fixture f;
    QVERIFY(f.openStore());
    f.create(QStringLiteral("Main"));
    f.make();
    f.select(QStringLiteral("Main"));
    const QString path = QDir(f.env.dataDir()).filePath(target);
    // The store file is already there, but the backup has to be made. A copy gives it real content
    // whose loss the byte comparison can detect.
    if (target != QLatin1String("wallets.json"))
        QVERIFY(QFile::copy(f.storePath(), path));
    const QByteArray before = TestEnv::readFile(path);

    // Just the secret export asks for consent before its file dialog; the public one would leave
    // this answer unused.
    if (slot == "onExportSecretBackup")
        f.prompt.answerButton(QMessageBox::Yes);
    f.prompt.answerFile(path);
    QVERIFY(QMetaObject::invokeMethod(f.widget.get(), slot.constData()));
    QCOMPARE(f.prompt.calls.last().title, QStringLiteral("Export Failed"));
    QVERIFY2(f.lastText().contains(QStringLiteral("Refusing to write over the live wallet store")),
             qPrintable(f.lastText()));
    QCOMPARE(TestEnv::readFile(path), before);
    // Reloading makes the engine read the store again, so the count shows that the file is still
    // usable and not merely that memory is intact.
    QVERIFY(f.engine.reloadAccounts(false));
    QCOMPARE(f.engine.listAccounts().size(), 1);
}

void TestAccounts::importMergesAndRefusesWhileLocked()
{
    Fixture f;
    QVERIFY(f.openStore());
    const WalletAccount keep = f.create(QStringLiteral("Keep"));
    const WalletAccount moved = f.create(QStringLiteral("Moved"));
    f.make();
    // The export made here holds one account. Removing that account afterwards means that its
    // return can come from the import alone.
    f.select(QStringLiteral("Moved"));
    const QString backup = f.env.filePath(QStringLiteral("moved.json"));
    f.prompt.answerButton(QMessageBox::Yes);
    f.prompt.answerFile(backup);
    f.invoke("onExportSecretBackup");
    QVERIFY(QFile::exists(backup));
    QVERIFY(f.engine.removeAccount(moved.accountId));
    QCOMPARE(f.labels(), QStringList{"Keep"});

    // Closing the box imports nothing.
    f.prompt.calls.clear();
    // A file is chosen but no button is queued for the next box, which counts as closing it. The
    // import must stop there.
    f.prompt.answerFile(backup);
    QTest::mouseClick(f.button("importButton"), Qt::LeftButton);
    QCOMPARE(f.prompt.calls.last().kind, QStringLiteral("messageBox"));
    QCOMPARE(f.prompt.calls.last().buttons, (QStringList{"Merge", "Replace"}));
    QCOMPARE(f.prompt.calls.last().standardButtons, QMessageBox::StandardButtons(QMessageBox::Cancel));
    QCOMPARE(f.labels(), QStringList{"Keep"});

    f.prompt.answerFile(backup);
    // The index follows the order of the buttons checked above: 0 is Merge and 1 is Replace.
    f.prompt.answerCustom(0);   // Merge
    QTest::mouseClick(f.button("importButton"), Qt::LeftButton);
    QCOMPARE(f.labels(), (QStringList{"Keep", "Moved"}));
    // The account that was not in the backup must survive the merge with its id unchanged.
    QVERIFY(!f.engine.getAccount(keep.accountId).accountId.isEmpty());

    // Locked: the button stays enabled, the engine refuses, the view stays locked.
    f.engine.lockWallet();
    f.prompt.answerFile(backup);
    f.prompt.answerCustom(1);   // Replace
    QTest::mouseClick(f.button("importButton"), Qt::LeftButton);
    QCOMPARE(f.prompt.calls.last().title, QStringLiteral("Import Failed"));
    QCOMPARE(f.lastText(), QStringLiteral("Failed to import the selected wallets.json file."));
    QCOMPARE(f.title(), QStringLiteral("Accounts (Locked)"));
    // The table is empty while locked, so the contents can be checked only after unlocking. Two
    // accounts show that the refused Replace removed nothing.
    QVERIFY(f.engine.unlockWallet(QString()));
    QCOMPARE(f.engine.listAccounts().size(), 2);
}

QTEST_MAIN(TestAccounts)
#include "tst_accounts.moc"
