#include "QuorvelRpcClient.h"
#include "RpcSettings.h"
#include "TestEnv.h"
#include "TestRpcNode.h"
#include "WalletEngine.h"
#include "WalletSecuritySettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QtConcurrent>

#include <functional>

namespace {

// Addresses the stand-in backend accepts (valid checksums).
const QString kAddressOne = QStringLiteral("quor1r6m64l2s4y52vh6ctlwduuyr9sms5gk570l9fp");
const QString kAddressTwo = QStringLiteral("quor164e6pr2757m5x6lzp9vy286k3l249a5scwdg2f");
// Passes the address book's local rule, refused by the backend's checksum.
const QString kBadChecksum = QStringLiteral("quor1qqqqqqqqqq");
// One text for every refusal by the lock. An engine without a store gives it too for some
// operations, as the last rows of the refusal table show.
const QString kLocked = QStringLiteral("Wallet store is locked.");
// Well above the minimum of 8 characters, so changePassword() accepts it as a new password.
const QString kPassword = QStringLiteral("correct horse battery");

// Serves both to set a starting mode and to check a final one.
const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// 0600: nothing for group or others.
bool ownerOnly(const QString& path)
{
    const QFileDevice::Permissions perms = QFileInfo(path).permissions();
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    // Two tests instead of one equality: Qt also reports the rights of the current user in
    // separate bits, so the full value never equals the owner bits alone.
    return (perms & kOwnerOnly) == kOwnerOnly && !(perms & others);
}

// Gives an empty array for a file that cannot be opened, the same as for an empty file.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Builds a store in the same layout that the engine's own skeleton has, but without the two
// timestamps.
QByteArray storeBytes(const QJsonArray& wallets)
{
    QJsonObject root;
    root.insert(QStringLiteral("format"), QStringLiteral("quorvel.wallets"));
    root.insert(QStringLiteral("version"), 2);
    root.insert(QStringLiteral("default"), QJsonValue::Null);
    root.insert(QStringLiteral("wallets"), wallets);
    return QJsonDocument(root).toJson();
}

// The key fields are short filler. The tests that use such an entry list, rename or unlock it, but
// never export its secret or sign with it.
QJsonObject storeEntry(const QString& id, const QString& label, const QString& address)
{
    QJsonObject entry;
    entry.insert(QStringLiteral("wallet_id"), id);
    entry.insert(QStringLiteral("label"), label);
    entry.insert(QStringLiteral("address"), address);
    entry.insert(QStringLiteral("algorithm_id"), 4099);
    entry.insert(QStringLiteral("algorithm"), QStringLiteral("ml_dsa_65"));
    entry.insert(QStringLiteral("public_key_hex"), QStringLiteral("00ff"));
    entry.insert(QStringLiteral("secret_key_hex"), QStringLiteral("aa55"));
    entry.insert(QStringLiteral("created_at"), QStringLiteral("2025-01-31T09:30:00Z"));
    return entry;
}

// Compact form keeps the reply on one line, as it travels to the fake in an environment variable.
QString json(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Shapes a successful answer: the engine finds the list under result.wallets. An empty array
// stands for a store without accounts.
QString walletsReply(const QJsonArray& wallets)
{
    QJsonObject result;
    result.insert(QStringLiteral("wallets"), wallets);
    QJsonObject reply;
    reply.insert(QStringLiteral("ok"), true);
    reply.insert(QStringLiteral("result"), result);
    return json(reply);
}

// Shapes a refusal with a message and no details, so lastError() is expected to equal the message
// exactly.
QString failureReply(const QString& message)
{
    QJsonObject error;
    error.insert(QStringLiteral("message"), message);
    QJsonObject reply;
    reply.insert(QStringLiteral("ok"), false);
    reply.insert(QStringLiteral("error"), error);
    return json(reply);
}

// Puts the fake interpreter in place of Debian's for its lifetime; every
// invocation appends its "op" to a log, so a test can tell whether the
// backend was reached at all.
class FakePython
{
public:
    // Copies only the log path out of env. Two objects made over the same env write to the same
    // log, so a later one may find operations of an earlier one.
    FakePython(const TestEnv& env, const QString& reply, const QString& mode = QStringLiteral("reply"))
        : m_log(env.filePath(QStringLiteral("fake_python.log")))
    {
        qputenv("QUORVEL_WALLET_PYTHON", QDir(TestEnv::supportDir()).filePath("fake_python").toLocal8Bit());
        qputenv("FAKE_PY_LOG", m_log.toLocal8Bit());
        set(reply, mode);
    }
    ~FakePython()
    {
        qputenv("QUORVEL_WALLET_PYTHON", TestEnv::python().toLocal8Bit());
        for (const char* name : {"FAKE_PY_LOG", "FAKE_PY_MODE", "FAKE_PY_REPLY", "FAKE_PY_STDERR"})
            qunsetenv(name);
    }
    void set(const QString& reply, const QString& mode = QStringLiteral("reply"))
    {
        // A child process gets its environment when it starts, so a new reply holds from the next
        // backend call on, and the same engine can see success and failure in turn.
        qputenv("FAKE_PY_REPLY", reply.toUtf8());
        qputenv("FAKE_PY_MODE", mode.toUtf8());
    }
    // A log that was never written reads as empty and gives an empty list, which is how a test
    // shows that no backend call took place.
    QStringList ops() const
    {
        return QString::fromUtf8(readAll(m_log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    void clearLog() const { QFile::remove(m_log); }

private:
    QString m_log;
};

// Records the three account signals in the order they arrive.
QStringList* recordAccountSignals(WalletEngine& engine, QObject* context)
{
    // The list belongs to the context object and is deleted with it, so the returned pointer must
    // not be used after that. Tests declare the context after the engine; it is destroyed first
    // and its connections end before the engine goes.
    auto* events = new QStringList;
    QObject::connect(&engine, &WalletEngine::accountAdded, context,
                     [events](const WalletAccount& a) { events->append("added:" + a.accountId); });
    QObject::connect(&engine, &WalletEngine::accountUpdated, context,
                     [events](const WalletAccount& a) { events->append("updated:" + a.accountId); });
    QObject::connect(&engine, &WalletEngine::accountRemoved, context,
                     [events](const QString& id) { events->append("removed:" + id); });
    QObject::connect(context, &QObject::destroyed, [events] { delete events; });
    return events;
}

void enableWalletLock()
{
    // The verifier is stored before the switch is turned on, so the lock never stands without a
    // password that can open it.
    QVERIFY(WalletSecuritySettings::storeTransferPassword(kPassword));
    QSettings settings;
    settings.setValue(QLatin1String(WalletSecuritySettings::kWalletEncryptionKey), true);
    // Writes the value out, so that it does not depend on this QSettings object still being alive
    // when the switch is read.
    settings.sync();
    QVERIFY(WalletSecuritySettings::walletEncryptionEnabled());
}

// One value for each engine call that the lock must refuse. A new value needs a row in the data
// function and a case in the switch of the test.
enum class LockedOp {
    CreateAccount,
    ImportWallets,
    RemoveAccount,
    RenameAccount,
    SetDefault,
    ExportSecret,
    Submit,
    ContractWrite,
    Reload,
};

} // namespace

// Lets the enum travel through addColumn() and QFETCH, which store values as QVariant. It must
// stand outside the anonymous namespace.
Q_DECLARE_METATYPE(LockedOp)

class TestWalletEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void construction_data();
    void construction();

    void openMissingStoreWritesSkeleton();
    void openUnreadableStore_data();
    void openUnreadableStore();
    void failedReopenKeepsPreviousStore();

    void callRule_data();
    void callRule();
    void poolThreadErrorsStayWithTheirTask();
    void lockRefusesWithoutBackendCall_data();
    void lockRefusesWithoutBackendCall();
    void reloadSignalOrder();
    void createReplyWithoutWalletIsFailure();

    void accountsAndBalancesFollowTheStore();
    void lockedOpenPollsNothingUntilUnlocked();
    void changePasswordRules();

    void contactsValidatedByBackend();
    void contactBackendFailure_data();
    void contactBackendFailure();

    void cleanupTestCase();

private:
    // One loaded and locked store shared by the rows of the refusal table.
    std::unique_ptr<TestEnv> m_lockedEnv;
    // Declared after the environment so that it is destroyed before it; cleanupTestCase() keeps
    // the same order.
    std::unique_ptr<WalletEngine> m_lockedEngine;
};

void TestWalletEngine::initTestCase()
{
    quorvelTestInit();
}

// The engine goes first because its store lies in the tree that the environment holds.
void TestWalletEngine::cleanupTestCase()
{
    m_lockedEngine.reset();
    m_lockedEnv.reset();
}

void TestWalletEngine::construction_data()
{
    QTest::addColumn<bool>("withClient");
    QTest::addColumn<QString>("clientUrl");
    QTest::addColumn<QString>("expectedUrl");

    const QString canonical = RpcSettings::canonicalRpcUrl();
    QTest::newRow("blank client gets the canonical URL") << true << QString() << canonical;
    QTest::newRow("client URL kept") << true << QStringLiteral("http://127.0.0.1:9/rpc")
                                     << QStringLiteral("http://127.0.0.1:9/rpc");
    // The engine must work without a client: its tracker still exists, and setting an endpoint has
    // to be harmless.
    QTest::newRow("no client") << false << QString() << QString();
}

void TestWalletEngine::construction()
{
    QFETCH(bool, withClient);
    QFETCH(QString, clientUrl);
    QFETCH(QString, expectedUrl);
    TestEnv env;

    QuorvelRpcClient client;
    // A blank client is left untouched, so the canonical URL it shows afterwards can only come
    // from the engine's constructor.
    if (!clientUrl.isEmpty())
        client.setEndpoint(clientUrl);
    WalletEngine engine(withClient ? &client : nullptr);

    // A new engine counts as locked although nothing is loaded. Callers therefore cannot read
    // isLocked() as proof that a store is present.
    QCOMPARE(engine.isLoaded(), false);
    QCOMPARE(engine.isLocked(), true);
    QVERIFY(engine.lastError().isEmpty());
    QVERIFY(engine.listAccounts().isEmpty());
    QVERIFY(engine.balanceTracker() != nullptr);
    if (withClient)
        QCOMPARE(client.endpoint(), expectedUrl);

    // An endpoint with credentials reaches the client, which strips them.
    engine.setRpcEndpoint(QStringLiteral("http://user:pw@127.0.0.1:7/rpc"));
    if (withClient)
        QCOMPARE(client.endpoint(), QStringLiteral("http://127.0.0.1:7/rpc"));
}

void TestWalletEngine::openMissingStoreWritesSkeleton()
{
    TestEnv env;
    // The fake leaves the file alone, so what is on disk is the engine's own skeleton.
    FakePython fake(env, walletsReply({}));
    WalletEngine engine(nullptr);
    QSignalSpy unlocked(&engine, &WalletEngine::walletUnlocked);
    QSignalSpy locked(&engine, &WalletEngine::walletLocked);

    // Neither of the two folders exists yet, so openWallet() has to create them as well as the
    // file.
    const QString path = env.filePath(QStringLiteral("new/deeper/wallets.json"));
    QVERIFY(engine.openWallet(path));

    const QByteArray text = readAll(path);
    // Fixes the layout byte for byte: keys in sorted order, an indent of four spaces, an empty
    // array split over two lines and a final newline. Only the two timestamps may vary, and they
    // are captured for the comparison below.
    static const QRegularExpression shape(QStringLiteral(
        "^\\{\n"
        "    \"created_at\": \"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\",\n"
        "    \"default\": null,\n"
        "    \"format\": \"quorvel.wallets\",\n"
        "    \"updated_at\": \"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\",\n"
        "    \"version\": 2,\n"
        "    \"wallets\": \\[\n"
        "    \\]\n"
        "\\}\n$"));
    const QRegularExpressionMatch match = shape.match(QString::fromUtf8(text));
    QVERIFY2(match.hasMatch(), text.constData());
    // Both stamps must come from one reading of the clock; two readings could differ when a second
    // passes in between.
    QCOMPARE(match.captured(1), match.captured(2));
    QVERIFY(ownerOnly(path));

    // The store is initialized before it is listed, and opening causes no further calls.
    QCOMPARE(fake.ops(), QStringList({"init_store", "list_wallets"}));
    QVERIFY(engine.isLoaded());
    QVERIFY(!engine.isLocked());
    QCOMPARE(engine.walletFilePath(), QFileInfo(path).absoluteFilePath());
    QCOMPARE(engine.walletDirPath(), QFileInfo(path).absolutePath());
    // A successful open without the wallet lock is announced once as unlocked, with no locked
    // signal before it.
    QCOMPARE(unlocked.count(), 1);
    QCOMPARE(locked.count(), 0);
    QVERIFY(engine.lastError().isEmpty());

    // An existing file, even an empty one, is not rewritten by the first write.
    TestEnv other;
    FakePython again(other, walletsReply({}));
    const QString empty = other.writeFile(QStringLiteral("wallets.json"), QByteArray());
    WalletEngine second(nullptr);
    QVERIFY(second.openWallet(empty));
    QCOMPARE(readAll(empty), QByteArray());
}

void TestWalletEngine::openUnreadableStore_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("fakeReply");     // empty: the stand-in backend
    QTest::addColumn<bool>("takeBackupName");
    QTest::addColumn<bool>("expectOpen");
    QTest::addColumn<bool>("expectBackup");
    QTest::addColumn<QString>("errorStart");

    QTest::newRow("garbage recovered") << QByteArray("{not json") << QString() << false << true << true << QString();
    QTest::newRow("empty file recovered") << QByteArray() << QString() << false << true << true << QString();
    // Valid JSON, but an array at the top where the store needs an object, so it has to be
    // recovered like garbage.
    QTest::newRow("backup name taken") << QByteArray("[1, 2]") << QString() << true << true << true << QString();
    // The text is in capitals to show that the trigger for recovery is matched without regard to
    // case. The fake fails the second attempt too, so the backup exists although opening fails.
    QTest::newRow("trigger in capitals, backend keeps failing")
        << QByteArray("{}") << failureReply(QStringLiteral("FAILED TO PARSE WALLET STORE: nope")) << false << false
        << true
        << QStringLiteral("Recovered unreadable wallets.json to a fresh store, but backend initialization still "
                          "failed.\nBackup saved at: ");
    // An error that does not speak of the store's content must leave the file alone; moving a good
    // store aside because the disk is full would hide the user's wallets.
    QTest::newRow("other failure, no recovery")
        << QByteArray("{}") << failureReply(QStringLiteral("Disk quota exceeded")) << false << false << false
        << QStringLiteral("Disk quota exceeded");
}

void TestWalletEngine::openUnreadableStore()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, fakeReply);
    QFETCH(bool, takeBackupName);
    QFETCH(bool, expectOpen);
    QFETCH(bool, expectBackup);
    QFETCH(QString, errorStart);

    TestEnv env;
    std::unique_ptr<FakePython> fake;
    if (!fakeReply.isEmpty())
        fake = std::make_unique<FakePython>(env, fakeReply);
    const QString path = env.writeFile(QStringLiteral("store/wallets.json"), content);
    // Starts readable by everyone, so the owner-only checks at the end prove that backup and new
    // store were tightened and did not just inherit a strict mode.
    QFile::setPermissions(path, kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    const QDir dir = QFileInfo(path).absoluteDir();

    if (takeBackupName) {
        // Both the current and the next second, so a tick in between cannot dodge it.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (const QDateTime& at : {now, now.addSecs(1)}) {
            // Has to match the engine's own stamp format exactly, for example 20250131T093000Z;
            // otherwise the decoy would not collide with the real backup name.
            const QString stamp = at.toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
            env.writeFile(QStringLiteral("store/wallets.json.corrupt.%1.bak").arg(stamp), "taken");
        }
    }

    WalletEngine engine(nullptr);
    QSignalSpy errors(&engine, &WalletEngine::error);
    QCOMPARE(engine.openWallet(path), expectOpen);
    QCOMPARE(engine.isLoaded(), expectOpen);
    if (errorStart.isEmpty())
        QVERIFY2(engine.lastError().isEmpty(), qPrintable(engine.lastError()));
    else
        QVERIFY2(engine.lastError().startsWith(errorStart), qPrintable(engine.lastError()));

    // The optional group is the three-digit suffix used when the plain name is taken, as in
    // wallets.json.corrupt.20250131T093000Z-001.bak.
    static const QRegularExpression backupName(
        QStringLiteral("^wallets\\.json\\.corrupt\\.\\d{8}T\\d{6}Z(-\\d{3})?\\.bak$"));
    QStringList backups;
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files)) {
        // The decoys have valid backup names as well and are told apart by their content. If the
        // engine overwrote one, it would be counted here instead.
        if (backupName.match(info.fileName()).hasMatch() && readAll(info.filePath()) != "taken")
            backups.append(info.fileName());
    }
    // Without recovery the store must still hold its original bytes.
    if (!expectBackup) {
        QVERIFY2(backups.isEmpty(), qPrintable(backups.join(',')));
        QCOMPARE(readAll(path), content);
        return;
    }
    QCOMPARE(backups.size(), 1);
    // The stamp itself contains no hyphen, so a hyphen in the name means that the suffix was used.
    // It has to appear exactly when the plain names were taken.
    QCOMPARE(backups.first().contains(QLatin1Char('-')), takeBackupName);
    const QString backup = dir.filePath(backups.first());
    QCOMPARE(readAll(backup), content);
    QVERIFY(ownerOnly(backup));
    // The user needs the full path to find the old store again, so it belongs in the error text.
    if (!expectOpen)
        QVERIFY(engine.lastError().contains(backup));

    // Holds for the failing row too: the fresh store is written before the backend is tried a
    // second time.
    const QJsonObject fresh = QJsonDocument::fromJson(readAll(path)).object();
    QCOMPARE(fresh.value("format").toString(), QStringLiteral("quorvel.wallets"));
    QCOMPARE(fresh.value("wallets").toArray().size(), 0);
    QVERIFY(ownerOnly(path));
}

// Opens one store, lets the opening of a second one fail, and checks that the engine still shows
// and edits the first.
void TestWalletEngine::failedReopenKeepsPreviousStore()
{
    TestEnv env;
    const QString first = env.writeFile(QStringLiteral("a/wallets.json"),
                                        storeBytes({storeEntry("w-1", "Main", kAddressOne)}));
    const QString second = env.writeFile(QStringLiteral("b/wallets.json"), storeBytes({}));
    WalletEngine engine(nullptr);
    QVERIFY(engine.openWallet(first));
    QCOMPARE(engine.listAccounts().size(), 1);

    {
        FakePython fake(env, failureReply(QStringLiteral("Cannot lock the wallet store: busy.")));
        QSignalSpy locked(&engine, &WalletEngine::walletLocked);
        QSignalSpy unlocked(&engine, &WalletEngine::walletUnlocked);
        QVERIFY(!engine.openWallet(second));
        QCOMPARE(engine.lastError(), QStringLiteral("Cannot lock the wallet store: busy."));
        // The sum is zero only if neither signal came, so listeners never learn of an attempt that
        // changed nothing.
        QCOMPARE(locked.count() + unlocked.count(), 0);
    }
    QVERIFY(engine.isLoaded());
    QVERIFY(!engine.isLocked());
    QCOMPARE(engine.walletFilePath(), QFileInfo(first).absoluteFilePath());
    QCOMPARE(engine.listAccounts().first().accountId, QStringLiteral("w-1"));
    // The bridge is pointed back at the first store too.
    QVERIFY(engine.renameAccount(QStringLiteral("w-1"), QStringLiteral("Renamed")));
    QCOMPARE(engine.listAccounts().first().label, QStringLiteral("Renamed"));
    // Reads the file itself, because a correct list in memory would not show which store the
    // backend wrote to.
    QVERIFY(readAll(first).contains("Renamed"));
}

void TestWalletEngine::callRule_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("expected");

    // The details are "disk full" once trimmed, and the message already contains that text, so it
    // is not repeated.
    QTest::newRow("details inside message")
        << "reply" << R"({"ok":false,"error":{"message":"Bad store: disk full","details":"  disk full "}})"
        << "Bad store: disk full";
    QTest::newRow("details added")
        << "reply" << R"({"ok":false,"error":{"message":"Bad store","details":"disk full"}})"
        << "Bad store\n\nDetails: disk full";
    QTest::newRow("no message") << "reply" << R"({"ok":false})" << "Wallet backend operation failed.";
    // The string "true" is not the boolean, so the reply counts as failed and its result is not
    // used although it is filled.
    QTest::newRow("ok as text") << "reply" << R"({"ok":"true","result":{"algorithms":[1]}})"
                                << "Wallet backend operation failed.";
    QTest::newRow("output not JSON") << "nonjson" << QString()
                                     << "The Quorvel wallet backend returned an invalid response.\n\n"
                                        "Details: this is not json";
}

// Uses supportedAlgorithms() as a plain call without a store, so what is tested is how any reply
// becomes a result, an error text and a signal.
void TestWalletEngine::callRule()
{
    QFETCH(QString, mode);
    QFETCH(QString, reply);
    QFETCH(QString, expected);
    TestEnv env;
    FakePython fake(env, reply, mode);
    WalletEngine engine(nullptr);
    QSignalSpy errors(&engine, &WalletEngine::error);

    QVERIFY(engine.supportedAlgorithms().isEmpty());
    QCOMPARE(engine.lastError(), expected);
    // One failure gives one signal, with the same text that lastError() holds.
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(), expected);

    // The next successful call empties the text.
    fake.set(R"({"ok":true,"result":{"algorithms":[{"name":"ml_dsa_65"}]}})");
    QCOMPARE(engine.supportedAlgorithms().size(), 1);
    QVERIFY(engine.lastError().isEmpty());
    // Still one: clearing the text after a success is not announced as an error.
    QCOMPARE(errors.count(), 1);
}

void TestWalletEngine::poolThreadErrorsStayWithTheirTask()
{
    TestEnv env;
    FakePython fake(env, failureReply(QStringLiteral("node unreachable")));
    WalletEngine engine(nullptr);
    // Leaves an error text on the main thread to start with. The call in the task must not replace
    // it.
    engine.importAccount(QJsonObject());
    const QString mainError = engine.lastError();
    QVERIFY(!mainError.isEmpty());

    // Captures the engine by reference, which is sound because the test waits for the task before
    // the engine leaves scope.
    QFuture<QPair<QJsonObject, QString>> task = QtConcurrent::run([&engine] {
        QString error;
        const QJsonObject result = engine.fetchTransactionHistory(QJsonObject(), &error);
        return qMakePair(result, error);
    });
    // Blocks this thread without running its event loop, so the call in the task must finish
    // without waiting for anything to be handled here.
    task.waitForFinished();
    QVERIFY(task.result().first.isEmpty());
    // The failure reaches the task's caller through the out parameter, and that is the only place
    // where it appears.
    QCOMPARE(task.result().second, QStringLiteral("node unreachable"));
    // The main thread's last text is not replaced by a task's outcome.
    QCOMPARE(engine.lastError(), mainError);

    // On the engine's thread the same call sets it as always.
    QString error;
    QVERIFY(engine.transactionDetails(QStringLiteral("0xab"), &error).isEmpty());
    QCOMPARE(error, QStringLiteral("node unreachable"));
    QCOMPARE(engine.lastError(), QStringLiteral("node unreachable"));

    // "ok" without a result object: empty, and no error.
    fake.set(R"({"ok":true})");
    // An empty object alone does not mean failure. Callers have to look at the error text, which
    // this call empties although it still held the previous message.
    QVERIFY(engine.transactionDetails(QStringLiteral("0xab"), &error).isEmpty());
    QVERIFY(error.isEmpty());
    QVERIFY(engine.lastError().isEmpty());
}

void TestWalletEngine::lockRefusesWithoutBackendCall_data()
{
    QTest::addColumn<LockedOp>("op");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<QString>("expected");

    const QList<QPair<const char*, LockedOp>> ops = {
        {"createAccount", LockedOp::CreateAccount},   {"importWalletsFile", LockedOp::ImportWallets},
        {"removeAccount", LockedOp::RemoveAccount},   {"renameAccount", LockedOp::RenameAccount},
        {"setDefaultAccount", LockedOp::SetDefault},  {"exportSecretMaterial", LockedOp::ExportSecret},
        {"submitTransaction", LockedOp::Submit},      {"contractWrite", LockedOp::ContractWrite},
        {"reloadAccounts", LockedOp::Reload},
    };
    // Builds one row per operation, all on the shared locked engine. The row name is copied by
    // newRow(), so the temporary string may end with the statement.
    for (const auto& [name, op] : ops)
        QTest::newRow(qPrintable(QStringLiteral("locked %1").arg(name))) << op << true << kLocked;
    // Without a store createAccount() names the missing store, while import and submit, in the
    // next two rows, check the lock first and report that.
    QTest::newRow("not loaded createAccount") << LockedOp::CreateAccount << false
                                              << QStringLiteral("No wallet store is loaded.");
    QTest::newRow("not loaded importWalletsFile") << LockedOp::ImportWallets << false << kLocked;
    QTest::newRow("not loaded submitTransaction") << LockedOp::Submit << false << kLocked;
}

void TestWalletEngine::lockRefusesWithoutBackendCall()
{
    QFETCH(LockedOp, op);
    QFETCH(bool, loaded);
    QFETCH(QString, expected);
    std::unique_ptr<TestEnv> freshEnv;
    std::unique_ptr<WalletEngine> freshEngine;
    // The first row that needs the locked engine builds it, and later rows reuse it. This works
    // because a refused operation changes nothing. When a single row is run alone, it still gets
    // its engine.
    if (loaded && !m_lockedEngine) {
        m_lockedEnv = std::make_unique<TestEnv>();
        // Ends with this block, after the engine has loaded its one account. The fake further down
        // takes its place for the operation itself.
        FakePython opener(*m_lockedEnv, walletsReply({QJsonObject{{"wallet_id", "w-1"}, {"address", kAddressOne}}}));
        m_lockedEngine = std::make_unique<WalletEngine>(nullptr);
        QVERIFY(m_lockedEngine->openWallet(m_lockedEnv->filePath(QStringLiteral("wallets.json"))));
        QCOMPARE(m_lockedEngine->listAccounts().size(), 1);
        // Locks by an explicit call, so the switch in the settings and a password are not needed
        // for this table.
        m_lockedEngine->lockWallet();
    }
    if (!loaded) {
        freshEnv = std::make_unique<TestEnv>();
        freshEngine = std::make_unique<WalletEngine>(nullptr);
    }
    const TestEnv& env = loaded ? *m_lockedEnv : *freshEnv;
    WalletEngine& engine = loaded ? *m_lockedEngine : *freshEngine;
    // Holds for both kinds of engine, since one without a store also starts locked.
    QVERIFY(engine.isLocked());
    FakePython fake(env, walletsReply({}));
    // The opener logged its calls to the same file for the shared environment; left there, they
    // would look like calls made by the refused operation.
    fake.clearLog();
    QSignalSpy errors(&engine, &WalletEngine::error);
    QSignalSpy added(&engine, &WalletEngine::accountAdded);

    const QJsonObject request{{"from_address", kAddressOne}, {"to_address", kAddressTwo}, {"amount", "1"}};
    QString taskError;
    bool failed = false;
    // Operations show failure in different ways: false, an account without an id, or an empty
    // object. Each case turns its own way into one flag.
    switch (op) {
    case LockedOp::CreateAccount:
        failed = engine.createAccount(QStringLiteral("New"), 4099).accountId.isEmpty();
        break;
    case LockedOp::ImportWallets:
        failed = !engine.importWalletsFile(env.filePath(QStringLiteral("other.json")), true);
        break;
    case LockedOp::RemoveAccount:
        failed = !engine.removeAccount(QStringLiteral("w-1"));
        break;
    case LockedOp::RenameAccount:
        failed = !engine.renameAccount(QStringLiteral("w-1"), QStringLiteral("x"));
        break;
    case LockedOp::SetDefault:
        failed = engine.setDefaultAccount(QStringLiteral("w-1")).accountId.isEmpty();
        break;
    case LockedOp::ExportSecret:
        failed = !engine.exportSecretMaterial(QStringLiteral("w-1"), env.filePath(QStringLiteral("secret.json")));
        break;
    case LockedOp::Submit:
        // Calls that can run on a pool thread also hand the text to their caller, so both the
        // empty result and the out parameter must agree.
        failed = engine.submitTransaction(request, &taskError).isEmpty() && taskError == expected;
        break;
    case LockedOp::ContractWrite:
        failed = engine.contractWrite(request, &taskError).isEmpty() && taskError == expected;
        break;
    case LockedOp::Reload:
        failed = !engine.reloadAccounts(true);
        break;
    }
    QVERIFY(failed);
    QCOMPARE(engine.lastError(), expected);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(added.count(), 0);
    // The heart of the table: the refusal comes from the engine before any process is started, so
    // secrets are not touched while it is locked.
    QCOMPARE(fake.ops(), QStringList());
    // A locked engine hides its list, although the shared one had loaded an account before it was
    // locked.
    QVERIFY(engine.listAccounts().isEmpty());

    // A send run on a pool thread meets the same lock.
    if (op == LockedOp::Submit) {
        QString poolError;
        // References to locals are captured, so the wait in the same statement has to end before
        // they go out of scope.
        QtConcurrent::run([&] { return engine.submitTransaction(request, &poolError); }).waitForFinished();
        QCOMPARE(poolError, expected);
        QCOMPARE(fake.ops(), QStringList());
    }
}

// Feeds hand-made listings to one engine and checks what each reload adds, updates and removes,
// and in which order.
void TestWalletEngine::reloadSignalOrder()
{
    TestEnv env;
    FakePython fake(env, walletsReply({}));
    WalletEngine engine(nullptr);
    QObject context;
    QStringList* events = recordAccountSignals(engine, &context);
    QList<int> listedDuringSignal;
    // Notes how long the list is at the moment of each signal. A handler may read the engine back,
    // so it must already see the complete new list.
    connect(&engine, &WalletEngine::accountAdded, &context,
            [&] { listedDuringSignal.append(engine.listAccounts().size()); });

    QVERIFY(engine.openWallet(env.filePath(QStringLiteral("wallets.json"))));
    QVERIFY(events->isEmpty());

    // Has an address but no id; the address then serves as the id.
    QJsonObject noId{{"address", "quor1noid"}, {"label", "No id"}};
    // Five entries give four accounts, because the bare number 7 is not an object and is dropped.
    // The ids "a" and "A" stay two different accounts.
    fake.set(walletsReply({QJsonObject{{"wallet_id", "b"}}, QJsonObject{{"wallet_id", "a"}}, 7, noId,
                           QJsonObject{{"wallet_id", "A"}, {"algorithm_id", 4098}}}));
    QVERIFY(engine.reloadAccounts(true));
    // Added signals follow the order of the reply and are not sorted.
    QCOMPARE(*events, QStringList({"added:b", "added:a", "added:quor1noid", "added:A"}));
    // Four each time, also during the first signal: the list is replaced as a whole before
    // anything is announced.
    QCOMPARE(listedDuringSignal, QList<int>({4, 4, 4, 4}));
    const WalletAccount withoutId = engine.getAccount(QStringLiteral("quor1noid"));
    QCOMPARE(withoutId.address, QStringLiteral("quor1noid"));
    // Missing algorithm fields become 0 and an empty name instead of a guessed default.
    QCOMPARE(withoutId.algId, 0);
    QVERIFY(withoutId.algName.isEmpty());
    QCOMPARE(engine.getAccount(QStringLiteral("A")).algId, 4098);

    // Gone ids in ascending order, all before the updated and added ones.
    events->clear();
    fake.set(walletsReply({QJsonObject{{"wallet_id", "c"}}, QJsonObject{{"wallet_id", "A"}}}));
    QVERIFY(engine.reloadAccounts(true));
    // The old ids were b, a, quor1noid and A. Three are gone and come sorted; c and A then follow
    // in the order of the reply.
    QCOMPARE(*events, QStringList({"removed:a", "removed:b", "removed:quor1noid", "added:c", "updated:A"}));

    // A failed listing changes nothing and says nothing.
    events->clear();
    fake.set(failureReply(QStringLiteral("store busy")));
    // Two accounts must remain afterwards. Treating a failed listing as an empty one would
    // announce both as removed.
    QVERIFY(!engine.reloadAccounts(true));
    QVERIFY(events->isEmpty());
    QCOMPARE(engine.listAccounts().size(), 2);
}

void TestWalletEngine::createReplyWithoutWalletIsFailure()
{
    TestEnv env;
    FakePython fake(env, walletsReply({}));
    WalletEngine engine(nullptr);
    QVERIFY(engine.openWallet(env.filePath(QStringLiteral("wallets.json"))));
    QSignalSpy errors(&engine, &WalletEngine::error);

    // The backend reports success but names no wallet. Trusting the flag alone would give the
    // caller an empty account without an error.
    fake.set(R"({"ok":true,"result":{}})");
    const WalletAccount account = engine.createAccount(QStringLiteral("Main"), 4099);
    QVERIFY(account.accountId.isEmpty());
    QVERIFY(account.address.isEmpty());
    QVERIFY(!engine.lastError().isEmpty());
    QCOMPARE(errors.count(), 1);
}

void TestWalletEngine::accountsAndBalancesFollowTheStore()
{
    TestEnv env;
    TestRpcNode node;
    node.setResult(QStringLiteral("sync.getStatus"), false);
    // The hexadecimal text 0x2a is 42, the amount expected below, so the test covers the parsing
    // of the prefix as well.
    node.setHandler(QStringLiteral("state.getBalance"), [](const QJsonValue&) { return QJsonValue("0x2a"); });
    QuorvelRpcClient client;
    client.setEndpoint(node.url().toString());
    WalletEngine engine(&client);
    // Short enough for several rounds within the waits of this test. It is set before the store is
    // opened, so polling starts at this pace.
    engine.balanceTracker()->setPollingInterval(50);
    QObject context;
    QStringList* events = recordAccountSignals(engine, &context);
    QSignalSpy balances(&engine, &WalletEngine::balanceUpdated);

    const QString store = env.filePath(QStringLiteral("wallets.json"));
    QVERIFY(engine.openWallet(store));
    QVERIFY(engine.listAccounts().isEmpty());

    const WalletAccount main = engine.createAccount(QStringLiteral("Main"), 4098);
    QVERIFY2(main.address.startsWith(QStringLiteral("quor1")), qPrintable(engine.lastError()));
    QCOMPARE(main.algName, QStringLiteral("sphincs_shake_128s"));
    QCOMPARE(*events, QStringList({"added:" + main.accountId}));
    // 7 is not an algorithm id used elsewhere here, and the new account comes out as ml_dsa_65
    // instead of being refused.
    const WalletAccount spare = engine.createAccount(QStringLiteral("Spare"), 7);
    QCOMPARE(spare.algName, QStringLiteral("ml_dsa_65"));
    QCOMPARE(engine.listAccounts().size(), 2);

    // Both addresses are polled, and the engine relays the tracker's news.
    QTRY_VERIFY(balances.count() >= 2);
    QCOMPARE(engine.getBalance(main.address).amount, quint64(42));
    QCOMPARE(engine.getBalance(spare.address).amount, quint64(42));

    events->clear();
    QVERIFY(engine.renameAccount(spare.accountId, QStringLiteral("Savings")));
    // A rename reloads the whole list, so the unchanged account is reported as updated too.
    // Listeners must accept an update that brings nothing new.
    QCOMPARE(*events, QStringList({"updated:" + main.accountId, "updated:" + spare.accountId}));
    QCOMPARE(engine.getAccount(spare.accountId).label, QStringLiteral("Savings"));
    QVERIFY(engine.setDefaultAccount(spare.accountId).isDefault);
    QVERIFY(engine.getAccount(spare.accountId).isDefault);
    QCOMPARE(engine.exportPublicInfo(main.accountId).value("address").toString(), main.address);

    const QString backup = env.filePath(QStringLiteral("main-secret.json"));
    QVERIFY2(engine.exportSecretMaterial(main.accountId, backup), qPrintable(engine.lastError()));
    QVERIFY(QFileInfo::exists(backup));
    // Never onto the live store.
    const QByteArray before = readAll(store);
    // Writing the export there would replace all wallets with a single one. The bytes are compared
    // as well, because a refusal after the file was opened for writing would come too late.
    QVERIFY(!engine.exportSecretMaterial(main.accountId, store));
    QVERIFY(engine.lastError().contains(QStringLiteral("live wallet store")));
    QCOMPARE(readAll(store), before);

    // A refused change leaves list and signals alone.
    events->clear();
    QVERIFY(!engine.renameAccount(QStringLiteral("no-such-id"), QStringLiteral("x")));
    QVERIFY(!engine.lastError().isEmpty());
    QVERIFY(events->isEmpty());

    QVERIFY(engine.removeAccount(spare.accountId));
    // The removal is announced first, then the remaining account is updated by the same reload.
    QCOMPARE(*events, QStringList({"removed:" + spare.accountId, "updated:" + main.accountId}));
    QVERIFY(engine.removeAccount(main.accountId));
    QVERIFY(engine.listAccounts().isEmpty());

    // With no account left the tracker stops, and keeps the last amounts.
    QTest::qWait(100);
    const int polled = node.requestCount(QStringLiteral("state.getBalance"));
    // Six intervals of 50 ms; a tracker still running would have asked again within that time.
    QTest::qWait(300);
    QCOMPARE(node.requestCount(QStringLiteral("state.getBalance")), polled);
    // Both addresses keep their last amount although their accounts are gone, so getBalances() is
    // no list of current accounts.
    QCOMPARE(engine.getBalances().size(), 2);
}

void TestWalletEngine::lockedOpenPollsNothingUntilUnlocked()
{
    TestEnv env;
    // Has to come before openWallet(), which reads the switch to decide whether the store ends up
    // locked.
    enableWalletLock();
    TestRpcNode node;
    node.setResult(QStringLiteral("sync.getStatus"), false);
    // Plain decimal text here, next to the hexadecimal form in the test before; both have to be
    // understood.
    node.setResult(QStringLiteral("state.getBalance"), QStringLiteral("1000"));
    QuorvelRpcClient client;
    client.setEndpoint(node.url().toString());
    WalletEngine engine(&client);
    engine.balanceTracker()->setPollingInterval(50);
    QSignalSpy locked(&engine, &WalletEngine::walletLocked);
    QSignalSpy unlocked(&engine, &WalletEngine::walletUnlocked);
    QSignalSpy errors(&engine, &WalletEngine::error);

    const QString store = env.writeFile(QStringLiteral("wallets.json"),
                                        storeBytes({storeEntry("w-1", "Main", kAddressOne)}));
    // Opening succeeds although the engine ends locked: true means that the store was loaded, not
    // that its accounts can be used.
    QVERIFY(engine.openWallet(store));
    QVERIFY(engine.isLoaded());
    QVERIFY(engine.isLocked());
    QCOMPARE(locked.count(), 1);
    QCOMPARE(unlocked.count(), 0);
    QVERIFY(engine.listAccounts().isEmpty());
    // An explicit refresh must be as silent as the timer while locked. Any request would tell the
    // node which addresses the wallet holds.
    engine.refreshBalances();
    QTest::qWait(300);
    QCOMPARE(node.requestCount(), 0);

    QVERIFY(!engine.unlockWallet(QStringLiteral("wrong password")));
    QCOMPARE(engine.lastError(), QStringLiteral("Wallet password is incorrect."));
    QVERIFY(engine.isLocked());
    QCOMPARE(errors.count(), 1);

    QVERIFY(engine.unlockWallet(kPassword));
    QCOMPARE(unlocked.count(), 1);
    QCOMPARE(engine.listAccounts().size(), 1);
    QTRY_COMPARE(engine.getBalance(kAddressOne).amount, quint64(1000));
    // Unlocking again changes nothing.
    QVERIFY(engine.unlockWallet(QString()));
    QCOMPARE(unlocked.count(), 1);
    QVERIFY(engine.lastError().isEmpty());

    engine.lockWallet();
    // The second call finds the engine locked and does nothing. The count of 2 is made up of the
    // locked open and the first call.
    engine.lockWallet();
    QCOMPARE(locked.count(), 2);
    QVERIFY(engine.listAccounts().isEmpty());
    QTest::qWait(100);
    // Taken after a pause, for the reason given in the test before: a late answer must not count
    // as new polling.
    const int polled = node.requestCount();
    engine.refreshBalances();
    QTest::qWait(300);
    QCOMPARE(node.requestCount(), polled);
    // Locking hides the accounts but does not drop amounts that are already known.
    QCOMPARE(engine.getBalance(kAddressOne).amount, quint64(1000));

    // A re-open of an unlocked engine with the switch on ends locked.
    QVERIFY(engine.unlockWallet(kPassword));
    // The earlier unlock does not carry over; every open applies the switch anew, and this gives
    // the third locked signal.
    QVERIFY(engine.openWallet(store));
    QVERIFY(engine.isLocked());
    QCOMPARE(locked.count(), 3);
}

void TestWalletEngine::changePasswordRules()
{
    TestEnv env;
    WalletEngine engine(nullptr);
    QSignalSpy errors(&engine, &WalletEngine::error);

    // Seven characters, one below the limit; the next call passes with exactly eight.
    QVERIFY(!engine.changePassword(QString(), QStringLiteral("1234567")));
    QCOMPARE(engine.lastError(), QStringLiteral("Password must be at least 8 characters."));
    // Without a stored verifier the current password is not asked for.
    QVERIFY(engine.changePassword(QStringLiteral("ignored"), QStringLiteral("12345678")));
    QVERIFY(engine.lastError().isEmpty());
    QVERIFY(WalletSecuritySettings::verifyTransferPassword(QStringLiteral("12345678")));

    // Now a verifier is stored, so the current password counts, and a wrong one must leave the old
    // password in force.
    QVERIFY(!engine.changePassword(QStringLiteral("not it"), kPassword));
    QCOMPARE(engine.lastError(), QStringLiteral("Current password is incorrect."));
    QVERIFY(engine.changePassword(QStringLiteral("12345678"), kPassword));
    QVERIFY(WalletSecuritySettings::verifyTransferPassword(kPassword));
    QVERIFY(!WalletSecuritySettings::verifyTransferPassword(QStringLiteral("12345678")));
    // The two refusals only; the successful changes add no error signal.
    QCOMPARE(errors.count(), 2);
    // The lock switch is the settings screen's, never touched here.
    QVERIFY(!WalletSecuritySettings::walletEncryptionEnabled());
}

void TestWalletEngine::contactsValidatedByBackend()
{
    TestEnv env;
    WalletEngine engine(nullptr);
    QVERIFY(engine.openWallet(env.filePath(QStringLiteral("wallets.json"))));
    QSignalSpy added(&engine, &WalletEngine::contactAdded);
    QSignalSpy updated(&engine, &WalletEngine::contactUpdated);
    QSignalSpy errors(&engine, &WalletEngine::error);

    QVERIFY(engine.addContact(QStringLiteral("Alice"), kAddressOne, QStringLiteral("friend")));
    QCOMPARE(added.count(), 1);
    QVERIFY(engine.lastError().isEmpty());
    // The book lies beside the store that was opened, so an engine needs a loaded store before
    // contacts have a place to go.
    QVERIFY(QFile::exists(env.filePath(QStringLiteral("address_book.json"))));

    // The address looks right to the book itself, so this refusal shows that the backend was asked
    // as well.
    QVERIFY(!engine.addContact(QStringLiteral("Mallory"), kBadChecksum, QString()));
    QCOMPARE(engine.lastError(), QStringLiteral("Invalid Quorvel address."));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(engine.listContacts(QString()).size(), 1);

    // The book's own refusals come with an empty last error and no signal.
    QVERIFY(!engine.addContact(QStringLiteral("Alice again"), kAddressOne, QString()));
    QVERIFY(engine.lastError().isEmpty());
    // An update never creates a contact; the address is valid but not in the book.
    QVERIFY(!engine.updateContact(kAddressTwo, QStringLiteral("Bob"), QString()));
    QVERIFY(engine.lastError().isEmpty());
    QCOMPARE(errors.count(), 1);
    QCOMPARE(added.count(), 1);

    QVERIFY(engine.updateContact(kAddressOne, QStringLiteral("Alice B."), QString()));
    QCOMPARE(updated.count(), 1);

    // Reading and removing need no unlocked store.
    engine.lockWallet();
    // The search ignores case, as the stored label is "Alice B.".
    QCOMPARE(engine.listContacts(QStringLiteral("ALICE")).size(), 1);

    // Import: rows checked by the backend; never written onto the live store.
    const QString csv = env.writeFile(QStringLiteral("in.csv"),
                                      "label,address,note\nBob," + kAddressTwo.toUtf8() + ",x\nEve," +
                                          kBadChecksum.toUtf8() + ",y\n");
    // Of three lines the header is neither imported nor skipped, Bob is taken, and Eve's address
    // fails the backend check. One bad row does not fail the whole import.
    const ContactImportResult imported = engine.importContactsFile(csv, false);
    QVERIFY(imported.ok);
    QCOMPARE(imported.imported, 1);
    QCOMPARE(imported.skipped, 1);
    // An export to the path of the store must be refused, and the file is read afterwards to show
    // that it still is a store.
    const ContactExportResult onStore = engine.exportContactsFile(engine.walletFilePath());
    QVERIFY(!onStore.ok);
    QVERIFY(!onStore.error.isEmpty());
    QCOMPARE(QJsonDocument::fromJson(readAll(engine.walletFilePath())).object().value("format").toString(),
             QStringLiteral("quorvel.wallets"));

    QVERIFY(engine.removeContact(kAddressOne));
    // Bob from the import is what remains.
    QCOMPARE(engine.listContacts(QString()).size(), 1);
}

// The two modes differ in what the backend leaves behind: a crash gives no output to quote, while
// nonsense is added to the message as details.
void TestWalletEngine::contactBackendFailure_data()
{
    QTest::addColumn<bool>("update");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("expected");

    const QString invalid = QStringLiteral("The Quorvel wallet backend returned an invalid response.");
    QTest::newRow("add, backend crashes") << false << "crash" << invalid;
    QTest::newRow("update, backend prints nonsense") << true << "nonjson"
                                                     << invalid + "\n\nDetails: this is not json";
}

void TestWalletEngine::contactBackendFailure()
{
    QFETCH(bool, update);
    QFETCH(QString, mode);
    QFETCH(QString, expected);
    TestEnv env;
    WalletEngine engine(nullptr);
    QVERIFY(engine.openWallet(env.filePath(QStringLiteral("wallets.json"))));
    QVERIFY(engine.addContact(QStringLiteral("Alice"), kAddressOne, QString()));
    // Kept to compare the whole file at the end, which would also reveal a rewrite with the same
    // contact in it.
    const QByteArray book = readAll(env.filePath(QStringLiteral("address_book.json")));

    FakePython fake(env, QString(), mode);
    QSignalSpy errors(&engine, &WalletEngine::error);
    // Watches the signal that belongs to the operation of this row; the wrong one would stay at
    // zero whatever happened.
    QSignalSpy changed(&engine, update ? &WalletEngine::contactUpdated : &WalletEngine::contactAdded);
    const bool result = update ? engine.updateContact(kAddressOne, QStringLiteral("Alice B."), QString())
                               : engine.addContact(QStringLiteral("Bob"), kAddressTwo, QString());
    QVERIFY(!result);
    QCOMPARE(engine.lastError(), expected);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(changed.count(), 0);

    // A replacing import that cannot reach the backend must not empty the book.
    const QString csv = env.writeFile(QStringLiteral("in.csv"), "Bob," + kAddressTwo.toUtf8() + ",x\n");
    // With true the import replaces the book. The rows must therefore be checked before the old
    // contacts are dropped, or a dead backend would turn every row into a skipped one and leave
    // nothing.
    const ContactImportResult imported = engine.importContactsFile(csv, true);
    QVERIFY(!imported.ok);
    QCOMPARE(imported.error, expected);
    QCOMPARE(engine.listContacts(QString()).size(), 1);
    QCOMPARE(readAll(env.filePath(QStringLiteral("address_book.json"))), book);
}

// Runs with QCoreApplication and needs no display. It still gives the event loop that the polling
// tests depend on.
QTEST_GUILESS_MAIN(TestWalletEngine)
#include "tst_engine.moc"
