/*
 * Runs CreateAccountDialog on a wallet engine with a test backend and checks the suggested label,
 * the offered signature schemes, the refusals and the creation itself. A test prepares the store
 * and the backend's replies, builds the dialog with make(), fills in the form and presses Create.
 * Refusals and password prompts come up inside the click, while the account is created after a
 * short delay in the event loop. Tests therefore poll for the result, or cancel in that gap and
 * confirm that nothing was stored.
 */
#include "CreateAccountDialog.h"
#include "QuorvelRpcClient.h"
#include "ScopedEnv.h"
#include "ScriptedPrompt.h"
#include "SettingsKeys.h"
#include "TestEnv.h"
#include "WalletEngine.h"
#include "WalletSecuritySettings.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// The dialog on an engine over the stand-in backend; no node is needed.
struct Fixture
{
    // Reverse destruction matters here too: the dialog goes before the engine it points to, and
    // the data folder outlives them all.
    TestEnv env;
    QuorvelRpcClient rpc;
    WalletEngine engine{&rpc};
    std::unique_ptr<CreateAccountDialog> dialog;
    ScriptedPrompt prompt;

    bool openStore() { return engine.openWallet(QDir(env.dataDir()).filePath(QStringLiteral("wallets.json"))); }
    // Scheme replies and existing accounts have to be in place before this call, because the
    // dialog fills its list and its suggested label from them. The helpers below dereference
    // dialog and need it to exist.
    CreateAccountDialog* make()
    {
        dialog = std::make_unique<CreateAccountDialog>(&engine, nullptr);
        dialog->show();
        return dialog.get();
    }
    // Gives null if no child has both this name and this type, and the callers dereference the
    // result without a check.
    template <typename T>
    T* child(const char* name) const { return dialog->findChild<T*>(QLatin1String(name)); }
    QLineEdit* labelEdit() const { return child<QLineEdit>("labelEdit"); }
    QComboBox* combo() const { return child<QComboBox>("algorithmCombo"); }
    QString status() const { return child<QLabel>("statusLabel")->text(); }
    void clickCreate() { QTest::mouseClick(child<QPushButton>("createButton"), Qt::LeftButton); }
    // Joins each visible text with the id stored behind it, as in "Dilithium3 (deprecated)=4097",
    // so one comparison covers order, wording and ids.
    QStringList items() const
    {
        QStringList out;
        for (int i = 0; i < combo()->count(); ++i)
            out << QStringLiteral("%1=%2").arg(combo()->itemText(i)).arg(combo()->itemData(i).toInt());
        return out;
    }
};

} // namespace

// Each test body has its own Fixture and its own dialog, so a form filled in by one test does not
// reach the next.
class TestCreateAccount : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quorvelTestInit(); }

    void suggestionAndSchemes();
    void createsThePickedScheme();
    void schemesFromAnotherBackend_data();
    void schemesFromAnotherBackend();
    void refusals_data();
    void refusals();
    void unlocksLockedProtectedStore();
    void cancelDuringDelayCreatesNothing_data();
    void cancelDuringDelayCreatesNothing();
    void failedCreationKeepsTheForm_data();
    void failedCreationKeepsTheForm();
};

void TestCreateAccount::suggestionAndSchemes()
{
    Fixture f;
    QVERIFY(f.openStore());
    // With "Account 3" and "Main" present, the count plus one would suggest "Account 3", which is
    // taken. The expected "Account 4" shows that existing names are considered.
    QVERIFY(!f.engine.createAccount(QStringLiteral("Account 3"), 4099).address.isEmpty());
    QVERIFY(!f.engine.createAccount(QStringLiteral("Main"), 4099).address.isEmpty());
    f.make();

    QCOMPARE(f.dialog->windowTitle(), QStringLiteral("Create New Account"));
    QCOMPARE(f.labelEdit()->text(), QStringLiteral("Account 4"));
    QCOMPARE(f.items(), (QStringList{"ML-DSA-65 (Recommended \u2014 FIPS 204)=4099", "Dilithium3 (deprecated)=4097",
                                     "SPHINCS+-SHAKE-128s (deprecated)=4098"}));
    QCOMPARE(f.combo()->currentIndex(), 0);
    QCOMPARE(f.status(), QStringLiteral("Ready to create account"));
    QVERIFY(f.child<QProgressBar>("progressBar")->isHidden());
    QVERIFY(f.child<QLabel>("addressLabel")->isHidden());
}

void TestCreateAccount::createsThePickedScheme()
{
    Fixture f;
    QVERIFY(f.openStore());
    f.make();
    // The outer spaces are there to be trimmed: the stored label is compared with "Savings"
    // further down.
    f.labelEdit()->setText(QStringLiteral("  Savings  "));
    f.combo()->setCurrentIndex(1);   // Dilithium3
    // The spy must be in place before the click, because the dialog accepts itself later without
    // another click.
    QSignalSpy accepted(f.dialog.get(), &QDialog::accepted);
    f.clickCreate();

    // These checks hold right after the click because the creation has not run yet. The form is
    // locked meanwhile, so the label and scheme cannot change under it.
    QCOMPARE(f.status(), QStringLiteral("Generating cryptographic keys..."));
    QVERIFY(f.child<QProgressBar>("progressBar")->isVisible());
    QVERIFY(!f.labelEdit()->isEnabled());
    QTRY_VERIFY(!f.dialog->createdAddress().isEmpty());
    QCOMPARE(f.status(), QStringLiteral("Account created successfully!"));
    QCOMPARE(f.child<QPushButton>("cancelButton")->text(), QStringLiteral("Close"));
    QVERIFY(f.child<QPushButton>("createButton")->isHidden());
    QVERIFY(f.child<QLabel>("addressLabel")->text().contains(f.dialog->createdAddress()));

    const QList<WalletAccount> accounts = f.engine.listAccounts();
    QCOMPARE(accounts.size(), 1);
    QCOMPARE(accounts.first().label, QStringLiteral("Savings"));
    QCOMPARE(accounts.first().algName, QStringLiteral("dilithium3"));
    // The address shown by the dialog is compared with the engine's own record, so the user cannot
    // be given an address that the store does not hold.
    QCOMPARE(accounts.first().address, f.dialog->createdAddress());
    QVERIFY(f.prompt.calls.isEmpty());
    // The dialog stays open for a while so that the address can be read, then accepts by itself;
    // the limit of 4000 ms leaves room for that pause.
    QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), 1, 4000);
}

void TestCreateAccount::schemesFromAnotherBackend_data()
{
    QTest::addColumn<QByteArray>("algorithms");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<int>("pick");
    QTest::addColumn<QString>("created");

    // Entries without "alg_id" are known by name; one the engine cannot create is not offered.
    QTest::newRow("no alg_id")
        << QByteArray(R"([{"name":"ml_dsa_65","display_name":"ML-DSA-65"},{"name":"falcon_512"},)"
                      R"({"name":"sphincs_shake_128s","display_name":"SPHINCS"}])")
        << QStringList{"ML-DSA-65 (Recommended \u2014 FIPS 204)=4099", "SPHINCS (deprecated)=4098"} << 1
        << "sphincs_shake_128s";
    // The order of the backend is kept, and "Recommended" follows the scheme and not the position:
    // here it is on the second entry.
    QTest::newRow("first listed is not the default")
        << QByteArray(R"([{"name":"dilithium3","alg_id":4097},{"name":"ml_dsa_65","alg_id":4099}])")
        << QStringList{"dilithium3 (deprecated)=4097", "ml_dsa_65 (Recommended \u2014 FIPS 204)=4099"} << 1
        << "ml_dsa_65";
    // An empty list still leaves one usable entry, ml_dsa_65, so an account can be created.
    QTest::newRow("none offered") << QByteArray("[]")
                                  << QStringList{"ml_dsa_65 (Recommended \u2014 FIPS 204)=4099"} << 0 << "ml_dsa_65";
}

void TestCreateAccount::schemesFromAnotherBackend()
{
    QFETCH(QByteArray, algorithms);
    QFETCH(QStringList, items);
    QFETCH(int, pick);
    QFETCH(QString, created);

    Fixture f;
    QVERIFY(f.openStore());
    // The store is opened with the real backend, and the fake one must be set before make() asks
    // for the schemes. It stays in place to the end, so the creation below passes through it too.
    ScopedEnv python("QUORVEL_WALLET_PYTHON", TestEnv::fakePython().toLocal8Bit());
    ScopedEnv mode("FAKE_PY_MODE", "passthrough");
    // The row's array is spliced into a canned reply for supported_algorithms; the three closing
    // braces end result, the reply and the outer object.
    ScopedEnv replies("FAKE_PY_REPLIES",
                      R"({"supported_algorithms":{"ok":true,"result":{"algorithms":)" + algorithms + "}}}");
    f.make();
    QCOMPARE(f.items(), items);
    f.combo()->setCurrentIndex(pick);
    f.clickCreate();
    QTRY_VERIFY(!f.dialog->createdAddress().isEmpty());
    QCOMPARE(f.engine.listAccounts().first().algName, created);
}

void TestCreateAccount::refusals_data()
{
    QTest::addColumn<int>("state");   // 0 never opened, 1 open failed, 2 unlocked
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    QTest::newRow("store unavailable") << 0 << "Fine" << "Wallet Unavailable"
                                       << "The wallet store is unavailable. The application could not open or "
                                          "create wallets.json.";
    // The expected text is left empty because it depends on the engine's error, which the test
    // reads at run time.
    QTest::newRow("store could not be opened") << 1 << "Fine" << "Wallet Unavailable" << "";
    QTest::newRow("empty label") << 2 << "" << "Error" << "Account label cannot be empty";
    QTest::newRow("spaces only") << 2 << "   " << "Error" << "Account label cannot be empty";
    // The label is compared after trimming, so " Main " collides with the existing "Main".
    QTest::newRow("taken label") << 2 << " Main " << "Error" << "An account with this label already exists";
}

void TestCreateAccount::refusals()
{
    QFETCH(int, state);
    QFETCH(QString, label);
    QFETCH(QString, title);
    QFETCH(QString, text);

    Fixture f;
    if (state == 1) {
        // A folder where the store file should be: the engine says why it failed.
        QVERIFY(QDir().mkpath(f.env.filePath(QStringLiteral("blocked/wallets.json"))));
        QVERIFY(!f.engine.openWallet(f.env.filePath(QStringLiteral("blocked/wallets.json"))));
        text = f.engine.lastError().trimmed();
        QVERIFY(!text.isEmpty());
    }
    // State 0 skips both blocks: its store was not opened at all, which gives the general text
    // instead of an engine error.
    if (state == 2) {
        QVERIFY(f.openStore());
        QVERIFY(!f.engine.createAccount(QStringLiteral("Main"), 4099).address.isEmpty());
    }
    f.make();
    f.labelEdit()->setText(label);
    f.clickCreate();
    QCOMPARE(f.prompt.calls.size(), 1);
    QCOMPARE(f.prompt.calls[0].title, title);
    QCOMPARE(f.prompt.calls[0].text, text);
    QCOMPARE(f.status(), QStringLiteral("Ready to create account"));
    QVERIFY(f.labelEdit()->isEnabled());
    // Creation would start after a delay, so the count is checked after a wait; at once, it would
    // pass even if a creation were pending.
    QTest::qWait(200);
    QCOMPARE(f.engine.listAccounts().size(), state == 2 ? 1 : 0);
    // The field keeps what was typed, spaces included, so the user can correct it.
    QCOMPARE(f.labelEdit()->text(), label);
}

void TestCreateAccount::unlocksLockedProtectedStore()
{
    Fixture f;
    QVERIFY(f.openStore());
    // The password and the setting must be stored before the lock; together they make the dialog
    // ask for a password when it finds the store locked.
    QVERIFY(WalletSecuritySettings::storeTransferPassword(QStringLiteral("correct horse")));
    QSettings().setValue(SettingsKeys::kWalletEncryptionEnabled, true);
    f.engine.lockWallet();
    f.make();
    f.labelEdit()->setText(QStringLiteral("Main"));

    // Cancelling the password prompt ends the attempt quietly: one call, no error box, and the
    // store stays locked.
    f.prompt.answerCancel();
    f.clickCreate();
    QCOMPARE(f.prompt.calls.size(), 1);
    QVERIFY(f.engine.isLocked());

    f.prompt.answerText(QStringLiteral("wrong horse"));
    f.clickCreate();
    // Index 0 belongs to the cancelled attempt, so this one starts at 1 with the prompt and adds
    // the failure box at 2.
    QCOMPARE(f.prompt.calls[1].title, QStringLiteral("Wallet Password"));
    QCOMPARE(f.prompt.calls[1].text, QStringLiteral("Enter wallet password to unlock:"));
    QCOMPARE(f.prompt.calls[1].echoMode, QLineEdit::Password);
    QCOMPARE(f.prompt.calls[2].title, QStringLiteral("Unlock Failed"));
    QCOMPARE(f.prompt.calls[2].text, QStringLiteral("Wallet password is incorrect."));
    QVERIFY(f.engine.isLocked());

    f.prompt.answerText(QStringLiteral("correct horse"));
    f.clickCreate();
    // Unlocking happens inside the click, and the creation follows later without a second press of
    // Create.
    QVERIFY(!f.engine.isLocked());
    QTRY_VERIFY(!f.dialog->createdAddress().isEmpty());
    // One call from the cancelled attempt, two from the wrong password and one from the right one:
    // success adds no box.
    QCOMPARE(f.prompt.calls.size(), 4);
}

// Both ways out have to stop the pending creation, since Escape reaches the dialog without going
// through the Cancel button.
void TestCreateAccount::cancelDuringDelayCreatesNothing_data()
{
    QTest::addColumn<bool>("escape");
    QTest::newRow("Cancel") << false;
    QTest::newRow("Escape") << true;
}

void TestCreateAccount::cancelDuringDelayCreatesNothing()
{
    QFETCH(bool, escape);

    Fixture f;
    QVERIFY(f.openStore());
    f.make();
    QSignalSpy rejected(f.dialog.get(), &QDialog::rejected);
    f.clickCreate();
    QCOMPARE(f.status(), QStringLiteral("Generating cryptographic keys..."));
    if (escape)
        QTest::keyClick(f.dialog.get(), Qt::Key_Escape);
    else
        QTest::mouseClick(f.child<QPushButton>("cancelButton"), Qt::LeftButton);
    QCOMPARE(rejected.size(), 1);
    // Waits past the delay with the dialog still alive, so a creation that had not been stopped
    // would run now and be seen.
    QTest::qWait(400);
    QVERIFY(f.dialog->createdAddress().isEmpty());
    // The store is read again before counting, so an account written to the file but missing from
    // the engine's list would show up as well.
    QVERIFY(f.engine.reloadAccounts(false));
    QCOMPARE(f.engine.listAccounts().size(), 0);
}

// The backend's own message is added after a blank line when it gives one. For a crash or junk
// just the fixed start is compared, as the rest depends on the failure.
void TestCreateAccount::failedCreationKeepsTheForm_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QString>("text");   // the start of the error box's text

    QTest::newRow("backend refuses") << QByteArray("passthrough") << "Failed to create account.\n\nNo entropy.";
    QTest::newRow("backend crashes") << QByteArray("crash") << "Failed to create account.\n\n";
    QTest::newRow("backend prints junk") << QByteArray("nonjson") << "Failed to create account.\n\n";
}

void TestCreateAccount::failedCreationKeepsTheForm()
{
    QFETCH(QByteArray, mode);
    QFETCH(QString, text);

    Fixture f;
    QVERIFY(f.openStore());
    f.make();
    f.labelEdit()->setText(QStringLiteral("Kept"));
    // Index 2 is not the default, so a form that was reset after the failure would be noticed.
    f.combo()->setCurrentIndex(2);
    {
        ScopedEnv python("QUORVEL_WALLET_PYTHON", TestEnv::fakePython().toLocal8Bit());
        ScopedEnv fakeMode("FAKE_PY_MODE", mode);
        ScopedEnv replies("FAKE_PY_REPLIES", R"({"create_wallet":{"ok":false,"error":{"message":"No entropy."}}})");
        f.clickCreate();
        // The wait has to stay inside the braces. The backend is called after the delay, and
        // leaving the scope earlier would let the real one create the account.
        QTRY_COMPARE(f.status(), QStringLiteral("Failed to create account"));
    }
    QCOMPARE(f.prompt.calls.size(), 1);
    QCOMPARE(f.prompt.calls[0].kind, QStringLiteral("critical"));
    QCOMPARE(f.prompt.calls[0].title, QStringLiteral("Error"));
    QVERIFY2(f.prompt.calls[0].text.startsWith(text), qPrintable(f.prompt.calls[0].text));
    QCOMPARE(f.labelEdit()->text(), QStringLiteral("Kept"));
    QCOMPARE(f.combo()->currentIndex(), 2);
    QVERIFY(f.labelEdit()->isEnabled());
    QVERIFY(f.child<QPushButton>("createButton")->isEnabled());
    QVERIFY(f.child<QProgressBar>("progressBar")->isHidden());
    QVERIFY(f.dialog->isVisible());
    // Reloading with the real backend confirms that the failure left no account in the store.
    QVERIFY(f.engine.reloadAccounts(false));
    QCOMPARE(f.engine.listAccounts().size(), 0);

    // The real backend again: pressing Create runs every check and creates the account.
    f.clickCreate();
    QTRY_VERIFY(!f.dialog->createdAddress().isEmpty());
    // The untouched form is submitted again, so the scheme of the new account proves that the
    // earlier choice was kept and used.
    QCOMPARE(f.engine.listAccounts().first().algName, QStringLiteral("sphincs_shake_128s"));
}

QTEST_MAIN(TestCreateAccount)
#include "tst_createaccount.moc"
