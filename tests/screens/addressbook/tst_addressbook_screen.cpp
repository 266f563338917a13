/*
 * Runs the address book screen on a real wallet engine and compares what the table shows with what
 * the engine and the book file hold. The fixture writes a starting book into its data directory,
 * opens the engine on it and only then builds the screen. Message boxes and file dialogs are
 * answered and recorded by a scripted prompt, while the add/edit dialog really opens and is filled
 * in by a queued callback. Both kinds of answer must be queued before the click that needs them,
 * because that click returns only after the dialogs have closed. Most tests also set a search
 * text, to tell a row that is filtered out from a contact that is gone.
 */
#include "AddressBookWidget.h"
#include "FileSizeLimit.h"
#include "ModalAnswerer.h"
#include "ScriptedPrompt.h"
#include "TestEnv.h"
#include "WalletEngine.h"
#include "MiningDashboardWidget.h"
#include "WalletTabs.h"
#include "WalletWidget.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>

#include <functional>
#include <memory>

namespace {

// Addresses the stand-in backend accepts (valid checksums).
const QString kAlice = QStringLiteral("quor1r6m64l2s4y52vh6ctlwduuyr9sms5gk570l9fp");
const QString kBob = QStringLiteral("quor164e6pr2757m5x6lzp9vy286k3l249a5scwdg2f");
// Passes the book's local rule; the backend's checksum refuses it.
const QString kBadChecksum = QStringLiteral("quor1qqqqqqqqqq");

// Builds a version 2 book file from rows of label, address and note. value() gives an empty string
// for a column that a row lacks, so short rows are allowed.
QByteArray bookJson(const QList<QStringList>& rows)
{
    QJsonArray contacts;
    for (const QStringList& row : rows)
        contacts.append(QJsonObject{{"label", row.value(0)}, {"address", row.value(1)}, {"note", row.value(2)}});
    return QJsonDocument(QJsonObject{{"version", 2}, {"contacts", contacts}}).toJson();
}

// While it lives, every backend child dies before answering.
class BrokenBackend
{
public:
    // The flag lets a data row decide whether anything breaks, while the test body declares the
    // object either way.
    explicit BrokenBackend(bool active)
        : m_active(active)
    {
        if (!m_active)
            return;
        // Child processes inherit the environment when they start, so this affects those launched
        // from here on.
        qputenv("QUORVEL_WALLET_PYTHON", TestEnv::fakePython().toLocal8Bit());
        qputenv("FAKE_PY_MODE", "crash");
    }
    ~BrokenBackend()
    {
        if (!m_active)
            return;
        // The environment belongs to the whole process, so without this the rows that follow would
        // still start the crashing interpreter.
        qputenv("QUORVEL_WALLET_PYTHON", TestEnv::python().toLocal8Bit());
        qunsetenv("FAKE_PY_MODE");
    }

private:
    bool m_active;
};

// What the add/edit dialog showed when it opened.
struct DialogSeen
{
    QString title;
    QString label;
    QString address;
    QString note;
    bool addressReadOnly = false;
    bool addressFocused = false;
    // Stays false when no dialog came up, which the empty strings above could not tell apart from
    // a dialog with empty fields.
    bool opened = false;
};

// Answers the next add/edit dialog: records it, types the given texts (a null
// text leaves a field as it is) and accepts, or rejects when `accept` is false.
// `then`, when set, runs first, while this dialog is still open, so that it can
// answer the dialog after this one.
void answerContactDialog(DialogSeen* seen, const QString& label, const QString& address, const QString& note,
                         bool accept = true, int timeoutMs = 5000, std::function<void()> then = {})
{
    // The callback runs after this function has returned, so the texts are captured by value. Only
    // the pointer in `seen` is copied: its target must live until the dialog has been answered.
    ModalAnswerer::answerNext([=](QWidget* modal) {
        if (then)
            then();
        auto* dialog = qobject_cast<QDialog*>(modal);
        auto* labelEdit = dialog->findChild<QLineEdit*>(QStringLiteral("labelEdit"));
        auto* addressEdit = dialog->findChild<QLineEdit*>(QStringLiteral("addressEdit"));
        auto* noteEdit = dialog->findChild<QTextEdit*>(QStringLiteral("noteEdit"));
        if (seen) {
            seen->opened = true;
            seen->title = dialog->windowTitle();
            seen->label = labelEdit->text();
            seen->address = addressEdit->text();
            seen->note = noteEdit->toPlainText();
            seen->addressReadOnly = addressEdit->isReadOnly();
            // focusWidget() names the child that holds the focus within this dialog, so the answer
            // does not require the dialog to be the active window.
            seen->addressFocused = dialog->focusWidget() == addressEdit;
        }
        // The test is for null and not for empty: an empty but non-null text overwrites the field
        // with nothing.
        if (!label.isNull())
            labelEdit->setText(label);
        // Read-only stops the user but not setText(), so the field's state has to be respected
        // here by hand.
        if (!address.isNull() && !addressEdit->isReadOnly())
            addressEdit->setText(address);
        if (!note.isNull())
            noteEdit->setPlainText(note);
        if (accept)
            dialog->accept();
        else
            dialog->reject();
    }, timeoutMs);
}

// The screen on a real engine, store and stand-in backend.
struct Fixture
{
    // Members are destroyed in reverse order: the screen goes first, then the engine it points to,
    // then the prompt, and last the environment with the data directory. Keep the screen at the
    // end and the environment at the start.
    TestEnv env;
    ScriptedPrompt prompt;
    WalletEngine engine{nullptr};
    std::unique_ptr<AddressBookWidget> screen;

    QString storePath() const { return QDir(env.dataDir()).filePath(QStringLiteral("wallets.json")); }
    QString bookPath() const { return QDir(env.dataDir()).filePath(QStringLiteral("address_book.json")); }

    // The book has to be on disk before the engine opens; an empty array means that no book file
    // is written. On failure it returns false and leaves the screen null, so callers must check
    // the result before they use any of the helpers below.
    bool open(const QByteArray& book = QByteArray())
    {
        QDir().mkpath(env.dataDir());
        if (!book.isEmpty())
            env.writeFile(QStringLiteral("data/address_book.json"), book);
        if (!engine.openWallet(storePath()))
            return false;
        screen = std::make_unique<AddressBookWidget>(&engine);
        screen->resize(900, 500);
        screen->show();
        screen->refreshContacts();
        return true;
    }

    QTableWidget* table() const { return screen->findChild<QTableWidget*>(QStringLiteral("table")); }
    QPushButton* button(const char* name) const { return screen->findChild<QPushButton*>(QLatin1String(name)); }
    QLineEdit* search() const { return screen->findChild<QLineEdit*>(QStringLiteral("searchEdit")); }
    // A cell without an item reads as a null string, so a comparison fails instead of the test
    // crashing.
    QString cell(int row, int column) const
    {
        const QTableWidgetItem* item = table()->item(row, column);
        return item ? item->text() : QString();
    }
    // The labels as the table shows them, in row order and after the search has been applied.
    QStringList labels() const
    {
        QStringList out;
        for (int row = 0; row < table()->rowCount(); ++row)
            out << cell(row, 0);
        return out;
    }
    // The labels the engine holds, whatever the screen's search text is. Comparing them with the
    // table's rows tells a filtered row from a deleted contact.
    QStringList bookLabels() const
    {
        QStringList out;
        for (const Contact& contact : engine.listContacts(QString()))
            out << contact.label;
        return out;
    }
    void select(int row) const { table()->selectRow(row); }
    // Points into the prompt's list, which may move when another call is recorded, so fetch it
    // again after each action. Null when nothing has been asked yet.
    const ScriptedPrompt::Call* lastBox() const { return prompt.calls.isEmpty() ? nullptr : &prompt.calls.last(); }
};

} // namespace

// Each test builds its own environment and engine, so no contact carries over from one test or
// data row to the next.
class TestAddressBookScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        quorvelTestInit();
        // The wallet widget's Mining tab polls its pool: a closed loopback port, never the real one.
        MiningDashboardWidget::setPoolForTests({QStringLiteral("http://127.0.0.1:9"), 2000});
    }

    void walletWidgetHostsAndRefreshes();
    void rowsShowContactsAndSearchFilters();
    void typeFollowsAccountsAndLock();
    void addAndEdit_data();
    void addAndEdit();
    void editDialogShowsTheContact();
    void selectionCopyAndDelete();
    void importContacts_data();
    void importContacts();
    void exportContacts_data();
    void exportContacts();
    void exportAddedSuffixAsksBeforeReplacing_data();
    void exportAddedSuffixAsksBeforeReplacing();
};

// Does without the fixture, because here the wallet widget has to create the screen, not the test.
void TestAddressBookScreen::walletWidgetHostsAndRefreshes()
{
    TestEnv env;
    env.writeFile(QStringLiteral("data/address_book.json"), bookJson({{"Alice", kAlice, ""}}));
    WalletEngine engine(nullptr);
    QVERIFY(engine.openWallet(QDir(env.dataDir()).filePath(QStringLiteral("wallets.json"))));
    WalletWidget wallet(&engine, nullptr, nullptr, nullptr);
    // Made when its tab is first shown, with the book as it is then.
    QVERIFY(!wallet.findChild<AddressBookWidget*>());
    auto* screen = wallettabs::show<AddressBookWidget>(&wallet, QStringLiteral("Address Book"));
    QVERIFY(screen);
    QCOMPARE(screen->objectName(), QStringLiteral("addressBookWidget"));
    auto* table = screen->findChild<QTableWidget*>(QStringLiteral("table"));
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(table->item(0, 0)->text(), QStringLiteral("Alice"));
    // A contact added later reaches the screen; the wallet's refresh keeps it.
    QVERIFY(engine.addContact(QStringLiteral("Bob"), kBob, QString()));
    // Nothing was refreshed by hand in between: adding through the engine is enough to bring the
    // row in.
    QCOMPARE(table->rowCount(), 2);
    wallet.refresh();
    QCOMPARE(table->rowCount(), 2);
}

void TestAddressBookScreen::rowsShowContactsAndSearchFilters()
{
    Fixture f;
    // The two lengths sit on either side of the limit for addresses: 20 characters are shown
    // whole, 21 are shortened. The notes do the same at 50 and 51.
    const QString twenty = QStringLiteral("quor1abcdefghjklmnpq");          // 20 characters
    const QString twentyOne = QStringLiteral("quor1abcdefghjklmnpqr");      // 21 characters
    const QString fifty(50, QLatin1Char('n'));
    const QString fiftyOne = QString(47, QLatin1Char('a')) + QStringLiteral("bcde");
    QCOMPARE(twenty.size(), 20);
    QCOMPARE(twentyOne.size(), 21);
    // Addresses such as "qx" appear in the table like the others, so neither loading the book nor
    // showing it refuses an address for its form.
    QVERIFY(f.open(bookJson({{"Short", twenty, fifty},
                             {"Long", twentyOne, fiftyOne},
                             {"Quor1 fan", "qx", "plain"},
                             {"Note match", "zz", "has QuOr1 inside"},
                             {"Nobody", "yy", ""}})));

    QTableWidget* table = f.table();
    QCOMPARE(table->columnCount(), 4);
    QCOMPARE(f.labels(), (QStringList{"Short", "Long", "Quor1 fan", "Note match", "Nobody"}));
    QCOMPARE(f.cell(0, 1), twenty);
    // The first 12 characters, three dots and the last 8, which makes 23. For this 21-character
    // address only the "h" is dropped, so the shortened form is longer than the original; the
    // tooltip holds it in full.
    QCOMPARE(f.cell(1, 1), QStringLiteral("quor1abcdefg...jklmnpqr"));
    QCOMPARE(f.cell(1, 1).size(), 23);
    QCOMPARE(table->item(1, 1)->toolTip(), twentyOne);
    // The label cell carries the full address as data, since the text in the address column may be
    // shortened.
    QCOMPARE(table->item(1, 0)->data(Qt::UserRole).toString(), twentyOne);
    QCOMPARE(f.cell(0, 3), fifty);
    // 47 characters and three dots make 50, the same length as the longest note that is shown
    // whole.
    QCOMPARE(f.cell(1, 3), QString(47, QLatin1Char('a')) + QStringLiteral("..."));
    QCOMPARE(table->item(1, 3)->toolTip(), fiftyOne);
    QCOMPARE(f.cell(0, 2), QStringLiteral("Contact"));

    // Label, address or note, in any case, as typed.
    f.search()->setText(QStringLiteral("QUOR1"));
    // The first two rows match by address, the third by its label and the fourth by its note.
    // "Nobody" has the text in none of them.
    QCOMPARE(f.labels(), (QStringList{"Short", "Long", "Quor1 fan", "Note match"}));
    // The trailing space counts as part of the search. Without it the row labelled "Nobody" would
    // match.
    f.search()->setText(QStringLiteral("nobody "));
    QCOMPARE(f.labels(), QStringList());
    f.search()->clear();
    QCOMPARE(table->rowCount(), 5);
}

void TestAddressBookScreen::typeFollowsAccountsAndLock()
{
    Fixture f;
    QVERIFY(f.open());
    const WalletAccount account = f.engine.createAccount(QStringLiteral("Main"), 4099);
    // A failed creation shows up as an empty address, with the reason in lastError().
    QVERIFY2(!account.address.isEmpty(), qPrintable(f.engine.lastError()));
    // The account's own address is entered as a contact, which is what makes the type column say
    // "Own Address".
    QVERIFY(f.engine.addContact(QStringLiteral("Me"), account.address, QString()));
    f.search()->setText(QStringLiteral("me"));
    // Appended although the search does not match it, until the next rebuild.
    QVERIFY(f.engine.addContact(QStringLiteral("Alice"), kAlice, QString()));
    QCOMPARE(f.labels(), (QStringList{"Me", "Alice"}));
    QCOMPARE(f.cell(0, 2), QStringLiteral("Own Address"));
    QCOMPARE(f.cell(1, 2), QStringLiteral("Contact"));

    // A rename reloads the accounts with signals, which rebuilds the table.
    QVERIFY(f.engine.renameAccount(account.accountId, QStringLiteral("Renamed")));
    // The rebuild applies the search "me" again, and Alice, who had only been appended, drops out.
    QCOMPARE(f.labels(), QStringList{"Me"});

    // Locking lists no accounts: the next rebuild marks every row a plain contact.
    f.engine.lockWallet();
    // Still the old text: locking by itself leaves the existing rows alone.
    QCOMPARE(f.cell(0, 2), QStringLiteral("Own Address"));
    f.screen->refreshContacts();
    QCOMPARE(f.cell(0, 2), QStringLiteral("Contact"));
}

void TestAddressBookScreen::addAndEdit_data()
{
    QTest::addColumn<bool>("edit");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("brokenBackend");
    QTest::addColumn<QString>("error");      // empty: saved
    QTest::addColumn<QString>("mended");     // after an error: the address typed again; null: cancelled

    // Label and address carry spaces at both ends, and the saved contact must have neither. A null
    // error means that saving is expected to succeed.
    QTest::newRow("add") << false << " Bob " << " " + kBob + " " << false << QString() << QString();
    QTest::newRow("add, empty label") << false << "   " << kBob << false << "Label cannot be empty" << QString();
    QTest::newRow("add, empty address") << false << "Bob" << "  " << false << "Address cannot be empty"
                                        << QString();
    QTest::newRow("add, bad checksum") << false << "Bob" << kBadChecksum << false << "Invalid Quorvel address."
                                       << QString();
    QTest::newRow("add, bad checksum, then the address mended")
        << false << "Bob" << kBadChecksum << false << "Invalid Quorvel address." << kBob;
    // The address is valid here, so it passes the check and is refused only when saving, hence the
    // different message.
    QTest::newRow("add, address already in the book") << false << "Twin" << kAlice << false
                                                        << "Failed to save contact" << QString();
    // A backend that dies gives the same message as a wrong address: an address that could not be
    // checked is not accepted.
    QTest::newRow("add, no working backend") << false << "Bob" << kBob << true << "Invalid Quorvel address."
                                             << QString();
    // The address is null because the field is read-only when editing, so there is nothing to type
    // into it.
    QTest::newRow("edit") << true << "Alice B." << QString() << false << QString() << QString();
    QTest::newRow("edit, label of spaces") << true << "  " << QString() << false << "Label cannot be empty"
                                           << QString();
    // Editing goes through the address check as well, even though the address itself cannot
    // change.
    QTest::newRow("edit, no working backend") << true << "Alice B." << QString() << true
                                              << "Invalid Quorvel address." << QString();
}

void TestAddressBookScreen::addAndEdit()
{
    QFETCH(bool, edit);
    QFETCH(QString, label);
    QFETCH(QString, address);
    QFETCH(bool, brokenBackend);
    QFETCH(QString, error);
    QFETCH(QString, mended);

    Fixture f;
    QVERIFY(f.open(bookJson({{"Alice", kAlice, "friend"}})));
    // Kept as raw bytes, so the comparison after a refused entry also notices a file that was
    // rewritten with equal contacts.
    const QByteArray bookBefore = TestEnv::readFile(f.bookPath());
    // A search that the new contact does not match: it is still appended.
    f.search()->setText(QStringLiteral("ali"));
    // Created after the engine has opened, so only the add or edit runs against the broken
    // backend.
    BrokenBackend broken(brokenBackend);

    DialogSeen seen;
    DialogSeen again;
    std::function<void()> answerAgain;
    if (!error.isEmpty()) {
        // A refused entry brings the dialog back: mend the address there, or cancel.
        answerAgain = [&again, mended] {
            // Null label and note leave those fields as they came back. A null `mended` also
            // leaves the address alone and rejects the dialog. The waiting time starts while the
            // first dialog is still open, so the longer deadline has to cover the address check
            // and the error box as well.
            answerContactDialog(&again, QString(), mended, QString(), !mended.isNull(), 30000);
        };
    }
    answerContactDialog(&seen, label, address, QStringLiteral(" note "), true, 5000, answerAgain);
    if (edit) {
        // The Edit button works on the selected row and is disabled without one.
        f.select(0);
        QTest::mouseClick(f.button("editButton"), Qt::LeftButton);
    } else {
        QTest::mouseClick(f.button("addButton"), Qt::LeftButton);
    }
    QVERIFY(seen.opened);
    QCOMPARE(seen.title, edit ? QStringLiteral("Edit Contact") : QStringLiteral("Add Contact"));

    if (!error.isEmpty()) {
        // Exactly one box: a cancelled or mended second round adds no further message.
        QCOMPARE(f.prompt.calls.size(), 1);
        QCOMPARE(f.lastBox()->kind, QStringLiteral("warning"));
        QCOMPARE(f.lastBox()->title, QStringLiteral("Error"));
        QCOMPARE(f.lastBox()->text, error);
        // The dialog came back holding what was typed, after the box.
        QVERIFY(again.opened);
        QCOMPARE(again.title, seen.title);
        // Compared with the raw input: even a label of spaces comes back as typed, not trimmed.
        QCOMPARE(again.label, label);
        // When editing, the row's address is null, so the contact's own address is expected
        // instead.
        QCOMPARE(again.address, edit ? kAlice : address);
        QCOMPARE(again.note, QStringLiteral(" note "));
        QCOMPARE(again.addressReadOnly, edit);
        // After an address fault the cursor waits in the address.
        QCOMPARE(again.addressFocused, !edit && !label.trimmed().isEmpty());
        // When first opened the focus is not on the address, so finding it there the second time
        // is a result of the error. With a blank label the focus is not moved to the address
        // either.
        QVERIFY(!seen.addressFocused);
        if (mended.isNull()) {
            QCOMPARE(f.labels(), QStringList{"Alice"});
            QCOMPARE(TestEnv::readFile(f.bookPath()), bookBefore);
            return;
        }
        // Only the address was typed again: the label and the note were kept.
        QCOMPARE(f.labels(), (QStringList{"Alice", label}));
        const QList<Contact> book = f.engine.listContacts(QString());
        QCOMPARE(book.size(), 2);
        // The corrected address was stored, not the refused one.
        QCOMPARE(book.at(1).address, mended);
        // The note was typed as " note " and is trimmed on saving, not in the dialog.
        QCOMPARE(book.at(1).note, QStringLiteral("note"));
        return;
    }
    // A successful save is silent: no box confirms it.
    QVERIFY(f.prompt.calls.isEmpty());
    if (edit) {
        // The new label still matches the search "ali", so the row would stay visible through a
        // rebuild as well.
        QCOMPARE(f.labels(), QStringList{"Alice B."});
        QCOMPARE(f.cell(0, 3), QStringLiteral("note"));
    } else {
        QCOMPARE(f.labels(), (QStringList{"Alice", "Bob"}));
        // Typed with a space on either side, stored without them.
        QCOMPARE(f.table()->item(1, 0)->data(Qt::UserRole).toString(), kBob);
        QCOMPARE(f.bookLabels(), (QStringList{"Alice", "Bob"}));
        // The next rebuild applies the search again.
        f.screen->refreshContacts();
        // Bob is still in the book but does not match "ali", so only Alice is left in the table.
        QCOMPARE(f.labels(), QStringList{"Alice"});
    }
}

void TestAddressBookScreen::editDialogShowsTheContact()
{
    Fixture f;
    QVERIFY(f.open(bookJson({{"Alice", kAlice, "line one\nline two"}, {"Bob", kBob, ""}})));

    // A double-click opens the selected contact, whatever cell was clicked; cancelling changes nothing.
    f.select(0);
    DialogSeen seen;
    // Types a new label and then rejects, so a screen that saved regardless of the result would
    // show "ignored" in the book below.
    answerContactDialog(&seen, QStringLiteral("ignored"), QString(), QString(), false);
    // Taken from the note column on purpose. The rectangle is in viewport coordinates, and the
    // viewport is also where an item view receives its mouse events.
    const QPoint noteCell = f.table()->visualItemRect(f.table()->item(0, 3)).center();
    // A plain click comes first, because the view compares a double-click with the item that was
    // last pressed.
    QTest::mouseClick(f.table()->viewport(), Qt::LeftButton, {}, noteCell);
    QTest::mouseDClick(f.table()->viewport(), Qt::LeftButton, {}, noteCell);
    QVERIFY(seen.opened);
    QCOMPARE(seen.title, QStringLiteral("Edit Contact"));
    QCOMPARE(seen.label, QStringLiteral("Alice"));
    QCOMPARE(seen.address, kAlice);
    QCOMPARE(seen.note, QStringLiteral("line one\nline two"));
    QVERIFY(seen.addressReadOnly);
    QCOMPARE(f.bookLabels(), (QStringList{"Alice", "Bob"}));
    QVERIFY(f.prompt.calls.isEmpty());

    // Nothing selected: a double-click on the empty area opens nothing.
    f.table()->clearSelection();
    DialogSeen none;
    // A short deadline, since no dialog is expected and the test has to wait until it has passed.
    answerContactDialog(&none, QString(), QString(), QString(), false, 300);
    // Five pixels above the lower edge of the viewport, well below the two rows, so no item lies
    // under the pointer.
    QTest::mouseDClick(f.table()->viewport(), Qt::LeftButton, {}, QPoint(5, f.table()->viewport()->height() - 5));
    // Past the answer's deadline, so it cannot catch a later dialog.
    QTest::qWait(400);
    QVERIFY(!none.opened);
}

void TestAddressBookScreen::selectionCopyAndDelete()
{
    Fixture f;
    QVERIFY(f.open(bookJson({{"Alice", kAlice, ""}, {"Bob", kBob, ""}})));
    QVERIFY(!f.button("editButton")->isEnabled());
    QVERIFY(!f.button("deleteButton")->isEnabled());
    QVERIFY(!f.button("copyButton")->isEnabled());

    // Attached before the first selection, so that the signal it causes is counted.
    QSignalSpy selected(f.screen.get(), &AddressBookWidget::contactSelected);
    f.select(1);
    QVERIFY(f.button("editButton")->isEnabled());
    QVERIFY(f.button("deleteButton")->isEnabled());
    // One change of selection gives one signal, and it carries the full address.
    QCOMPARE(selected.count(), 1);
    QCOMPARE(selected.at(0).at(0).toString(), kBob);

    QTest::mouseClick(f.button("copyButton"), Qt::LeftButton);
    // The clipboard gets the whole address, although the table shows it shortened.
    QCOMPARE(QGuiApplication::clipboard()->text(), kBob);

    // Answering No must leave the contact in place; the same click is repeated below with Yes.
    f.prompt.answerButton(QMessageBox::No);
    QTest::mouseClick(f.button("deleteButton"), Qt::LeftButton);
    QCOMPARE(f.prompt.calls.last().title, QStringLiteral("Delete Contact"));
    QCOMPARE(f.prompt.calls.last().text, QStringLiteral("Delete this contact?"));
    QCOMPARE(f.labels(), (QStringList{"Alice", "Bob"}));

    f.prompt.answerButton(QMessageBox::Yes);
    QTest::mouseClick(f.button("deleteButton"), Qt::LeftButton);
    QCOMPARE(f.labels(), QStringList{"Alice"});
    QCOMPARE(f.bookLabels(), QStringList{"Alice"});
    // One question per click and nothing else: a completed deletion is not confirmed by a second
    // box.
    QCOMPARE(f.prompt.calls.size(), 2);
    // The buttons follow whatever the view selects after the removal.
    QCOMPARE(f.button("deleteButton")->isEnabled(), !f.table()->selectedItems().isEmpty());
}

void TestAddressBookScreen::importContacts_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("content");      // null: a folder of that name
    QTest::addColumn<int>("choice");              // 0 Merge, 1 Replace, -1 Cancel
    QTest::addColumn<QString>("title");           // empty: no box
    QTest::addColumn<QString>("text");            // a prefix of the box's text
    QTest::addColumn<QStringList>("book");
    QTest::addColumn<bool>("brokenBackend");

    // Five rows: Bob is new, "Alice again" repeats the address already in the book, Eve fails the
    // checksum, the fourth has no label and "Bob twice" repeats an address from the file itself.
    // Merge therefore takes 1 and skips 4. Replace does not count the old book as a duplicate, so
    // it takes Bob and "Alice again" and skips 3.
    const QByteArray csv = "label,address,note\nBob," + kBob.toUtf8() + ",new\nAlice again," + kAlice.toUtf8()
        + ",dup\nEve," + kBadChecksum.toUtf8() + ",bad\n,quor1nolabel,\nBob twice," + kBob.toUtf8() + ",\n";
    // The suffix is in capitals to show that the choice of format ignores case.
    QTest::newRow("merge csv") << "in.CSV" << csv << 0 << "Contacts Imported"
                               << "Imported 1 contact(s); skipped 4." << QStringList{"Alice", "Bob"} << false;
    QTest::newRow("replace csv") << "in.csv" << csv << 1 << "Contacts Imported"
                                 << "Imported 2 contact(s); skipped 3." << QStringList{"Bob", "Alice again"} << false;
    QTest::newRow("cancel") << "in.csv" << csv << -1 << "" << "" << QStringList{"Alice"} << false;
    // The length is given because the data holds zero bytes, at which a plain C string would end.
    // Although Replace was chosen, the old book must survive a file that cannot be parsed.
    QTest::newRow("replace, not JSON") << "in.json" << QByteArray("\x89PNG\r\n\x1a\n\0\0", 10) << 1
                                       << "Import Failed" << "Invalid JSON: " << QStringList{"Alice"} << false;
    QTest::newRow("replace, unreadable file") << "folder.json" << QByteArray() << 1 << "Import Failed"
                                              << "Unable to open " << QStringList{"Alice"} << false;
    // Without the expected header the rows are not even counted as skipped, so both numbers are 0.
    QTest::newRow("merge, wrong columns") << "in.csv" << QByteArray("name\nBob\nCarol\n") << 0
                                          << "Contacts Imported" << "Imported 0 contact(s); skipped 0."
                                          << QStringList{"Alice"} << false;
    // The first entry has foreign keys, the second the right keys with values of the wrong type.
    // Unlike the CSV rows above, both are counted as skipped.
    QTest::newRow("merge, JSON with wrong keys")
        << "in.json" << QByteArray(R"([{"name":"Bob","addr":"x"},{"label":7,"address":[]}])") << 0
        << "Contacts Imported" << "Imported 0 contact(s); skipped 2." << QStringList{"Alice"} << false;

    // The file itself is good, but no address can be checked, so the import fails as a whole and
    // does not replace the book with an empty one.
    QTest::newRow("replace, backend cannot run") << "in.csv" << csv << 1 << "Import Failed"
                                                 << "The Quorvel wallet backend" << QStringList{"Alice"} << true;

    QByteArray many = "label,address,note\n";
    // All rows share one address: the first is imported as "Row 0" and the other 99999 are skipped
    // as duplicates.
    for (int i = 0; i < 100000; ++i)
        many += "Row " + QByteArray::number(i) + "," + kBob.toUtf8() + ",\n";
    QTest::newRow("merge, 100 000 rows of one address") << "many.csv" << many << 0 << "Contacts Imported"
                                                        << "Imported 1 contact(s); skipped 99999."
                                                        << QStringList{"Alice", "Row 0"} << false;
}

void TestAddressBookScreen::importContacts()
{
    QFETCH(QString, fileName);
    QFETCH(QByteArray, content);
    QFETCH(int, choice);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QStringList, book);
    QFETCH(bool, brokenBackend);

    Fixture f;
    QVERIFY(f.open(bookJson({{"Alice", kAlice, ""}})));
    const QByteArray bookBefore = TestEnv::readFile(f.bookPath());
    QString path = f.env.filePath(fileName);
    // A folder exists under the chosen name but cannot be opened as a file.
    if (content.isNull())
        QVERIFY(QDir().mkpath(path));
    else
        path = f.env.writeFile(fileName, content);
    // The rebuild after an import applies the search ("b" is no bech32 character).
    f.search()->setText(QStringLiteral("b"));

    // The answers are queued in the order of the questions: first the file, then merge or replace.
    f.prompt.answerFile(path);
    // Merge and Replace are custom buttons chosen by index, while Cancel is a standard button and
    // needs the other call.
    if (choice >= 0)
        f.prompt.answerCustom(choice);
    else
        f.prompt.answerButton(QMessageBox::Cancel);
    {
        // The inner block limits the broken backend to the click, so the checks below run with the
        // working one restored.
        BrokenBackend broken(brokenBackend);
        QTest::mouseClick(f.button("importButton"), Qt::LeftButton);
    }

    const ScriptedPrompt::Call& open = f.prompt.calls.at(0);
    QCOMPARE(open.kind, QStringLiteral("getOpenFileName"));
    QCOMPARE(open.title, QStringLiteral("Import Contacts"));
    QCOMPARE(open.directory, QDir::homePath());
    QCOMPARE(open.filter, QStringLiteral("Contacts (*.json *.csv)"));
    const ScriptedPrompt::Call& box = f.prompt.calls.at(1);
    QCOMPARE(box.title, QStringLiteral("Import Contacts"));
    QCOMPARE(box.buttons, (QStringList{"Merge", "Replace"}));
    QCOMPARE(box.standardButtons, QMessageBox::StandardButtons(QMessageBox::Cancel));

    // Read from the engine, so the search text set above does not hide anything.
    QCOMPARE(f.bookLabels(), book);
    if (title.isEmpty()) {
        QCOMPARE(f.prompt.calls.size(), 2);
    } else {
        QCOMPARE(f.prompt.calls.size(), 3);
        QCOMPARE(f.lastBox()->title, title);
        // Only the start is compared, because some messages go on with details such as the path or
        // the parser's reason.
        QVERIFY2(f.lastBox()->text.startsWith(text), qPrintable(f.lastBox()->text));
    }
    // Whether cancelled or failed, an import that did not succeed must leave the book file the
    // same byte for byte.
    if (title != QStringLiteral("Contacts Imported")) {
        QCOMPARE(TestEnv::readFile(f.bookPath()), bookBefore);
        return;
    }
    // Works out the rows the search "b" should leave. Labels are enough, since no note imported
    // here contains that letter. For the merged CSV the book is Alice and Bob, and only Bob is
    // shown.
    QStringList shown;
    for (const QString& label : book) {
        if (label.contains(QLatin1Char('b'), Qt::CaseInsensitive))
            shown << label;
    }
    QCOMPARE(f.labels(), shown);
}

void TestAddressBookScreen::exportContacts_data()
{
    QTest::addColumn<QString>("chosen");        // under the data directory; "~" marks the temporary root
    QTest::addColumn<QString>("written");       // empty: nothing may be written
    QTest::addColumn<bool>("csv");
    QTest::addColumn<bool>("diskFull");

    QTest::newRow("no suffix gets .json") << "~/contacts" << "~/contacts.json" << false << false;
    // The suffix picks the format whatever its case, and the name is kept as the user wrote it.
    QTest::newRow(".CSV writes CSV") << "~/contacts.CSV" << "~/contacts.CSV" << true << false;
    // An empty `written` means refusal: an export may overwrite neither the wallet store nor, in
    // the next row, a backup of it.
    QTest::newRow("the live store") << "wallets.json" << "" << false << false;
    QTest::newRow("a backup of the store") << "wallets.json.bak.2026-01-01T00-00-00Z" << "" << false << false;
    QTest::newRow("disk full") << "~/contacts.json" << "" << false << true;
}

void TestAddressBookScreen::exportContacts()
{
    QFETCH(QString, chosen);
    QFETCH(QString, written);
    QFETCH(bool, csv);
    QFETCH(bool, diskFull);

    Fixture f;
    QVERIFY(f.open(bookJson({{"Alice", kAlice, "a, \"quoted\" note"}, {"Bob", kBob, ""}})));
    // "~/contacts" becomes the environment's root plus "/contacts", since mid(1) keeps the slash.
    // Names without the mark land in the data directory.
    auto resolve = [&](const QString& name) {
        return name.startsWith(QLatin1Char('~')) ? f.env.path() + name.mid(1)
                                                 : QDir(f.env.dataDir()).filePath(name);
    };
    const QString target = resolve(chosen);
    const QByteArray old = "old content that must survive\n";
    // Where nothing may be written, a file has to be there already, so that its survival can be
    // checked. An existing one, such as the store, is left as it is. The path is made relative
    // because writeFile() takes names below the root.
    if (written.isEmpty() && !QFileInfo::exists(target))
        f.env.writeFile(QDir(f.env.path()).relativeFilePath(target), old);
    const QByteArray before = TestEnv::readFile(target);
    const QByteArray store = TestEnv::readFile(f.storePath());
    // A filter narrows the table, never the export.
    f.search()->setText(QStringLiteral("alice"));

    f.prompt.answerFile(target);
    {
        // Held by a pointer so that it exists only in the "disk full" row. The block ends its life
        // right after the click, before the checks read and compare files.
        std::unique_ptr<FileSizeLimit> limit;
        if (diskFull)
            limit = std::make_unique<FileSizeLimit>(16);
        QTest::mouseClick(f.button("exportButton"), Qt::LeftButton);
    }

    const ScriptedPrompt::Call& save = f.prompt.calls.at(0);
    QCOMPARE(save.kind, QStringLiteral("getSaveFileName"));
    QCOMPARE(save.title, QStringLiteral("Export Contacts"));
    QCOMPARE(save.directory, QDir(QDir::homePath()).filePath(QStringLiteral("quorvel-address-book.json")));
    QCOMPARE(save.filter, QStringLiteral("JSON Files (*.json);;CSV Files (*.csv)"));
    // The save dialog and one result box. In the "disk full" row the chosen file already exists,
    // yet no further question comes up, because that very name was picked in the save dialog.
    QCOMPARE(f.prompt.calls.size(), 2);
    QCOMPARE(TestEnv::readFile(f.storePath()), store);

    if (written.isEmpty()) {
        QCOMPARE(f.lastBox()->kind, QStringLiteral("warning"));
        QCOMPARE(f.lastBox()->title, QStringLiteral("Export Failed"));
        QVERIFY(!f.lastBox()->text.isEmpty());
        // The system's reason, not a bare "failed".
        if (diskFull)
            QVERIFY2(f.lastBox()->text.endsWith(QStringLiteral(": File too large")), qPrintable(f.lastBox()->text));
        // A failed export must leave the previous content whole, so a target that was emptied
        // before the write failed would be noticed here.
        QCOMPARE(TestEnv::readFile(target), before);
        return;
    }
    QCOMPARE(f.lastBox()->title, QStringLiteral("Contacts Exported"));
    // Two contacts although the table shows only Alice, and the path is the one after any suffix
    // was added.
    QCOMPARE(f.lastBox()->text, QStringLiteral("Exported 2 contact(s).\n\nSaved to:\n%1").arg(resolve(written)));
    const QByteArray out = TestEnv::readFile(resolve(written));
    if (csv) {
        QVERIFY(out.startsWith("label,address"));
        // A field with a comma or quotes is wrapped in quotes and its inner quotes are doubled: a,
        // "quoted" note becomes "a, ""quoted"" note".
        QVERIFY(out.contains("\"a, \"\"quoted\"\" note\""));
    } else {
        // Parsed instead of compared as text, so the check does not depend on the layout of the
        // JSON.
        const QJsonArray contacts = QJsonDocument::fromJson(out).object().value("contacts").toArray();
        QCOMPARE(contacts.size(), 2);
        QCOMPARE(contacts.at(1).toObject().value("address").toString(), kBob);
    }
}

void TestAddressBookScreen::exportAddedSuffixAsksBeforeReplacing_data()
{
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::newRow("keep the file") << QMessageBox::No;
    QTest::newRow("replace it") << QMessageBox::Yes;
}

void TestAddressBookScreen::exportAddedSuffixAsksBeforeReplacing()
{
    QFETCH(QMessageBox::StandardButton, answer);
    Fixture f;
    QVERIFY(f.open(bookJson({{"Alice", kAlice, ""}})));
    // The save dialog asked about "contacts" only; "contacts.json" is someone else's file.
    const QByteArray precious = "{\"not\": \"an address book\"}";
    // This is the name that results once the suffix has been added to "contacts".
    const QString existing = f.env.writeFile(QStringLiteral("contacts.json"), precious);

    // The file answer goes to the save dialog, and the button answer to the question that follows
    // it.
    f.prompt.answerFile(f.env.filePath(QStringLiteral("contacts")));
    f.prompt.answerButton(answer);
    QTest::mouseClick(f.button("exportButton"), Qt::LeftButton);

    // Call 0 is the save dialog, so the question about replacing must come directly after it.
    const ScriptedPrompt::Call& ask = f.prompt.calls.at(1);
    QCOMPARE(ask.kind, QStringLiteral("question"));
    QCOMPARE(ask.title, QStringLiteral("Export Contacts"));
    QVERIFY(ask.text.contains(QDir::toNativeSeparators(existing)));
    // With No as the default, pressing Return without reading keeps the existing file.
    QCOMPARE(ask.defaultButton, QMessageBox::No);
    if (answer == QMessageBox::No) {
        // Declining ends the export quietly: neither an error nor a success box follows.
        QCOMPARE(f.prompt.calls.size(), 2);
        QCOMPARE(TestEnv::readFile(existing), precious);
    } else {
        QCOMPARE(f.lastBox()->title, QStringLiteral("Contacts Exported"));
        // The old content was valid JSON without contacts, so finding one contact shows that the
        // book really replaced it.
        QCOMPARE(QJsonDocument::fromJson(TestEnv::readFile(existing)).object().value("contacts").toArray().size(), 1);
    }
    // Whatever the answer, nothing is written under the name without a suffix.
    QVERIFY(!QFileInfo::exists(f.env.filePath(QStringLiteral("contacts"))));
}

// Defines main() for this test, so it has to be built as a program of its own and not linked with
// another test that does the same.
QTEST_MAIN(TestAddressBookScreen)
#include "tst_addressbook_screen.moc"
