/*
 * Shows the engine's contacts in a table and turns button clicks into calls on the engine. Add,
 * edit and delete do not touch the table themselves: the engine's contact signals lead to handlers
 * that change single rows, while a search, an import or a new account list rebuilds the table. The
 * full address, stored on each label cell, ties a row to its contact, because the address column
 * may show a shortened form. Without an engine the widgets are still built, but the table stays
 * empty and the actions do nothing.
 */
#include "AddressBookWidget.h"

#include "KeyedTable.h"
#include "Prompt.h"
#include "UserFileWriter.h"
#include "WalletEngine.h"

#include <QAbstractItemView>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

// These indexes must follow the order of the header labels in makeTable, and its column count of 4
// must grow with them.
constexpr int kColumnLabel = 0;
constexpr int kColumnAddress = 1;
constexpr int kColumnType = 2;
constexpr int kColumnNote = 3;

// The head and tail add up to the 20 characters shown whole, so a shortened address never repeats
// a character in both parts.
constexpr int kAddressShownWhole = 20;
constexpr int kAddressHead = 12;
constexpr int kAddressTail = 8;
constexpr int kNoteShownWhole = 50;
// 47 characters plus the three dots make 50, so a shortened note is exactly as long as the longest
// one shown whole.
constexpr int kNoteHead = 47;

constexpr int kDialogMinimumWidth = 400;
constexpr int kNoteMaximumHeight = 80;

const QString kErrorTitle = QStringLiteral("Error");

QPushButton* makeButton(const QString& text, const char* name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    return button;
}

QTableWidget* makeTable(QWidget* parent)
{
    auto* table = new QTableWidget(0, 4, parent);
    table->setObjectName(QStringLiteral("table"));
    table->setHorizontalHeaderLabels(
        {QStringLiteral("Label"), QStringLiteral("Address"), QStringLiteral("Type"), QStringLiteral("Note")});
    QHeaderView* header = table->horizontalHeader();
    header->setStretchLastSection(true);
    header->setSectionResizeMode(kColumnAddress, QHeaderView::Stretch);
    header->setSectionResizeMode(kColumnType, QHeaderView::ResizeToContents);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // One whole row at a time, so that edit, delete and copy have a single address to work on.
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    // Cells only mirror the engine's book. With the default triggers a double click would open a
    // cell editor, and the typed text would never reach the engine.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    return table;
}

// A null tooltip, the default, sets none. The test is for null and not for empty, so an empty
// string that is not null is still stored as the tooltip.
QTableWidgetItem* makeItem(const QString& text, const QString& tooltip = QString())
{
    auto* item = new QTableWidgetItem(text);
    if (!tooltip.isNull())
        item->setData(Qt::ToolTipRole, tooltip);
    return item;
}

// A note of 50 characters comes back unchanged; one of 51 becomes its first 47 and "...". The full
// note stays available as the cell's tooltip.
QString shortNote(const QString& note)
{
    if (note.size() <= kNoteShownWhole)
        return note;
    return note.left(kNoteHead) + QStringLiteral("...");
}

// The add/edit form; the dialog owns the fields.
struct ContactForm
{
    QDialog* dialog = nullptr;
    QLineEdit* labelEdit = nullptr;
    QLineEdit* addressEdit = nullptr;
    QTextEdit* noteEdit = nullptr;
};

// Builds the form without showing it. The dialog is a child of `parent`, but runContactForm
// deletes it after each run, so that reopened forms do not pile up until the parent goes.
ContactForm makeContactForm(QWidget* parent, bool editing)
{
    ContactForm form;
    form.dialog = new QDialog(parent);
    form.dialog->setObjectName(QStringLiteral("contactDialog"));
    form.dialog->setWindowTitle(editing ? QStringLiteral("Edit Contact") : QStringLiteral("Add Contact"));
    form.dialog->setModal(true);
    form.dialog->setMinimumWidth(kDialogMinimumWidth);

    auto* layout = new QVBoxLayout(form.dialog);
    auto* fields = new QFormLayout;
    form.labelEdit = new QLineEdit(form.dialog);
    form.labelEdit->setObjectName(QStringLiteral("labelEdit"));
    form.addressEdit = new QLineEdit(form.dialog);
    form.addressEdit->setObjectName(QStringLiteral("addressEdit"));
    form.noteEdit = new QTextEdit(form.dialog);
    form.noteEdit->setObjectName(QStringLiteral("noteEdit"));
    form.noteEdit->setMaximumHeight(kNoteMaximumHeight);
    fields->addRow(QStringLiteral("Label:"), form.labelEdit);
    fields->addRow(QStringLiteral("Address:"), form.addressEdit);
    fields->addRow(QStringLiteral("Note:"), form.noteEdit);
    layout->addLayout(fields);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, form.dialog);
    buttons->setObjectName(QStringLiteral("buttons"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, form.dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, form.dialog, &QDialog::reject);
    layout->addWidget(buttons);
    return form;
}

// What the dialog shows when it opens, and what was typed when it closed.
struct ContactEntry
{
    QString label;
    QString address;
    QString note;
};

// Runs the dialog on `entry`; true when it was accepted, `entry` then holding
// the texts as typed. False when cancelled or when the screen went meanwhile.
// `mendAddress` starts the dialog in the address field, its text selected.
bool runContactForm(QWidget* parent, bool editing, ContactEntry* entry, bool mendAddress)
{
    ContactForm form = makeContactForm(parent, editing);
    // The screen may go while the dialog runs; the dialog goes with it.
    QPointer<QDialog> guard(form.dialog);
    form.labelEdit->setText(entry->label);
    form.addressEdit->setText(entry->address);
    form.noteEdit->setPlainText(entry->note);
    // The address identifies the contact in updateContact, so an edit may change only the label
    // and the note. Read-only text can still be selected and copied.
    form.addressEdit->setReadOnly(editing);
    if (mendAddress) {
        form.addressEdit->setFocus();
        form.addressEdit->selectAll();
    }
    // exec runs its own event loop, in which the parent, and with it this dialog, can be
    // destroyed.
    const int answer = form.dialog->exec();
    // Must come before the fields are read: they are children of the dialog, so their pointers
    // dangle once it is gone.
    if (!guard)
        return false;
    *entry = {form.labelEdit->text(), form.addressEdit->text(), form.noteEdit->toPlainText()};
    // The texts have to be copied out before this, as deleting the dialog deletes its fields too.
    delete form.dialog;
    return answer == QDialog::Accepted;
}

// The first failed check of a form's trimmed values, or an empty text.
QString contactFormError(WalletEngine* engine, const QString& label, const QString& address)
{
    if (label.isEmpty())
        return QStringLiteral("Label cannot be empty");
    if (address.isEmpty())
        return QStringLiteral("Address cannot be empty");
    // Reached only with a label and an address present, so the engine is never asked about an
    // empty address, and the user sees one complaint at a time.
    if (!engine->validateAddress(address))
        return QStringLiteral("Invalid Quorvel address.");
    return QString();
}

// Gives a failed import or export a message even when the engine's result carries no error text.
QString textOr(const QString& text, const QString& fallback)
{
    return text.isEmpty() ? fallback : text;
}

} // namespace

AddressBookWidget::AddressBookWidget(WalletEngine* engine, QWidget* parent)
    : QWidget(parent)
    , engine(engine)
{
    // Runs even for a null engine, because refreshContacts and the slots use these widgets without
    // checking them.
    setupUi();
    if (!engine)
        return;
    connect(engine, &WalletEngine::contactAdded, this, &AddressBookWidget::handleContactAdded);
    connect(engine, &WalletEngine::contactUpdated, this, &AddressBookWidget::handleContactUpdated);
    connect(engine, &WalletEngine::contactRemoved, this, &AddressBookWidget::handleContactRemoved);
    // The Type column follows the wallet's accounts.
    connect(engine, &WalletEngine::accountAdded, this, [this]() { refreshOnceAList(); });
    connect(engine, &WalletEngine::accountUpdated, this, [this]() { refreshOnceAList(); });
    connect(engine, &WalletEngine::accountRemoved, this, [this]() { refreshOnceAList(); });
    // Fills the table for the first time; the signals connected above report only later changes.
    refreshContacts();
}

AddressBookWidget::~AddressBookWidget() = default;

void AddressBookWidget::setupUi()
{
    auto* layout = new QVBoxLayout(this);

    auto* searchRow = new QHBoxLayout;
    searchRow->addWidget(new QLabel(QStringLiteral("Search:"), this));
    searchEdit = new QLineEdit(this);
    searchEdit->setObjectName(QStringLiteral("searchEdit"));
    searchEdit->setPlaceholderText(QStringLiteral("Filter by label or address..."));
    searchRow->addWidget(searchEdit);
    layout->addLayout(searchRow);

    table = makeTable(this);
    layout->addWidget(table);

    auto* buttonRow = new QHBoxLayout;
    addButton = makeButton(QStringLiteral("Add Contact"), "addButton", this);
    editButton = makeButton(QStringLiteral("Edit"), "editButton", this);
    deleteButton = makeButton(QStringLiteral("Delete"), "deleteButton", this);
    copyButton = makeButton(QStringLiteral("Copy Address"), "copyButton", this);
    importButton = makeButton(QStringLiteral("Import"), "importButton", this);
    exportButton = makeButton(QStringLiteral("Export"), "exportButton", this);
    for (QPushButton* button : {addButton, editButton, deleteButton, copyButton, importButton, exportButton})
        buttonRow->addWidget(button);
    buttonRow->addStretch();
    layout->addLayout(buttonRow);
    // Nothing is selected yet. onTableSelectionChanged switches these three together as a
    // selection comes and goes; the other buttons need no selection.
    editButton->setEnabled(false);
    deleteButton->setEnabled(false);
    copyButton->setEnabled(false);

    connect(searchEdit, &QLineEdit::textChanged, this, &AddressBookWidget::onSearchTextChanged);
    // The selection decides which contact opens, not the clicked cell.
    connect(table, &QTableWidget::doubleClicked, this, [this](const QModelIndex&) { onTableDoubleClicked(-1, -1); });
    connect(table, &QTableWidget::itemSelectionChanged, this, &AddressBookWidget::onTableSelectionChanged);
    connect(addButton, &QPushButton::clicked, this, &AddressBookWidget::onAddClicked);
    connect(editButton, &QPushButton::clicked, this, &AddressBookWidget::onEditClicked);
    connect(deleteButton, &QPushButton::clicked, this, &AddressBookWidget::onDeleteClicked);
    connect(copyButton, &QPushButton::clicked, this, &AddressBookWidget::onCopyAddressClicked);
    connect(importButton, &QPushButton::clicked, this, &AddressBookWidget::onImportClicked);
    connect(exportButton, &QPushButton::clicked, this, &AddressBookWidget::onExportClicked);
}

// Rebuilds every row from the engine, which receives the search text as its filter. Dropping the
// rows first also drops the selection and, without an engine, leaves an empty table.
void AddressBookWidget::refreshContacts()
{
    table->setRowCount(0);
    if (!engine)
        return;
    const QList<Contact> contacts = engine->listContacts(searchEdit->text());
    table->setRowCount(static_cast<int>(contacts.size()));
    for (int row = 0; row < contacts.size(); ++row)
        updateContactRow(row, contacts.at(row));
}

// Writes the four cells of a row that must already exist; QTableWidget takes ownership of the
// items and deletes those they replace. Sorting is not switched on for this table, so the row
// number stays right between the calls.
void AddressBookWidget::updateContactRow(int row, const Contact& contact)
{
    QTableWidgetItem* labelItem = makeItem(contact.label, contact.label);
    // The row's key: findContactRow and selectedContactAddress both pass the label column to
    // KeyedTable. It holds the full address, since the address cell may hold only the shortened
    // one.
    labelItem->setData(Qt::UserRole, contact.address);
    table->setItem(row, kColumnLabel, labelItem);
    table->setItem(row, kColumnAddress, makeItem(formatAddress(contact.address), contact.address));
    table->setItem(row, kColumnType, makeItem(isOwnAddress(contact.address) ? QStringLiteral("Own Address")
                                                                            : QStringLiteral("Contact")));
    table->setItem(row, kColumnNote, makeItem(shortNote(contact.note), contact.note));
}

// Gives a negative number when the table has no row for the address, as happens when the search
// hides that contact; callers must test for it.
int AddressBookWidget::findContactRow(const QString& address) const
{
    return KeyedTable::findRow(table, kColumnLabel, address);
}

QString AddressBookWidget::selectedContactAddress() const
{
    return KeyedTable::selectedKey(table, kColumnLabel);
}

// Compares the strings exactly, so a difference in case or spacing makes an address count as a
// plain contact. It asks the engine for the account list on each call, which means once per row
// during a rebuild.
bool AddressBookWidget::isOwnAddress(const QString& address) const
{
    if (!engine)
        return false;
    for (const WalletAccount& account : engine->listAccounts()) {
        if (account.address == address)
            return true;
    }
    return false;
}

// For display only. An address of 20 characters or fewer is returned whole; one of 40 becomes its
// first 12, "..." and its last 8, 23 characters in total. Different addresses can look the same
// this way, so never use the result as a key.
QString AddressBookWidget::formatAddress(const QString& address) const
{
    if (address.size() <= kAddressShownWhole)
        return address;
    return address.left(kAddressHead) + QStringLiteral("...") + address.right(kAddressTail);
}

void AddressBookWidget::onSearchTextChanged(const QString& text)
{
    // refreshContacts reads the search field itself, so the passed text is not needed.
    Q_UNUSED(text);
    refreshContacts();
}

void AddressBookWidget::onTableSelectionChanged()
{
    const bool selected = !table->selectedItems().isEmpty();
    editButton->setEnabled(selected);
    deleteButton->setEnabled(selected);
    copyButton->setEnabled(selected);
    // Clearing the selection disables the buttons but emits nothing, so listeners are not told
    // that no contact is selected any more.
    if (selected)
        emit contactSelected(selectedContactAddress());
}

// The cell does not matter, which is why the connection in setupUi can pass -1 for both values.
void AddressBookWidget::onTableDoubleClicked(int row, int column)
{
    Q_UNUSED(row);
    Q_UNUSED(column);
    onEditClicked();
}

void AddressBookWidget::onAddClicked()
{
    showAddEditDialog(QString());
}

void AddressBookWidget::onEditClicked()
{
    const QString address = selectedContactAddress();
    // This check matters: showAddEditDialog takes an empty address to mean a new contact, so
    // without it Edit with no selection would open the add form.
    if (!address.isEmpty())
        showAddEditDialog(address);
}

// Adds a contact when `address` is empty, otherwise edits the one with that address. The form
// comes back after each refused or failed save, until the save works, the user cancels or this
// widget is destroyed.
void AddressBookWidget::showAddEditDialog(const QString& address)
{
    if (!engine)
        return;
    const bool editing = !address.isEmpty();
    ContactEntry entry;
    if (editing) {
        entry.address = address;    // a contact the book no longer holds still shows which entry is edited
        // Looks through the list without the search text, so the filter typed in the table does
        // not decide whether the contact is found.
        for (const Contact& contact : engine->listContacts(QString())) {
            if (contact.address == address) {
                entry = {contact.label, contact.address, contact.note};
                break;
            }
        }
    }
    // A refused entry opens the dialog again holding what was typed, so only
    // the field at fault needs mending.
    const QPointer<AddressBookWidget> self(this);
    bool mendAddress = false;
    while (runContactForm(this, editing, &entry, mendAddress)) {
        // Trimmed copies are checked and saved, while `entry` keeps the texts as typed for the
        // next round. A label of only spaces therefore counts as empty.
        const QString label = entry.label.trimmed();
        const QString newAddress = entry.address.trimmed();
        const QString note = entry.note.trimmed();
        QString error = contactFormError(engine, label, newAddress);
        if (error.isEmpty()) {
            const bool saved = editing ? engine->updateContact(newAddress, label, note)
                                       : engine->addContact(label, newAddress, note);
            // No refresh is needed here: the table takes the change through handleContactAdded or
            // handleContactUpdated.
            if (saved)
                return;
            error = QStringLiteral("Failed to save contact");
        }
        Prompt::current()->warning(this, kErrorTitle, error);
        // The widget can be destroyed while the warning is open; going round the loop again would
        // then use a dead `this`.
        if (!self)
            return;
        // Jumps to the address only where it can be typed and the label is not what failed. Adding
        // with label "Ann" and a bad address gives true; adding with an empty label, or editing at
        // all, gives false and leaves the usual starting focus.
        mendAddress = !editing && !label.isEmpty();
    }
}

void AddressBookWidget::onDeleteClicked()
{
    // Read before the question, so the contact to be removed is fixed even if the selection
    // changes while the prompt is open.
    const QString address = selectedContactAddress();
    if (address.isEmpty() || !engine)
        return;
    if (Prompt::current()->question(this, QStringLiteral("Delete Contact"), QStringLiteral("Delete this contact?"),
                                    QMessageBox::Yes | QMessageBox::No)
        != QMessageBox::Yes)
        return;
    // On success the row is left alone here; handleContactRemoved takes it out.
    if (!engine->removeContact(address))
        Prompt::current()->warning(this, kErrorTitle, QStringLiteral("Failed to delete contact"));
}

void AddressBookWidget::onCopyAddressClicked()
{
    // Taken from the row's key, so the clipboard gets the full address and not the shortened text
    // in the cell.
    const QString address = selectedContactAddress();
    if (!address.isEmpty())
        QGuiApplication::clipboard()->setText(address, QClipboard::Clipboard);
}

void AddressBookWidget::onImportClicked()
{
    if (!engine)
        return;
    const QString path = Prompt::current()->getOpenFileName(this, QStringLiteral("Import Contacts"), QDir::homePath(),
                                                           QStringLiteral("Contacts (*.json *.csv)"));
    if (path.isEmpty())
        return;

    PromptBox box;
    box.parent = this;
    box.title = QStringLiteral("Import Contacts");
    box.text = QStringLiteral("Import the selected contacts file into the local address book.");
    box.informativeText =
        QStringLiteral("Choose Merge to keep existing contacts, or Replace to overwrite the local address book.");
    // The order matters: customIndex counts these buttons from 0, so Merge is 0 and Replace is 1.
    // Swapping them would turn a merge into an overwrite.
    box.buttons = {{QStringLiteral("Merge"), QMessageBox::AcceptRole},
                   {QStringLiteral("Replace"), QMessageBox::DestructiveRole}};
    box.standardButtons = QMessageBox::Cancel;
    const PromptBoxResult choice = Prompt::current()->messageBox(box);
    // Any other result, such as Cancel, ends the import before the engine is called.
    if (choice.customIndex != 0 && choice.customIndex != 1)
        return;
    const bool replace = choice.customIndex == 1;

    const ContactImportResult result = engine->importContactsFile(path, replace);
    if (!result.ok) {
        Prompt::current()->warning(this, QStringLiteral("Import Failed"),
                                   textOr(result.error, QStringLiteral("Failed to import contacts.")));
        return;
    }
    // Rebuilds the whole table, so that rows for contacts a Replace removed disappear along with
    // the new ones being shown. The current search text still applies.
    refreshContacts();
    Prompt::current()->information(this, QStringLiteral("Contacts Imported"),
                                   QStringLiteral("Imported %1 contact(s); skipped %2.")
                                       .arg(result.imported)
                                       .arg(result.skipped));
}

// The chosen file, with ".json" added to a name without a suffix. The save
// dialog only asked about the name as typed, so a file under the longer name
// is replaced only after asking. Empty: nothing to write.
QString AddressBookWidget::exportDestination()
{
    QString path = Prompt::current()->getSaveFileName(
        this, QStringLiteral("Export Contacts"), QDir(QDir::homePath()).filePath(QStringLiteral("quorvel-address-book.json")),
        QStringLiteral("JSON Files (*.json);;CSV Files (*.csv)"));
    // An empty path means the user cancelled and is passed on as it is. "book.csv" already has a
    // suffix and is kept, and so is "my.book", whose suffix is "book"; plain "book" goes on to
    // become "book.json".
    if (path.isEmpty() || !QFileInfo(path).suffix().isEmpty())
        return path;
    path += QStringLiteral(".json");
    if (!QFileInfo::exists(path))
        return path;
    // No is the default button, so pressing Enter by reflex does not overwrite the file.
    const QMessageBox::StandardButton answer = Prompt::current()->question(
        this, QStringLiteral("Export Contacts"),
        QStringLiteral("%1 already exists.\n\nDo you want to replace it?").arg(QDir::toNativeSeparators(path)),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // Declining returns the same empty path as cancelling, and onExportClicked stops quietly on
    // both.
    return answer == QMessageBox::Yes ? path : QString();
}

void AddressBookWidget::onExportClicked()
{
    if (!engine)
        return;
    const QString path = exportDestination();
    if (path.isEmpty())
        return;
    const ContactExportResult result = engine->exportContactsFile(path);
    if (!result.ok) {
        Prompt::current()->warning(this, QStringLiteral("Export Failed"),
                                   textOr(result.error, QStringLiteral("Failed to export contacts.")));
        return;
    }
    // The path is filled in last, so a "%1" inside a file name is not mistaken for a placeholder.
    Prompt::current()->information(this, QStringLiteral("Contacts Exported"),
                                   QStringLiteral("Exported %1 contact(s).\n\nSaved to:\n%2")
                                       .arg(result.count)
                                       .arg(UserFileWriter::writtenPath(path)));
}

void AddressBookWidget::handleContactAdded(const Contact& contact)
{
    // The count before the insertion is the new row's index: with 3 rows, numbered 0 to 2, the
    // contact goes into row 3. The row must be inserted before it is filled, because QTableWidget
    // has no place for items in a row that does not exist.
    const int row = table->rowCount();
    table->insertRow(row);
    updateContactRow(row, contact);
}

void AddressBookWidget::handleContactUpdated(const Contact& contact)
{
    const int row = findContactRow(contact.address);
    // A contact without a row, for instance one the search has filtered out, is skipped.
    if (row >= 0)
        updateContactRow(row, contact);
}

void AddressBookWidget::handleContactRemoved(const QString& address)
{
    const int row = findContactRow(address);
    if (row >= 0)
        table->removeRow(row);
}

// Connected to three account signals that may report the same list more than once. A rebuild costs
// the user the selection, so it runs only when accountsSeen calls the list new.
void AddressBookWidget::refreshOnceAList()
{
    if (accountsSeen.isNew(engine))
        refreshContacts();
}
