/*
 * Drives the contract call screen, ContractInteractionWidget, and the parsers in
 * ContractCallInput, finding child widgets by object name and clicking or typing as a user would.
 * Fixture puts the screen on a scripted backend whose requests are counted and read back; Road
 * puts it on a local chain node behind a relay that spoils replies, with an activity database and
 * a monitor. Boxes go to a ScriptedPrompt, so an answer has to be queued before the press that
 * raises its box. Results that come later through the event loop are awaited for up to kWaitMs,
 * and what must not happen is checked after a short wait or a later event.
 */
#include "ChainWallet.h"
#include "FaultRelay.h"
#include "LeftIntent.h"
#include "RequestsOut.h"
#include "SendIntents.h"
#include "SendRoadTexts.h"
#include "TransactionMonitor.h"
#include "TransactionStates.h"
#include "WalletDatabase.h"
#include "ContractCallInput.h"
#include "ContractInteractionWidget.h"
#include "QuorvelRpcClient.h"
#include "ScriptedBackend.h"
#include "ScopedEnv.h"
#include "ScriptedPrompt.h"
#include "SettingsKeys.h"
#include "TestEnv.h"
#include "WalletEngine.h"
#include "WalletSecuritySettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

#include <memory>

namespace {

// set stands first, and a screen given this ABI with no method chosen works with set. The refusal
// rows rely on that: they fill in arguments but pick no method, and still expect "set takes 2
// arguments (key, value)".
const QString kKvAbi = QStringLiteral(
    R"([{"type":"function","name":"set","inputs":[{"name":"key","type":"string"},{"name":"value","type":"string"}],)"
    R"("outputs":[]},)"
    R"({"type":"function","name":"get","inputs":[{"name":"key","type":"string"}],)"
    R"("outputs":[{"name":"","type":"string"}]}])");
// Stored as the transfer password by the tests that switch protection on. The wrong answer used
// there is "not it", so the two must stay different.
const QString kPassword = QStringLiteral("correct horse 17");
// Upper limit of a wait in milliseconds. The waits end as soon as their condition holds, so a
// larger value costs time only in failing runs. The scripted delays of 1000 and 1500 must stay
// well below it.
constexpr int kWaitMs = 30000;

// Gives expected JSON the same type as a request field, so the two compare by content and not by
// spacing or key order. The text must be an array or an object: Qt answers object() with an empty
// object for anything else, so a mistyped expectation would turn into {}.
QJsonValue json(const QString& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

// What a write signs, in form order.
const QStringList kCallInputs{"recentCombo", "addressEdit", "abiEdit", "methodCombo", "argsEdit",
                              "rawModeCheck", "rawPayloadEdit", "walletCombo", "chainIdEdit", "maxFeeEdit"};

// The call inputs that take nothing typed or chosen now: read-only editors, disabled choices.
QStringList lockedInputs(const QWidget* screen)
{
    // Names are collected in the order of kCallInputs, so a fully held form equals that list
    // exactly and a free one equals an empty list.
    QStringList locked;
    for (const QString& name : kCallInputs) {
        // Each listed name has to exist on the screen, because the pointer is used below without a
        // null check. Renaming a widget means changing kCallInputs too.
        const auto* input = screen->findChild<QWidget*>(name);
        const auto* line = qobject_cast<const QLineEdit*>(input);
        const auto* text = qobject_cast<const QPlainTextEdit*>(input);
        // A read-only editor is still enabled, so editors are asked for isReadOnly and the combo
        // and check boxes, which have no such state, for isEnabled. An editor that is disabled but
        // not read-only would count as free here.
        if (line ? line->isReadOnly() : text ? text->isReadOnly() : !input->isEnabled())
            locked.append(name);
    }
    return locked;
}

// The stand-in backend behind the fake interpreter with its encodings slowed: a write
// pressed meanwhile waits for its call data.
struct SlowEncoding
{
    // Replaces the interpreter for backend calls made while this object lives, so it has to be
    // created before the edit whose encoding should be slow.
    ScopedEnv python{"QUORVEL_WALLET_PYTHON", TestEnv::fakePython().toLocal8Bit()};
    ScopedEnv mode{"FAKE_PY_MODE", "passthrough"};
    // Delays are listed by operation name. Only the call encoding is held, for 1500 ms; the write
    // that follows it is not in the list.
    ScopedEnv delays{"FAKE_PY_DELAYS", R"({"preview_contract_call":1500})"};
};

// One contract screen on an engine whose backend is the stand-in behind a
// scripted interpreter, with one account as the signer.
struct Fixture
{
    // Members are built from top to bottom and need that order: the backend is placed in the
    // directory of env, and the engine is given a pointer to rpc.
    TestEnv env;
    ScriptedBackend backend{env.path()};
    QuorvelRpcClient rpc;
    WalletEngine engine{&rpc};
    ScriptedPrompt prompt;
    WalletAccount signer;
    // Null until make() is called. It stands last so that it is destroyed first, while the engine
    // it points to and the prompt that receives its boxes still exist.
    std::unique_ptr<ContractInteractionWidget> widget;

    // Opens a wallet file in the test's own data directory. Without an account the signer stays
    // default-constructed, which is enough for tests that only look at the ABI list.
    explicit Fixture(bool withAccount = true)
    {
        engine.openWallet(QDir(env.dataDir()).filePath(QStringLiteral("wallets.json")));
        if (withAccount)
            signer = engine.createAccount(QStringLiteral("Signer"), 4099);
    }

    // Kept apart from the constructor so that a test can first store settings and script the
    // backend; recentContracts needs its list stored before the screen reads it. The fixture owns
    // the screen, and a second call would destroy the first one.
    ContractInteractionWidget* make()
    {
        widget = std::make_unique<ContractInteractionWidget>(&engine);
        return widget.get();
    }

    // Needs make() to have run. The result is null when no child has both this name and this type,
    // and the helpers below use it unchecked, so a wrong name crashes the test instead of failing
    // a comparison.
    template <typename T>
    T* child(const char* name) const
    {
        return widget->findChild<T*>(QLatin1String(name));
    }
    QLineEdit* line(const char* name) const { return child<QLineEdit>(name); }
    QPlainTextEdit* text(const char* name) const { return child<QPlainTextEdit>(name); }
    QString output() const { return text("outputView")->toPlainText(); }
    void click(const char* name) const { child<QPushButton>(name)->click(); }
    // Copies the whole list in order, keeping repeats and empty names, since abiMethodList expects
    // both to be shown.
    QStringList methods() const
    {
        QStringList names;
        auto* combo = child<QComboBox>("methodCombo");
        for (int i = 0; i < combo->count(); ++i)
            names.append(combo->itemText(i));
        return names;
    }

    // A KV call ready to go: address, ABI, method and arguments.
    void fillKvCall(const QString& method, const QString& args)
    {
        line("addressEdit")->setText(QStringLiteral("quor1kvcontract"));
        text("abiEdit")->setPlainText(kKvAbi);
        // The method can only be picked once the ABI above has filled the list, so these two lines
        // cannot change places.
        child<QComboBox>("methodCombo")->setCurrentText(method);
        // The arguments go in last. On a fresh screen they are still empty until here, and 0
        // values fit neither set, which takes 2, nor get, which takes 1, so no encoding is asked
        // for half a call. The test that counts exactly two encodings depends on this.
        text("argsEdit")->setPlainText(args);
    }
    // The preview is encoded on the pool; true once the latest one is shown.
    bool previewSettled() const
    {
        // Looks only at the ending that marks an encoding still out, so a failure text or an
        // "unavailable" text counts as settled too. It returns false after kWaitMs, which callers
        // have to check.
        return QTest::qWaitFor([this]() { return !output().endsWith(QStringLiteral("Encoding...")); }, kWaitMs);
    }

    // Each entry reads "kind:title", such as "question:Confirm Contract Transaction", in the order
    // the boxes appeared.
    QStringList promptTitles() const { return prompt.kindsAndTitles(); }
};

// The Contracts tab on the road of a send: the local chain node behind a relay that can
// lose its replies, an activity database and a monitor (started by the test when it wants).
struct Road
{
    // Declared first so that it outlives the screen and the monitor, which may still raise or wait
    // for something while they are taken down.
    ScriptedPrompt prompt;
    ChainWallet w;
    // An initialiser and not a line in the constructor body, because setUp() has to run before
    // relay on the next line asks the node for its address.
    bool ready = w.setUp();
    FaultRelay relay{w.node.url()};
    // The same file that exec() opens by its own connection, so a trigger made there acts on the
    // wallet's writes.
    WalletDatabase database{w.env.filePath(QStringLiteral("wallet.db"))};
    TransactionMonitor monitor{&w.rpc, &database};
    // Last member, so first destroyed: it holds pointers to the engine, rpc, database and monitor
    // declared above it.
    ContractInteractionWidget widget{&w.engine};

    Road()
    {
        QVERIFY(ready);
        QVERIFY(relay.isRunning());
        // Only the wallet's traffic goes through the relay. Tests that ask w.node directly get the
        // node's own state, whatever happened to the replies on the way to the wallet.
        w.engine.setRpcEndpoint(relay.url().toString());
        QVERIFY(database.initialize());
        // A short interval, so that the monitor's findings show up well within the limit of the
        // tests' waits.
        monitor.setPollInterval(200);
        // This call is what makes the screen record its writes and follow them. Fixture does not
        // make it, so writes there run without a database and leave no row.
        widget.setSendRoad(&w.rpc, &database, &monitor);
    }

    // A KV write of `value` at the typed max fee.
    void fill(const QString& value, const QString& maxFee)
    {
        widget.findChild<QLineEdit*>(QStringLiteral("addressEdit"))->setText(LocalChainNode::kvContractAddress());
        setMaxFee(maxFee);
        widget.findChild<QPlainTextEdit*>(QStringLiteral("abiEdit"))->setPlainText(kKvAbi);
        widget.findChild<QComboBox*>(QStringLiteral("methodCombo"))->setCurrentText(QStringLiteral("set"));
        // The value is put into the JSON text as it is, so it must not hold quotes or backslashes.
        // "teal" gives ["colour","teal"].
        widget.findChild<QPlainTextEdit*>(QStringLiteral("argsEdit"))
            ->setPlainText(QStringLiteral(R"(["colour","%1"])").arg(value));
    }
    // Separate from fill() so that a test can change the fee alone between two presses and leave
    // the other details of the write equal.
    void setMaxFee(const QString& fee) { widget.findChild<QLineEdit*>(QStringLiteral("maxFeeEdit"))->setText(fee); }
    void write() { widget.findChild<QPushButton*>(QStringLiteral("writeButton"))->click(); }
    // Empty while no box has appeared, which lets a test poll it from the moment of the press.
    QString last() const { return prompt.calls.isEmpty() ? QString() : prompt.calls.last().title; }
    QString status() const { return widget.findChild<QLabel*>(QStringLiteral("statusLabel"))->text(); }
    // Asked of the node itself, so it shows what arrived even when the wallet was told nothing.
    // Alice starts at nonce 0 and writes not yet mined count as well, so the value is the number
    // of her transactions the node has taken.
    qint64 onNode() const { return w.node.nonce(w.alice.address, true); }
    // The one row has left the unknown states: the monitor found it on the node.
    bool foundOnNode()
    {
        // Exactly one row is required: a write recorded twice would keep this false and let the
        // wait run out. A row whose hash is still a placeholder does not count as found either.
        const QList<WalletTx> rows = database.listTransactions(QString());
        return rows.size() == 1 && !SendIntents::isPlaceholder(rows.at(0).txid)
            && !SendIntents::isUnresolvedState(rows.at(0).state);
    }
    // Runs `sql` on wallet.db beside the wallet's own connection.
    bool exec(const QString& sql)
    {
        bool ok = false;
        {
            // The connection and its query live in an inner block so that both are gone before
            // removeDatabase() below. Qt warns about a connection still in use and leaves its
            // queries invalid otherwise. The name of its own keeps it apart from the wallet's
            // connection.
            QSqlDatabase side = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("side"));
            side.setDatabaseName(w.env.filePath(QStringLiteral("wallet.db")));
            QSqlQuery query(side);
            ok = side.open() && query.exec(sql);
            // The reason is printed here because callers only see false, and a mistake in the SQL
            // would otherwise look like a refusal by the database.
            if (!ok)
                qWarning() << query.lastError().text();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("side"));
        return ok;
    }
    // What a wallet that died mid-send leaves: Alice paying Bob 1 QVL at nonce 0, never sent.
    bool leaveTransfer()
    {
        // Alice's nonce 0 is held by a row the node knows nothing about. The 40 is a height: with
        // the confirmation threshold of 3 set in refusalBehindAHeldNonceSaysWhy it gives the 43
        // named in the text expected there.
        const LeftIntent left{QStringLiteral("held"), w.alice.accountId, w.alice.address, w.bob.address,
                              qint64(ChainWallet::kQvl), 0, 40, QString()};
        // An empty result means that the row was not written, and the test must stop there, since
        // nothing would hold the nonce.
        return !left.writeTo(database).isEmpty();
    }
};

} // namespace

// Qt runs the private slots in this order and feeds a test from the slot of the same name ending
// in _data, once per row. Both must be declared here to be found. Tests that need a screen build
// their own Fixture or Road inside the slot, so rows do not share widgets, prompts or scripted
// replies.
class TestContracts : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before the first test.
    void initTestCase() { quorvelTestInit(); }

    void abiMethodList_data();
    void abiMethodList();
    void fieldInputs_data();
    void fieldInputs();
    void argumentsMatchMethod_data();
    void argumentsMatchMethod();
    void previewFollowsEditsAndNeverGoesStale();
    void previewIsWorkedOutOffTheWindowForTheLatestText();
    void encodingThatEndsUnderAResultIsNotAskedAgain();
    void refusalsSubmitNothing_data();
    void refusalsSubmitNothing();
    void readSendsItsRequestAndRemembersUsedAddress();
    void recentContracts();
    void writeNeedsPasswordAndConfirmation_data();
    void writeNeedsPasswordAndConfirmation();
    void rawWriteRequestAndAnnouncement();
    void writeRefusedWhileLocked();
    void failuresSayWhy_data();
    void failuresSayWhy();
    void destructorWaitsForWrite();
    void writeThenReadThroughLocalNode();
    void writeGoesTheRoadOfASend_data();
    void writeGoesTheRoadOfASend();
    void unknownWriteIsFollowed_data();
    void unknownWriteIsFollowed();
    void declinedRepeatIsAskedAgain();
    void refusalBehindAHeldNonceSaysWhy();
    void recordingFailureIsReported_data();
    void recordingFailureIsReported();
    void lockDuringANodeReadSendsNothing();
    void writeSignsTheFormAsShown_data();
    void writeSignsTheFormAsShown();
    void formComesBackAfterAWriteWithoutADatabase_data();
    void formComesBackAfterAWriteWithoutADatabase();
};

void TestContracts::abiMethodList_data()
{
    QTest::addColumn<QString>("abi");
    QTest::addColumn<QStringList>("methods");
    // Empty means that the parse must succeed. Other text is only the beginning of the message,
    // since a JSON error goes on with its offset. Methods and error can both be set: a refused ABI
    // may still list its functions.
    QTest::addColumn<QString>("error");

    QTest::newRow("empty array") << "[]" << QStringList() << "The ABI lists no functions.";
    QTest::newRow("empty object") << "{}" << QStringList() << "The ABI lists no functions.";
    QTest::newRow("abi not an array") << R"({"abi": 5})" << QStringList() << "The ABI lists no functions.";
    // Four entries, two kept. "event" is not a function, and "Function" is not either because the
    // type is compared with its letter case; an entry without a type counts as a function. That
    // leaves a and d.
    QTest::newRow("kinds") << R"([{"type":"function","name":"a"},{"type":"event","name":"b"},)"
                              R"({"type":"Function","name":"c"},{"name":"d"}])"
                           << QStringList{"a", "d"} << "";
    // The array may be wrapped in an object under "abi", and it is then filtered like a bare one:
    // the constructor is dropped.
    QTest::newRow("object form") << R"({"abi":[{"name":"a"},{"type":"constructor"}]})" << QStringList{"a"} << "";
    // Repeats stay separate, as overloads share a name, and an entry that is no object stays in
    // the list with an empty name instead of failing the whole ABI.
    QTest::newRow("repeats and a bare number") << R"([{"name":"x"},{"name":"x"},7])" << QStringList{"x", "x", ""}
                                               << "";
    QTest::newRow("not json") << "[{" << QStringList() << "JSON error at offset";
    QTest::newRow("a bare string") << "\"abi\"" << QStringList() << "The ABI must be a JSON array or an object";
    // White space alone counts as nothing entered, so the message speaks of an empty ABI and not
    // of a JSON error.
    QTest::newRow("blank") << "  \n " << QStringList() << "The ABI is empty.";
    // The function is named in the list, yet the ABI is refused, because its arguments could not
    // be checked.
    QTest::newRow("inputs not an array") << R"([{"name":"g","type":"function","inputs":-1}])" << QStringList{"g"}
                                         << "The inputs of \"g\" must be a JSON array.";
    // Leaving "inputs" out, as f does, is allowed; writing null, as g does, is not. The message
    // has to name g, the entry at fault.
    QTest::newRow("inputs null") << R"([{"name":"f"},{"name":"g","inputs":null}])" << QStringList{"f", "g"}
                                 << "The inputs of \"g\" must be a JSON array.";
}

// Checks the parser alone first and then the screen, so a difference between the two shows as a
// failure of the second comparison only.
void TestContracts::abiMethodList()
{
    QFETCH(QString, abi);
    QFETCH(QStringList, methods);
    QFETCH(QString, error);

    const ContractCallInput::AbiParse parse = ContractCallInput::parseAbi(abi.toUtf8());
    QCOMPARE(parse.methods, methods);
    // The flag and the message must agree in both directions, since callers may look at either
    // one.
    QCOMPARE(parse.ok, error.isEmpty());
    QVERIFY2(error.isEmpty() ? parse.error.isEmpty() : parse.error.startsWith(error), qPrintable(parse.error));

    // Listing methods needs no signer, so no account is made.
    Fixture f(false);
    f.make();
    f.text("abiEdit")->setPlainText(abi);
    // Holds for the refused ABIs too: the combo box shows what the parser could list, even where a
    // call would be turned down.
    QCOMPARE(f.methods(), methods);
}

void TestContracts::fieldInputs_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    // What an accepted text must come to: JSON for args, digits for chain, and digits or "absent"
    // for fee. The raw rows leave it empty, as their check only accepts or refuses.
    QTest::addColumn<QString>("value");

    // An untouched editor stands for a call without arguments and gives an empty array, while the
    // single space two rows down is refused as text that is no JSON.
    QTest::newRow("args empty") << "args" << "" << true << "[]";
    QTest::newRow("args object") << "args" << R"({"key":"k"})" << true << R"({"key":"k"})";
    QTest::newRow("args one space") << "args" << " " << false << "";
    // 5 is valid JSON by itself, but arguments have to be a list or a set of names.
    QTest::newRow("args scalar") << "args" << "5" << false << "";
    QTest::newRow("args truncated") << "args" << "[\"k\"" << false << "";
    QTest::newRow("raw empty") << "raw" << "" << true << "";
    // Outer spaces are dropped, and both the prefix and the digits may be in either letter case.
    QTest::newRow("raw upper 0X") << "raw" << " 0XABcd " << true << "";
    // Three digits are one and a half bytes, so an odd count is refused even though every digit is
    // hexadecimal.
    QTest::newRow("raw odd") << "raw" << "0xabc" << false << "";
    QTest::newRow("raw not hex") << "raw" << "0xzz" << false << "";
    QTest::newRow("chain spaced") << "chain" << " 7 " << true << "7";
    QTest::newRow("chain abc") << "chain" << "abc" << false << "";
    QTest::newRow("chain empty") << "chain" << "" << false << "";
    // This is 2 to the power of 32. Cut down to 32 bits it would become 0, a different chain, so
    // it has to be refused and not shortened.
    QTest::newRow("chain past 32 bits") << "chain" << "4294967296" << false << "";
    // The length 7 counts 2, 1, the NUL and 4748; without it the text would end at the NUL and be
    // a valid 21. The literal is in two pieces because \0 directly before 47 would be read as the
    // single octal escape \047.
    QTest::newRow("chain embedded NUL") << "chain" << QString::fromUtf8("21\0" "4748", 7) << false << "";
    // A blank fee is a valid choice, "not set", and must not be confused with a fee of 0.
    QTest::newRow("fee empty") << "fee" << "  " << true << "absent";
    QTest::newRow("fee digits") << "fee" << "42" << true << "42";
    QTest::newRow("fee 12x") << "fee" << "12x" << false << "";
    QTest::newRow("fee negative") << "fee" << "-1" << false << "";
}

void TestContracts::fieldInputs()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QFETCH(QString, value);

    using namespace ContractCallInput;
    if (field == QLatin1String("args")) {
        const ArgsParse parse = parseArguments(text.toUtf8());
        QCOMPARE(parse.ok, accepted);
        // A refusal has to bring a message, and an accepted text must not.
        QCOMPARE(parse.error.isEmpty(), accepted);
        if (accepted)
            QCOMPARE(parse.args, json(value));
    } else if (field == QLatin1String("raw")) {
        // This check returns its complaint as text, so empty means accepted.
        QCOMPARE(checkRawPayload(text).isEmpty(), accepted);
    } else if (field == QLatin1String("chain")) {
        // Starts at a value no accepted row expects, so a parser that returned true without
        // storing a number would be noticed.
        int chainId = -1;
        QCOMPARE(parseChainId(text, &chainId), accepted);
        if (accepted)
            QCOMPARE(QString::number(chainId), value);
    } else {
        // The two outputs are needed because a blank field is accepted without a number. "absent"
        // stands for that case, so a fee reported as present, whatever its value, fails the blank
        // row.
        bool present = false;
        qint64 fee = -1;
        QCOMPARE(parseMaxFee(text, &present, &fee), accepted);
        if (accepted)
            QCOMPARE(present ? QString::number(fee) : QStringLiteral("absent"), value);
    }
}

void TestContracts::argumentsMatchMethod_data()
{
    QTest::addColumn<QString>("abi");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("args");
    // The complete message, unlike the beginnings used for the ABI errors. Empty means that the
    // arguments fit.
    QTest::addColumn<QString>("error");

    QTest::newRow("count matches") << kKvAbi << "set" << R"(["k","v"])" << "";
    QTest::newRow("count short") << kKvAbi << "set" << R"(["k"])" << "set takes 2 arguments (key, value); 1 given.";
    // Arguments given as an object are matched by name, so the order in which they are written
    // does not matter.
    QTest::newRow("names match") << kKvAbi << "set" << R"({"value":"v","key":"k"})" << "";
    // The count is right and only the name is wrong. The message lists the expected name, which is
    // how the user can tell.
    QTest::newRow("name wrong") << kKvAbi << "get" << R"({"name":"k"})" << "get takes 1 argument (key); 1 given.";
    // Without an "inputs" list nothing is known about the arguments, so three of them pass. The
    // next row has a list that is empty, which says that there are none, and a single argument is
    // refused.
    QTest::newRow("no inputs listed") << R"([{"name":"ping"}])" << "ping" << R"([1,2,3])" << "";
    QTest::newRow("empty inputs") << R"([{"name":"ping","inputs":[]}])" << "ping" << R"([1])"
                                  << "ping takes no arguments; 1 given.";
    // The empty list does not fit the first f, which takes a, but it fits the second. One overload
    // that fits is enough.
    QTest::newRow("overload") << R"([{"name":"f","inputs":[{"name":"a"}]},{"name":"f","inputs":[]}])" << "f" << "[]"
                              << "";
    QTest::newRow("unknown method") << kKvAbi << "put" << "[]" << "The ABI has no function named \"put\".";
}

void TestContracts::argumentsMatchMethod()
{
    QFETCH(QString, abi);
    QFETCH(QString, method);
    QFETCH(QString, args);
    QFETCH(QString, error);

    // Only the entries are used. An ABI in these rows that failed to parse would show as the wrong
    // message in the comparison below.
    const ContractCallInput::AbiParse parse = ContractCallInput::parseAbi(abi.toUtf8());
    QCOMPARE(ContractCallInput::checkArguments(parse.entries, method, json(args)), error);
}

// Walks one screen through a series of edits, each leaving the state the next one starts from, so
// the steps cannot be reordered freely. It checks that the pane shows the encoding of the current
// text or the reason why there is none, and not an older encoding.
void TestContracts::previewFollowsEditsAndNeverGoesStale()
{
    Fixture f;
    // Scripted before the screen exists, so that the first edit already finds a reply.
    f.backend.succeed(QStringLiteral("preview_contract_call"), {{QStringLiteral("payload"), QStringLiteral("0xabcd")}});
    f.make();
    QCOMPARE(f.output(), QString());
    QCOMPARE(f.line("chainIdEdit")->text(), QStringLiteral("1"));

    // An empty array ABI offers nothing to preview.
    f.text("abiEdit")->setPlainText(QStringLiteral("[]"));
    QCOMPARE(f.backend.count(QStringLiteral("preview_contract_call")), 0);

    // The object form and the bare array give the same request; an empty
    // editor sends an empty array and an empty address is sent as it is.
    f.text("abiEdit")->setPlainText(QStringLiteral(R"({"abi":[{"name":"ping"}]})"));
    QVERIFY(f.previewSettled());
    QCOMPARE(f.output(), QStringLiteral("Calldata preview:\n0xabcd"));
    f.text("abiEdit")->setPlainText(QStringLiteral(R"([{"name":"ping"}])"));
    QVERIFY(f.previewSettled());
    const QList<QJsonObject> sent = f.backend.requests(QStringLiteral("preview_contract_call"));
    QVERIFY(sent.size() >= 2);
    // The wrapper is taken off before the request is made, so the first request, from the object
    // form, carries the same bare array as the last.
    QCOMPARE(sent.first().value(QStringLiteral("abi")), sent.last().value(QStringLiteral("abi")));
    QCOMPARE(sent.last().value(QStringLiteral("args")), QJsonValue(QJsonArray()));
    QCOMPARE(sent.last().value(QStringLiteral("method")).toString(), QStringLiteral("ping"));
    QCOMPARE(sent.last().value(QStringLiteral("contract_address")).toString(), QString());

    // A failing backend replaces the old encoding with the reason.
    f.backend.fail(QStringLiteral("preview_contract_call"), QStringLiteral("encoder refused the call"));
    // ping lists no inputs, so [1] passes the argument check and really reaches the backend, which
    // is now set to fail.
    f.text("argsEdit")->setPlainText(QStringLiteral("[1]"));
    QVERIFY(f.previewSettled());
    QVERIFY2(f.output().startsWith(QStringLiteral("Calldata preview failed:")), qPrintable(f.output()));
    QVERIFY(f.output().contains(QStringLiteral("encoder refused the call")));

    // Arguments that stop parsing, or stop fitting the method, clear it too.
    f.backend.succeed(QStringLiteral("preview_contract_call"), {{QStringLiteral("payload"), QStringLiteral("0xabcd")}});
    // Goes back to a good encoding first, so that the next two edits have something old to clear.
    f.fillKvCall(QStringLiteral("get"), QStringLiteral(R"(["k"])"));
    QVERIFY(f.previewSettled());
    QCOMPARE(f.output(), QStringLiteral("Calldata preview:\n0xabcd"));
    f.text("argsEdit")->setPlainText(QStringLiteral(" "));
    // No wait before this check: text that is turned down on the screen replaces the pane during
    // the edit itself.
    QVERIFY2(f.output().startsWith(QStringLiteral("Calldata preview unavailable:\nArguments must be valid JSON.")),
             qPrintable(f.output()));
    f.text("argsEdit")->setPlainText(QStringLiteral(R"(["k","v"])"));
    // The array is valid JSON now but has one value too many for get. The same array fits set,
    // which the method change further down uses.
    QCOMPARE(f.output(), QStringLiteral("Calldata preview unavailable:\nget takes 1 argument (key); 2 given."));

    // Raw mode shows the payload itself without asking the backend; leaving it asks at once.
    const int asked = f.backend.count(QStringLiteral("preview_contract_call"));
    // ["k","v"] becomes valid by the change of method alone, so this one edit asks for one
    // encoding.
    f.child<QComboBox>("methodCombo")->setCurrentText(QStringLiteral("set"));
    QVERIFY(f.previewSettled());
    QCOMPARE(f.backend.count(QStringLiteral("preview_contract_call")), asked + 1);
    f.child<QCheckBox>("rawModeCheck")->setChecked(true);
    f.line("rawPayloadEdit")->setText(QStringLiteral("  0xabc "));
    // Outer spaces are dropped but the odd number of digits is shown as typed: the preview repeats
    // the payload, and the length is checked when a call is made.
    QCOMPARE(f.output(), QStringLiteral("Raw payload preview:\n0xabc"));
    QCOMPARE(f.backend.count(QStringLiteral("preview_contract_call")), asked + 1);
    // The call is the same as before raw mode, yet it is encoded again: the pane was overwritten
    // by the raw payload in between.
    f.child<QCheckBox>("rawModeCheck")->setChecked(false);
    QVERIFY(f.previewSettled());
    QCOMPARE(f.backend.count(QStringLiteral("preview_contract_call")), asked + 2);
    QCOMPARE(f.output(), QStringLiteral("Calldata preview:\n0xabcd"));
}

void TestContracts::previewIsWorkedOutOffTheWindowForTheLatestText()
{
    Fixture f;
    f.backend.succeed(QStringLiteral("preview_contract_call"), {{QStringLiteral("payload"), QStringLiteral("0xabcd")}});
    f.make();
    // Each encoding now takes 1.5 seconds, long enough for the checks and edits below to fall
    // inside the first one.
    f.backend.setDelayMs(1500);
    f.fillKvCall(QStringLiteral("get"), QStringLiteral(R"(["first"])"));
    // The window goes on while the backend child works: the edits below are
    // made while the first encoding is still out.
    QCOMPARE(f.output(), QStringLiteral("Calldata preview:\nEncoding..."));
    f.text("argsEdit")->setPlainText(QStringLiteral(R"(["second"])"));
    f.text("argsEdit")->setPlainText(QStringLiteral(R"(["latest"])"));
    // The first answer comes for text that is gone: it is not shown.
    QVERIFY(QTest::qWaitFor([&]() { return f.backend.count(QStringLiteral("preview_contract_call")) >= 2; },
                            kWaitMs));
    QCOMPARE(f.output(), QStringLiteral("Calldata preview:\nEncoding..."));
    QVERIFY(f.previewSettled());
    f.backend.setDelayMs(0);
    QCOMPARE(f.output(), QStringLiteral("Calldata preview:\n0xabcd"));
    // Only the latest text is encoded after the first: nothing is queued for the one in between.
    const QList<QJsonObject> sent = f.backend.requests(QStringLiteral("preview_contract_call"));
    // Three texts were typed and two encodings made: "first", which was already out, and "latest".
    // "second" was replaced before its turn came.
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent.last().value(QStringLiteral("args")), QJsonValue(QJsonArray{QStringLiteral("latest")}));
}

// A read's result takes the pane while the preview's encoding is out: once that encoding
// comes, the call is not sent to the backend again and again for a pane that shows the result.
void TestContracts::encodingThatEndsUnderAResultIsNotAskedAgain()
{
    Fixture f;
    f.backend.succeed(QStringLiteral("preview_contract_call"), {{QStringLiteral("payload"), QStringLiteral("0xabcd")}});
    f.backend.succeed(QStringLiteral("contract_read"), {{QStringLiteral("result"), QStringLiteral("teal")}});
    f.make();
    // Slows the encoding only. The delay is set back before the read is pressed, so the read
    // overtakes it and gets the pane first.
    f.backend.setDelayMs(1500);
    f.fillKvCall(QStringLiteral("get"), QStringLiteral(R"(["colour"])"));
    // The encoding's child has started, slow; the read's is not.
    QVERIFY(QTest::qWaitFor([&]() { return f.backend.count(QStringLiteral("preview_contract_call")) >= 1; }, kWaitMs));
    f.backend.setDelayMs(0);
    f.click("readButton");
    QTRY_VERIFY_WITH_TIMEOUT(f.output().contains(QStringLiteral("\"result\": \"teal\"")), kWaitMs);
    // The encodings asked for the text as typed have all come by now.
    QTest::qWait(3000);
    const int encoded = f.backend.count(QStringLiteral("preview_contract_call"));
    // Two more seconds without any edit. A screen that asked again each time an encoding ended
    // under a result would raise the count in that time.
    QTest::qWait(2000);
    QCOMPARE(f.backend.count(QStringLiteral("preview_contract_call")), encoded);
    // The late encoding must not push the result out of the pane either.
    QVERIFY(f.output().contains(QStringLiteral("\"result\": \"teal\"")));
}

void TestContracts::refusalsSubmitNothing_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("abi");
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("payload");   // raw mode when not null
    QTest::addColumn<QString>("chainId");
    QTest::addColumn<QString>("maxFee");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    // A null string, not an empty one. The test turns raw mode on for any payload that is not
    // null, so null means an ABI call.
    const QString none;
    // The ABI is empty as well, so two things are missing; the address has to be named first.
    QTest::newRow("empty address wins") << "read" << " " << "" << "" << none << "1" << "" << "Missing Address"
                                        << "Enter a contract address.";
    QTest::newRow("abi not json") << "read" << "c" << "[{" << "" << none << "1" << "" << "Invalid ABI"
                                  << "Provide a valid ABI and select a method.\n\nJSON error at offset";
    QTest::newRow("abi empty object") << "write" << "c" << "{}" << "" << none << "1" << "" << "Invalid ABI"
                                      << "Provide a valid ABI and select a method.\n\nThe ABI lists no functions.";
    QTest::newRow("inputs not an array") << "read" << "c" << R"([{"name":"g","type":"function","inputs":-1}])" << "[]"
                                         << none << "1" << "" << "Invalid ABI"
                                         << "Provide a valid ABI and select a method.\n\nThe inputs of \"g\" must be";
    // No method is chosen in these rows, so the first one in the ABI, set, is the method that
    // would be called.
    QTest::newRow("args one space") << "read" << "c" << kKvAbi << " " << none << "1" << "" << "Invalid Arguments"
                                    << "Arguments must be valid JSON.\n\nArguments must be a JSON array or object.";
    QTest::newRow("args do not fit") << "write" << "c" << kKvAbi << R"(["k"])" << none << "1" << ""
                                     << "Invalid Arguments" << "set takes 2 arguments (key, value); 1 given.";
    // The ABI stays empty and is not complained about: in raw mode only the payload matters.
    QTest::newRow("raw odd length") << "read" << "c" << "" << "" << "0xabc" << "1" << "" << "Invalid Payload"
                                    << "Raw payload must have an even number";
    QTest::newRow("raw not hex") << "write" << "c" << "" << "" << "0xzz" << "1" << "" << "Invalid Payload"
                                 << "Raw payload must be hexadecimal";
    QTest::newRow("chain id abc") << "read" << "c" << kKvAbi << R"(["k","v"])" << none << "abc" << ""
                                  << "Invalid Chain ID" << "Chain ID must be a whole number.";
    // A raw write with a valid payload, so that the chain ID is the one thing left to refuse.
    QTest::newRow("chain id past 32 bits") << "write" << "c" << "" << "" << "0x00" << "4294967296" << ""
                                           << "Invalid Chain ID" << "Chain ID must be a whole number.";
    QTest::newRow("max fee 12x") << "write" << "c" << kKvAbi << R"(["k","v"])" << none << "1" << "12x"
                                 << "Invalid Max Fee" << "Max fee must be a whole number";
}

void TestContracts::refusalsSubmitNothing()
{
    QFETCH(QString, action);
    QFETCH(QString, address);
    QFETCH(QString, abi);
    QFETCH(QString, args);
    QFETCH(QString, payload);
    QFETCH(QString, chainId);
    QFETCH(QString, maxFee);
    QFETCH(QString, title);
    QFETCH(QString, text);

    Fixture f;
    // Filling in the form may ask for an encoding, so a reply has to be there even though the test
    // is about the buttons.
    f.backend.succeed(QStringLiteral("preview_contract_call"), {{QStringLiteral("payload"), QStringLiteral("0x")}});
    f.make();
    f.line("addressEdit")->setText(address);
    f.text("abiEdit")->setPlainText(abi);
    f.text("argsEdit")->setPlainText(args);
    // Switched before the payload is typed; for the ABI rows the payload is null, which leaves its
    // field empty.
    f.child<QCheckBox>("rawModeCheck")->setChecked(!payload.isNull());
    f.line("rawPayloadEdit")->setText(payload);
    f.line("chainIdEdit")->setText(chainId);
    f.line("maxFeeEdit")->setText(maxFee);
    f.click(action == QLatin1String("read") ? "readButton" : "writeButton");

    // One box and no more. A write that went on after the warning would ask for confirmation as a
    // second one.
    QCOMPARE(f.prompt.calls.size(), 1);
    QCOMPARE(f.prompt.calls.first().kind, QStringLiteral("warning"));
    QCOMPARE(f.prompt.calls.first().title, title);
    QVERIFY2(f.prompt.calls.first().text.startsWith(text), qPrintable(f.prompt.calls.first().text));
    // The field keeps exactly what was typed, spaces included, so the user can correct it.
    QCOMPARE(f.line("addressEdit")->text(), address);
    // Lets the event loop run for a moment, so that a call started by mistake has the time to be
    // counted below.
    QTest::qWait(50);
    // Reading and writing each have one operation for ABI calls and one for raw payloads; none of
    // the four may have been asked.
    for (const char* op : {"contract_read", "raw_contract_read", "contract_write", "send_transaction"})
        QCOMPARE(f.backend.count(QLatin1String(op)), 0);
}

void TestContracts::readSendsItsRequestAndRemembersUsedAddress()
{
    Fixture f;
    f.backend.succeed(QStringLiteral("contract_read"), {{QStringLiteral("value"), QStringLiteral("v1")}});
    f.backend.succeed(QStringLiteral("raw_contract_read"), {{QStringLiteral("data"), QStringLiteral("0x01")}});
    f.backend.succeed(QStringLiteral("preview_contract_call"), {{QStringLiteral("payload"), QStringLiteral("0x")}});
    f.make();
    f.fillKvCall(QStringLiteral("get"), QStringLiteral(R"(["k"])"));
    // Typed with spaces around it, to show that both the request and the remembered address use
    // the trimmed text.
    f.line("addressEdit")->setText(QStringLiteral("  quor1used  "));
    f.line("chainIdEdit")->setText(QStringLiteral(" 7 "));
    // Keeps the first read out long enough for the second press and the new address to happen
    // during it.
    f.backend.setDelayMs(1500);
    f.click("readButton");
    f.click("readButton");   // ignored while the first runs
    // The result belongs to the address that was read, so this text must appear neither in the
    // request nor in the recent list.
    f.line("addressEdit")->setText(QStringLiteral("quor1typedlater"));
    QTRY_VERIFY_WITH_TIMEOUT(f.output().contains(QStringLiteral("\"v1\"")), kWaitMs);
    f.backend.setDelayMs(0);

    const QList<QJsonObject> reads = f.backend.requests(QStringLiteral("contract_read"));
    QCOMPARE(reads.size(), 1);
    const QJsonObject& read = reads.first();
    QCOMPARE(read.value(QStringLiteral("contract_address")).toString(), QStringLiteral("quor1used"));
    // A JSON number, not the text " 7 ".
    QCOMPARE(read.value(QStringLiteral("chain_id")), QJsonValue(7));
    QCOMPARE(read.value(QStringLiteral("sender")).toString(), f.signer.address);
    QCOMPARE(read.value(QStringLiteral("method")).toString(), QStringLiteral("get"));
    QCOMPARE(read.value(QStringLiteral("args")), json(QStringLiteral(R"(["k"])")));
    QCOMPARE(read.value(QStringLiteral("abi")), json(kKvAbi));
    // Stored once the read has succeeded, and holding the address of the request, not the one in
    // the field by now.
    QCOMPARE(QSettings().value(SettingsKeys::kRecentContracts).toStringList(), QStringList{"quor1used"});
    // A read signs nothing, so it neither asks for confirmation nor announces its result in a box.
    QVERIFY(f.prompt.calls.isEmpty());

    // Raw mode: the ABI is not looked at, the payload goes as typed, no chain ID.
    f.text("abiEdit")->setPlainText(QStringLiteral("[{"));
    f.child<QCheckBox>("rawModeCheck")->setChecked(true);
    // Trimmed like the address, but the letter case is kept: the request must carry 0xAbCd.
    f.line("rawPayloadEdit")->setText(QStringLiteral(" 0xAbCd "));
    f.click("readButton");
    QTRY_VERIFY_WITH_TIMEOUT(f.output().contains(QStringLiteral("\"0x01\"")), kWaitMs);
    const QJsonObject raw = f.backend.requests(QStringLiteral("raw_contract_read")).first();
    QCOMPARE(raw.value(QStringLiteral("data_hex")).toString(), QStringLiteral("0xAbCd"));
    QCOMPARE(raw.value(QStringLiteral("sender")).toString(), f.signer.address);
    QVERIFY(!raw.contains(QStringLiteral("chain_id")));
}

void TestContracts::recentContracts()
{
    Fixture f;
    QStringList stored;
    // Ten addresses fill the stored list to its limit, which the last step needs in order to see
    // one drop out.
    for (int i = 1; i <= 10; ++i)
        stored.append(QStringLiteral("quor1c%1").arg(i));
    QSettings().setValue(SettingsKeys::kRecentContracts, stored);
    f.backend.succeed(QStringLiteral("raw_contract_read"), {{QStringLiteral("data"), QStringLiteral("0x")}});
    f.make();
    auto* recent = f.child<QComboBox>("recentCombo");
    // The ten addresses and the heading at index 0. The heading is why index 3 below is quor1c3.
    QCOMPARE(recent->count(), 11);
    QCOMPARE(recent->itemText(0), QStringLiteral("Recent Contracts"));

    f.line("addressEdit")->setText(QStringLiteral("typed"));
    recent->setCurrentIndex(3);
    QCOMPARE(f.line("addressEdit")->text(), QStringLiteral("quor1c3"));
    // Choosing the heading is not choosing an address, so the field keeps what it had.
    recent->setCurrentIndex(0);
    QCOMPARE(f.line("addressEdit")->text(), QStringLiteral("quor1c3"));

    f.child<QCheckBox>("rawModeCheck")->setChecked(true);
    // Waits for the request and then for the stored list, because the address is remembered only
    // when the read has ended. The second wait works because each call makes a new address first;
    // reading the one already in front would pass it at once.
    auto readAt = [&](const QString& address) {
        const int before = f.backend.count(QStringLiteral("raw_contract_read"));
        f.line("addressEdit")->setText(address);
        f.click("readButton");
        QTRY_COMPARE_WITH_TIMEOUT(f.backend.count(QStringLiteral("raw_contract_read")), before + 1, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(QSettings().value(SettingsKeys::kRecentContracts).toStringList().value(0), address,
                                  kWaitMs);
    };
    readAt(QStringLiteral("quor1c3"));
    QStringList expected = stored;
    // quor1c3 was third, index 2. It moves to the front instead of being added a second time, so
    // the list still has ten entries.
    expected.move(2, 0);
    QCOMPARE(QSettings().value(SettingsKeys::kRecentContracts).toStringList(), expected);
    readAt(QStringLiteral("QUOR1C3"));   // another letter case is another entry
    expected.prepend(QStringLiteral("QUOR1C3"));
    // The new spelling is an eleventh entry, so the oldest, quor1c10, falls off the end.
    expected.removeLast();
    QCOMPARE(QSettings().value(SettingsKeys::kRecentContracts).toStringList(), expected);
    QCOMPARE(recent->count(), 11);
    // The stored list now starts with QUOR1C3, but the open screen still offers the list it was
    // made with: the entries do not move while the user works with them.
    QCOMPARE(recent->itemText(1), QStringLiteral("quor1c1"));
}

void TestContracts::writeNeedsPasswordAndConfirmation_data()
{
    QTest::addColumn<bool>("protection");
    QTest::addColumn<QString>("password");   // null: not asked; empty: cancelled
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<QStringList>("prompts");
    QTest::addColumn<bool>("submitted");

    const QString none;
    // The password is asked before the confirmation, as the two-box rows show, so the strings
    // appear in that order.
    const QString ask = QStringLiteral("getText:Transfer Password");
    const QString confirm = QStringLiteral("question:Confirm Contract Transaction");
    const QString sent = QStringLiteral("information:Contract Transaction Sent");
    QTest::newRow("no protection, confirmed") << false << none << true << QStringList{confirm, sent} << true;
    QTest::newRow("no protection, declined") << false << none << false << QStringList{confirm} << false;
    // Cancelling ends the write quietly: no error box and no confirmation.
    QTest::newRow("password cancelled") << true << "" << true << QStringList{ask} << false;
    // A wrong password is reported and ends the write before the confirmation, so the Yes queued
    // for it stays unused.
    QTest::newRow("password wrong") << true << "not it" << true
                                    << QStringList{ask, QStringLiteral("critical:Authorization Failed")} << false;
    QTest::newRow("password right, declined") << true << kPassword << false << QStringList{ask, confirm} << false;
    QTest::newRow("password right, confirmed") << true << kPassword << true << QStringList{ask, confirm, sent}
                                               << true;
}

void TestContracts::writeNeedsPasswordAndConfirmation()
{
    QFETCH(bool, protection);
    QFETCH(QString, password);
    QFETCH(bool, confirm);
    QFETCH(QStringList, prompts);
    QFETCH(bool, submitted);

    Fixture f;
    // Two things are needed for the password box: a stored password and the setting that demands
    // it.
    if (protection) {
        QVERIFY(WalletSecuritySettings::storeTransferPassword(kPassword));
        QSettings().setValue(SettingsKeys::kRequireTransferPassword, true);
    }
    f.backend.succeed(QStringLiteral("contract_write"), {{QStringLiteral("tx_hash"), QStringLiteral("0xfeed")}});
    f.backend.succeed(QStringLiteral("preview_contract_call"), {{QStringLiteral("payload"), QStringLiteral("0x")}});
    f.make();
    f.fillKvCall(QStringLiteral("set"), QStringLiteral(R"(["k","v"])"));
    f.line("maxFeeEdit")->setText(QStringLiteral("5"));
    // Answers are used in the order they are queued, so the one for the password has to come
    // before the one for the confirmation.
    if (!password.isNull()) {
        if (password.isEmpty())
            f.prompt.answerCancel();
        else
            f.prompt.answerText(password);
    }
    f.prompt.answerButton(confirm ? QMessageBox::Yes : QMessageBox::No);
    f.click("writeButton");
    // Only a submitted write has a box that comes later, from the backend's answer. In the other
    // rows the press itself has raised all the boxes.
    if (submitted)
        QTRY_COMPARE_WITH_TIMEOUT(f.promptTitles().size(), prompts.size(), kWaitMs);
    // Gives one box too many, or a request too many, the time to appear before the exact
    // comparisons.
    QTest::qWait(100);
    QCOMPARE(f.promptTitles(), prompts);
    QCOMPARE(f.backend.count(QStringLiteral("contract_write")), submitted ? 1 : 0);

    // -1 in the rows that stop at the password, where there is no confirmation text to look at.
    const int question = f.promptTitles().indexOf(QStringLiteral("question:Confirm Contract Transaction"));
    if (question >= 0) {
        // The user has to see what is about to be signed: method, contract, arguments, signer and
        // fee. The typed 5 is in the smallest unit, nine decimal places down, so the box shows
        // 0.000000005 QVL.
        const QString text = f.prompt.calls.at(question).text;
        for (const QString& part : {QStringLiteral("Call set on contract\nquor1kvcontract\n\nArguments: "
                                                   "[\"k\",\"v\"]\n\nsigned by\n") + f.signer.address,
                                    QStringLiteral("Max fee per gas: 0.000000005 QVL")})
            QVERIFY2(text.contains(part), qPrintable(text));
    }
    if (submitted) {
        const QJsonObject write = f.backend.requests(QStringLiteral("contract_write")).first();
        QCOMPARE(write.value(QStringLiteral("wallet_file")).toString(), f.engine.walletFilePath());
        QCOMPARE(write.value(QStringLiteral("from_address")).toString(), f.signer.address);
        QCOMPARE(write.value(QStringLiteral("max_fee")), QJsonValue(5));
        QCOMPARE(write.value(QStringLiteral("args")), json(QStringLiteral(R"(["k","v"])")));
        // An ABI write names its target as a contract and not as the receiver of a transfer; the
        // raw write in the next test does it the other way round.
        QVERIFY(!write.contains(QStringLiteral("to_address")));
        QCOMPARE(f.prompt.calls.last().text, QStringLiteral("0xfeed"));
    }
}

void TestContracts::rawWriteRequestAndAnnouncement()
{
    Fixture f;
    // Success with an empty hash, the case where there would be nothing to put into the box that
    // announces a hash.
    f.backend.succeed(QStringLiteral("send_transaction"), {{QStringLiteral("tx_hash"), QString()}});
    f.make();
    f.line("addressEdit")->setText(QStringLiteral(" quor1raw "));
    f.child<QCheckBox>("rawModeCheck")->setChecked(true);
    f.line("rawPayloadEdit")->setText(QStringLiteral("0xABCD"));
    // Spaces count as no fee. The confirmation says that it is not set, and the request leaves
    // "max_fee" out instead of sending 0.
    f.line("maxFeeEdit")->setText(QStringLiteral("   "));
    f.prompt.answerButton(QMessageBox::Yes);
    f.click("writeButton");
    // Waits for the pane, as no box follows from which the end could be seen.
    QTRY_VERIFY_WITH_TIMEOUT(f.output().contains(QStringLiteral("tx_hash")), kWaitMs);

    // An empty hash is shown in the JSON and not announced.
    QCOMPARE(f.promptTitles(), QStringList{"question:Confirm Contract Transaction"});
    QCOMPARE(f.prompt.calls.first().text,
             QStringLiteral("Call the raw payload on contract\nquor1raw\n\nPayload: 0xABCD\n\nsigned by\n%1\n\n"
                            "Max fee per gas: not set (the backend chooses)").arg(f.signer.address));
    const QJsonObject sent = f.backend.requests(QStringLiteral("send_transaction")).first();
    // A raw write goes out as a transfer of zero coins that carries data.
    QCOMPARE(sent.value(QStringLiteral("amount")).toString(), QStringLiteral("0.000000000"));
    QCOMPARE(sent.value(QStringLiteral("to_address")).toString(), QStringLiteral("quor1raw"));
    QCOMPARE(sent.value(QStringLiteral("from_address")).toString(), f.signer.address);
    QCOMPARE(sent.value(QStringLiteral("data_hex")).toString(), QStringLiteral("0xABCD"));
    QCOMPARE(sent.value(QStringLiteral("chain_id")), QJsonValue(1));
    QVERIFY(!sent.contains(QStringLiteral("max_fee")));
    QCOMPARE(QSettings().value(SettingsKeys::kRecentContracts).toStringList(), QStringList{"quor1raw"});
}

void TestContracts::writeRefusedWhileLocked()
{
    Fixture f;
    f.backend.succeed(QStringLiteral("raw_contract_read"), {{QStringLiteral("data"), QStringLiteral("0x")}});
    f.make();
    f.line("addressEdit")->setText(QStringLiteral("quor1raw"));
    f.child<QCheckBox>("rawModeCheck")->setChecked(true);
    // Locked after the screen was made, so the screen has to react to the change and not just
    // start out locked.
    f.engine.lockWallet();
    QCOMPARE(f.child<QComboBox>("walletCombo")->count(), 0);   // the locked store lists none
    // Queued so that a confirmation raised by mistake would be answered with Yes and lead to a
    // request, which the last line would catch.
    f.prompt.answerButton(QMessageBox::Yes);
    f.click("writeButton");
    QVERIFY(f.prompt.calls.isEmpty());
    f.click("readButton");
    // Reading needs no key and still works. Its request also shows that time has passed since the
    // press on Write, so the zero below means something.
    QTRY_COMPARE_WITH_TIMEOUT(f.backend.count(QStringLiteral("raw_contract_read")), 1, kWaitMs);
    QCOMPARE(f.backend.count(QStringLiteral("send_transaction")), 0);
}

void TestContracts::failuresSayWhy_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    QTest::newRow("read") << "readButton" << "contract_read" << "Read Failed" << "Contract read failed.";
    QTest::newRow("write") << "writeButton" << "contract_write" << "Write Failed" << "Contract write failed.";
}

void TestContracts::failuresSayWhy()
{
    QFETCH(QString, action);
    QFETCH(QString, op);
    QFETCH(QString, title);
    QFETCH(QString, text);

    Fixture f;
    f.backend.fail(op, QStringLiteral("Node unreachable: connection refused"));
    f.backend.succeed(QStringLiteral("preview_contract_call"), {{QStringLiteral("payload"), QStringLiteral("0x")}});
    f.make();
    f.fillKvCall(QStringLiteral("set"), QStringLiteral(R"(["k","v"])"));
    // The preview has to be finished first. Otherwise the text kept in "before" would be
    // "Encoding..." and would change by itself later.
    QVERIFY(f.previewSettled());
    const QString before = f.output();
    // The confirmation is for the write row. The read row asks nothing and leaves this answer in
    // the queue.
    f.prompt.answerButton(QMessageBox::Yes);
    f.child<QPushButton>(action.toLatin1().constData())->click();
    QTRY_VERIFY_WITH_TIMEOUT(f.promptTitles().contains(QStringLiteral("warning:") + title), kWaitMs);
    const ScriptedPrompt::Call failure = f.prompt.calls.last();
    QCOMPARE(failure.text, text + QStringLiteral("\n\nNode unreachable: connection refused"));
    // A failure is told in the box, and the pane keeps the preview it had.
    QCOMPARE(f.output(), before);
    // Only an address that was used with success is remembered.
    QVERIFY(QSettings().value(SettingsKeys::kRecentContracts).toStringList().isEmpty());
    // The screen stays usable: the next call goes out.
    f.backend.succeed(op, {{QStringLiteral("tx_hash"), QStringLiteral("0x1")}});
    f.prompt.answerButton(QMessageBox::Yes);
    f.child<QPushButton>(action.toLatin1().constData())->click();
    QTRY_VERIFY_WITH_TIMEOUT(f.output().contains(QStringLiteral("0x1")), kWaitMs);
}

void TestContracts::destructorWaitsForWrite()
{
    Fixture f;
    f.backend.succeed(QStringLiteral("contract_write"), {{QStringLiteral("tx_hash"), QStringLiteral("0xlate")}});
    f.backend.succeed(QStringLiteral("preview_contract_call"), {{QStringLiteral("payload"), QStringLiteral("0x")}});
    f.make();
    f.fillKvCall(QStringLiteral("set"), QStringLiteral(R"(["k","v"])"));
    // Set after the form is filled and before the press, so that the write is the call that takes
    // 1.5 seconds.
    f.backend.setDelayMs(1500);
    f.prompt.answerButton(QMessageBox::Yes);
    f.click("writeButton");
    QElapsedTimer timer;
    // The clock starts a little after the write did, so 1000 is asked for and not the full 1500.
    timer.start();
    // Destroys the screen with the write still out. It has to wait for the task, which would
    // otherwise come back to a screen that is gone.
    f.widget.reset();
    QVERIFY(timer.elapsed() >= 1000);
    f.backend.setDelayMs(0);
    // The write was carried out, once: waiting for it means neither dropping it nor starting it
    // again.
    QCOMPARE(f.backend.count(QStringLiteral("contract_write")), 1);
    // The result of a task that ends during destruction is not shown.
    QCOMPARE(f.promptTitles(), QStringList{"question:Confirm Contract Transaction"});
}

// Uses the wallet and the node directly, with no relay and no activity database, so the real
// encoding, signing and reading are tested together.
void TestContracts::writeThenReadThroughLocalNode()
{
    ScriptedPrompt prompt;
    ChainWallet w;
    QVERIFY(w.setUp());
    ContractInteractionWidget widget(&w.engine);
    auto line = [&](const char* name) { return widget.findChild<QLineEdit*>(QLatin1String(name)); };
    auto edit = [&](const char* name) { return widget.findChild<QPlainTextEdit*>(QLatin1String(name)); };
    auto* methods = widget.findChild<QComboBox*>(QStringLiteral("methodCombo"));
    auto output = [&]() { return edit("outputView")->toPlainText(); };
    auto press = [&](const char* name) { widget.findChild<QPushButton*>(QLatin1String(name))->click(); };
    auto lastPrompt = [&]() { return prompt.calls.isEmpty() ? QString() : prompt.calls.last().title; };

    line("addressEdit")->setText(LocalChainNode::kvContractAddress());
    edit("abiEdit")->setPlainText(kKvAbi);
    methods->setCurrentText(QStringLiteral("set"));
    edit("argsEdit")->setPlainText(QStringLiteral(R"(["colour","teal"])"));
    QTRY_VERIFY_WITH_TIMEOUT(!output().endsWith(QStringLiteral("Encoding...")), kWaitMs);
    // The exact bytes are left open here. That they are right is shown further down, when the
    // chain gives back the stored value.
    QVERIFY2(output().startsWith(QStringLiteral("Calldata preview:\n0x")), qPrintable(output()));

    prompt.answerButton(QMessageBox::Yes);
    press("writeButton");
    QTRY_COMPARE_WITH_TIMEOUT(lastPrompt(), QStringLiteral("Contract Transaction Sent"), kWaitMs);
    QVERIFY(prompt.calls.last().text.startsWith(QStringLiteral("0x")));
    // The read below has to find the stored value on the chain, so the write is put into a block
    // first.
    QVERIFY(w.node.mineBlock() > 0);

    methods->setCurrentText(QStringLiteral("get"));
    edit("argsEdit")->setPlainText(QStringLiteral(R"(["colour"])"));
    press("readButton");
    QTRY_VERIFY2_WITH_TIMEOUT(output().contains(QStringLiteral("\"result\": \"teal\"")),
                              qPrintable(output() + lastPrompt() + prompt.calls.last().text), kWaitMs);
    QCOMPARE(QSettings().value(SettingsKeys::kRecentContracts).toStringList(),
             QStringList{LocalChainNode::kvContractAddress()});

    // A node that is down: both calls say why, nothing reaches the chain, and
    // the screen works again once the node is back.
    const qint64 nonce = w.node.nonce(w.alice.address, true);
    // Only the wallet is pointed elsewhere. The node goes on running, so its nonce can still be
    // asked for while the wallet cannot reach it.
    w.engine.setRpcEndpoint(ChainWallet::deadEndpoint());
    press("readButton");
    QTRY_COMPARE_WITH_TIMEOUT(lastPrompt(), QStringLiteral("Read Failed"), kWaitMs);
    QVERIFY(prompt.calls.last().text.startsWith(QStringLiteral("Contract read failed.\n\n")));
    methods->setCurrentText(QStringLiteral("set"));
    edit("argsEdit")->setPlainText(QStringLiteral(R"(["colour","ochre"])"));
    prompt.answerButton(QMessageBox::Yes);
    press("writeButton");
    QTRY_COMPARE_WITH_TIMEOUT(lastPrompt(), QStringLiteral("Write Failed"), kWaitMs);
    // Unchanged, so the write that failed did not reach the node.
    QCOMPARE(w.node.nonce(w.alice.address, true), nonce);

    w.engine.setRpcEndpoint(w.node.url().toString());
    methods->setCurrentText(QStringLiteral("get"));
    edit("argsEdit")->setPlainText(QStringLiteral(R"(["colour"])"));
    press("readButton");
    // Still teal: the write of ochre was not kept and delivered once the node was back.
    QTRY_VERIFY_WITH_TIMEOUT(output().contains(QStringLiteral("\"result\": \"teal\"")), kWaitMs);
}

void TestContracts::writeGoesTheRoadOfASend_data()
{
    QTest::addColumn<QString>("firstFee");   // Max Fee as typed for the first press
    QTest::addColumn<QString>("againFee");   // and for the repeat
    QTest::addColumn<QString>("shown");      // the fee per gas both confirmations name
    QTest::addColumn<qint64>("signedFee");
    // Typing 5 for the repeat must change nothing. The write was already signed at 2, so the
    // second box still shows 0.000000002 QVL and the node must receive 2.
    QTest::newRow("fee typed, another typed for the repeat") << "2" << "5" << "0.000000002 QVL" << qint64(2);
    // With no fee typed the wallet asks the node for it before the box opens, so that the user
    // sees a number and not "not set".
    QTest::newRow("no fee typed: the node's base fee") << "" << "" << "0.000000001 QVL" << qint64(1);
}

// With the activity database a write is recorded before it leaves with the fee it is
// signed at reserved; a lost reply leaves it reserved and "may have been sent", and
// Write again sends that same write once, at its own fee.
void TestContracts::writeGoesTheRoadOfASend()
{
    QFETCH(QString, firstFee);
    QFETCH(QString, againFee);
    QFETCH(QString, shown);
    QFETCH(qint64, signedFee);
    Road road;
    road.fill(QStringLiteral("teal"), firstFee);
    // The node takes the write and the connection is closed before the wallet has its answer. From
    // the wallet's side this looks the same as a write that was not delivered.
    QVERIFY(road.relay.setFault(QStringLiteral("tx.sendRawTransaction"), QStringLiteral("close")));

    road.prompt.answerButton(QMessageBox::Yes);
    road.write();
    QTRY_COMPARE_WITH_TIMEOUT(road.last(), QStringLiteral("Contract Write Not Confirmed"), kWaitMs);
    QCOMPARE(road.prompt.kindsAndTitles().first(), QStringLiteral("question:Confirm Contract Transaction"));
    QVERIFY2(road.prompt.calls.first().text.contains(QStringLiteral("Max fee per gas: ") + shown),
             qPrintable(road.prompt.calls.first().text));
    QVERIFY2(road.prompt.calls.last().text.contains(
                 QStringLiteral("The contract write may have been sent. The wallet is checking with the node, and "
                                "keeps its fee reserved until it knows.\n\nPressing Write again with the "
                                "same details re-sends this same contract write with the same nonce")),
             qPrintable(road.prompt.calls.last().text));
    QCOMPARE(road.status(), QStringLiteral("May have been sent; checking with the node."));
    // The node did take it, although the box can only say "may have been sent". Pressing Write
    // again must not make this 2.
    QCOMPARE(road.onNode(), qint64(1));
    QList<WalletTx> rows = road.database.listTransactions(QString());
    QCOMPARE(rows.size(), 1);
    // The row still says signed: the state moves on only when the wallet has heard from the node.
    QCOMPARE(rows.at(0).state, QString(TxState::kSigned));
    QCOMPARE(rows.at(0).toAddress, LocalChainNode::kvContractAddress());
    // A call moves no coins, so just the fee is reserved, as a negative amount: 21000 units of gas
    // at a fee of 2 give -42000.
    QCOMPARE(road.database.getReservedBalance(road.w.alice.accountId, QStringLiteral("QVL")), -21000 * signedFee);

    road.setMaxFee(againFee);
    // The position of the first box of the repeat, used below to pick its confirmation out of the
    // full list.
    const int asked = int(road.prompt.calls.size());
    // The monitor's first look at the sent write is slow: the box does not wait for it.
    QVERIFY(road.relay.setFault(QStringLiteral("tx.getStatus"), QStringLiteral("delay"), 1, 1500));
    // Stays -1 if the box does not appear, so a missing box is not mistaken for a count.
    int spoiledAtBox = -1;
    // Called when a box appears, which is the moment that counts here: reading the relay after the
    // wait could already include the delayed reply.
    road.prompt.onCall = [&](const ScriptedPrompt::Call& call) {
        if (call.title == QLatin1String("Contract Transaction Sent"))
            spoiledAtBox = road.relay.spoiledReplies();
    };
    road.prompt.answerButton(QMessageBox::Yes);
    road.write();
    QTRY_COMPARE_WITH_TIMEOUT(road.last(), QStringLiteral("Contract Transaction Sent"), kWaitMs);
    QCOMPARE(spoiledAtBox, 1);   // the first write's lost reply alone
    // The repeat names the fee it signs, and that it is the same write.
    const QString repeat = road.prompt.calls.at(asked).text;
    QCOMPARE(road.prompt.calls.at(asked).title, QStringLiteral("Confirm Contract Transaction"));
    QVERIFY2(repeat.contains(QStringLiteral("Max fee per gas: ") + shown + QStringLiteral("\n\nThis is the same "
                                                                                          "contract write sent again")),
             qPrintable(repeat));
    const QString hash = road.prompt.calls.last().text;
    // The same hash as in the row of the first press, so the very same signed write was sent again
    // and not a new one with equal details.
    QCOMPARE(hash, rows.at(0).txid);
    // Still one transaction on the node after two presses.
    QCOMPARE(road.onNode(), qint64(1));
    // Asked of the node itself, so this is the fee that was signed and not the one the wallet
    // shows.
    QCOMPARE(road.w.node.call(QStringLiteral("tx.getTransactionByHash"), {hash}).toObject().value(
                 QStringLiteral("max_fee")).toInteger(), signedFee);
    QCOMPARE(road.status(), QStringLiteral("Submitted: ") + hash);
    rows = road.database.listTransactions(QString());
    // The repeat goes on in the row that was there and adds none.
    QCOMPARE(rows.size(), 1);
    QVERIFY(rows.at(0).state == TxState::kMempool || rows.at(0).state == TxState::kBroadcast);
    // Mined before the monitor is started, so that the block it needs for its confirmation is
    // already there.
    QVERIFY(road.w.node.mineBlock() > 0);
    road.monitor.start();
    QTRY_COMPARE_WITH_TIMEOUT(road.database.getTransaction(hash).state, QString(TxState::kConfirmed), kWaitMs);
    // The confirmation ends the reservation; the fee is no longer held on top of what was paid.
    QCOMPARE(road.database.getReservedBalance(road.w.alice.accountId, QStringLiteral("QVL")), qint64(0));
}

void TestContracts::unknownWriteIsFollowed_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("reaches");   // the node takes the write; else another transfer takes its nonce
    QTest::newRow("the reply is lost, the write is on the node") << "close" << true;
    QTest::newRow("never delivered, its nonce paid another transfer") << "late" << false;
}

// After "may have been sent" the status line follows the write until the monitor settles it.
void TestContracts::unknownWriteIsFollowed()
{
    QFETCH(QString, fault);
    QFETCH(bool, reaches);
    Road road;
    road.fill(QStringLiteral("teal"), QStringLiteral("2"));
    // One write is hit. The 60000 is twice the limit of a single wait, so in the "late" row the
    // write is still held back while the other transfer takes its nonce.
    QVERIFY(road.relay.setFault(QStringLiteral("tx.sendRawTransaction"), fault, 1, 60000));
    road.prompt.answerButton(QMessageBox::Yes);
    road.write();
    QTRY_COMPARE_WITH_TIMEOUT(road.last(), QStringLiteral("Contract Write Not Confirmed"), kWaitMs);
    QCOMPARE(road.status(), QStringLiteral("May have been sent; checking with the node."));
    if (!reaches) {
        QString error;
        // Sent from the same account. The node has seen nothing of the write, so this transfer
        // gets nonce 0, the one the write was signed with.
        QVERIFY2(!road.w.send(QStringLiteral("1"), &error).isEmpty(), qPrintable(error));
        // The monitor's finality depth (10) below the head: the block can no longer be replaced.
        QCOMPARE(road.w.node.mineBlock(11), qint64(11));
    }
    // Started only now, so its first look already finds the final state of the node in both rows.
    road.monitor.start();
    if (reaches) {
        QTRY_VERIFY_WITH_TIMEOUT(road.foundOnNode(), kWaitMs);
        // The hash is read from the row, because the box for an unknown write did not announce it
        // as sent.
        const QString hash = road.database.listTransactions(QString()).at(0).txid;
        QTRY_COMPARE_WITH_TIMEOUT(road.status(), QStringLiteral("Submitted: ") + hash, kWaitMs);
        return;
    }
    // Once the nonce is used up for good by another transaction the write can no longer be
    // included, so it ends as failed instead of staying unknown.
    QTRY_COMPARE_WITH_TIMEOUT(road.database.listTransactions(QString()).at(0).state, QString(TxState::kFailed),
                              kWaitMs);
    const WalletTx row = road.database.listTransactions(QString()).at(0);
    QVERIFY(!row.failureReason.isEmpty());
    // The status line has to give the same reason as the row, so that the screen and the activity
    // list agree.
    QTRY_COMPARE_WITH_TIMEOUT(road.status(), QStringLiteral("Transaction failed: ") + row.failureReason, kWaitMs);
    // A write that can no longer be paid must not go on holding its fee.
    QCOMPARE(road.database.getReservedBalance(road.w.alice.accountId, QStringLiteral("QVL")), qint64(0));
}

// A write whose reply was lost and that the node has taken: No to paying it again sends
// nothing and leaves the question standing for the next press; only Yes pays again.
void TestContracts::declinedRepeatIsAskedAgain()
{
    Road road;
    road.fill(QStringLiteral("teal"), QStringLiteral("2"));
    QVERIFY(road.relay.setFault(QStringLiteral("tx.sendRawTransaction"), QStringLiteral("close")));
    // Runs from the start here, so that the write is found on the node before the next press.
    road.monitor.start();
    road.prompt.answerButton(QMessageBox::Yes);
    road.write();
    QTRY_COMPARE_WITH_TIMEOUT(road.last(), QStringLiteral("Contract Write Not Confirmed"), kWaitMs);
    // Without this wait the next press could still find the outcome unknown, and it would send the
    // same write again instead of asking whether to pay a second one.
    QTRY_VERIFY_WITH_TIMEOUT(road.foundOnNode(), kWaitMs);
    const QString hash = road.database.listTransactions(QString()).at(0).txid;

    // Twice, because the first No must not count as having dealt with the question. A second press
    // has to ask again and not go straight to a new write.
    for (int press = 0; press < 2; ++press) {
        const int asked = int(road.prompt.calls.size());
        road.prompt.answerButton(QMessageBox::No);
        road.write();
        // Compared without waiting: this question is raised during the press itself.
        QCOMPARE(int(road.prompt.calls.size()), asked + 1);
        const ScriptedPrompt::Call paid = road.prompt.calls.last();
        QCOMPARE(paid.title, QStringLiteral("Contract Write Already Sent"));
        QCOMPARE(paid.text, QStringLiteral("A contract write with these details, whose outcome was not known when it "
                                           "was sent, has reached the node: %1\n\nWrite the same again, as a new and "
                                           "separate contract write?").arg(hash));
        // No is the preset button, so a quick Enter does not pay a second time.
        QCOMPARE(paid.defaultButton, QMessageBox::No);
        QCOMPARE(road.status(), QStringLiteral("Already paid: ") + hash);
        // The form keeps its values after a No, which is what makes the next press the same write
        // again.
        QCOMPARE(road.widget.findChild<QLineEdit*>(QStringLiteral("maxFeeEdit"))->text(), QStringLiteral("2"));
        // Time for a write sent in spite of the No to reach the node before the count.
        QTest::qWait(300);
        QCOMPARE(road.onNode(), qint64(1));
    }

    const int asked = int(road.prompt.calls.size());
    // Two boxes follow in a row: the first Yes agrees to a second payment, the second one confirms
    // the new write.
    road.prompt.answerButton(QMessageBox::Yes);
    road.prompt.answerButton(QMessageBox::Yes);
    road.write();
    QTRY_COMPARE_WITH_TIMEOUT(road.last(), QStringLiteral("Contract Transaction Sent"), kWaitMs);
    QCOMPARE(road.prompt.kindsAndTitles().mid(asked),
             (QStringList{"question:Contract Write Already Sent", "question:Confirm Contract Transaction",
                          "information:Contract Transaction Sent"}));
    // A new hash, so this is a separate write and not the old one sent again.
    QVERIFY(road.prompt.calls.last().text != hash);
    QCOMPARE(road.onNode(), qint64(2));
}

// Behind an earlier transfer that never reached the node the wallet asks first, then the
// node refuses the write for its nonce: the box and the row say why, in the wallet's words
// first, and how the earlier one can be replaced from here.
void TestContracts::refusalBehindAHeldNonceSaysWhy()
{
    Road road;
    // Together with the 40 in leaveTransfer() this gives the height of 43 in the expected text.
    // Changing either number changes that text.
    road.monitor.setConfirmationThreshold(3);
    // The transfer has to be in the database before Write is pressed, since it is the reason for
    // the first question and for the refusal.
    QVERIFY(road.leaveTransfer());
    road.fill(QStringLiteral("teal"), QStringLiteral("2"));
    // One Yes for the warning about the earlier transfer and one for the confirmation.
    road.prompt.answerButton(QMessageBox::Yes);
    road.prompt.answerButton(QMessageBox::Yes);
    road.write();
    QTRY_COMPARE_WITH_TIMEOUT(road.last(), QStringLiteral("Write Failed"), kWaitMs);
    QCOMPARE(road.prompt.kindsAndTitles(),
             (QStringList{"question:Earlier Transfer Unresolved", "question:Confirm Contract Transaction",
                          "warning:Write Failed"}));
    QCOMPARE(road.prompt.calls.first().text,
             QStringLiteral("An earlier transfer from this account (1.000000000 QVL to %1, nonce 0) may have been sent "
                            "and is still being checked.\n\nWrite this as a new, separate contract write? If the "
                            "earlier one went out, both will be paid.\n\nTo pay one of the two, never both, replace "
                            "it from the Send tab by sending a new transfer with Nonce Override 0 instead.")
                 .arg(road.w.bob.address));
    // The wallet's own account of the matter, expected before the node's message: what blocks the
    // write, and the three ways out of it.
    const QString explanation =
        QStringLiteral("This contract write was not sent. An earlier transfer from this account (1.000000000 QVL to %1, nonce 0) has not been seen on "
                       "the node and holds nonce 0, so no later transfer can be included before it. Send it again "
                       "with the same details, replace it from the Send tab by sending a new transfer with Nonce "
                       "Override 0, or wait until the chain passes height 43, when it can no longer be included and "
                       "the wallet lets it go.\n\nDetails: ")
            .arg(road.w.bob.address);
    const QString text = road.prompt.calls.last().text;
    QVERIFY2(text.startsWith(QStringLiteral("Contract write failed.\n\n") + explanation), qPrintable(text));
    // The node's own words are still given, after "Details:", for anyone who has to look further.
    QVERIFY2(text.contains(QStringLiteral("bad nonce")), qPrintable(text));
    // The text passes through the row and the box. A second "Details:" would mean that the
    // explanation was wrapped around itself on the way.
    QCOMPARE(text.count(QStringLiteral("Details:")), 1);
    QCOMPARE(road.status(), QStringLiteral("Transaction failed."));
    bool found = false;
    // Two rows exist, the transfer left behind and the write, so the write is picked by its
    // receiver.
    for (const WalletTx& row : road.database.listTransactions(QString())) {
        if (row.toAddress != LocalChainNode::kvContractAddress())
            continue;
        found = true;
        QCOMPARE(row.state, QString(TxState::kFailed));
        // The row keeps the reason without the heading of the box; with the heading put back the
        // two must be equal to the letter.
        QCOMPARE(QStringLiteral("Contract write failed.\n\n") + row.failureReason, text);
    }
    QVERIFY(found);
    // The node has taken neither of the two, so Alice's next nonce there is still 0.
    QCOMPARE(road.onNode(), qint64(0));
}

void TestContracts::recordingFailureIsReported_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("trigger");   // what wallet.db refuses
    QTest::addColumn<QString>("status");    // the status line after it, "%1" the hash
    // The trigger stops only the change to a state that follows sending. The row of the signed
    // write is made before that and goes through, so the write does leave.
    QTest::newRow("sent, its row not written")
        << "off"
        << "BEFORE UPDATE ON wallet_tx WHEN NEW.state IN ('BROADCAST', 'MEMPOOL', 'CONFIRMED')"
        << "Sent but not recorded: %1";
    // The reply is lost, and then the one mark that remembers this is refused. The status line
    // still has to warn of a write that may be out.
    QTest::newRow("outcome unknown, its mark not written")
        << "close" << "BEFORE UPDATE OF outcome_unknown ON send_intent WHEN NEW.outcome_unknown = 1"
        << "May have been sent; checking with the node.";
}

// A write the database cannot take in full is never reported as fine: the box names the
// write and SQLite's reason.
void TestContracts::recordingFailureIsReported()
{
    QFETCH(QString, fault);
    QFETCH(QString, trigger);
    QFETCH(QString, status);
    Road road;
    road.fill(QStringLiteral("teal"), QStringLiteral("2"));
    // RAISE(ABORT) makes the statement fail with this text, which is how the test can tell that
    // SQLite's own reason arrives in the box. The tables must exist by now; the constructor of
    // Road has set the database up.
    QVERIFY(road.exec(QStringLiteral("CREATE TRIGGER refuse %1 BEGIN SELECT RAISE(ABORT, 'disk is full'); END")
                          .arg(trigger)));
    QVERIFY(road.relay.setFault(QStringLiteral("tx.sendRawTransaction"), fault));
    road.prompt.answerButton(QMessageBox::Yes);
    road.write();
    QTRY_COMPARE_WITH_TIMEOUT(road.last(), QStringLiteral("Recording Failed"), kWaitMs);
    QCOMPARE(road.prompt.kindsAndTitles(),
             (QStringList{"question:Confirm Contract Transaction", "warning:Recording Failed"}));
    const QString text = road.prompt.calls.last().text;
    QVERIFY2(text.contains(QStringLiteral("disk is full")), qPrintable(text));
    // One write reached the node in both rows, so what failed is the recording and not the
    // sending.
    QCOMPARE(road.onNode(), qint64(1));
    // The hash comes from the node, as the expected text and status need it and the wallet's
    // record is what is broken in this test.
    const QString hash = road.w.node.call(QStringLiteral("tx.listByAddress"), {road.w.alice.address, 10})
                             .toArray().first().toObject().value(QStringLiteral("hash")).toString();
    if (fault == QLatin1String("off")) {
        QVERIFY2(text.startsWith(QStringLiteral("The transaction %1 was sent, but recording it in the activity "
                                                "database failed: ").arg(hash)),
                 qPrintable(text));
        // A write without its row is not handed to the monitor, which would have no row to bring
        // up to date.
        QVERIFY(road.monitor.trackedTransactions().isEmpty());
    } else {
        QVERIFY2(text.startsWith(QStringLiteral("The wallet could not record in the activity database that this "
                                                "contract write may have been sent: ")),
                 qPrintable(text));
    }
    // Just one row has a place for the hash. arg() on text without a %1 would print a warning, so
    // it is left out for the other.
    QCOMPARE(road.status(), status.contains(QLatin1String("%1")) ? status.arg(hash) : status);
}

// The wallet is locked while a write waits for the node's nonce: nothing is sent or
// written, the line says so, and after Unlock Write sends it.
void TestContracts::lockDuringANodeReadSendsNothing()
{
    Road road;
    road.fill(QStringLiteral("teal"), QStringLiteral("2"));
    // One reply is held for 1.5 seconds. That is the gap in which the wallet is locked, after the
    // confirmation and before anything is signed.
    QVERIFY(road.relay.setFault(QStringLiteral("state.getNonce"), QStringLiteral("delay"), 1, 1500));
    road.prompt.answerButton(QMessageBox::Yes);
    road.write();
    // The request has to be on its way before the lock. Locking earlier would test a press on a
    // locked wallet instead.
    QTRY_VERIFY_WITH_TIMEOUT(requestsOut(road.w.rpc, "state.getNonce") > 0, kWaitMs);
    road.w.engine.lockWallet();
    QTRY_COMPARE_WITH_TIMEOUT(road.status(), SendRoadTexts::lockedStatus(), kWaitMs);
    // The lock is told in the status line alone, without a failure box.
    QCOMPARE(road.prompt.kindsAndTitles(), QStringList{QStringLiteral("question:Confirm Contract Transaction")});
    // No row either: a write stopped here leaves no fee reserved and nothing to follow.
    QVERIFY(road.database.listTransactions(QString()).isEmpty());
    QCOMPARE(road.onNode(), qint64(0));

    QVERIFY(road.w.engine.unlockWallet(QString()));
    // The confirmation given before the lock is not carried over, so the write is asked about
    // again.
    road.prompt.answerButton(QMessageBox::Yes);
    road.write();
    QTRY_COMPARE_WITH_TIMEOUT(road.last(), QStringLiteral("Contract Transaction Sent"), kWaitMs);
    QCOMPARE(road.onNode(), qint64(1));
}

void TestContracts::writeSignsTheFormAsShown_data()
{
    QTest::addColumn<QString>("maxFee");
    QTest::addColumn<int>("answer");   // to the confirmation; 0: none is asked
    QTest::addColumn<QStringList>("prompts");

    const QString confirm = QStringLiteral("question:Confirm Contract Transaction");
    QTest::newRow("confirmed and sent") << "2" << int(QMessageBox::Yes)
                                        << QStringList{confirm, QStringLiteral("information:Contract Transaction Sent")};
    QTest::newRow("answered No") << "2" << int(QMessageBox::No) << QStringList{confirm};
    // Turned down before the confirmation, so its box is the only one.
    QTest::newRow("refused by a check") << "12x" << 0 << QStringList{QStringLiteral("warning:Invalid Max Fee")};
}

// Write pressed while its call data is still being encoded: until the write has ended the
// form cannot change, the box names the arguments, and those are what the chain stores.
void TestContracts::writeSignsTheFormAsShown()
{
    QFETCH(QString, maxFee);
    QFETCH(int, answer);
    QFETCH(QStringList, prompts);
    Road road;
    // Created before the form is filled, because that is when the encoding starts. As the later
    // local it also goes away before the road does.
    SlowEncoding slow;
    road.fill(QStringLiteral("teal"), maxFee);
    auto* args = road.widget.findChild<QPlainTextEdit*>(QStringLiteral("argsEdit"));
    auto* fee = road.widget.findChild<QLineEdit*>(QStringLiteral("maxFeeEdit"));
    auto* signer = road.widget.findChild<QComboBox*>(QStringLiteral("walletCombo"));
    auto* raw = road.widget.findChild<QCheckBox*>(QStringLiteral("rawModeCheck"));
    auto* output = road.widget.findChild<QPlainTextEdit*>(QStringLiteral("outputView"));
    // As a user would: other arguments typed over these, a digit added to the fee, the next
    // signer chosen, raw mode switched.
    auto typeIntoForm = [&]() {
        args->selectAll();
        QTest::keyClicks(args, QStringLiteral(R"(["colour","plum"])"));
        QTest::keyClicks(fee, QStringLiteral("9"));
        QTest::keyClick(signer, Qt::Key_Down);
        QTest::keyClick(raw, Qt::Key_Space);
    };
    // One value for each of the four inputs typed into above, in the same order, so a change in
    // any one of them shows.
    auto formNow = [&]() {
        return QStringList{args->toPlainText(), fee->text(), signer->currentData().toString(),
                           raw->isChecked() ? QStringLiteral("raw") : QStringLiteral("abi")};
    };
    // Not waited for: the test needs the encoding to be out when Write is pressed.
    QCOMPARE(output->toPlainText(), QStringLiteral("Calldata preview:\nEncoding..."));
    QList<QStringList> lockedAtBoxes;
    // Looks at the form while each box is open, which cannot be done from the test's own lines in
    // the same way.
    road.prompt.onCall = [&](const ScriptedPrompt::Call&) { lockedAtBoxes.append(lockedInputs(&road.widget)); };
    if (answer)
        road.prompt.answerButton(QMessageBox::StandardButton(answer));
    road.write();
    if (answer) {
        // Waiting for its call data: nothing asked yet, and nothing typed takes.
        QVERIFY(road.prompt.calls.isEmpty());
        // True as soon as the press returns, so the lock does not wait for the call data or for
        // the first box.
        QCOMPARE(lockedInputs(&road.widget), kCallInputs);
        typeIntoForm();
        // Nothing that was typed got through: the first arguments, the fee, Alice and ABI mode are
        // all still there.
        QCOMPARE(formNow(), (QStringList{QStringLiteral(R"(["colour","teal"])"), maxFee, road.w.alice.address,
                                         QStringLiteral("abi")}));
    }
    QTRY_COMPARE_WITH_TIMEOUT(road.prompt.kindsAndTitles(), prompts, kWaitMs);
    // Also holds for the box that says the write was sent, and for the warning about the fee: the
    // form is given back after the box and not before.
    for (const QStringList& locked : lockedAtBoxes)
        QCOMPARE(locked, kCallInputs);
    if (answer) {
        const QString box = road.prompt.calls.first().text;
        QVERIFY2(box.startsWith(QStringLiteral("Call set on contract\n%1\n\nArguments: [\"colour\",\"teal\"]\n\n"
                                               "signed by\n%2\n\nMax fee per gas: ")
                                    .arg(LocalChainNode::kvContractAddress(), road.w.alice.address)),
                 qPrintable(box));
    }
    QCOMPARE(road.onNode(), qint64(answer == QMessageBox::Yes ? 1 : 0));
    // Free again after a send, a No and a refusal alike.
    QCOMPARE(lockedInputs(&road.widget), QStringList());
    if (answer == QMessageBox::Yes) {
        // The stored value is read back from the chain, which shows that the arguments named in
        // the box were the ones signed.
        QVERIFY(road.w.node.mineBlock() > 0);
        road.widget.findChild<QComboBox*>(QStringLiteral("methodCombo"))->setCurrentText(QStringLiteral("get"));
        args->setPlainText(QStringLiteral(R"(["colour"])"));
        road.widget.findChild<QPushButton*>(QStringLiteral("readButton"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(output->toPlainText().contains(QStringLiteral("\"result\": \"teal\"")), kWaitMs);
    }

    // Ended: each input takes what is typed again.
    const QStringList before = formNow();
    // The same keys as before, which now must take. In the row that was sent, for example, the fee
    // 2 becomes 29.
    typeIntoForm();
    const QStringList after = formNow();
    for (int i = 0; i < before.size(); ++i)
        QVERIFY2(after.at(i) != before.at(i), qPrintable(after.at(i)));
}

void TestContracts::formComesBackAfterAWriteWithoutADatabase_data()
{
    QTest::addColumn<QString>("password");   // the transfer password typed; null: none is asked
    QTest::addColumn<int>("answer");         // to the confirmation; 0: none is asked
    QTest::addColumn<bool>("backendFails");
    QTest::addColumn<QStringList>("prompts");

    const QString none;
    const QString confirm = QStringLiteral("question:Confirm Contract Transaction");
    QTest::newRow("confirmed and sent") << none << int(QMessageBox::Yes) << false
                                        << QStringList{confirm, QStringLiteral("information:Contract Transaction Sent")};
    QTest::newRow("answered No") << none << int(QMessageBox::No) << false << QStringList{confirm};
    QTest::newRow("the backend fails") << none << int(QMessageBox::Yes) << true
                                       << QStringList{confirm, QStringLiteral("warning:Write Failed")};
    // 0 for the answer, because a refused password ends the write before there is anything to
    // confirm.
    QTest::newRow("transfer password refused")
        << "not it" << 0 << false
        << QStringList{QStringLiteral("getText:Transfer Password"), QStringLiteral("critical:Authorization Failed")};
}

// Without a database the write runs on the screen's own task: the form is held from the
// press through its boxes and the backend, and comes back however the write ends.
void TestContracts::formComesBackAfterAWriteWithoutADatabase()
{
    QFETCH(QString, password);
    QFETCH(int, answer);
    QFETCH(bool, backendFails);
    QFETCH(QStringList, prompts);
    Fixture f;
    if (!password.isNull()) {
        QVERIFY(WalletSecuritySettings::storeTransferPassword(kPassword));
        QSettings().setValue(SettingsKeys::kRequireTransferPassword, true);
        f.prompt.answerText(password);
    }
    if (backendFails)
        f.backend.fail(QStringLiteral("contract_write"), QStringLiteral("Node unreachable: connection refused"));
    else
        f.backend.succeed(QStringLiteral("contract_write"), {{QStringLiteral("tx_hash"), QStringLiteral("0xfeed")}});
    f.backend.succeed(QStringLiteral("preview_contract_call"), {{QStringLiteral("payload"), QStringLiteral("0x")}});
    f.make();
    f.fillKvCall(QStringLiteral("set"), QStringLiteral(R"(["k","v"])"));
    // The preview is finished before the press, so that the write has no encoding to wait for and
    // the lock seen below is its own.
    QVERIFY(f.previewSettled());
    QList<QStringList> lockedAtBoxes;
    f.prompt.onCall = [&](const ScriptedPrompt::Call&) { lockedAtBoxes.append(lockedInputs(f.widget.get())); };
    if (answer)
        f.prompt.answerButton(QMessageBox::StandardButton(answer));
    // Holds the write for a second, so that the check right after the press finds it still out.
    f.backend.setDelayMs(1000);
    f.click("writeButton");
    const bool runs = answer == QMessageBox::Yes;
    // A No or a refused password is dealt with inside the press, so in those rows the form is
    // already free when click() returns.
    QCOMPARE(lockedInputs(f.widget.get()), runs ? kCallInputs : QStringList());
    if (runs) {
        f.click("writeButton");   // refused while the first is out
        // Only the confirmation of the first press; the second press has asked nothing.
        QCOMPARE(f.promptTitles().size(), 1);
    }
    QTRY_COMPARE_WITH_TIMEOUT(f.promptTitles(), prompts, kWaitMs);
    f.backend.setDelayMs(0);
    // One look per box, so the loop below cannot pass by having nothing to compare.
    QCOMPARE(lockedAtBoxes.size(), prompts.size());
    for (const QStringList& locked : lockedAtBoxes)
        QCOMPARE(locked, kCallInputs);
    QCOMPARE(lockedInputs(f.widget.get()), QStringList());
    // The second press added no write, and the rows that were declined or refused made none.
    QCOMPARE(f.backend.count(QStringLiteral("contract_write")), runs ? 1 : 0);
}

// Supplies main() with the application object that the widgets need. The .moc file below belongs
// to it: the test class is declared in a source file, so its generated code has to be included
// here.
QTEST_MAIN(TestContracts)
#include "tst_contracts.moc"
