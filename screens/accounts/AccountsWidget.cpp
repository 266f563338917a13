/*
 * Shows the engine's accounts in a table and carries out what the user asks for the selected one.
 * Control runs in a circle: a button, menu action or double click reads an account id from the
 * model and calls the engine, and the engine's signals come back to the handlers, which change the
 * rows. refreshAccounts is the full rebuild, run at start, on lock changes, after a failed opening
 * and after an import. The selection is the state they share: it picks the account an action works
 * on and decides whether Export is enabled. With a null engine the table stays empty, so the row
 * actions return before using it.
 */
#include "AccountsWidget.h"

#include "AccountsTableModel.h"
#include "Prompt.h"
#include "SettingsKeys.h"
#include "TransferPasswordCheck.h"
#include "UserFileWriter.h"
#include "WalletEngine.h"
#include "WalletSecuritySettings.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QJsonDocument>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTableView>
#include <QVBoxLayout>

namespace {

using Column = AccountsTableModel::Column;

QTableView* buildTable(QWidget* parent, AccountsTableModel* model)
{
    auto* table = new QTableView(parent);
    table->setObjectName(QStringLiteral("table"));
    // The model goes in before any column is sized: the header has no sections to set until a
    // model gives it columns.
    table->setModel(model);
    table->horizontalHeader()->setStretchLastSection(true);
    table->horizontalHeader()->setSectionResizeMode(Column::DefaultColumn, QHeaderView::Fixed);
    table->setColumnWidth(Column::DefaultColumn, 30);
    // Wide enough for a shortened address and an ISO time, so neither is elided.
    table->setColumnWidth(Column::LabelColumn, 180);
    table->setColumnWidth(Column::AddressColumn, 190);
    table->setColumnWidth(Column::AlgorithmColumn, 150);
    table->setColumnWidth(Column::CreatedColumn, 190);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    return table;
}

// The parent owns the button. The object name lets it be found with findChild whatever its caption
// says.
QPushButton* addButton(QHBoxLayout* row, QWidget* parent, const QString& text, const char* name)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    row->addWidget(button);
    return button;
}

// Either switch guards the secret backup while a verifier is stored.
bool secretExportNeedsPassword()
{
    return WalletSecuritySettings::walletEncryptionEnabled()
        || WalletSecuritySettings::sendRequiresTransferPassword();
}

void warn(QWidget* parent, const QString& title, const QString& text)
{
    Prompt::current()->warning(parent, title, text);
}

} // namespace

AccountsWidget::AccountsWidget(WalletEngine* engine, QWidget* parent)
    : QWidget(parent)
    , engine(engine)
{
    // The widgets must exist before the signals are connected, because the handlers use the model
    // and the title without checking them.
    setupUi();
    if (engine) {
        connect(engine, &WalletEngine::accountAdded, this, &AccountsWidget::handleAccountAdded);
        connect(engine, &WalletEngine::accountUpdated, this, &AccountsWidget::handleAccountUpdated);
        connect(engine, &WalletEngine::accountRemoved, this, &AccountsWidget::handleAccountRemoved);
        connect(engine, &WalletEngine::balanceUpdated, this, &AccountsWidget::handleBalanceUpdated);
        // A lock change affects every row at once, so it rebuilds the table where the signals
        // above touch single rows.
        connect(engine, &WalletEngine::walletLocked, this, &AccountsWidget::refreshAccounts);
        connect(engine, &WalletEngine::walletUnlocked, this, &AccountsWidget::refreshAccounts);
        // A successful open has already rebuilt through its lock signal.
        connect(engine, &WalletEngine::openingFinished, this, [this](bool opened) {
            if (!opened)
                refreshAccounts();
        });
    }
    // Runs without an engine too, so that the title reads "Accounts (Unavailable)" and the buttons
    // are disabled from the start.
    refreshAccounts();
}

AccountsWidget::~AccountsWidget() = default;

void AccountsWidget::setupUi()
{
    auto* layout = new QVBoxLayout(this);

    titleLabel = new QLabel(QStringLiteral("Accounts"), this);
    titleLabel->setObjectName(QStringLiteral("titleLabel"));
    titleLabel->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 14px;"));
    layout->addWidget(titleLabel);

    // Made before the table, which takes it in buildTable. It is a child of this widget, since a
    // view does not own its model.
    model = new AccountsTableModel(engine, this);
    model->setObjectName(QStringLiteral("model"));
    table = buildTable(this, model);
    layout->addWidget(table);

    auto* buttons = new QHBoxLayout;
    createButton = addButton(buttons, this, QStringLiteral("Create Account"), "createButton");
    importButton = addButton(buttons, this, QStringLiteral("Import"), "importButton");
    exportButton = addButton(buttons, this, QStringLiteral("Export"), "exportButton");
    // Nothing is selected yet; updateActionState turns the button on once a row is.
    exportButton->setEnabled(false);
    buttons->addStretch();
    layout->addLayout(buttons);

    contextMenu = new QMenu(this);
    contextMenu->setObjectName(QStringLiteral("contextMenu"));
    connect(contextMenu->addAction(QStringLiteral("Rename")), &QAction::triggered, this,
            &AccountsWidget::onRenameAccount);
    connect(contextMenu->addAction(QStringLiteral("Set as Default")), &QAction::triggered, this,
            &AccountsWidget::onSetDefaultAccount);
    contextMenu->addSeparator();
    connect(contextMenu->addAction(QStringLiteral("Copy Address")), &QAction::triggered, this,
            &AccountsWidget::onCopyAddress);
    connect(contextMenu->addAction(QStringLiteral("Export Public Info...")), &QAction::triggered, this,
            &AccountsWidget::onExportPublicInfo);
    connect(contextMenu->addAction(QStringLiteral("Export Secret Backup...")), &QAction::triggered, this,
            &AccountsWidget::onExportSecretBackup);
    contextMenu->addSeparator();
    connect(contextMenu->addAction(QStringLiteral("Remove")), &QAction::triggered, this,
            &AccountsWidget::onRemoveAccount);

    connect(table, &QTableView::doubleClicked, this,
            [this](const QModelIndex& index) { onTableDoubleClicked(index.row(), index.column()); });
    // The selection model is the one the view made when it was given its model. Setting another
    // model on the table would bring a new selection model, and this connection would have to be
    // made again.
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &AccountsWidget::onTableSelectionChanged);
    connect(table, &QTableView::customContextMenuRequested, this, &AccountsWidget::onContextMenuRequested);
    connect(createButton, &QPushButton::clicked, this, &AccountsWidget::onCreateClicked);
    connect(importButton, &QPushButton::clicked, this, &AccountsWidget::onImportClicked);
    connect(exportButton, &QPushButton::clicked, this, &AccountsWidget::onExportClicked);
}

// Rebuilds title, rows, selection and buttons from the engine's present state. When a lock empties
// a table with account A selected, A is remembered first; at the unlock the table has no rows, so
// the remembered id is not overwritten and A is selected again. If rows are shown but none is
// selected, the remembered id becomes empty and nothing is selected afterwards.
void AccountsWidget::refreshAccounts()
{
    // A table emptied by a lock holds no choice: the row chosen before it is chosen again.
    if (model->rowCount() > 0)
        chosenAccountId = selectedAccountId();
    QList<WalletAccount> accounts;
    // Opening is tested first, so a store still being opened is not reported as unavailable. The
    // list is filled in the last branch alone, so the other states show an empty table. With three
    // accounts the title becomes "Accounts (3)".
    if (engine && engine->isOpening()) {
        titleLabel->setText(QStringLiteral("Accounts (Opening)"));
    } else if (!engine || !engine->isLoaded()) {
        titleLabel->setText(QStringLiteral("Accounts (Unavailable)"));
    } else if (engine->isLocked()) {
        titleLabel->setText(QStringLiteral("Accounts (Locked)"));
    } else {
        accounts = engine->listAccounts();
        titleLabel->setText(QStringLiteral("Accounts (%1)").arg(accounts.size()));
    }
    // One reset, whatever the count: the view asks only for the cells it paints.
    model->setAccounts(accounts);
    const int chosenRow = chosenAccountId.isEmpty() ? -1 : findAccountRow(chosenAccountId);
    // The account may have been removed in the meantime, and then its row is -1 and the table
    // stays without a selection. Selecting a row also goes through onTableSelectionChanged, so
    // accountSelected is emitted again after a rebuild.
    if (chosenRow >= 0)
        table->selectRow(chosenRow);
    // Needed even when no row was selected: a model reset clears the selection without a
    // selectionChanged signal, and Export would otherwise keep its old state.
    updateActionState();
}

// Create needs an unlocked wallet, Import a loaded one, and Export an unlocked one with a row
// selected. With a locked wallet Import is therefore the one button enabled. The null test on the
// engine comes first because the other conditions build on it.
void AccountsWidget::updateActionState()
{
    const bool loaded = engine && engine->isLoaded();
    const bool unlocked = loaded && !engine->isLocked();
    createButton->setEnabled(unlocked);
    importButton->setEnabled(loaded);
    exportButton->setEnabled(unlocked && hasSelection());
}

bool AccountsWidget::hasSelection() const
{
    return table->selectionModel()->hasSelection();
}

int AccountsWidget::findAccountRow(const QString& accountId) const
{
    return model->rowOf(accountId);
}

// Rows are selected whole and one at a time, so the cells returned share a row and the first is
// enough. An empty string means no selection, and the row actions take it as a reason to do
// nothing.
QString AccountsWidget::selectedAccountId() const
{
    const QModelIndexList selected = table->selectionModel()->selectedIndexes();
    return selected.isEmpty() ? QString() : model->accountIdAt(selected.first().row());
}

// Creates nothing itself; whoever is connected to the signal runs the creation.
void AccountsWidget::onCreateClicked()
{
    emit createAccountRequested();
}

void AccountsWidget::onTableDoubleClicked(int row, int column)
{
    Q_UNUSED(column);
    // The range check also covers a missing engine: the model then has no rows, so the call below
    // is not reached.
    if (row < 0 || row >= model->rowCount())
        return;
    showAccountDetails(engine->getAccount(model->accountIdAt(row)));
}

// A record without an id counts as not found and opens no box.
void AccountsWidget::showAccountDetails(const WalletAccount& account)
{
    if (account.accountId.isEmpty())
        return;
    // The multi-argument form of arg() fills all the places in one pass, so a label such as "Fund
    // %2" is shown as typed instead of having the address put into it. That form takes strings
    // only, which is why the algorithm id is converted first.
    const QString text = QStringLiteral("Label: %1\nAddress: %2\nAlgorithm: %3 (%4)\nCreated: %5\nDefault: %6\nBalance: %7")
                             .arg(account.label, account.address, account.algName, QString::number(account.algId),
                                  AccountsTableModel::createdText(account.createdAt),
                                  account.isDefault ? QStringLiteral("Yes") : QStringLiteral("No"),
                                  AccountsTableModel::balanceText(engine->getBalance(account.address).amount));
    Prompt::current()->information(this, QStringLiteral("Wallet Details"), text, QMessageBox::Ok);
}

void AccountsWidget::onTableSelectionChanged()
{
    updateActionState();
    // Clearing the selection updates the buttons but emits nothing, so listeners are not sent an
    // empty id by a mere deselection.
    if (hasSelection())
        emit accountSelected(selectedAccountId());
}

// The menu's actions work on the selected row, so without one the menu is not shown. A scroll area
// reports this position in its viewport's coordinates; mapping it from the table itself would
// shift the menu by the size of the headers.
void AccountsWidget::onContextMenuRequested(const QPoint& pos)
{
    if (!hasSelection())
        return;
    contextMenu->exec(table->viewport()->mapToGlobal(pos));
}

// The id is read once, before the prompt opens, so a change of rows or selection while it is open
// cannot turn the rename to another account. The row itself is changed in handleAccountUpdated
// when the engine reports it.
void AccountsWidget::onRenameAccount()
{
    const QString id = selectedAccountId();
    if (id.isEmpty())
        return;
    const WalletAccount account = engine->getAccount(id);
    bool ok = false;
    const QString text = Prompt::current()->getText(this, QStringLiteral("Rename Account"),
                                                    QStringLiteral("Enter new label:"), QLineEdit::Normal,
                                                    account.label, &ok);
    // The flag tells a cancelled prompt from a confirmed empty text: the first ends silently, the
    // second gets the message below.
    if (!ok)
        return;
    // The backend refuses a blank label too; say so here instead of a bare failure.
    const QString label = text.trimmed();
    if (label.isEmpty()) {
        warn(this, QStringLiteral("Error"), QStringLiteral("Account label cannot be empty"));
        return;
    }
    if (!engine->renameAccount(id, label))
        warn(this, QStringLiteral("Error"), QStringLiteral("Failed to rename account"));
}

// Changes no row here; the table follows the engine's signals.
void AccountsWidget::onSetDefaultAccount()
{
    const QString id = selectedAccountId();
    if (!id.isEmpty())
        engine->setDefaultAccount(id);
}

void AccountsWidget::onRemoveAccount()
{
    const QString id = selectedAccountId();
    if (id.isEmpty())
        return;
    const WalletAccount account = engine->getAccount(id);
    // No is the default button, so pressing Enter at once removes nothing. The row goes in
    // handleAccountRemoved, not here, and therefore stays if the engine fails.
    const QMessageBox::StandardButton answer = Prompt::current()->question(
        this, QStringLiteral("Remove Account"),
        QStringLiteral("Remove account '%1'?\n\nThis cannot be undone unless you have a backup.").arg(account.label),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    if (!engine->removeAccount(id))
        warn(this, QStringLiteral("Error"), QStringLiteral("Failed to remove account"));
}

// Takes the address from the engine's record because the table's cell shows it shortened.
void AccountsWidget::onCopyAddress()
{
    const QString id = selectedAccountId();
    if (!id.isEmpty())
        QApplication::clipboard()->setText(engine->getAccount(id).address, QClipboard::Clipboard);
}

void AccountsWidget::onExportPublicInfo()
{
    const QString id = selectedAccountId();
    if (id.isEmpty())
        return;
    // The data is fetched before a destination is asked for, so a failure is reported without
    // making the user choose a file first. An empty object is the sign of failure.
    const QJsonObject info = engine->exportPublicInfo(id);
    if (info.isEmpty()) {
        warn(this, QStringLiteral("Export Failed"), QStringLiteral("Failed to export wallet public information."));
        return;
    }
    const QString path = Prompt::current()->getSaveFileName(
        this, QStringLiteral("Export Wallet Public Info"),
        QDir::home().filePath(QStringLiteral("wallet-public.json")), QStringLiteral("JSON Files (*.json)"));
    // An empty path means the file dialog was cancelled, which is no error and gets no message.
    if (path.isEmpty())
        return;
    QString error;
    if (!UserFileWriter::write(path, QJsonDocument(info).toJson(QJsonDocument::Indented), engine->walletFilePath(),
                               UserFileWriter::Kind::Plain, &error)) {
        warn(this, QStringLiteral("Export Failed"),
             QStringLiteral("Failed to write the destination file.\n\n%1").arg(error));
        return;
    }
    Prompt::current()->information(this, QStringLiteral("Export Successful"),
                                   QStringLiteral("Public information exported to:\n%1")
                                       .arg(UserFileWriter::writtenPath(path)));
}

// Decides whether the secret backup may go on. Without a password requirement it agrees at once;
// otherwise any answer but Accepted refuses. Only a wrong password is reported here, so other
// refusals end quietly.
bool AccountsWidget::authorizeSecretExport()
{
    if (!secretExportNeedsPassword())
        return true;
    const auto answer =
        TransferPasswordCheck::ask(this, QStringLiteral("Enter transfer password to export the secret backup:"));
    if (answer == TransferPasswordCheck::Answer::Wrong)
        TransferPasswordCheck::reportWrong(this);
    return answer == TransferPasswordCheck::Answer::Accepted;
}

// The steps run from consent to password to destination to writing, and each can end the export
// before any secret is written. The engine is given the path and writes the material itself, so
// the secret does not pass through this widget.
void AccountsWidget::onExportSecretBackup()
{
    const QString id = selectedAccountId();
    if (id.isEmpty())
        return;
    const WalletAccount account = engine->getAccount(id);
    const QMessageBox::StandardButton answer = Prompt::current()->warning(
        this, QStringLiteral("Export Secret Backup"),
        QStringLiteral("Export the secret material for '%1'?\n\nThis file grants control over the wallet and must be "
                       "stored securely.")
            .arg(account.label),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // The password is asked for only after a Yes, because the second test is skipped when the
    // first already ends the export.
    if (answer != QMessageBox::Yes || !authorizeSecretExport())
        return;

    const QString proposed =
        UserFileWriter::safeFileName(account.label, QStringLiteral("account"), QStringLiteral("-wallet.json"));
    const QString path = Prompt::current()->getSaveFileName(this, QStringLiteral("Export Secret Wallet Backup"),
                                                            QDir::home().filePath(proposed),
                                                            QStringLiteral("Wallet Files (*.json)"));
    if (path.isEmpty())
        return;
    // This export does not go through UserFileWriter::write, so the destination is compared with
    // the wallet's own file here, before the engine writes to it.
    if (UserFileWriter::isProtectedTarget(path, engine->walletFilePath())) {
        warn(this, QStringLiteral("Export Failed"), UserFileWriter::protectedTargetText(path));
        return;
    }
    if (!engine->exportSecretMaterial(id, path)) {
        warn(this, QStringLiteral("Export Failed"), QStringLiteral("Failed to export wallet secret material."));
        return;
    }
    // Say where it went: a name the dialog read differently must not leave a key file unnoticed.
    Prompt::current()->information(this, QStringLiteral("Export Successful"),
                                   QStringLiteral("Secret backup exported to:\n%1\n\nKeep this file secure.")
                                       .arg(UserFileWriter::writtenPath(path)));
}

// The Export button means the secret backup, with its confirmation and password. Public
// information is exported from the context menu alone.
void AccountsWidget::onExportClicked()
{
    if (hasSelection() && !selectedAccountId().isEmpty())
        onExportSecretBackup();
}

void AccountsWidget::onImportClicked()
{
    const QString path = Prompt::current()->getOpenFileName(this, QStringLiteral("Import wallets.json"),
                                                            QDir::homePath(),
                                                            QStringLiteral("Wallet Files (wallets.json *.json);;All Files (*)"));
    if (path.isEmpty())
        return;

    PromptBox box;
    box.parent = this;
    box.title = QStringLiteral("Import Wallets");
    box.text = QStringLiteral("Import the selected wallets.json into the current wallet store.");
    // The order matters: the result reports a button by its place in this list, so Merge is 0 and
    // Replace is 1. Swapping the entries without changing the tests below would make Merge replace
    // the store.
    box.buttons = {{QStringLiteral("Merge"), QMessageBox::AcceptRole},
                   {QStringLiteral("Replace"), QMessageBox::DestructiveRole}};
    box.standardButtons = QMessageBox::Cancel;
    const PromptBoxResult choice = Prompt::current()->messageBox(box);
    // Cancel is a standard button and has no place in the custom list, so any index but 0 or 1
    // leaves the store as it is.
    if (choice.customIndex != 0 && choice.customIndex != 1)
        return;

    // The second argument is true for Merge and false for Replace. The list is read again as a
    // whole because Replace can exchange every account.
    if (engine->importWalletsFile(path, choice.customIndex == 0))
        refreshAccounts();
    else
        warn(this, QStringLiteral("Import Failed"), QStringLiteral("Failed to import the selected wallets.json file."));
}

// The count comes from the model's rows, so the title and the table agree without another call to
// the engine.
void AccountsWidget::handleAccountAdded(const WalletAccount& account)
{
    model->appendAccount(account);
    titleLabel->setText(QStringLiteral("Accounts (%1)").arg(model->rowCount()));
}

// The row is looked up at each signal because rows move as accounts come and go. The title is left
// alone, since an update does not change the count.
void AccountsWidget::handleAccountUpdated(const WalletAccount& account)
{
    model->updateAccount(findAccountRow(account.accountId), account);
}

void AccountsWidget::handleAccountRemoved(const QString& accountId)
{
    const int row = findAccountRow(accountId);
    // A table emptied by a lock does not hold the account. Returning here also keeps a title such
    // as "Accounts (Locked)" from being replaced by a count.
    if (row < 0)
        return;
    model->removeAccount(row);
    titleLabel->setText(QStringLiteral("Accounts (%1)").arg(model->rowCount()));
}

void AccountsWidget::handleBalanceUpdated(const QString& address, const Balance& balance)
{
    // The cell reads the tracker, which holds this very record.
    Q_UNUSED(balance);
    model->balanceChanged(address);
}
