/*
 * Runs DataDirManager and AppPaths against a throwaway directory tree and checks which data
 * directory is chosen, created, probed and stored. The choice passes from the environment variable
 * to the stored setting to the per-user location, with a folder below the temporary directory as
 * the fallback when that location is blocked. Around each data row init() builds a new tree and
 * points HOME, TMPDIR and the working directory into it, and cleanup() puts the old values back
 * before the tree is dropped. Rows use placeholders for paths, because a data function runs before
 * init() has made the tree.
 */
#include "AppPaths.h"
#include "DataDirManager.h"
#include "TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const char kEnv[] = "QUORVEL_WALLET_DATA_DIR";

// Creates missing parents first, so a row can name a nested path directly. The content is a fixed
// "x", which probe() later reads back to show that the file was not rewritten. A failing QVERIFY
// returns from this helper only; the calling test goes on with a recorded failure.
void makeFile(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
}

// Unlike makeFile(), this creates no parent folders, and it reports a short write as failure.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// An unreadable or missing file gives the same empty result as an empty one, so callers compare
// against known, non-empty content.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Unwritable even for root (the immutable flag); false when that is not possible here.
bool makeUnwritable(const QString& dir)
{
#ifdef Q_OS_UNIX
    // Root passes over permission bits, so dropping the write bit would not stop it. A chattr that
    // cannot be started gives a negative result, which counts as not possible, just like a refusal
    // by the file system.
    if (::geteuid() == 0)
        return QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), dir}) == 0;
#endif
    return QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
}

void makeWritableAgain(const QString& dir)
{
#ifdef Q_OS_UNIX
    // The flag has to go first: while a directory is immutable, even root cannot change its mode,
    // and the call below would have no effect.
    if (::geteuid() == 0)
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), dir});
#endif
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace

// Fixture whose init() and cleanup() surround every row, so no row sees directories or links left
// by the one before.
class TestDataDir : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dataDirChoice_data();
    void dataDirChoice();
    void fallback_data();
    void fallback();
    void probe_data();
    void probe();
    void setDataDir();
    void initialized_data();
    void initialized();
    void ensureFails();
    void appPaths();

private:
    // Computed anew on each call because init() moves HOME; a value kept from an earlier row would
    // point into a tree that is gone.
    QString preferred() const { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }
    void blockPreferred();

    // Owns the tree of the running row. It is empty while the data functions run, so they must not
    // use it.
    std::unique_ptr<TestEnv> env;
    QString oldCwd;
    // Taken once before the first test changes anything. USER and LOGNAME are here because
    // fallback() overwrites both.
    QByteArray oldHome, oldTmp, oldUser, oldLogname;
};

void TestDataDir::initTestCase()
{
    quorvelTestInit();
#ifdef Q_OS_UNIX
    // A common mask, under which a directory created without a mode of its own is readable by all.
    ::umask(022);
#endif
    // Has to be read before init() first moves the process into a test tree.
    oldCwd = QDir::currentPath();
    oldHome = qgetenv("HOME");
    oldTmp = qgetenv("TMPDIR");
    oldUser = qgetenv("USER");
    oldLogname = qgetenv("LOGNAME");
}

void TestDataDir::init()
{
    env = std::make_unique<TestEnv>();
    // The per-user location and the temporary directory both live in the test's own tree.
    qputenv("HOME", env->filePath("home").toLocal8Bit());
    // The folder is made here rather than left to the code under test, since the fallback path is
    // expected directly below it.
    QDir().mkpath(env->filePath("tmp"));
    qputenv("TMPDIR", env->filePath("tmp").toLocal8Bit());
    // setCurrent() fails on a missing directory, and relative rows would then resolve against the
    // previous working directory.
    QDir().mkpath(env->filePath("cwd"));
    QDir::setCurrent(env->filePath("cwd"));
}

void TestDataDir::cleanup()
{
    // Leaves the tree before env.reset() drops it, so the process does not stand in a directory
    // that is going away.
    QDir::setCurrent(oldCwd);
    qputenv("HOME", oldHome);
    qputenv("TMPDIR", oldTmp);
    qputenv("USER", oldUser);
    qputenv("LOGNAME", oldLogname);
    env.reset();
}

// Makes the per-user location impossible to create. It must run before anything has created
// preferred(), because the file takes the name of its parent folder.
void TestDataDir::blockPreferred()
{
    // A plain file where the organisation folder should be: nothing can be created below it.
    const QString org = QFileInfo(preferred()).absolutePath();
    makeFile(org);
}

void TestDataDir::dataDirChoice_data()
{
    QTest::addColumn<QString>("envValue");   // "<unset>" leaves the variable out
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("expected");   // {cwd}, {root} and {preferred} are filled in
    QTest::newRow("env relative") << "rel/data" << "{root}/stored" << "{cwd}/rel/data";
    // The path is made absolute but its ".." stays as written; a cleaned result would be {cwd}/b
    // and fail the comparison.
    QTest::newRow("env not cleaned") << "a/../b" << "" << "{cwd}/a/../b";
    // Two spaces are a valid folder name, so the variable is neither trimmed nor taken for empty,
    // and the stored path loses.
    QTest::newRow("env blanks count") << "  " << "{root}/stored" << "{cwd}/  ";
    // Here the variable is set to an empty string, which lets the stored path through.
    QTest::newRow("env empty counts as unset") << "" << "{root}/stored/missing" << "{root}/stored/missing";
    QTest::newRow("stored relative") << "<unset>" << "mine" << "{cwd}/mine";
    QTest::newRow("default") << "<unset>" << "" << "{preferred}";
}

void TestDataDir::dataDirChoice()
{
    QFETCH(QString, envValue);
    QFETCH(QString, stored);
    QFETCH(QString, expected);
    // Takes its argument by value because replace() edits in place. For example "{cwd}/rel/data"
    // becomes the current directory followed by /rel/data.
    auto fill = [&](QString text) {
        return text.replace("{cwd}", QDir::currentPath()).replace("{root}", env->path()).replace("{preferred}", preferred());
    };
    if (envValue == "<unset>")
        qunsetenv(kEnv);
    else
        qputenv(kEnv, envValue.toLocal8Bit());
    if (!stored.isEmpty())
        QSettings().setValue("dataDir/customPath", fill(stored));

    const QString want = fill(expected);
    // Without this check, the later isDir() could pass on a directory that was there already and
    // would prove nothing about the constructor.
    QVERIFY(!QFileInfo::exists(want));
    DataDirManager manager;
    QCOMPARE(manager.getDataDir(), want);
    QVERIFY(QFileInfo(want).isDir());   // the constructor creates it
    QCOMPARE(manager.getWalletsFilePath(), want + "/wallets.json");
    QCOMPARE(manager.getLogsDir(), want + "/logs");
    QVERIFY(manager.ensureDirectoriesExist());
    QVERIFY(QFileInfo(want + "/logs").isDir());
#ifdef Q_OS_UNIX
    // Both were created by the wallet: nothing for group or others.
    QCOMPARE(int(QFileInfo(want).permissions() & 0x0077), 0);
    // These are Qt's permission flags, with one hex digit each for owner, user, group and others.
    // A folder made with mode 0755 reads as 0x7755, and masking with 0x0077 leaves 0x0055, so the
    // default under the umask set above would fail.
    QCOMPARE(int(QFileInfo(want + "/logs").permissions() & 0x0077), 0);
#endif
}

void TestDataDir::fallback_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("logname");
    QTest::addColumn<QString>("existing");   // what already sits at the fallback path
    QTest::addColumn<QString>("name");       // fallback folder name; empty = preferred is answered
    // USER wins over LOGNAME when both hold text, and the blanks around it are cut before it
    // becomes part of the folder name.
    QTest::newRow("user trimmed") << " bob " << "other" << "" << "quorvel-wallet-data-bob";
    QTest::newRow("logname") << "" << " carol" << "" << "quorvel-wallet-data-carol";
    QTest::newRow("both blank") << "  " << " " << "" << "quorvel-wallet-data-user";
    QTest::newRow("existing own folder") << "dave" << "" << "loose" << "quorvel-wallet-data-dave";
    // In the rows with an empty name the fallback is refused as well, and the preferred path is
    // answered although it is blocked.
    QTest::newRow("fallback unusable") << "erin" << "" << "file" << "";
    QTest::newRow("fallback is a link") << "frank" << "" << "symlink" << "";
    QTest::newRow("fallback of another user") << "gina" << "" << "foreign" << "";
}

// Blocks the preferred location, puts an obstacle at the fallback path where the row asks for one,
// and then checks which path getDefaultDataDir() answers.
void TestDataDir::fallback()
{
    QFETCH(QString, user);
    QFETCH(QString, logname);
    QFETCH(QString, existing);
    QFETCH(QString, name);
    qunsetenv(kEnv);
    qputenv("USER", user.toLocal8Bit());
    qputenv("LOGNAME", logname.toLocal8Bit());
    blockPreferred();

    // Repeats the expected choice of name, so that the obstacle sits exactly where the manager
    // will look; at another path the refusal rows would test nothing.
    const QString trimmed = user.trimmed().isEmpty() ? logname.trimmed() : user.trimmed();
    const QString fallbackPath = env->filePath("tmp/quorvel-wallet-data-" + (trimmed.isEmpty() ? "user" : trimmed));
    if (existing == "file") {
        makeFile(fallbackPath);
    } else if (existing == "loose") {
        QVERIFY(QDir().mkpath(fallbackPath));
        // Starts with read and search rights for group and others. The check at the end expects
        // them gone, so an existing folder has to be tightened and not merely accepted.
        QFile::setPermissions(fallbackPath, QFileDevice::Permissions(0x7755));
    } else if (existing == "symlink") {
        QVERIFY(QDir().mkpath(env->filePath("elsewhere")));
        // The link leads to an existing folder, so a plain directory test would follow it and
        // succeed. The row passes only if the link itself is refused.
        QVERIFY(QFile::link(env->filePath("elsewhere"), fallbackPath));
    } else if (existing == "foreign") {
#ifdef Q_OS_UNIX
        QVERIFY(QDir().mkpath(fallbackPath));
        // Root could still write into the folder after the change of owner, so a write test alone
        // would accept it; the refusal has to come from comparing owners.
        if (::geteuid() != 0 || ::chown(QFile::encodeName(fallbackPath).constData(), 65534, 65534) != 0)
            QSKIP("changing the owner of a folder needs root");
#endif
    }

    const QString answered = DataDirManager::getDefaultDataDir();
    if (name.isEmpty()) {
        QCOMPARE(answered, preferred());
        QVERIFY(!QFileInfo::exists(env->filePath("elsewhere/.write_test")));
        return;
    }
    QCOMPARE(answered, env->filePath("tmp/" + name));
    QVERIFY(QFileInfo(answered).isDir());
    QVERIFY(!QFileInfo::exists(answered + "/.write_test"));
#ifdef Q_OS_UNIX
    QCOMPARE(int(QFileInfo(answered).permissions() & 0x0077), 0);   // nothing for group or others
#endif
}

void TestDataDir::probe_data()
{
    QTest::addColumn<QString>("path");      // relative to the temporary root unless it starts with "rel:"
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("reason");
    // The setup column reads kind:path, with the path below the temporary root. An empty setup
    // prepares nothing.
    QTest::newRow("relative") << "rel:probe/here" << "" << false << "Path must be absolute.";
    QTest::newRow("missing is created") << "new/deep/dir" << "" << true << "";
    QTest::newRow("file in the way") << "blocked/dir" << "file:blocked" << false << "Cannot create directory.";
    QTest::newRow("read-only directory") << "locked" << "readonly:locked" << false << "Directory is not writable.";
    // Whatever already sits at the probe's old name is not the probe's: it stays as it is.
    QTest::newRow("folder at the probe name") << "taken" << "dir:taken/.write_test" << true << "";
    QTest::newRow("stale probe file") << "stale" << "file:stale/.write_test" << true << "";
    QTest::newRow("planted link") << "planted" << "link:planted/.write_test" << true << "";
    QTest::newRow("planted dangling link") << "dangling" << "dangling:dangling/.write_test" << true << "";
}

// Prepares the obstacle, runs the same target through validateDataDir() and setDataDir(), and then
// checks the answer, the stored value and what is left on disk.
void TestDataDir::probe()
{
    QFETCH(QString, path);
    QFETCH(QString, setup);
    QFETCH(bool, ok);
    QFETCH(QString, reason);
    const bool relative = path.startsWith("rel:");
    const QString target = relative ? path.mid(4) : env->filePath(path);
    // For "file:stale/.write_test" the kind is "file" and everything after the first colon is the
    // path.
    const QString kind = setup.section(':', 0, 0);
    const QString setupPath = env->filePath(setup.section(':', 1));
    const QString victim = env->filePath("victim");
    if (kind == "file") {
        makeFile(setupPath);
    } else if (kind == "dir") {
        QDir().mkpath(setupPath);
    } else if (kind == "link" || kind == "dangling") {
        // Another user's link at the probe's name, aimed at a file of the wallet's owner.
        if (kind == "link")
            QVERIFY(writeFile(victim, "precious"));
        QDir().mkpath(QFileInfo(setupPath).absolutePath());
        // The first argument is what the link points to, the second the link itself. In the
        // dangling case the victim was never written, so a probe that followed the link would
        // create it.
        QVERIFY(QFile::link(victim, setupPath));
    } else if (kind == "readonly") {
        QDir().mkpath(setupPath);
        if (!makeUnwritable(setupPath))
            QSKIP("cannot make a directory unwritable here");
    }

    DataDirManager manager;
    // The marker must survive a successful call, which shows that the reason is written on refusal
    // only.
    QString why = "untouched";
    const bool answered = manager.validateDataDir(target, why);
    // setDataDir repeats the probe on what it is about to store.
    const bool storedOk = !relative && manager.setDataDir(target, true);
    // Done before the comparisons, since a failing one returns at once and would leave a locked
    // directory in the tree.
    if (kind == "readonly")
        makeWritableAgain(setupPath);
    QCOMPARE(answered, ok);
    QCOMPARE(why, ok ? QStringLiteral("untouched") : reason);
    if (relative) {
        QVERIFY(!QFileInfo::exists(QDir::current().filePath(target)));
    } else {
        QCOMPARE(storedOk, ok);
        // After a refusal the key is still absent and reads as an empty string.
        QCOMPARE(QSettings().value("dataDir/customPath").toString(), ok ? target : QString());
    }
    if (kind == "file")
        QCOMPARE(readFile(setupPath), QByteArray("x"));
    if (kind == "link") {
        QCOMPARE(readFile(victim), QByteArray("precious"));
        QCOMPARE(QFileInfo(setupPath).symLinkTarget(), victim);
    }
    if (kind == "dangling")
        QVERIFY(!QFileInfo::exists(victim));
    if (ok) {
        QVERIFY(QFileInfo(target).isDir());
        // Nothing of the probe is left behind; what was there before is still there.
        const QStringList left =
            QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        // Hidden and System are part of the filter because the entry starts with a dot and may be
        // a link without a target, which QDir lists only as a system entry.
        QCOMPARE(left, setup.endsWith("/.write_test") ? QStringList{".write_test"} : QStringList());
    }
}

void TestDataDir::setDataDir()
{
    // The variable outranks the stored choice, so with it set getDataDir() would not show the new
    // path.
    qunsetenv(kEnv);
    DataDirManager manager;
    QSignalSpy changed(&manager, &DataDirManager::dataDirChanged);

    QVERIFY(manager.setDataDir("chosen", true));
    const QString absolute = QDir::currentPath() + "/chosen";
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), absolute);
    QCOMPARE(QSettings().value("dataDir/customPath").toString(), absolute);
    QCOMPARE(manager.getDataDir(), absolute);

    makeFile(env->filePath("plainfile"));
    // A refused path must leave both the signal count and the earlier stored value as they were.
    QVERIFY(!manager.setDataDir(env->filePath("plainfile/sub"), true));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(QSettings().value("dataDir/customPath").toString(), absolute);

    // With false as the second argument the probe is skipped: the path refused just above is now
    // stored and announced.
    QVERIFY(manager.setDataDir(env->filePath("plainfile/sub"), false));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(QSettings().value("dataDir/customPath").toString(), env->filePath("plainfile/sub"));

    // While the variable is set, the stored choice has no effect.
    qputenv(kEnv, env->dataDir().toLocal8Bit());
    // The same manager object follows the change, so the variable is read per call and not kept
    // from construction.
    QCOMPARE(manager.getDataDir(), env->dataDir());
}

void TestDataDir::initialized_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("initialized");
    QTest::newRow("empty logs") << "" << false;
    QTest::newRow("entry in logs") << "logs/wallet.log" << true;
    // Counts only if hidden entries are listed too.
    QTest::newRow("hidden entry in logs") << "logs/.keep" << true;
    QTest::newRow("wallet store") << "wallets.json" << true;
    QTest::newRow("activity database") << "wallet.db" << true;
    QTest::newRow("address book") << "address_book.json" << true;
    QTest::newRow("other file") << "notes.txt" << false;
}

void TestDataDir::initialized()
{
    QFETCH(QString, entry);
    QFETCH(bool, initialized);
    DataDirManager manager;
    // Creates the logs folder first, so the first row tests one that exists but is empty, which
    // must not count as initialized.
    QVERIFY(manager.ensureDirectoriesExist());
    if (!entry.isEmpty())
        makeFile(env->dataDir() + "/" + entry);
    QCOMPARE(manager.isDataDirInitialized(), initialized);
}

void TestDataDir::ensureFails()
{
    makeFile(env->filePath("notadir"));
    qputenv(kEnv, env->filePath("notadir").toLocal8Bit());
    DataDirManager manager;
    QVERIFY(!manager.ensureDirectoriesExist());

    qputenv(kEnv, env->dataDir().toLocal8Bit());
    // Takes the name of the logs folder with a plain file. This works only because nothing has
    // created that folder in this tree yet.
    makeFile(env->dataDir() + "/logs");
    QVERIFY(!manager.ensureDirectoriesExist());
}

void TestDataDir::appPaths()
{
    QVERIFY(!QFileInfo::exists(preferred()));
    QCOMPARE(AppPaths::walletDir(), preferred());
    QVERIFY(QFileInfo(preferred()).isDir());
    QCOMPARE(AppPaths::baseDir(), preferred());
    // Asking for the log file creates its folder but not the file, as the next two checks show.
    QCOMPARE(AppPaths::walletLogFile(), preferred() + "/logs/wallet.log");
    QVERIFY(QFileInfo(preferred() + "/logs").isDir());
    QVERIFY(!QFileInfo::exists(AppPaths::walletLogFile()));
    QVERIFY(AppPaths::ensureDirectoriesExist());

    makeFile(env->filePath("blocker"));
    QVERIFY(!AppPaths::ensureDir(env->filePath("blocker/inner")));
}

QTEST_GUILESS_MAIN(TestDataDir)
#include "tst_datadir.moc"
