/*
 * Drives the main window's menu bar through its real actions and checks what the user is asked,
 * what is left on disk and what is reported. Apart from the test of the real message box, a test
 * builds a Fixture on its own data directory and test node, queues answers in the scripted prompt,
 * triggers an action by its menu texts, then reads the recorded prompt calls and the files.
 * Answers must be queued before the trigger, because the handler asks its questions while the
 * trigger runs. Environment variables, the URL handler and the application's names belong to the
 * whole process, so tests that change them put them back.
 */
#include "DataDirManager.h"
#include "FileSizeLimit.h"
#include "ModalAnswerer.h"
#include "QtPrompt.h"
#include "RpcSettings.h"
#include "ScopedEnv.h"
#include "ScriptedPrompt.h"
#include "SettingsKeys.h"
#include "TestEnv.h"
#include "TestRpcNode.h"
#include "WalletEngine.h"
#include "WalletStartup.h"
#include "MiningDashboardWidget.h"
#include "WalletWidget.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

const QString kLockedText = QStringLiteral("Wallet store is locked.\n\nUnlock the wallet, then try again.");

// Compares the whole permission set, so a group, other or execute bit fails as surely as a missing
// read bit. On Unix, Qt reports the owner's rights and the current user's rights as separate
// flags, hence both pairs for a file of mode 0600.
bool ownerOnly(const QString& path)
{
    return QFileInfo(path).permissions()
        == (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
}

// Builds a store with one record per address, in the order given. The id is made from the
// lower-cased address while the address keeps its case: "QUOR1EXISTING" gets the id
// "id-quor1existing", the same as the record for "quor1existing".
QByteArray walletsFile(const QStringList& addresses)
{
    QJsonArray wallets;
    for (const QString& address : addresses) {
        wallets.append(QJsonObject{{"wallet_id", "id-" + address.toLower()},
                                   {"address", address},
                                   {"label", "Label " + address},
                                   {"public_key_hex", "abcd"},
                                   {"secret_key_hex", "1234"}});
    }
    return QJsonDocument(QJsonObject{{"format", "quorvel.wallets"}, {"version", 1}, {"wallets", wallets}}).toJson();
}

// The whole program's objects on a test node, with the menu bar as start-up builds it.
struct Fixture
{
    // Members are destroyed in reverse order, so startup, declared last, goes first while the
    // prompt, the node and the data directory still exist. Keep it last.
    TestEnv env;
    TestRpcNode node;
    ScriptedPrompt prompt;
    WalletStartup startup;

    QString store() const { return QDir(env.dataDir()).filePath(QStringLiteral("wallets.json")); }

    // Returns false when start-up fails, so callers wrap it in QVERIFY. With an empty list no
    // wallets.json is written beforehand.
    bool build(const QStringList& storeWallets = QStringList())
    {
        // Set before start-up, so that a chain id request finds its answer whenever it is sent.
        node.setResult(QStringLiteral("chain.getChainId"), 1);
        if (!storeWallets.isEmpty())
            env.writeFile(QStringLiteral("data/wallets.json"), walletsFile(storeWallets));
        if (!startup.build())
            return false;
        // Done before the store is opened, so that requests made by the opening go to the test
        // node.
        startup.walletWidget()->setRpcEndpoint(node.url().toString());
        // As after the first paint: the store is open.
        startup.finishOpening();
        // Forgets boxes shown during start-up. The tests index calls from 0 and compare whole
        // lists, so the first entry must belong to the action under test.
        prompt.calls.clear();
        return true;
    }

    // Walks one menu level per text, starting at the menu bar. {"&File", "&Wallet"} finds File
    // among the bar's actions, then Wallet among File's, and returns the submenu's action. Texts
    // must match exactly, ampersands included. The result is null for an unknown text, an empty
    // path or a path that goes on below an entry without a menu.
    QAction* action(const QStringList& path) const
    {
        QList<QAction*> actions = startup.mainWindow()->menuBar()->actions();
        QAction* found = nullptr;
        for (const QString& text : path) {
            found = nullptr;
            for (QAction* a : actions) {
                if (a->text() == text)
                    found = a;
            }
            if (!found)
                return nullptr;
            actions = found->menu() ? found->menu()->actions() : QList<QAction*>();
        }
        return found;
    }
    // A failed QVERIFY2 returns from this helper only: the test is marked as failed, but its
    // caller carries on with nothing triggered.
    void trigger(const QStringList& path) const
    {
        QAction* a = action(path);
        QVERIFY2(a, qPrintable(path.join(" > ")));
        a->trigger();
    }
    void importWallets() const { trigger({"&File", "&Wallet", "&Import wallets.json..."}); }
    void exportWallets() const { trigger({"&File", "&Wallet", "&Export wallets.json..."}); }
    void changeDataDirectory() const { trigger({"&Settings", "&Change Data Directory..."}); }

    // Asks the engine rather than parsing the file, so an import has to reach the open wallet as
    // well as the disk.
    int accounts() const { return startup.walletEngine()->listAccounts().size(); }
    // Gives one "kind:title" entry per prompt, such as "warning:Import Wallets". Comparing the
    // whole list checks the order of the boxes and also that no extra one appeared.
    QStringList kinds() const
    {
        QStringList out;
        for (const ScriptedPrompt::Call& call : prompt.calls)
            out << call.kind + ":" + call.title;
        return out;
    }
    // Returns bare file names; callers join them to the data directory to get a path.
    QStringList backups() const
    {
        return QDir(env.dataDir()).entryList({QStringLiteral("wallets.json.bak.*")}, QDir::Files);
    }
};

// Separators become "-", so their position is compared along with the entries.
QStringList texts(const QList<QAction*>& actions)
{
    QStringList out;
    for (QAction* a : actions)
        out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}

} // namespace

// Stands in for the desktop's file manager.
class UrlCatcher : public QObject
{
    Q_OBJECT
public slots:
    // Called by name through QDesktopServices::setUrlHandler, so it must stay a slot named "open"
    // that takes one QUrl.
    void open(const QUrl& url) { urls.append(url); }

public:
    QList<QUrl> urls;
};

// Qt Test runs each private slot as a test. A slot whose name ends in _data supplies the rows for
// the slot of the same name without that ending, and initTestCase runs once before the others.
class TestMainMenu : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        quorvelTestInit();
        // The wallet widget's Mining tab polls its pool: a closed loopback port, never the real one.
        MiningDashboardWidget::setPoolForTests({QStringLiteral("http://127.0.0.1:9"), 2000});
    }

    void menuBarInOrder();
    void importWallets_data();
    void importWallets();
    void importRefusesInvalidFiles_data();
    void importRefusesInvalidFiles();
    void importReportsFailedReplaceAndReopen();
    void lockedStoreRefusesImportAndExport();
    void exportWallets_data();
    void exportWallets();
    void showDataDirectory_data();
    void showDataDirectory();
    void realBoxTextCanBeCopied();
    void changeDataDirectoryRefuses_data();
    void changeDataDirectoryRefuses();
    void changeDataDirectoryStoresAndQuits();
    void aboutShowsVersion();
};

// Compares complete lists, so an added, moved or renamed entry fails here. The ampersands are part
// of the texts, which pins the keyboard mnemonics too.
void TestMainMenu::menuBarInOrder()
{
    Fixture f;
    QVERIFY(f.build());
    const QList<QAction*> menus = f.startup.mainWindow()->menuBar()->actions();
    QCOMPARE(texts(menus), (QStringList{"&File", "&Settings", "&Help"}));
    QCOMPARE(texts(menus.at(0)->menu()->actions()), (QStringList{"&Wallet", "-", "E&xit"}));
    QCOMPARE(texts(f.action({"&File", "&Wallet"})->menu()->actions()),
             (QStringList{"&Import wallets.json...", "&Export wallets.json..."}));
    QCOMPARE(texts(menus.at(1)->menu()->actions()),
             (QStringList{"Show &Data Directory", "&Change Data Directory..."}));
    QCOMPARE(texts(menus.at(2)->menu()->actions()), (QStringList{"&About", "About &Qt"}));
    for (const QStringList& path : QList<QStringList>{{"&File", "&Wallet", "&Import wallets.json..."},
                                                      {"&File", "&Wallet", "&Export wallets.json..."},
                                                      {"&Settings", "Show &Data Directory"},
                                                      {"&Settings", "&Change Data Directory..."},
                                                      {"&Help", "&About"},
                                                      {"&Help", "About &Qt"}})
        QVERIFY(f.action(path)->shortcut().isEmpty());
    // Compared with the platform's standard Quit key, not with fixed letters, because the key
    // differs between desktops.
    QCOMPARE(f.action({"&File", "E&xit"})->shortcut(), QKeySequence(QKeySequence::Quit));

    // This box also goes through the prompt. It is recorded without a title, so its entry ends at
    // the colon.
    f.trigger({"&Help", "About &Qt"});
    QCOMPARE(f.kinds(), QStringList{"aboutQt:"});
}

// Each letter in answers replies to one box, in the order shown, so the string's length also tells
// the test how many boxes to expect before the result.
void TestMainMenu::importWallets_data()
{
    QTest::addColumn<QStringList>("storeWallets");   // empty: no wallets.json when the import runs
    QTest::addColumn<QStringList>("sourceWallets");
    QTest::addColumn<QString>("answers");            // Y/N warning, F file, R/M/C conflict box
    QTest::addColumn<QString>("message");            // the success box's first lines; empty: none
    QTest::addColumn<int>("accounts");

    const QStringList one{"quor1existing"};
    const QStringList two{"quor1alpha", "quor1beta"};
    QTest::newRow("no store yet: the file becomes the store")
        << QStringList() << two << "YF" << "Successfully imported 2 wallet(s)." << 2;
    // The count is 2 and not 3, because the one existing wallet is replaced rather than kept.
    QTest::newRow("replace with backup") << one << two << "YFR" << "Successfully imported 2 wallet(s)." << 2;
    // Three wallets come in and one matches the existing address when case is ignored: two are
    // imported, one is skipped, and the store ends with 1 + 2 = 3.
    QTest::newRow("merge: two new, one already there (any case)")
        << one << QStringList{"quor1alpha", "QUOR1EXISTING", "quor1beta"} << "YFM"
        << "Successfully imported 2 wallet(s).\n1 duplicate(s) skipped." << 3;
    QTest::newRow("cancel in the conflict box") << one << two << "YFC" << "" << 1;
    QTest::newRow("no to the warning") << one << two << "N" << "" << 1;
    QTest::newRow("no file chosen") << one << two << "Y" << "" << 1;
}

void TestMainMenu::importWallets()
{
    QFETCH(QStringList, storeWallets);
    QFETCH(QStringList, sourceWallets);
    QFETCH(QString, answers);
    QFETCH(QString, message);
    QFETCH(int, accounts);

    Fixture f;
    // For the row without a store, start-up still opens a wallet and the file is deleted
    // afterwards. The import thus runs in an open program whose store file is missing, not in one
    // that started empty.
    QVERIFY(f.build(storeWallets.isEmpty() ? QStringList{"quor1gone"} : storeWallets));
    if (storeWallets.isEmpty())
        QVERIFY(QFile::remove(f.store()));
    // Read after start-up and just before the import, so a later difference can only come from the
    // import.
    const QByteArray before = TestEnv::readFile(f.store());
    const QString source = f.env.writeFile(QStringLiteral("import/wallets.json"), walletsFile(sourceWallets));

    for (const QChar answer : answers) {
        switch (answer.toLatin1()) {
        case 'Y': f.prompt.answerButton(QMessageBox::Yes); break;
        case 'N': f.prompt.answerButton(QMessageBox::No); break;
        case 'F': f.prompt.answerFile(source); break;
        // Custom buttons are answered by index: 0 is Replace and 1 is Merge, in the order that the
        // conflict box's button list is checked for below.
        case 'R': f.prompt.answerCustom(0); break;
        case 'M': f.prompt.answerCustom(1); break;
        case 'C': f.prompt.answerButton(QMessageBox::Cancel); break;
        }
    }
    // Only the row "Y" gets here: the warning was accepted, so the file dialog opens and is
    // cancelled. With "N" the import ends before the dialog, so no answer is queued for it.
    if (!answers.contains(QLatin1Char('F')) && answers != QStringLiteral("N"))
        f.prompt.answerCancel();
    f.importWallets();

    const ScriptedPrompt::Call& warning = f.prompt.calls.at(0);
    QCOMPARE(warning.kind, QStringLiteral("warning"));
    QCOMPARE(warning.title, QStringLiteral("Import Wallets"));
    // No is the default, so pressing Enter by reflex does not start an import.
    QCOMPARE(warning.defaultButton, QMessageBox::No);
    QCOMPARE(warning.parent.data(), static_cast<QWidget*>(f.startup.mainWindow()));
    if (f.prompt.calls.size() > 1) {
        QCOMPARE(f.prompt.calls.at(1).title, QStringLiteral("Select wallets.json to import"));
        QCOMPARE(f.prompt.calls.at(1).directory, QDir::homePath());
        QCOMPARE(f.prompt.calls.at(1).filter, QStringLiteral("Wallet Files (wallets.json *.json);;All Files (*)"));
    }
    // Rows with three letters meet the conflict box as their third call. In "YF" there is no store
    // to conflict with, and the third call is the success box.
    if (answers.size() > 2) {
        const ScriptedPrompt::Call& conflict = f.prompt.calls.at(2);
        QCOMPARE(conflict.title, QStringLiteral("Wallets Already Exist"));
        QCOMPARE(conflict.informativeText, QStringLiteral("How would you like to proceed?"));
        // Cancel is a standard button and so is not in this list, which holds the custom buttons
        // alone.
        QCOMPARE(conflict.buttons, (QStringList{"Replace (backup created)", "Merge (no duplicates)"}));
        QCOMPARE(conflict.defaultButton, QMessageBox::Cancel);
    }
    QCOMPARE(f.accounts(), accounts);

    if (message.isEmpty()) {
        // The expected number of boxes is the number of letters: 1 for "N" and 3 for "YFC". "Y"
        // gives 1 + 1 = 2, since the cancelled file dialog has no letter of its own.
        QCOMPARE(f.prompt.calls.size(), answers.size() + (answers == QStringLiteral("Y") ? 1 : 0));
        QCOMPARE(TestEnv::readFile(f.store()), before);
        QVERIFY(f.backups().isEmpty());
        return;
    }
    QCOMPARE(f.prompt.calls.last().kind, QStringLiteral("information"));
    QCOMPARE(f.prompt.calls.last().title, QStringLiteral("Import Successful"));
    const QString text = f.prompt.calls.last().text;
    // With no earlier store there is nothing to back up, so the text must match exactly, without a
    // backup paragraph.
    if (storeWallets.isEmpty()) {
        QCOMPARE(text, message);
        QVERIFY(f.backups().isEmpty());
        return;
    }
    // The backup holds the old store, owner-only.
    QCOMPARE(f.backups().size(), 1);
    // Replace and merge both reach this point, so a merge has to leave a backup as well, and the
    // box must name it by its full path.
    const QString backup = QDir(f.env.dataDir()).filePath(f.backups().first());
    QCOMPARE(text, message + QStringLiteral("\n\nBackup created:\n") + backup);
    QCOMPARE(TestEnv::readFile(backup), before);
    QVERIFY(ownerOnly(backup));
    QVERIFY(ownerOnly(f.store()));
}

// The rows fail at successive depths: the JSON syntax, the type of the wallets value, then a field
// within a record.
void TestMainMenu::importRefusesInvalidFiles_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");     // a prefix of the validation's text

    // The first 60 bytes stop partway through the document, leaving its brackets unclosed.
    QTest::newRow("truncated") << walletsFile({"quor1alpha"}).left(60) << "JSON parse error: ";
    QTest::newRow("not JSON") << QByteArray("wallets: [alpha]") << "JSON parse error: ";
    QTest::newRow("wallets not an array") << QByteArray(R"({"version":1,"wallets":{"a":1}})")
                                          << "'wallets' must be an array";
    QTest::newRow("address a number")
        << QByteArray(R"({"version":1,"wallets":[{"address":5,"public_key_hex":"ab","secret_key_hex":"cd"}]})")
        << "Wallet at index 0 has invalid address";
    QTest::newRow("no secret key") << QByteArray(R"({"version":1,"wallets":[{"address":"a","public_key_hex":"ab"}]})")
                                   << "Wallet at index 0 missing required field: secret_key_hex";
}

// The file is validated before the conflict question. A store exists here, yet the list of boxes
// goes straight from the file dialog to the failure, so the user is never asked to replace it with
// an unusable file.
void TestMainMenu::importRefusesInvalidFiles()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);

    Fixture f;
    QVERIFY(f.build({"quor1existing"}));
    const QByteArray before = TestEnv::readFile(f.store());
    f.prompt.answerButton(QMessageBox::Yes);
    f.prompt.answerFile(f.env.writeFile(QStringLiteral("bad.json"), content));
    f.importWallets();

    QCOMPARE(f.kinds(), (QStringList{"warning:Import Wallets", "getOpenFileName:Select wallets.json to import",
                                     "critical:Import Failed"}));
    const QString text = f.prompt.calls.last().text;
    // Only the start is compared, because the JSON parser adds its own detail after the prefix.
    QVERIFY2(text.startsWith(QStringLiteral("Invalid wallet file:\n") + reason), qPrintable(text));
    QCOMPARE(TestEnv::readFile(f.store()), before);
    QVERIFY(f.backups().isEmpty());
    QCOMPARE(f.accounts(), 1);
}

// Covers a failure on either side of the replacement: first the backup cannot be written and the
// old store must survive, then the new file is in place but cannot be opened.
void TestMainMenu::importReportsFailedReplaceAndReopen()
{
    Fixture f;
    QVERIFY(f.build({"quor1existing"}));
    const QByteArray before = TestEnv::readFile(f.store());
    const QString source = f.env.writeFile(QStringLiteral("in/wallets.json"), walletsFile({"quor1alpha"}));

    // No room for the backup: the store must not be replaced without one.
    f.prompt.answerButton(QMessageBox::Yes);
    f.prompt.answerFile(source);
    f.prompt.answerCustom(0);
    {
        // The store is longer than 64 bytes, so copying it fails under this limit. The inner
        // braces lift the limit before the checks and before the second import, which has to write
        // its files in full.
        FileSizeLimit limit(64);
        f.importWallets();
    }
    QCOMPARE(f.prompt.calls.last().kind, QStringLiteral("critical"));
    QCOMPARE(f.prompt.calls.last().title, QStringLiteral("Import Failed"));
    QCOMPARE(f.prompt.calls.last().text, QStringLiteral("Cannot back up the existing wallet file; it was not replaced"));
    QCOMPARE(TestEnv::readFile(f.store()), before);
    QVERIFY(f.backups().isEmpty());
    QCOMPARE(f.accounts(), 1);

    // The file goes in, but the store then fails to open: the success box says so.
    f.prompt.calls.clear();
    // The first import used up its three answers, so the same three are queued again.
    f.prompt.answerButton(QMessageBox::Yes);
    f.prompt.answerFile(source);
    f.prompt.answerCustom(0);
    // Switched only now, so that start-up ran with the working interpreter and just this import
    // meets the failing reply.
    qputenv("QUORVEL_WALLET_PYTHON", TestEnv::fakePython().toLocal8Bit());
    qputenv("FAKE_PY_REPLY", R"({"ok":false,"error":{"message":"Store is broken"}})");
    f.importWallets();
    // Restored before the checks, because a failed check returns at once and would leave the fake
    // interpreter in place for the tests that follow.
    qputenv("QUORVEL_WALLET_PYTHON", TestEnv::python().toLocal8Bit());
    qunsetenv("FAKE_PY_REPLY");
    QCOMPARE(f.prompt.calls.last().title, QStringLiteral("Import Successful"));
    const QString text = f.prompt.calls.last().text;
    QVERIFY2(text.startsWith(QStringLiteral("Successfully imported 1 wallet(s).\n\nBackup created:\n")), qPrintable(text));
    // The start and the end are checked separately because the backup's path, with its varying
    // name, stands between them.
    QVERIFY2(text.endsWith(QStringLiteral("\n\nThe wallet store could not be opened:\nStore is broken")), qPrintable(text));
    QCOMPARE(TestEnv::readFile(QDir(f.env.dataDir()).filePath(f.backups().value(0))), before);
}

// Both handlers must stop at the lock before asking anything. Exactly two boxes are expected, one
// per action, although answers for a full import are waiting in the queue.
void TestMainMenu::lockedStoreRefusesImportAndExport()
{
    Fixture f;
    QVERIFY(f.build({"quor1existing"}));
    const QByteArray before = TestEnv::readFile(f.store());
    f.startup.walletEngine()->lockWallet();
    const QString source = f.env.writeFile(QStringLiteral("in/wallets.json"), walletsFile({"quor1alpha"}));
    // Answers a handler would consume if it went on.
    f.prompt.answerButton(QMessageBox::Yes);
    f.prompt.answerFile(source);
    f.prompt.answerCustom(0);

    f.importWallets();
    f.exportWallets();
    QCOMPARE(f.kinds(), (QStringList{"warning:Import Failed", "warning:Export Failed"}));
    QCOMPARE(f.prompt.calls.at(0).text, kLockedText);
    QCOMPARE(f.prompt.calls.at(1).text, kLockedText);
    QCOMPARE(TestEnv::readFile(f.store()), before);
    QVERIFY(f.backups().isEmpty());
    // Refusing must not unlock the store as a side effect.
    QVERIFY(f.startup.walletEngine()->isLocked());
}

void TestMainMenu::exportWallets_data()
{
    QTest::addColumn<QString>("destination");    // "~" the temporary root, "@" the data directory
    QTest::addColumn<bool>("existing");          // the destination holds a file already
    QTest::addColumn<bool>("diskFull");
    QTest::addColumn<QString>("failure");        // a prefix of the failure box's text; empty: exported

    QTest::newRow("new file") << "~/out/wallets.json" << false << false << "";
    QTest::newRow("an existing file is replaced") << "~/out/wallets.json" << true << false << "";
    QTest::newRow("onto the live store") << "@/wallets.json" << true << false
                                         << "Refusing to write over the live wallet store";
    // This is not the live file, but its name has the form of a store backup, and that is refused
    // with the same text.
    QTest::newRow("onto a backup of the store") << "@/wallets.json.bak.2026-01-01T00-00-00Z" << true << false
                                                << "Refusing to write over the live wallet store";
    // "File too large" is the system's own error text for a write beyond the file size limit.
    QTest::newRow("disk full") << "~/out/wallets.json" << true << true << "Failed to copy wallet file: File too large";
    // The destination is the temporary root itself, so the copy is written but cannot be renamed
    // over a directory.
    QTest::newRow("onto a folder") << "~" << true << false
                                   << "Failed to copy wallet file: Cannot rename the temporary file over";
}

void TestMainMenu::exportWallets()
{
    QFETCH(QString, destination);
    QFETCH(bool, existing);
    QFETCH(bool, diskFull);
    QFETCH(QString, failure);

    Fixture f;
    QVERIFY(f.build({"quor1existing"}));
    const QByteArray store = TestEnv::readFile(f.store());
    QString path = destination;
    path.replace(QLatin1Char('~'), f.env.path()).replace(QLatin1Char('@'), f.env.dataDir());
    // Creates the parent folder, so that a missing one is not what makes a row fail.
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray old = "an older file\n";
    // The live store and the root folder exist by now and are left alone. The older content goes
    // only to the plain destination and to the backup name.
    if (existing && !QFileInfo::exists(path))
        f.env.writeFile(QDir(f.env.path()).relativeFilePath(path), old);
    const QByteArray before = TestEnv::readFile(path);

    f.prompt.answerButton(QMessageBox::Yes);
    f.prompt.answerFile(path);
    {
        // Held through a pointer so that only the disk-full row sets a limit. It ends with the
        // braces, before the files are read back.
        std::unique_ptr<FileSizeLimit> limit;
        if (diskFull)
            limit = std::make_unique<FileSizeLimit>(64);
        f.exportWallets();
    }

    QCOMPARE(f.prompt.calls.at(0).title, QStringLiteral("Export Wallets"));
    QCOMPARE(f.prompt.calls.at(0).defaultButton, QMessageBox::No);
    const ScriptedPrompt::Call& save = f.prompt.calls.at(1);
    QCOMPARE(save.kind, QStringLiteral("getSaveFileName"));
    QCOMPARE(save.title, QStringLiteral("Export wallets.json"));
    // The dialog suggests the home directory, not the data directory where the live store lies.
    QCOMPARE(save.directory, QDir::homePath() + QStringLiteral("/wallets.json"));
    // Warning, file dialog and result, and nothing more: the handler asks no further question of
    // its own when the destination already exists.
    QCOMPARE(f.prompt.calls.size(), 3);
    QCOMPARE(TestEnv::readFile(f.store()), store);
    const ScriptedPrompt::Call& result = f.prompt.calls.at(2);
    if (!failure.isEmpty()) {
        QCOMPARE(result.kind, QStringLiteral("critical"));
        QCOMPARE(result.title, QStringLiteral("Export Failed"));
        QVERIFY2(result.text.startsWith(failure), qPrintable(result.text));
        // A failed export leaves the destination as it was. In the disk-full row the 14 bytes of
        // the older file are still there, since the copy goes to a temporary file that is renamed
        // over only at the end.
        QCOMPARE(TestEnv::readFile(path), before);
        return;
    }
    QCOMPARE(result.title, QStringLiteral("Export Successful"));
    QCOMPARE(result.text, QStringLiteral("Wallet exported to:\n%1\n\nKeep this file secure.").arg(path));
    QCOMPARE(TestEnv::readFile(path), store);
    // Holds for the replaced file too, so the exported keys do not take on the permissions of the
    // file that was there before.
    QVERIFY(ownerOnly(path));
}

void TestMainMenu::showDataDirectory_data()
{
    QTest::addColumn<bool>("open");
    QTest::addColumn<bool>("desktopOpens");

    // With Cancel nothing is opened, so the second column has no effect in this row.
    QTest::newRow("cancel") << false << false;
    QTest::newRow("open") << true << true;
    QTest::newRow("open without a file manager") << true << false;
}

void TestMainMenu::showDataDirectory()
{
    QFETCH(bool, open);
    QFETCH(bool, desktopOpens);

    Fixture f;
    QVERIFY(f.build());
    UrlCatcher catcher;
    // A handler for the "file" scheme receives the URL in place of the desktop, so no window opens
    // and the URL can be compared.
    if (desktopOpens)
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    // No launcher on the search path: the desktop cannot open anything.
    ScopedEnv path("PATH", f.env.filePath(QStringLiteral("empty-bin")).toLocal8Bit());
    f.prompt.answerButton(open ? QMessageBox::Open : QMessageBox::Cancel);
    f.trigger({"&Settings", "Show &Data Directory"});
    // Removed before the checks: the catcher is a local object, and a failed check would return
    // with the handler still pointing at it.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));

    const ScriptedPrompt::Call& box = f.prompt.calls.at(0);
    QCOMPARE(box.kind, QStringLiteral("information"));
    QCOMPARE(box.title, QStringLiteral("Data Directory"));
    QCOMPARE(box.text, QStringLiteral("Current data directory:\n\n%1\n\nThis directory contains your wallet store, "
                                      "local wallet database, address book, and logs.\n\nOpen this folder in the "
                                      "file manager?")
                           .arg(f.env.dataDir()));
    QCOMPARE(box.standardButtons, QMessageBox::Open | QMessageBox::Cancel);
    // Without a registered handler the catcher stays empty, even in the row where Open was chosen.
    QCOMPARE(catcher.urls, desktopOpens ? QList<QUrl>{QUrl::fromLocalFile(f.env.dataDir())} : QList<QUrl>());
    if (!open || desktopOpens) {
        QCOMPARE(f.prompt.calls.size(), 1);
        return;
    }
    QCOMPARE(f.prompt.calls.size(), 2);
    const ScriptedPrompt::Call& failure = f.prompt.calls.at(1);
    QCOMPARE(failure.kind, QStringLiteral("messageBox"));
    QCOMPARE(failure.title, QStringLiteral("Data Directory"));
    QCOMPARE(failure.text, QStringLiteral("The folder could not be opened on this desktop.\n\n%1").arg(f.env.dataDir()));
    QVERIFY(failure.selectableText);
    QCOMPARE(failure.standardButtons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

// The desktop's own box: the path in it can be selected for copying.
void TestMainMenu::realBoxTextCanBeCopied()
{
    // Starts empty, so the checks at the end fail if no message box was ever found.
    Qt::TextInteractionFlags flags;
    // Must be arranged before the box is shown, because messageBox blocks until the box is closed.
    // Closing it from here lets the test go on.
    ModalAnswerer::answerNext([&flags](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box)
            return;
        flags = box->textInteractionFlags();
        box->close();
    });
    PromptBox box;
    box.title = QStringLiteral("Data Directory");
    box.text = QStringLiteral("/some/path");
    box.standardButtons = QMessageBox::Ok;
    box.selectableText = true;
    QtPrompt().messageBox(box);
    QVERIFY(flags.testFlag(Qt::TextSelectableByMouse));
    QVERIFY(flags.testFlag(Qt::TextSelectableByKeyboard));
}

void TestMainMenu::changeDataDirectoryRefuses_data()
{
    QTest::addColumn<QString>("choice");       // "~" the temporary root, "@" the data directory
    QTest::addColumn<QString>("reason");       // empty: no box after the dialog
    QTest::addColumn<bool>("askedAndDeclined");

    QTest::newRow("relative") << "some/relative/dir" << "Path must be absolute." << false;
    // The test puts a plain file at "blocker", so no directory can be made below it.
    QTest::newRow("not creatable") << "~/blocker/data" << "Cannot create directory." << false;
    // A folder no one may create files in, root included.
    QTest::newRow("not writable") << "/proc/self" << "Directory is not writable." << false;
    QTest::newRow("the current directory") << "@" << "" << false;
    QTest::newRow("no to the question") << "~/new-data" << "" << true;
}

void TestMainMenu::changeDataDirectoryRefuses()
{
    QFETCH(QString, choice);
    QFETCH(QString, reason);
    QFETCH(bool, askedAndDeclined);

    Fixture f;
    QVERIFY(f.build());
    f.env.writeFile(QStringLiteral("blocker"), "a file, not a folder");
    QString path = choice;
    path.replace(QLatin1Char('~'), f.env.path()).replace(QLatin1Char('@'), f.env.dataDir());

    f.prompt.answerFile(path);
    // Queued for every row, but used only where the question is asked. The other rows end before
    // it.
    f.prompt.answerButton(QMessageBox::No);
    f.changeDataDirectory();

    const ScriptedPrompt::Call& dialog = f.prompt.calls.at(0);
    QCOMPARE(dialog.kind, QStringLiteral("getExistingDirectory"));
    QCOMPARE(dialog.title, QStringLiteral("Choose Data Directory"));
    QCOMPARE(dialog.directory, f.env.dataDir());
    if (!reason.isEmpty()) {
        QCOMPARE(f.kinds(), (QStringList{"getExistingDirectory:Choose Data Directory", "critical:Invalid Directory"}));
        QCOMPARE(f.prompt.calls.at(1).text, reason);
    } else if (askedAndDeclined) {
        // The question comes only after the chosen path has passed validation, and it names both
        // the new and the current directory.
        QCOMPARE(f.kinds(), (QStringList{"getExistingDirectory:Choose Data Directory", "question:Change Data Directory"}));
        QCOMPARE(f.prompt.calls.at(1).text,
                 QStringLiteral("Change wallet data directory to:\n%1\n\nThis changes where the wallet stores "
                                "wallets.json, address book data, wallet.db, and logs.\nRestart the wallet after "
                                "saving the new path.\n\nCurrent directory:\n%2\n")
                     .arg(path, f.env.dataDir()));
        // The validation made it; it stays.
        QVERIFY(QFileInfo(path).isDir());
    } else {
        // Choosing the directory already in use ends silently: there is nothing to change, so
        // neither a question nor an error follows.
        QCOMPARE(f.prompt.calls.size(), 1);
    }
    // Checked for every row: whichever way the change was turned down, neither the stored setting
    // nor the directory in use may move.
    QVERIFY(QSettings().value(SettingsKeys::kDataDirCustomPath).toString().isEmpty());
    QCOMPARE(f.startup.dataDirManager()->getDataDir(), f.env.dataDir());
}

void TestMainMenu::changeDataDirectoryStoresAndQuits()
{
    Fixture f;
    QVERIFY(f.build());
    f.startup.show();
    const QString chosen = f.env.filePath(QStringLiteral("elsewhere"));
    f.prompt.answerFile(chosen);
    f.prompt.answerButton(QMessageBox::Yes);

    // Queued so that it runs once exec() has started. Called directly, the handler would quit
    // before there was an event loop to end, and exec() would then run on.
    QTimer::singleShot(0, f.startup.mainWindow(), [&f] { f.changeDataDirectory(); });
    // Fails instead of hanging when the handler does not quit.
    QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(2); });
    // A normal quit returns 0 and the timeout returns 2, so this tells the two apart.
    QCOMPARE(QApplication::exec(), 0);

    QCOMPARE(f.kinds(), (QStringList{"getExistingDirectory:Choose Data Directory", "question:Change Data Directory",
                                     "information:Restart Required"}));
    QCOMPARE(f.prompt.calls.last().text,
             QStringLiteral("Data directory changed.\n\nRestart Quorvel Wallet to use the new location."));
    // The new path is only stored for the next start, but its directory must exist already.
    QCOMPARE(QSettings().value(SettingsKeys::kDataDirCustomPath).toString(), chosen);
    QVERIFY(QFileInfo(chosen).isDir());
}

void TestMainMenu::aboutShowsVersion()
{
    // The names are saved and put back around the call because a default QSettings finds its
    // storage by them. Whatever else the call sets, such as the version shown in the box, stays in
    // force.
    const QString org = QCoreApplication::organizationName();
    const QString app = QCoreApplication::applicationName();
    applyApplicationIdentity();
    QCoreApplication::setOrganizationName(org);
    QCoreApplication::setApplicationName(app);

    Fixture f;
    QVERIFY(f.build());
    f.trigger({"&Help", "&About"});
    QCOMPARE(f.kinds(), QStringList{"about:About Quorvel Wallet"});
    QCOMPARE(f.prompt.calls.at(0).parent.data(), static_cast<QWidget*>(f.startup.mainWindow()));
    const QString text = f.prompt.calls.at(0).text;
    // Each part is searched for on its own, so the markup between them may change. The endpoint is
    // taken from RpcSettings, which keeps this check in step with the default used by the program.
    for (const QString& part : {QStringLiteral("<h2>Quorvel Wallet v0.2.0</h2>"),
                                QStringLiteral("<p>A remote Quorvel desktop wallet for mainnet accounts.</p>"),
                                QStringLiteral("<b>Default endpoint:</b> ") + RpcSettings::canonicalRpcUrl(),
                                QStringLiteral("<b>Features:</b>"),
                                QStringLiteral("<li>Canonical wallets.json account management</li>"),
                                QStringLiteral("<li>Balances, send, receive, history, and contracts over hosted RPC</li>"),
                                QStringLiteral("<li>Fast startup without running a local node</li>")})
        QVERIFY2(text.contains(part), qPrintable(part));
}

QTEST_MAIN(TestMainMenu)
#include "tst_mainmenu.moc"
