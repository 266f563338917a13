/*
 * Drives the transaction history screen through its own controls and checks what it requests,
 * shows and exports. A typical test builds a Fixture, scripts the fetch_history reply with
 * serve(), creates the screen with make() and calls fetch(), which waits until the refresh button
 * is usable again. It then reads the table's model, the status label, the requests recorded by the
 * backend and the dialogs recorded by the prompt. Replies have to be scripted before the fetch
 * that should see them, and the child lookups need make() first. Two tests work without the
 * Fixture: one builds table rows directly from reply text, the other runs the screen against a
 * ChainWallet whose node mines blocks on demand.
 */
#include "ChainWallet.h"
#include "FileSizeLimit.h"
#include "HistoryRecords.h"
#include "HistoryTableModel.h"
#include "JsonListText.h"
#include "ModalAnswerer.h"
#include "QuorvelRpcClient.h"
#include "ScriptedBackend.h"
#include "ScopedEnv.h"
#include "ScriptedPrompt.h"
#include "TestEnv.h"
#include "TransactionHistoryWidget.h"
#include "WalletClosing.h"
#include "WalletEngine.h"
#include "WalletTabs.h"
#include "WalletWidget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTextEdit>
#include <QThreadPool>

#include <memory>

namespace {

// Upper bound for each wait, not a fixed delay: a wait ends as soon as its condition holds. It
// must stay longer than the slowest fetch here, the stalled one in sendAppearsAsBlocksCome.
constexpr int kWaitMs = 30000;
const QString kFetch = QStringLiteral("fetch_history");
const QString kDetails = QStringLiteral("transaction_details");

// Text that does not parse gives an empty array, not an error, so a typo in a literal shows up as
// a list without rows.
QJsonArray array(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).array();
}

// One history screen on an engine whose backend is the stand-in behind a
// scripted interpreter, with two accounts.
struct Fixture
{
    // Declaration order matters: the backend is built from the environment's path and the engine
    // from the address of rpc, so each must come after what it uses.
    TestEnv env;
    ScriptedBackend backend{env.path()};
    QuorvelRpcClient rpc;
    WalletEngine engine{&rpc};
    ScriptedPrompt prompt;
    WalletAccount first;
    WalletAccount second;
    // Declared last so that it is destroyed first, while the engine it points to still exists. It
    // stays null until make().
    std::unique_ptr<TransactionHistoryWidget> widget;

    Fixture()
    {
        // The store is opened first and both accounts exist before make(), so a new screen's
        // wallet filter holds three entries: All Wallets, First, Second.
        engine.openWallet(QDir(env.dataDir()).filePath(QStringLiteral("wallets.json")));
        first = engine.createAccount(QStringLiteral("First"), 4099);
        second = engine.createAccount(QStringLiteral("Second"), 4099);
    }

    // The Fixture keeps ownership of the returned screen; a second call would destroy the earlier
    // one and leave pointers to its children dangling.
    TransactionHistoryWidget* make()
    {
        widget = std::make_unique<TransactionHistoryWidget>(&engine);
        widget->resize(900, 500);
        widget->show();
        return widget.get();
    }

    // Finds a child by type and object name. No match gives null, and callers use the result
    // unchecked, so the names here must follow those set in the screen.
    template <typename T>
    T* child(const char* name) const
    {
        return widget->findChild<T*>(QLatin1String(name));
    }
    QTableView* table() const { return child<QTableView>("historyTable"); }
    QAbstractItemModel* rows() const { return table()->model(); }
    QPushButton* refreshButton() const { return child<QPushButton>("refreshButton"); }
    QString cell(int row, int column) const { return rows()->index(row, column).data().toString(); }

    // Wraps the entries in the {"items": [...]} object that a fetch result carries; the
    // hand-written reply in failedFetchEmptiesTableAndSaysWhy has the same shape.
    void serve(const QJsonArray& items) { backend.succeed(kFetch, {{QStringLiteral("items"), items}}); }

    // Refresh and wait for the fetch to end.
    void fetch()
    {
        // The count is taken before refresh() so that both halves of the wait mean something: the
        // button alone may still be enabled from before, and the count alone rises while the reply
        // is yet to come. On a timeout the macro returns from fetch() only, and the calling test
        // runs on although already marked as failed.
        const int before = backend.count(kFetch);
        widget->refresh();
        QTRY_VERIFY_WITH_TIMEOUT(backend.count(kFetch) == before + 1 && refreshButton()->isEnabled(), kWaitMs);
    }

    // The filter as the screen sent it, without what the bridge adds.
    QJsonObject lastFilter() const
    {
        // Takes the newest recorded request, so at least one fetch must have been made.
        QJsonObject filter = backend.requests(kFetch).last();
        // With these keys gone the rest can be compared as a whole, and a key the screen adds by
        // mistake fails the test just as a missing one does.
        for (const char* key : {"wallet_file", "rpc_url", "explorer_url"})
            filter.remove(QLatin1String(key));
        return filter;
    }

    // The answer is queued before the click because the click itself opens the save dialog.
    // Reading the file straight afterwards relies on the export being finished when click()
    // returns.
    QString exportTo(const char* button, const QString& path)
    {
        prompt.answerFile(path);
        child<QPushButton>(button)->click();
        return QString::fromUtf8(TestEnv::readFile(path));
    }
};

} // namespace

// Qt Test runs the private slots in the order declared, initTestCase() once before the others. A
// slot ending in _data is not a test: it supplies the rows for the slot it is named after, which
// runs once per row.
class TestHistory : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quorvelTestInit(); }

    void filterFollowsControls_data();
    void filterFollowsControls();
    void tableShowsItems();
    void failedFetchEmptiesTableAndSaysWhy();
    void oneFetchAtATime();
    void longHistory();
    void longHistoryIsNotMeasuredRowByRow();
    void rowsAreNotBuiltOnceClosing();
    void fetchNeedsNothingOfQtsPool();
    void detailsForDoubleClickedRow();
    void exportsWriteListedItems();
    void exportFailuresAreReported_data();
    void exportFailuresAreReported();
    void walletFilterFollowsAccountSignals();
    void walletWidgetRefreshesHistory();
    void sendAppearsAsBlocksCome();
};

void TestHistory::filterFollowsControls_data()
{
    // The first three columns are combo box indexes, so the rows pin the order of the entries:
    // direction 1 is incoming, 2 outgoing, 3 self; status 2 is mempool_accepted, 5 SUCCESS, 6
    // FAILED. Reordering a combo box means changing these numbers.
    QTest::addColumn<int>("wallet");
    QTest::addColumn<int>("direction");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("search");
    QTest::addColumn<bool>("dates");
    QTest::addColumn<QString>("expected");   // "$id" stands for the chosen account's id

    // Index 0 in the wallet filter leaves wallet_id out altogether, and an unchecked date range
    // leaves out both times, while search is sent even when empty.
    QTest::newRow("defaults") << 0 << 0 << 0 << "" << false
                              << R"({"direction":"all","search":"","status":"all"})";
    // Wallet index 2 is the Second account, after All Wallets and First. The blanks around the
    // search text are trimmed before it is sent.
    QTest::newRow("wallet chosen") << 2 << 1 << 5 << "  0xab  " << false
                                   << R"({"wallet_id":"$id","direction":"incoming","search":"0xab","status":"SUCCESS"})";
    QTest::newRow("spaces only, mempool") << 0 << 3 << 2 << "   " << false
                                          << R"({"direction":"self","search":"","status":"mempool_accepted"})";
    // The same date at both ends covers that whole day, from 00:00:00Z to 23:59:59Z, so the end
    // date is inclusive.
    QTest::newRow("one day") << 0 << 2 << 6 << "" << true
                             << R"({"direction":"outgoing","search":"","status":"FAILED",)"
                                R"("start_time":"2026-03-31T00:00:00Z","end_time":"2026-03-31T23:59:59Z"})";
}

void TestHistory::filterFollowsControls()
{
    QFETCH(int, wallet);
    QFETCH(int, direction);
    QFETCH(int, status);
    QFETCH(QString, search);
    QFETCH(bool, dates);
    QFETCH(QString, expected);

    Fixture f;
    f.serve({});
    f.make();
    QCOMPARE(f.backend.count(kFetch), 0);   // nothing fetched at construction
    auto* wallets = f.child<QComboBox>("walletFilter");
    QCOMPARE(wallets->count(), 3);
    wallets->setCurrentIndex(wallet);
    f.child<QComboBox>("directionFilter")->setCurrentIndex(direction);
    f.child<QComboBox>("statusFilter")->setCurrentIndex(status);
    f.child<QLineEdit>("searchEdit")->setText(search);
    // The dates below are set in every row, even with the box unchecked, so the rows without
    // start_time and end_time show that the box alone decides whether they are sent.
    f.child<QCheckBox>("dateRangeCheck")->setChecked(dates);
    f.child<QDateEdit>("startDateEdit")->setDate(QDate(2026, 3, 31));
    f.child<QDateEdit>("endDateEdit")->setDate(QDate(2026, 3, 31));
    f.fetch();

    // The account id exists only once the Fixture has created the account, so the data rows carry
    // a placeholder. Rows without "$id" pass through unchanged.
    expected.replace(QStringLiteral("$id"), f.second.accountId);
    QCOMPARE(f.lastFilter(), QJsonDocument::fromJson(expected.toUtf8()).object());
}

void TestHistory::tableShowsItems()
{
    Fixture f;
    // Four entries give three rows: the bare 5 is not an object and is skipped. The unknown key
    // "extra" has no column and changes nothing.
    f.serve(array(R"([5,
        {"time": 17, "hash": "0xa", "direction": "outgoing", "amount": "1.5", "fee": "0.000021",
         "status": "confirmed", "block_height": 12, "counterparty": "quor1b", "extra": true},
        {"time": "2026-03-31T10:00:00Z", "hash": "0xb", "amount": 2, "fee": "junk", "block_height": "n/a"},
        {"amount": "-0.25", "fee": "0.000000001", "block_height": null}])"));
    f.make();
    f.fetch();

    QAbstractItemModel* table = f.rows();
    QCOMPARE(table->columnCount(), 8);
    QStringList headers;
    for (int c = 0; c < table->columnCount(); ++c)
        headers << table->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(headers, (QStringList{"Time", "Hash", "Direction", "Amount", "Fee", "Status", "Block", "Counterparty"}));
    QCOMPARE(table->rowCount(), 3);
    // Amounts and fees are shown with nine decimals, whether they came as text or as a number:
    // "1.5" becomes 1.500000000 and 2 becomes 2.000000000. A fee that is no figure, "junk", is
    // shown as it came. The time 17 is a number where text is expected, so its cell is empty, as
    // are cells for missing or null values.
    const QStringList row0{"", "0xa", "outgoing", "1.500000000", "0.000021000", "confirmed", "12", "quor1b"};
    const QStringList row1{"2026-03-31T10:00:00Z", "0xb", "", "2.000000000", "junk", "", "n/a", ""};
    const QStringList row2{"", "", "", "-0.250000000", "0.000000001", "", "", ""};
    const QList<QStringList> rows{row0, row1, row2};
    for (int r = 0; r < rows.size(); ++r) {
        for (int c = 0; c < 8; ++c)
            QCOMPARE(f.cell(r, c), rows.at(r).at(c));
    }
    // The hash is also held under UserRole, apart from the display text.
    QCOMPARE(table->index(1, 1).data(Qt::UserRole).toString(), QStringLiteral("0xb"));
    QCOMPARE(f.child<QLabel>("fetchStatusLabel")->text(), QStringLiteral("3 transactions"));
}

void TestHistory::failedFetchEmptiesTableAndSaysWhy()
{
    Fixture f;
    f.serve(array(R"([{"hash":"0xa"},{"hash":"0xb"}])"));
    f.make();
    f.fetch();
    QCOMPARE(f.rows()->rowCount(), 2);

    f.backend.fail(kFetch, QStringLiteral("Node unreachable: connection refused"));
    f.fetch();
    QCOMPARE(f.rows()->rowCount(), 0);
    QVERIFY(f.refreshButton()->isEnabled());
    QVERIFY2(f.child<QLabel>("fetchStatusLabel")->text().contains(QStringLiteral("Node unreachable: connection refused")),
             qPrintable(f.child<QLabel>("fetchStatusLabel")->text()));
    // A failed fetch is reported in the status label alone; no dialog is opened.
    QVERIFY(f.prompt.calls.isEmpty());
    // An export now holds the empty list of the failed fetch.
    QCOMPARE(f.exportTo("exportJsonButton", f.env.filePath(QStringLiteral("after.json"))), QStringLiteral("[\n]\n"));

    // An answer whose list holds an entry that is not JSON is unreadable as a whole.
    f.serve(array(R"([{"hash":"0xa"}])"));
    // Refills the table first, so that the empty table checked below can only come from the
    // unreadable reply and not from the earlier failure.
    f.fetch();
    QCOMPARE(f.rows()->rowCount(), 1);
    f.backend.unscript(kFetch);
    {
        // Both variables last only to the end of this block. The fetch has to be started and
        // awaited inside it, which fetch() does, or the reply could be made after the old
        // environment is back.
        ScopedEnv mode("FAKE_PY_MODE", "reply");
        // The first entry is valid and 0x1 is not a JSON number; the table still ends up empty, so
        // a partly readable list is not shown in part.
        ScopedEnv reply("FAKE_PY_REPLY", R"({"ok":true,"result":{"items":[{"hash":"0xa"},{"hash":0x1}]}})");
        f.fetch();
    }
    QCOMPARE(f.rows()->rowCount(), 0);
    QCOMPARE(f.child<QLabel>("fetchStatusLabel")->text(),
             QStringLiteral("History could not be loaded: The Quorvel wallet backend returned an invalid response."));
}

void TestHistory::oneFetchAtATime()
{
    Fixture f;
    f.serve(array(R"([{"hash":"0xa"}])"));
    f.make();
    // The delay keeps the first request running while the click and the second refresh() arrive.
    // Fixture::fetch() would not do here, since it returns only after the request has ended.
    f.backend.setDelayMs(1500);
    f.widget->refresh();
    QVERIFY(!f.refreshButton()->isEnabled());
    f.refreshButton()->click();   // disabled: nothing
    f.widget->refresh();          // running: ignored
    QTRY_VERIFY_WITH_TIMEOUT(f.refreshButton()->isEnabled(), kWaitMs);
    f.backend.setDelayMs(0);
    // One request for three attempts: the later two were dropped, not queued.
    QCOMPARE(f.backend.count(kFetch), 1);
    QCOMPARE(f.rows()->rowCount(), 1);
}

void TestHistory::longHistory()
{
    Fixture f;
    QJsonArray items;
    // Each hash is the index in hex, padded to 64 digits, so 255 ends in "00ff". The index is
    // repeated as block_height, which lets a cell tell which entry its row came from.
    for (int i = 0; i < 100000; ++i)
        items.append(QJsonObject{{QStringLiteral("hash"), QStringLiteral("0x%1").arg(i, 64, 16, QLatin1Char('0'))},
                                 {QStringLiteral("amount"), QStringLiteral("1.25")},
                                 {QStringLiteral("block_height"), i}});
    f.serve(items);
    f.make();
    f.fetch();
    QCOMPARE(f.rows()->rowCount(), 100000);
    // The last row holds the last entry, so the list was neither cut short nor reordered at its
    // end.
    QCOMPARE(f.cell(99999, 6), QStringLiteral("99999"));
    QCOMPARE(f.child<QLabel>("fetchStatusLabel")->text(), QStringLiteral("100000 transactions"));
    const QString csv = f.exportTo("exportCsvButton", f.env.filePath(QStringLiteral("long.csv")));
    // One header line and 100000 entries, each ending in a line break; none of these values
    // contains a break of its own.
    QCOMPARE(csv.count(QLatin1Char('\n')), 100001);
    // A short list replaces it whole.
    f.serve(array(R"([{"hash":"0xa"}])"));
    f.fetch();
    QCOMPARE(f.rows()->rowCount(), 1);
}

void TestHistory::longHistoryIsNotMeasuredRowByRow()
{
    // Counts the cells the view measures to fit a column to its contents.
    struct CountingDelegate : QStyledItemDelegate
    {
        using QStyledItemDelegate::QStyledItemDelegate;
        // Mutable because sizeHint() is const in the base class and must stay so to override it.
        mutable int measured = 0;
        QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
        {
            ++measured;
            return QStyledItemDelegate::sizeHint(option, index);
        }
    };
    Fixture f;
    constexpr int kRows = 10000;
    QJsonArray items;
    for (int i = 0; i < kRows; ++i)
        items.append(QJsonObject{{QStringLiteral("time"), QStringLiteral("2026-03-31T10:00:00Z")},
                                 {QStringLiteral("amount"), QString::number(i)},
                                 {QStringLiteral("status"), QStringLiteral("confirmed")}});
    f.serve(items);
    f.make();
    // Parented to the table for its lifetime, because a view does not take ownership of a delegate
    // set on it.
    auto* delegate = new CountingDelegate(f.table());
    f.table()->setItemDelegate(delegate);
    // The list comes in as its tab is left: the screen hides in the same turn of the event
    // loop, its columns' fitting still to do, and a hidden view's rows "in sight" are all.
    QObject::connect(f.rows(), &QAbstractItemModel::modelReset, f.widget.get(), [&f]() { f.widget->hide(); });
    // The hide on modelReset does not stop this wait from ending: isEnabled() does not depend on
    // the widget being visible.
    f.fetch();
    QCOMPARE(f.rows()->rowCount(), kRows);
    // Showing the screen again gives fitting that was put off a chance to run before the count is
    // read.
    f.widget->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.widget.get()));
    // Measuring every row of even one column would already reach 10000, so any count below that
    // rules out a full pass while leaving room for the rows in sight.
    QCOMPARE_LT(delegate->measured, kRows);
}

// Exit waits for the fetch's task, rows and all: once the wallet closes, a long list's
// rows are not built (the read is let go), and a build after that goes as ever.
void TestHistory::rowsAreNotBuiltOnceClosing()
{
    QJsonArray entries;
    for (int i = 0; i < 20000; ++i)
        entries.append(QJsonObject{{QStringLiteral("hash"), QStringLiteral("0x%1").arg(i, 64, 16, QLatin1Char('0'))}});
    const QJsonObject reply{{QStringLiteral("ok"), true},
                            {QStringLiteral("result"), QJsonObject{{QStringLiteral("items"), entries}}}};
    QByteArray rest;
    JsonListText items;
    // Cuts the item list out of the compact reply text. Only the list is used below; the remainder
    // in rest is not examined.
    QVERIFY(JsonListText::cutResultItems(QJsonDocument(reply).toJson(QJsonDocument::Compact), &rest, &items));

    WalletClosing::begin();
    // The closing state outlives this function, so the guard ends it if a check below returns
    // early; otherwise later tests would run as if the wallet were still closing.
    auto closed = qScopeGuard([] { WalletClosing::finish(); });
    const auto stopped = HistoryTableModel::build(items);
    // A stopped build still returns a result object, marked not ok and without rows, so callers
    // have to look at ok before using it.
    QVERIFY(!stopped->ok);
    QCOMPARE(stopped->rowCount, 0);
    // The guard is dismissed because finish() is called by hand here: it has to happen before the
    // second build, and only once.
    closed.dismiss();
    WalletClosing::finish();
    // Uses the same items again: a stopped build leaves the list intact for a later one.
    const auto built = HistoryTableModel::build(items);
    QVERIFY(built->ok);
    QCOMPARE(built->rowCount, 20000);
}

void TestHistory::fetchNeedsNothingOfQtsPool()
{
    // Qt's own pool as on a machine with one CPU. Its thread is Qt's: the
    // window's paints wait there, so the fetch, the build of its rows and the
    // details must end without it.
    struct QtsPoolOfOne
    {
        // The initializer runs before the constructor's body, so this holds the original count,
        // which the destructor puts back. The object is declared ahead of the Fixture and
        // therefore outlives it, keeping the pool at one thread until the screen is gone.
        int threads = QThreadPool::globalInstance()->maxThreadCount();
        QtsPoolOfOne() { QThreadPool::globalInstance()->setMaxThreadCount(1); }
        ~QtsPoolOfOne() { QThreadPool::globalInstance()->setMaxThreadCount(threads); }
    } one;
    Fixture f;
    QJsonArray items;
    for (int i = 0; i < 10000; ++i)
        items.append(QJsonObject{{QStringLiteral("hash"), QStringLiteral("0x%1").arg(i, 64, 16, QLatin1Char('0'))}});
    f.serve(items);
    f.backend.succeed(kDetails, {{QStringLiteral("hash"), QStringLiteral("0x1")}});
    f.make();
    f.fetch();
    QCOMPARE(f.rows()->rowCount(), 10000);
    // 9999 is 270f in hex, so the expected hash is 0x, sixty zeros and 270f.
    QCOMPARE(f.cell(9999, 1), QStringLiteral("0x%1").arg(9999, 64, 16, QLatin1Char('0')));
    bool shown = false;
    // Armed before the double-click so that the handler is already waiting when the dialog opens;
    // rejecting the dialog closes it again.
    ModalAnswerer::answerNext(
        [&shown](QWidget* modal) {
            shown = true;
            static_cast<QDialog*>(modal)->reject();
        },
        kWaitMs);
    // Emits the view's signal directly, so no mouse events or row positions are involved.
    emit f.table()->doubleClicked(f.rows()->index(3, 0));
    QTRY_VERIFY_WITH_TIMEOUT(shown, kWaitMs);
}

void TestHistory::detailsForDoubleClickedRow()
{
    Fixture f;
    f.serve(array(R"([{"hash":"0xa"},{"hash":"0xb"},{"direction":"incoming"}])"));
    f.backend.succeed(kDetails, {{QStringLiteral("hash"), QStringLiteral("0xb")}, {QStringLiteral("gas_used"), 21000}});
    f.make();
    f.fetch();

    // Row 0 stays selected; the double-click lands on row 1.
    f.table()->selectRow(0);
    QString shown;
    QString title;
    // Reads the dialog before closing it, as its text box may not outlive the dialog. The
    // non-empty shown is also what the tests' waits look for.
    auto readAndClose = [&](QWidget* modal) {
        title = modal->windowTitle();
        shown = modal->findChild<QTextEdit*>(QStringLiteral("detailsText"))->toPlainText();
        static_cast<QDialog*>(modal)->reject();
    };
    ModalAnswerer::answerNext(readAndClose, kWaitMs);
    // Column 4 is the fee: the hash is looked up from the clicked row, whichever of its cells was
    // hit, and not from the selected row 0.
    emit f.table()->doubleClicked(f.rows()->index(1, 4));
    QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), kWaitMs);
    QCOMPARE(f.backend.requests(kDetails).last().value(QStringLiteral("tx_hash")).toString(), QStringLiteral("0xb"));
    QCOMPARE(title, QStringLiteral("Transaction Details"));
    // The order in which the keys are written here does not matter: QJsonObject keeps them sorted,
    // so gas_used is printed before hash.
    QCOMPARE(shown, QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("hash"), QStringLiteral("0xb")},
                                                                {QStringLiteral("gas_used"), 21000}})
                                          .toJson(QJsonDocument::Indented)));

    // A row without a hash asks with an empty one; a second double-click
    // while that request runs is dropped; a failure shows an empty object.
    f.backend.fail(kDetails, QStringLiteral("unknown transaction"));
    // Holds the request for row 2 open long enough for the double-click on row 0 to arrive while
    // it runs.
    f.backend.setDelayMs(1000);
    // Without this the wait below would end at once on the text left by the first dialog.
    shown.clear();
    ModalAnswerer::answerNext(readAndClose, kWaitMs);
    emit f.table()->doubleClicked(f.rows()->index(2, 0));
    emit f.table()->doubleClicked(f.rows()->index(0, 0));
    QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), kWaitMs);
    f.backend.setDelayMs(0);
    QCOMPARE(shown, QStringLiteral("{\n}\n"));
    // One request from the first part and one from row 2. Had row 0's double-click gone through,
    // there would be three and the last hash would be 0xa.
    QCOMPARE(f.backend.count(kDetails), 2);
    QCOMPARE(f.backend.requests(kDetails).last().value(QStringLiteral("tx_hash")).toString(), QString());
}

void TestHistory::exportsWriteListedItems()
{
    Fixture f;
    f.make();
    // Before any fetch: an empty list.
    QCOMPARE(f.exportTo("exportJsonButton", f.env.filePath(QStringLiteral("empty.json"))), QStringLiteral("[\n]\n"));
    // An empty CSV still has its header line, with column names that follow the JSON keys and not
    // the table's headings.
    QCOMPARE(f.exportTo("exportCsvButton", f.env.filePath(QStringLiteral("empty.csv"))),
             QStringLiteral("time,hash,direction,amount,fee,status,block_height,counterparty\n"));
    // Calls 0 and 2 are the save dialogs, 1 and 3 the boxes that follow them, which is why the CSV
    // filter is read at index 2.
    QCOMPARE(f.prompt.calls.size(), 4);   // each save dialog followed by the box naming the file
    QCOMPARE(f.prompt.calls.first().title, QStringLiteral("Export History JSON"));
    // The directory recorded for the dialog is a full path: the home folder with a suggested file
    // name.
    QCOMPARE(f.prompt.calls.first().directory, QDir(QDir::homePath()).filePath(QStringLiteral("wallet-history.json")));
    QCOMPARE(f.prompt.calls.first().filter, QStringLiteral("JSON Files (*.json)"));
    QCOMPARE(f.prompt.calls.at(2).filter, QStringLiteral("CSV Files (*.csv)"));

    // The JSON export returns this list whole, with the bare 7 and the unknown key memo. The CSV
    // turns 7 into a row of eight empty cells, although the table skips such entries. A leading
    // quote goes before =, +, -, @, tab, carriage return and an existing quote, so "'=x" becomes
    // "''=x". In the amount column "-2" is a figure and becomes -2.000000000 unquoted, while
    // "-1e5" as a fee is treated as text and gets the quote, as does "-1.5" in the counterparty
    // column.
    const QJsonArray items = array(R"([7,
        {"time": "=1+1", "hash": "0x\"q\"", "direction": "+in", "amount": "1.5", "fee": "0.000000001",
         "status": "@x", "block_height": 3, "counterparty": "a,b%2\nc", "memo": "kept in JSON"},
        {"time": "\tt", "hash": "\rh", "direction": "-d", "amount": "-2", "counterparty": "ok"},
        {"amount": "=2+3", "fee": "-1e5", "block_height": "@1", "status": "'=x", "counterparty": "-1.5"}])");
    f.serve(items);
    f.fetch();
    QCOMPARE(f.exportTo("exportJsonButton", f.env.filePath(QStringLiteral("h.json"))).toUtf8(),
             QJsonDocument(items).toJson(QJsonDocument::Indented));
    // Text cells a spreadsheet would run get a leading quote, figures never;
    // quotes are doubled, commas, line breaks and percent signs stay inside their quotes.
    QCOMPARE(f.exportTo("exportCsvButton", f.env.filePath(QStringLiteral("h.csv"))),
             QStringLiteral("time,hash,direction,amount,fee,status,block_height,counterparty\n"
                            "\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"\n"
                            "\"'=1+1\",\"0x\"\"q\"\"\",\"'+in\",\"1.500000000\",\"0.000000001\",\"'@x\",\"3\","
                            "\"a,b%2\nc\"\n"
                            "\"'\tt\",\"'\rh\",\"'-d\",\"-2.000000000\",\"\",\"\",\"\",\"ok\"\n"
                            "\"\",\"\",\"\",\"'=2+3\",\"'-1e5\",\"''=x\",\"'@1\",\"'-1.5\"\n"));
    // Each export ends by naming the file it wrote.
    QCOMPARE(f.prompt.calls.size(), 8);
    // Four exports with two calls each make eight, so the last call is the box closing the final
    // CSV export.
    const ScriptedPrompt::Call& done = f.prompt.calls.last();
    QCOMPARE(done.kind, QStringLiteral("information"));
    QCOMPARE(done.title, QStringLiteral("Export Successful"));
    QCOMPARE(done.text, QStringLiteral("History exported to:\n%1").arg(f.env.filePath(QStringLiteral("h.csv"))));
}

void TestHistory::exportFailuresAreReported_data()
{
    QTest::addColumn<QString>("target");   // "store", "missing folder", "full disk", "cancel"
    QTest::addColumn<QString>("button");

    QTest::newRow("JSON onto the live store") << "store" << "exportJsonButton";
    QTest::newRow("CSV into a missing folder") << "missing folder" << "exportCsvButton";
    QTest::newRow("CSV on a full disk") << "full disk" << "exportCsvButton";
    QTest::newRow("JSON cancelled") << "cancel" << "exportJsonButton";
}

void TestHistory::exportFailuresAreReported()
{
    QFETCH(QString, target);
    QFETCH(QString, button);

    Fixture f;
    QJsonArray items;
    // Enough rows to overrun the limit set below: a CSV line here takes at least 27 characters, so
    // 200 lines come to more than 5400 against a limit of 512.
    for (int i = 0; i < 200; ++i)
        items.append(QJsonObject{{QStringLiteral("hash"), QStringLiteral("0x%1").arg(i)}});
    f.serve(items);
    f.make();
    f.fetch();

    // The default target, used for the full disk and cancel rows; only the former puts a file
    // there beforehand.
    QString path = f.env.filePath(QStringLiteral("old.csv"));
    if (target == QLatin1String("store"))
        path = f.engine.walletFilePath();
    else if (target == QLatin1String("missing folder"))
        path = f.env.filePath(QStringLiteral("no/such/dir/h.csv"));
    else if (target == QLatin1String("full disk"))
        f.env.writeFile(QStringLiteral("old.csv"), "old contents");
    // Compared again at the end: a failed export must leave the target as it was, whether that is
    // the live store or the old contents on a full disk.
    const QByteArray before = TestEnv::readFile(path);

    // Cancelling is not a failure: the save dialog is the only call recorded, with no warning
    // after it.
    if (target == QLatin1String("cancel")) {
        f.prompt.answerCancel();
        f.child<QPushButton>(button.toLatin1().constData())->click();
        QCOMPARE(f.prompt.calls.size(), 1);
        return;
    }
    f.prompt.answerFile(path);
    {
        // Created only for the full disk row, and released at the end of this block so that the
        // checks afterwards run without the limit.
        std::unique_ptr<FileSizeLimit> limit;
        if (target == QLatin1String("full disk"))
            limit = std::make_unique<FileSizeLimit>(512);
        f.child<QPushButton>(button.toLatin1().constData())->click();
    }
    QCOMPARE(f.prompt.calls.size(), 2);
    const ScriptedPrompt::Call& warning = f.prompt.calls.last();
    QCOMPARE(warning.kind, QStringLiteral("warning"));
    QCOMPARE(warning.title, QStringLiteral("Export Failed"));
    const QString text = button == QLatin1String("exportCsvButton") ? QStringLiteral("Unable to write the selected CSV file.")
                                                                    : QStringLiteral("Unable to write the selected JSON file.");
    // Only the opening sentence is fixed; what follows the blank line is left open.
    QVERIFY2(warning.text.startsWith(text + QStringLiteral("\n\n")), qPrintable(warning.text));
    QCOMPARE(TestEnv::readFile(path), before);
}

void TestHistory::walletFilterFollowsAccountSignals()
{
    Fixture f;
    f.make();
    // Entry 0 stands for all wallets and the accounts follow. Each account's entry carries its id
    // as data, which is how the checks below recognize the choice whatever its label.
    auto* wallets = f.child<QComboBox>("walletFilter");
    QCOMPARE(wallets->itemText(0), QStringLiteral("All Wallets"));
    QCOMPARE(wallets->itemText(1), QStringLiteral("First"));
    wallets->setCurrentIndex(1);

    // The filter names the accounts: a rename shows at once, the choice is kept.
    QVERIFY(f.engine.renameAccount(f.first.accountId, QStringLiteral("Renamed")));
    QCOMPARE(wallets->itemText(1), QStringLiteral("Renamed"));
    QCOMPARE(wallets->currentData().toString(), f.first.accountId);
    f.engine.createAccount(QStringLiteral("Third"), 4099);
    // All Wallets, Renamed, Second and Third. The screen is not refreshed by hand anywhere in this
    // test, so the changes reach the filter through the engine alone.
    QCOMPARE(wallets->count(), 4);
    QCOMPARE(wallets->currentData().toString(), f.first.accountId);
    QCOMPARE(wallets->currentText(), QStringLiteral("Renamed"));

    QVERIFY(f.engine.removeAccount(f.first.accountId));
    // Removing the chosen account falls back to All Wallets and not to the account that moves into
    // its place.
    QCOMPARE(wallets->currentIndex(), 0);
    f.engine.lockWallet();
    QCOMPARE(wallets->count(), 1);   // the locked store lists none
}

void TestHistory::walletWidgetRefreshesHistory()
{
    Fixture f;
    f.serve(array(R"([{"hash":"0xa"}])"));
    // The wallet window makes its own history screen, so make() is not called here and the
    // Fixture's widget stays null; its fetch() and child lookups cannot be used in this test.
    WalletWidget wallet(&f.engine, nullptr, nullptr, nullptr);
    wallet.show();
    auto* tabs = wallet.findChild<QTabWidget*>();
    // The tab is found by title. The next tab, Contracts, serves below as the one to switch away
    // to.
    const int index = wallettabs::indexOf(tabs, QStringLiteral("History"));
    QCOMPARE(tabs->tabText(index + 1), QStringLiteral("Contracts"));

    // The wallet's first refresh fetches nothing for a tab never shown.
    QTest::qWait(200);
    // The screen is not even created until its tab is first opened, so there is nothing that could
    // fetch.
    QVERIFY(!wallet.findChild<TransactionHistoryWidget*>());
    QCOMPARE(f.backend.count(kFetch), 0);

    // Becoming the current tab fetches, each time; another tab fetches nothing.
    auto* history = wallettabs::show<TransactionHistoryWidget>(&wallet, QStringLiteral("History"));
    QVERIFY(history);
    QCOMPARE(history->objectName(), QStringLiteral("historyWidget"));
    QTRY_COMPARE_WITH_TIMEOUT(f.backend.count(kFetch), 1, kWaitMs);
    auto* refresh = history->findChild<QPushButton*>(QStringLiteral("refreshButton"));
    // Each step waits for the running fetch to end before starting the next, because a refresh
    // during a fetch is dropped and the count would then fall short.
    QTRY_VERIFY_WITH_TIMEOUT(refresh->isEnabled(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(history->findChild<QTableView*>(QStringLiteral("historyTable"))->model()->rowCount(), 1,
                              kWaitMs);
    tabs->setCurrentIndex(index + 1);
    tabs->setCurrentIndex(index);
    QTRY_COMPARE_WITH_TIMEOUT(f.backend.count(kFetch), 2, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(refresh->isEnabled(), kWaitMs);
    // The wallet's refresh includes the screen once it is made.
    wallet.refresh();
    QTRY_COMPARE_WITH_TIMEOUT(f.backend.count(kFetch), 3, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(refresh->isEnabled(), kWaitMs);
    tabs->setCurrentIndex(index + 1);
    // That nothing happens cannot be awaited as a condition, so a short fixed wait gives a stray
    // fetch time to show up.
    QTest::qWait(200);
    QCOMPARE(f.backend.count(kFetch), 3);
}

void TestHistory::sendAppearsAsBlocksCome()
{
    // Records any dialog opened during the whole run; the last check expects none, even after the
    // failed fetch.
    ScriptedPrompt prompt;
    ChainWallet w;
    QVERIFY(w.setUp());
    TransactionHistoryWidget widget(&w.engine);
    widget.show();
    QAbstractItemModel* table = widget.findChild<QTableView*>(QStringLiteral("historyTable"))->model();
    auto* refresh = widget.findChild<QPushButton*>(QStringLiteral("refreshButton"));
    auto* status = widget.findChild<QLabel*>(QStringLiteral("fetchStatusLabel"));
    widget.findChild<QComboBox*>(QStringLiteral("walletFilter"))->setCurrentIndex(1);   // Alice
    // Unlike Fixture::fetch() this does not count requests. It relies on refresh() disabling the
    // button before it returns, as oneFetchAtATime checks; otherwise the wait would pass at once
    // on the old state.
    auto fetch = [&]() {
        widget.refresh();
        QTRY_VERIFY_WITH_TIMEOUT(refresh->isEnabled(), kWaitMs);
    };

    QString error;
    const QString hash = w.send(QStringLiteral("1.5"), &error);
    QVERIFY2(!hash.isEmpty(), qPrintable(error));
    fetch();
    QCOMPARE(table->rowCount(), 1);
    // Column 5, the status, is left out because it changes with each block and is followed
    // separately below. The block column is empty as long as nothing has been mined.
    const QStringList before{table->index(0, 1).data().toString(), table->index(0, 2).data().toString(), table->index(0, 3).data().toString(),
                             table->index(0, 4).data().toString(), table->index(0, 6).data().toString(), table->index(0, 7).data().toString()};
    QCOMPARE(before, (QStringList{hash, "outgoing", "1.500000000", "0.000021000", "", w.bob.address}));
    const QString pending = table->index(0, 5).data().toString();
    QVERIFY(!pending.isEmpty());

    // Each block moves the status on: into a block, then final.
    QCOMPARE(w.node.mineBlock(), 1);
    fetch();
    QCOMPARE(table->index(0, 6).data().toString(), QStringLiteral("1"));
    // The status wording is not fixed here: each stage only has to be non-empty and differ from
    // the one before.
    const QString included = table->index(0, 5).data().toString();
    QVERIFY2(included != pending && !included.isEmpty(), qPrintable(included));
    // The return value is the new height, not the number of blocks mined: 1 and 2 more give 3. The
    // transaction then has two blocks on top of its own.
    QCOMPARE(w.node.mineBlock(2), 3);
    fetch();
    const QString final = table->index(0, 5).data().toString();
    QVERIFY2(final != included && !final.isEmpty(), qPrintable(final));

    // A slow node fails the fetch with a reason; the screen stays usable.
    QVERIFY(w.node.setStall(12000));
    // The fetch has to give up by itself before kWaitMs runs out; this wait covers that, and the
    // button being enabled again is what lets the next fetch start.
    fetch();
    QCOMPARE(table->rowCount(), 0);
    QVERIFY2(status->text().startsWith(QStringLiteral("History could not be loaded: ")), qPrintable(status->text()));
    QVERIFY(w.node.setStall(0));
    fetch();
    // The row comes back on the same screen with a plain refresh, so the failure left nothing
    // behind that blocks later fetches.
    QCOMPARE(table->rowCount(), 1);
    QVERIFY(prompt.calls.isEmpty());
}

// Supplies main() with the application object that widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestHistory)
#include "tst_history.moc"
