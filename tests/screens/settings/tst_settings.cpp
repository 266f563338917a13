/*
 * Drives SettingsWidget through its own buttons and fields, then checks the form, the settings
 * store and the dialogs it raised. A test builds a Fixture, seeds QSettings where it needs old
 * values, and calls make(), which has the widget load them. Answers must be queued on the
 * ScriptedPrompt before the click that consumes them, because the click handler runs to its end
 * before click() returns. Assertions then read the child widgets, the QSettings keys and the
 * prompt's recorded calls. Form edits, imports and restored defaults stay in the form until Save,
 * so many checks compare form and store separately.
 */
#include "RpcSettings.h"
#include "ScriptedPrompt.h"
#include "SettingsKeys.h"
#include "SettingsWidget.h"
#include "TestEnv.h"
#include "WalletSecuritySettings.h"

#include <QCheckBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <memory>

namespace {

// Long enough for the 8 character minimum; the failing counterpart in the tests is "wrong horse".
const QString kPassword = QStringLiteral("correct horse");

// The settings screen over a fresh settings store, with a wallet file of its own.
struct Fixture
{
    // Declared first, so it is built before the constructor writes the wallet file and destroyed
    // after the widget.
    TestEnv env;
    QString walletFile;
    std::unique_ptr<SettingsWidget> widget;
    ScriptedPrompt prompt;

    // The content "{}" is a known value: the export test reads the file again to prove that a
    // refused export left it alone.
    Fixture() { walletFile = env.writeFile(QStringLiteral("data/wallets.json"), "{}"); }

    // Calling this again stands for a restart: a new widget loads from the store and replaces the
    // old one, whose unsaved edits are lost. Child pointers and signal spies taken from the old
    // widget do not carry over.
    SettingsWidget* make()
    {
        widget = std::make_unique<SettingsWidget>(walletFile, env.dataDir(), nullptr);
        widget->show();
        return widget.get();
    }
    // Looks up by object name and type together, and findChild gives null when either differs. The
    // object names set in the widget must therefore match the strings used here.
    template <typename T>
    T* child(const char* name) const { return widget->findChild<T*>(QLatin1String(name)); }
    QLineEdit* explorer() const { return child<QLineEdit>("explorerUrlEdit"); }
    QSpinBox* poll() const { return child<QSpinBox>("pollIntervalSpin"); }
    QSpinBox* timeout() const { return child<QSpinBox>("timeoutSpin"); }
    QCheckBox* require() const { return child<QCheckBox>("requirePasswordCheck"); }
    QCheckBox* encryption() const { return child<QCheckBox>("encryptionCheck"); }
    QString config() const { return child<QPlainTextEdit>("configView")->toPlainText(); }
    QString securityStatus() const { return child<QLabel>("securityStatusLabel")->text(); }
    // Queue the prompt answers first: the dialogs of the handler have come and gone when this
    // returns.
    void click(const char* name) { QTest::mouseClick(child<QPushButton>(name), Qt::LeftButton); }
    // Falls back to an empty string because last() must not be called on an empty list; a missing
    // dialog then shows up as a failed comparison.
    QString lastTitle() const { return prompt.calls.isEmpty() ? QString() : prompt.calls.last().title; }
    QString lastText() const { return prompt.calls.isEmpty() ? QString() : prompt.calls.last().text; }
};

// Gives an invalid QVariant for an absent key, so isValid() can tell a key that was never written
// from one holding an empty string.
QVariant stored(QLatin1String key)
{
    return QSettings().value(key);
}

// Writes past the form, so neither the verifier check nor the password question of Save takes
// part.
void storeSwitches(bool require, bool encryption)
{
    QSettings settings;
    settings.setValue(SettingsKeys::kRequireTransferPassword, require);
    settings.setValue(SettingsKeys::kWalletEncryptionEnabled, encryption);
}

// Salt at index 0, hash at index 1. Comparing the whole list before and after an action shows
// whether the stored password was touched.
QStringList verifier()
{
    return {stored(SettingsKeys::kTransferPasswordSalt).toString(), stored(SettingsKeys::kTransferPasswordHash).toString()};
}

} // namespace

// Qt Test runs the private slots as tests in the order declared; a slot ending in _data fills the
// rows for the test of the same name, and initTestCase runs once before them.
class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quorvelTestInit(); }

    void loadClampsAndShowsConfig();
    void loadReadsWholeStoredNumbers_data();
    void loadReadsWholeStoredNumbers();
    void validation_data();
    void validation();
    void saveWritesEveryKeyAndEmits();
    void restoreDefaultsStoresNothing();
    void switchOffAsksForPassword_data();
    void switchOffAsksForPassword();
    void exportImportRoundTrip();
    void exportRefusesStoreAndReportsFailedWrite_data();
    void exportRefusesStoreAndReportsFailedWrite();
    void importRefusesBadFiles_data();
    void importRefusesBadFiles();
    void importedSwitchesNeedVerifier();
    void setReplaceClearPassword();
};

// Checks that values outside the spin box ranges are pulled to the nearest limit on load, and that
// the config text shows the clamped numbers rather than the stored ones.
void TestSettings::loadClampsAndShowsConfig()
{
    Fixture f;
    {
        // The inner scope destroys this QSettings, and so flushes it, before the widget loads.
        QSettings settings;
        settings.setValue(SettingsKeys::kExplorerUrl, QStringLiteral("https://explorer.example"));
        settings.setValue(SettingsKeys::kPollIntervalMs, 500);
        settings.setValue(SettingsKeys::kTimeoutMs, 999999);
        settings.setValue(SettingsKeys::kRequireTransferPassword, true);   // no verifier: does not count
    }
    f.make();
    // 500 lies below the minimum of 1000 and is shown as 1000; the timeout of 999999 lies above
    // its maximum and is shown as 120000.
    QCOMPARE(f.poll()->value(), 1000);
    QCOMPARE(f.timeout()->value(), 120000);
    QVERIFY(!f.require()->isChecked());
    QCOMPARE(f.securityStatus(), QStringLiteral("Transfer password: not configured"));
    QVERIFY(!f.child<QPushButton>("clearPasswordButton")->isEnabled());
    QCOMPARE(f.child<QLabel>("rpcEndpointLabel")->text(), RpcSettings::canonicalRpcUrl());

    // QJsonObject keeps its keys sorted, so the exact text comparison below does not depend on the
    // order in which they are listed here.
    QJsonObject expected{{"chainId", 1},
                         {"dataDir", f.env.dataDir()},
                         {"explorerUrl", "https://explorer.example"},
                         {"network", "mainnet"},
                         {"pollIntervalMs", 1000},
                         {"requireTransferPasswordForSend", false},
                         {"rpcUrl", RpcSettings::canonicalRpcUrl()},
                         {"timeoutMs", 120000},
                         {"walletEncryptionEnabled", false},
                         {"walletFile", f.walletFile}};
    QCOMPARE(f.config(), QString::fromUtf8(QJsonDocument(expected).toJson(QJsonDocument::Indented)));
    // Pins the layout itself: four spaces of indentation, with chainId as the first key.
    QVERIFY(f.config().startsWith(QStringLiteral("{\n    \"chainId\": 1,\n")));

    // The config follows the form, saved or not.
    f.explorer()->setText(QStringLiteral("  https://other.example  "));
    // The surrounding spaces of the typed URL are gone from the config text.
    QVERIFY(f.config().contains(QStringLiteral("\"explorerUrl\": \"https://other.example\"")));
}

void TestSettings::loadReadsWholeStoredNumbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("poll");

    QTest::newRow("whole") << QStringLiteral("12000") << 12000;
    // The explicit length of 9 counts five digits, the NUL and "abc". Without it the string would
    // end at the NUL and become plain "12000", the same as the first row.
    QTest::newRow("embedded NUL") << QString::fromUtf8("12000\0abc", 9) << 1000;
    QTest::newRow("junk") << QStringLiteral("12000ms") << 1000;
    // Greater than 2147483647, the largest int, so it takes the same path as junk: 0, then the
    // minimum of 1000.
    QTest::newRow("past int") << QStringLiteral("99999999999") << 1000;
}

// A hand-edited settings file: text that is not a whole int reads as 0, which
// the spin boxes show as their minimum.
void TestSettings::loadReadsWholeStoredNumbers()
{
    QFETCH(QString, text);
    QFETCH(int, poll);

    Fixture f;
    {
        QSettings settings;
        // Stored as text, the form in which a value from a settings file arrives, rather than as
        // an int.
        settings.setValue(SettingsKeys::kPollIntervalMs, text);
        settings.setValue(SettingsKeys::kTimeoutMs, text);
    }
    f.make();
    QCOMPARE(f.poll()->value(), poll);
    // One expected number serves both boxes, since 12000 lies inside both ranges and both have a
    // minimum of 1000.
    QCOMPARE(f.timeout()->value(), poll);
}

// A row with an empty error expects a successful save and the stored text; the others expect one
// dialog and nothing stored.
void TestSettings::validation_data()
{
    QTest::addColumn<QString>("explorer");
    QTest::addColumn<bool>("tickSwitch");
    QTest::addColumn<QString>("error");      // empty: saved
    QTest::addColumn<QString>("storedText");

    // The spaces are trimmed, and a host without a scheme is accepted and stored as typed, with no
    // scheme added.
    QTest::newRow("bare host") << "  explorer.example  " << false << "" << "explorer.example";
    QTest::newRow("only spaces") << "   " << false << "" << "";
    QTest::newRow("no host") << "http://" << false << "Explorer URL is invalid." << "";
    QTest::newRow("switch without verifier") << "" << true
                                             << "Set a transfer password before enabling send protection or wallet "
                                                "encryption."
                                             << "";
    // Fixes the order of the checks: with two faults in the form, the URL is the one reported.
    QTest::newRow("both wrong: URL first") << "http://" << true << "Explorer URL is invalid." << "";
}

// No password is stored in this fixture, so ticking the encryption switch is what makes a row fail
// the verifier check.
void TestSettings::validation()
{
    QFETCH(QString, explorer);
    QFETCH(bool, tickSwitch);
    QFETCH(QString, error);
    QFETCH(QString, storedText);

    Fixture f;
    f.make();
    QSignalSpy applied(f.widget.get(), &SettingsWidget::settingsApplied);
    f.explorer()->setText(explorer);
    f.encryption()->setChecked(tickSwitch);
    f.click("saveButton");
    if (error.isEmpty()) {
        // A successful save is silent; the settingsApplied signal is what announces it.
        QVERIFY(f.prompt.calls.isEmpty());
        QCOMPARE(applied.size(), 1);
        QCOMPARE(stored(SettingsKeys::kExplorerUrl).toString(), storedText);
        // The first signal argument is the cleaned explorer URL, equal to the stored one rather
        // than to the typed text.
        QCOMPARE(applied.first().at(0).toString(), storedText);
    } else {
        QCOMPARE(f.prompt.calls.size(), 1);
        QCOMPARE(f.lastTitle(), QStringLiteral("Invalid Settings"));
        QCOMPARE(f.lastText(), error);
        QCOMPARE(applied.size(), 0);
        // isValid() is stricter than comparing with an empty string: it proves that the refused
        // save did not write the key at all.
        QVERIFY(!stored(SettingsKeys::kExplorerUrl).isValid());
    }
}

// Saves twice: first the defaults of an empty store, then edited numbers, to show that a later
// save overwrites the keys and reports the new values.
void TestSettings::saveWritesEveryKeyAndEmits()
{
    Fixture f;
    f.make();
    QSignalSpy applied(f.widget.get(), &SettingsWidget::settingsApplied);
    f.click("saveButton");
    QCOMPARE(applied.size(), 1);
    // The signal carries explorer URL, poll interval and timeout in that order; an empty store
    // gives an empty URL, 5000 and 8000.
    QCOMPARE(applied.first(), (QList<QVariant>{QString(), 5000, 8000}));
    QCOMPARE(stored(SettingsKeys::kNetwork).toString(), QStringLiteral("mainnet"));
    QCOMPARE(stored(SettingsKeys::kChainId).toInt(), 1);
    QCOMPARE(stored(SettingsKeys::kPollIntervalMs).toInt(), 5000);
    QCOMPARE(stored(SettingsKeys::kTimeoutMs).toInt(), 8000);
    QCOMPARE(stored(SettingsKeys::kRequireTransferPassword).toBool(), false);
    QCOMPARE(stored(SettingsKeys::kWalletEncryptionEnabled).toBool(), false);

    f.poll()->setValue(7000);
    f.timeout()->setValue(20000);
    f.click("saveButton");
    QCOMPARE(applied.last(), (QList<QVariant>{QString(), 7000, 20000}));
    QCOMPARE(stored(SettingsKeys::kTimeoutMs).toInt(), 20000);
}

// Restoring defaults fills the form but neither writes the store nor emits the signal. The stored
// 9000 survives while the form shows 5000, and it comes back with the next widget.
void TestSettings::restoreDefaultsStoresNothing()
{
    Fixture f;
    QSettings().setValue(SettingsKeys::kPollIntervalMs, 9000);
    QSettings().setValue(SettingsKeys::kExplorerUrl, QStringLiteral("https://explorer.example"));
    f.make();
    QSignalSpy applied(f.widget.get(), &SettingsWidget::settingsApplied);
    f.click("defaultsButton");
    QCOMPARE(f.poll()->value(), 5000);
    QCOMPARE(f.explorer()->text(), QString());
    QVERIFY(f.config().contains(QStringLiteral("\"pollIntervalMs\": 5000")));
    QCOMPARE(applied.size(), 0);
    QCOMPARE(stored(SettingsKeys::kPollIntervalMs).toInt(), 9000);
    f.make();   // the next start shows the old values
    QCOMPARE(f.poll()->value(), 9000);
}

// Crosses three ways of turning a switch off with three answers to the password question, giving
// nine rows named like "untick, wrong".
void TestSettings::switchOffAsksForPassword_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("answer");   // "cancel", "wrong", "right"

    for (const char* how : {"untick", "defaults", "import"}) {
        for (const char* answer : {"cancel", "wrong", "right"})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(how, answer))) << how << answer;
    }
}

// Whichever way a switch was turned off in the form, the question comes at Save. A cancelled or
// wrong answer must leave both stored switches on and emit nothing.
void TestSettings::switchOffAsksForPassword()
{
    QFETCH(QString, how);
    QFETCH(QString, answer);

    Fixture f;
    // The verifier has to exist before the widget loads, since a stored switch without one is
    // shown as off.
    QVERIFY(WalletSecuritySettings::storeTransferPassword(kPassword));
    storeSwitches(true, true);
    f.make();
    QVERIFY(f.require()->isChecked());
    QVERIFY(f.encryption()->isChecked());
    QSignalSpy applied(f.widget.get(), &SettingsWidget::settingsApplied);

    if (how == QLatin1String("untick")) {
        // Turns off encryption alone; the other two ways turn off both switches, which the check
        // of the stored transfer switch below depends on.
        f.encryption()->setChecked(false);
    } else if (how == QLatin1String("defaults")) {
        f.click("defaultsButton");
    } else {
        const QString path = f.env.writeFile(QStringLiteral("off.json"),
                                             R"({"requireTransferPasswordForSend": false, "walletEncryptionEnabled": false})");
        f.prompt.answerFile(path);
        f.click("importButton");
        // The import has already unticked the box without asking for the password; so far this is
        // a change in the form only.
        QVERIFY(!f.encryption()->isChecked());
    }
    if (answer == QLatin1String("cancel"))
        f.prompt.answerCancel();
    else
        f.prompt.answerText(answer == QLatin1String("right") ? kPassword : QStringLiteral("wrong horse"));
    // Drops the record of an import's file dialog, so that the first call below is the one raised
    // by Save. The answer queued just above is kept.
    f.prompt.calls.clear();
    f.click("saveButton");

    QCOMPARE(f.prompt.calls.first().kind, QStringLiteral("getText"));
    QCOMPARE(f.prompt.calls.first().echoMode, QLineEdit::Password);
    const bool right = answer == QLatin1String("right");
    QCOMPARE(applied.size(), right ? 1 : 0);
    QCOMPARE(WalletSecuritySettings::walletEncryptionEnabled(), !right);
    // "untick" never touched this switch, so it stays true whatever the answer. For example
    // "untick, right" gives true, "defaults, right" gives false and "import, cancel" gives true.
    QCOMPARE(stored(SettingsKeys::kRequireTransferPassword).toBool(), how == QLatin1String("untick") || !right);
    // A wrong password is followed by a message, while a cancel ends quietly with the password
    // question as the single call.
    if (answer == QLatin1String("wrong"))
        QCOMPARE(f.lastText(), QStringLiteral("Current transfer password is incorrect."));
    else
        QCOMPARE(f.prompt.calls.size(), 1);
}

// Exports a form that was never saved and imports the file into a second fixture. Only settings
// the user can edit should travel, not the paths of the first wallet.
void TestSettings::exportImportRoundTrip()
{
    Fixture f;
    // Needed for the transfer switch: the config shows it as on only when a verifier backs it.
    QVERIFY(WalletSecuritySettings::storeTransferPassword(kPassword));
    f.make();
    f.explorer()->setText(QStringLiteral("https://explorer.example"));
    f.poll()->setValue(12000);
    f.timeout()->setValue(30000);
    f.require()->setChecked(true);

    const QString path = f.env.filePath(QStringLiteral("exported.json"));
    f.prompt.answerFile(path);
    f.click("exportButton");
    // One call for the file dialog and one for the success message.
    QCOMPARE(f.prompt.calls.size(), 2);
    QCOMPARE(f.prompt.calls[0].title, QStringLiteral("Export Settings"));
    QVERIFY(f.prompt.calls[0].directory.endsWith(QStringLiteral("/quorvel-wallet-settings.json")));
    QCOMPARE(f.prompt.calls[1].kind, QStringLiteral("information"));
    QCOMPARE(f.prompt.calls[1].title, QStringLiteral("Export Successful"));
    QCOMPARE(f.prompt.calls[1].text, QStringLiteral("Settings exported to:\n%1").arg(path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file holds exactly the text of the config view, unsaved edits included, as Save was not
    // clicked.
    QCOMPARE(QString::fromUtf8(file.readAll()), f.config());

    // Another form with other paths takes the values back, not the paths.
    Fixture other;
    // The second fixture has a store of its own, so the password is stored again; without a
    // verifier the imported switch would be dropped.
    QVERIFY(WalletSecuritySettings::storeTransferPassword(kPassword));
    other.make();
    other.prompt.answerFile(path);
    other.click("importButton");
    // Only the file dialog was raised: a successful import shows no message.
    QVERIFY(other.prompt.calls.size() == 1);
    QCOMPARE(other.explorer()->text(), QStringLiteral("https://explorer.example"));
    QCOMPARE(other.poll()->value(), 12000);
    QCOMPARE(other.timeout()->value(), 30000);
    QVERIFY(other.require()->isChecked());
    QVERIFY(!other.encryption()->isChecked());
    QVERIFY(other.config().contains(other.walletFile));
    // The exported file contains the first wallet's path, so this proves the import ignored it and
    // kept its own.
    QVERIFY(!other.config().contains(f.walletFile));
    QVERIFY(!stored(SettingsKeys::kExplorerUrl).isValid());   // imports store nothing
}

void TestSettings::exportRefusesStoreAndReportsFailedWrite_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("reason");
    QTest::newRow("live store") << "data/wallets.json" << "Refusing to write over the live wallet store";
    // The guard covers backup files next to the store as well as the store itself.
    QTest::newRow("store backup") << "data/wallets.json.backup-1" << "Refusing to write over the live wallet store";
    // Here the target is harmless but cannot be written, so the message must carry a different
    // reason.
    QTest::newRow("missing folder") << "missing/settings.json" << "does not exist";
}

// Covers refused targets and a failed write together, as both end in the same dialog title and
// opening sentence with the reason after it.
void TestSettings::exportRefusesStoreAndReportsFailedWrite()
{
    QFETCH(QString, target);
    QFETCH(QString, reason);

    Fixture f;
    f.make();
    const QString path = f.env.filePath(target);
    // Gives the backup row an existing file to protect. In the other rows the copy does nothing:
    // QFile::copy does not overwrite an existing file, and it fails when the folder is missing.
    QFile::copy(f.walletFile, path);
    f.prompt.answerFile(path);
    f.click("exportButton");
    QCOMPARE(f.lastTitle(), QStringLiteral("Export Failed"));
    QVERIFY2(f.lastText().startsWith(QStringLiteral("Unable to write the selected settings file.")),
             qPrintable(f.lastText()));
    QVERIFY2(f.lastText().contains(reason), qPrintable(f.lastText()));
    QFile store(f.walletFile);
    QVERIFY(store.open(QIODevice::ReadOnly));
    // Still the two bytes written by the Fixture constructor, so the store was neither replaced
    // nor truncated.
    QCOMPARE(store.readAll(), QByteArray("{}"));
}

// Some rows pair the bad value with a good one, so a half-applied import would show up as a
// changed config.
void TestSettings::importRefusesBadFiles_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");

    const QString notJson = QStringLiteral("The selected file is not valid JSON.");
    QTest::newRow("not JSON") << QByteArray("{\"pollIntervalMs\": ") << notJson;
    // Valid JSON, but not an object, and therefore refused with the same message as broken text.
    QTest::newRow("array") << QByteArray("[1, 2]") << notJson;
    QTest::newRow("explorer number") << QByteArray(R"({"explorerUrl": 5, "pollIntervalMs": 7000})")
                                     << "The setting \"explorerUrl\" must be text.";
    const QString pollRange = QStringLiteral("The setting \"pollIntervalMs\" must be a whole number from 1000 to 600000.");
    // 6000.5 lies inside the range, so it is the fraction that gets it refused; likewise "6000" in
    // the next row fails for being text.
    QTest::newRow("poll fraction") << QByteArray(R"({"pollIntervalMs": 6000.5})") << pollRange;
    QTest::newRow("poll text") << QByteArray(R"({"pollIntervalMs": "6000"})") << pollRange;
    QTest::newRow("poll too small") << QByteArray(R"({"pollIntervalMs": 10})") << pollRange;
    // The good explorerUrl must not reach the form when the timeout beside it is refused.
    QTest::newRow("timeout too large") << QByteArray(R"({"explorerUrl": "x.example", "timeoutMs": 200000})")
                                       << "The setting \"timeoutMs\" must be a whole number from 1000 to 120000.";
    QTest::newRow("switch text") << QByteArray(R"({"walletEncryptionEnabled": "yes"})")
                                 << "The setting \"walletEncryptionEnabled\" must be true or false.";
}

void TestSettings::importRefusesBadFiles()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, message);

    Fixture f;
    f.make();
    // An unsaved edit that differs from both the defaults and the store, so an import that reset
    // the form before failing would be noticed.
    f.explorer()->setText(QStringLiteral("https://kept.example"));
    const QString before = f.config();
    f.prompt.answerFile(f.env.writeFile(QStringLiteral("bad.json"), content));
    f.click("importButton");
    QCOMPARE(f.lastTitle(), QStringLiteral("Import Failed"));
    QCOMPARE(f.lastText(), message);
    QCOMPARE(f.config(), before);
}

// Switches that cannot be honoured are dropped quietly while the rest of the file is applied: the
// poll interval becomes 2000, and the file dialog is the single call.
void TestSettings::importedSwitchesNeedVerifier()
{
    Fixture f;
    f.make();
    f.prompt.answerFile(f.env.writeFile(QStringLiteral("on.json"),
                                        R"({"requireTransferPasswordForSend": true, "walletEncryptionEnabled": true,)"
                                        R"( "walletFile": "/elsewhere", "pollIntervalMs": 2000})"));
    f.click("importButton");
    QCOMPARE(f.prompt.calls.size(), 1);
    QVERIFY(!f.require()->isChecked());
    QVERIFY(!f.encryption()->isChecked());
    QCOMPARE(f.poll()->value(), 2000);
    QCOMPARE(f.securityStatus(), QStringLiteral("Transfer password: not configured"));
    // A wallet path in the file is ignored, so an import cannot point the widget at another store.
    QVERIFY(!f.config().contains(QStringLiteral("/elsewhere")));
}

// Walks one widget through setting, replacing and clearing the password. The steps build on each
// other: the password of eight spaces set early is the current one that the replacement must give.
void TestSettings::setReplaceClearPassword()
{
    Fixture f;
    f.make();

    // Too short: refused before the confirmation.
    f.prompt.answerText(QStringLiteral("1234567"));
    f.click("setPasswordButton");
    // The entry and the warning; a third call would mean that the confirmation was asked for a
    // password already refused.
    QCOMPARE(f.prompt.calls.size(), 2);
    QCOMPARE(f.prompt.calls[0].title, QStringLiteral("Set Transfer Password"));
    QCOMPARE(f.prompt.calls[0].text, QStringLiteral("Enter a transfer password (8+ characters):"));
    QCOMPARE(f.lastTitle(), QStringLiteral("Weak Password"));
    QCOMPARE(f.lastText(), QStringLiteral("Transfer password must be at least 8 characters."));

    f.prompt.calls.clear();
    // Exactly 8 characters, so the length check passes and the differing last digit of the
    // confirmation is what fails.
    f.prompt.answerText(QStringLiteral("12345678"));
    f.prompt.answerText(QStringLiteral("12345679"));
    f.click("setPasswordButton");
    QCOMPARE(f.prompt.calls[1].title, QStringLiteral("Confirm Transfer Password"));
    QCOMPARE(f.lastTitle(), QStringLiteral("Password Mismatch"));
    QVERIFY(!WalletSecuritySettings::hasTransferPassword());

    // Eight spaces are a password as they are.
    f.prompt.calls.clear();
    f.prompt.answerText(QStringLiteral("        "));
    f.prompt.answerText(QStringLiteral("        "));
    f.click("setPasswordButton");
    QCOMPARE(f.lastTitle(), QStringLiteral("Password Saved"));
    QCOMPARE(f.lastText(), QStringLiteral("Transfer password has been updated."));
    QVERIFY(WalletSecuritySettings::verifyTransferPassword(QStringLiteral("        ")));
    // Kept for the replacement below, where a refused attempt must leave both values equal and a
    // successful one must change the salt.
    const QStringList first = verifier();
    // 22 Base64 characters and two padding signs encode 16 bytes: 22 times 6 is 132 bits, of which
    // 128 carry data.
    QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9+/]{22}==$")).match(first[0]).hasMatch());
    // 64 lowercase hex digits, which is 32 bytes.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(first[1]).hasMatch());
    QCOMPARE(f.securityStatus(), QStringLiteral("Transfer password: configured"));
    QVERIFY(f.child<QPushButton>("clearPasswordButton")->isEnabled());
    QVERIFY(!stored(SettingsKeys::kWalletEncryptionEnabled).toBool());   // switches untouched

    // Replace: the current password first; a wrong one changes nothing.
    storeSwitches(true, true);
    f.prompt.calls.clear();
    f.prompt.answerText(QStringLiteral("wrong"));
    f.click("setPasswordButton");
    QCOMPARE(f.prompt.calls[0].text, QStringLiteral("Enter current transfer password:"));
    QCOMPARE(f.lastTitle(), QStringLiteral("Authorization Failed"));
    QCOMPARE(verifier(), first);

    // Three answers in the order they are asked: current password, new password, confirmation.
    f.prompt.answerText(QStringLiteral("        "));
    f.prompt.answerText(kPassword);
    f.prompt.answerText(kPassword);
    f.click("setPasswordButton");
    QCOMPARE(f.lastTitle(), QStringLiteral("Password Saved"));
    // A replacement draws a new salt instead of reusing the old one.
    QVERIFY(verifier()[0] != first[0]);
    QVERIFY(WalletSecuritySettings::verifyTransferPassword(kPassword));
    QVERIFY(WalletSecuritySettings::walletEncryptionEnabled());

    // Clear: an empty entry is wrong; the right one removes the verifier and both switches.
    f.make();
    QVERIFY(f.encryption()->isChecked());
    f.prompt.calls.clear();
    f.prompt.answerText(QString());
    f.click("clearPasswordButton");
    QCOMPARE(f.prompt.calls[0].title, QStringLiteral("Clear Transfer Password"));
    QCOMPARE(f.lastText(), QStringLiteral("Current transfer password is incorrect."));
    QVERIFY(WalletSecuritySettings::hasTransferPassword());

    f.prompt.answerText(kPassword);
    f.click("clearPasswordButton");
    QCOMPARE(f.lastTitle(), QStringLiteral("Password Cleared"));
    QCOMPARE(f.lastText(), QStringLiteral("Transfer password and security locks were removed."));
    QVERIFY(!WalletSecuritySettings::hasTransferPassword());
    // The key is removed, not blanked, so the store looks as if no password had ever been set.
    QVERIFY(!stored(SettingsKeys::kTransferPasswordSalt).isValid());
    QCOMPARE(stored(SettingsKeys::kRequireTransferPassword).toBool(), false);
    QCOMPARE(stored(SettingsKeys::kWalletEncryptionEnabled).toBool(), false);
    QVERIFY(!f.require()->isChecked());
    QVERIFY(!f.encryption()->isChecked());
    // The form and its config text follow the clearing at once, without a Save or a new widget.
    QVERIFY(f.config().contains(QStringLiteral("\"walletEncryptionEnabled\": false")));
    QCOMPARE(f.securityStatus(), QStringLiteral("Transfer password: not configured"));
    QVERIFY(!f.child<QPushButton>("clearPasswordButton")->isEnabled());
}

// Supplies main() with an application object. The moc include after it is needed because the
// Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
