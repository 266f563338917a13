/*
 * Shows the wallet's transaction history as a filtered table, with a details dialog and JSON and
 * CSV export. A refresh copies the filter on the GUI thread, fetches the entries and builds their
 * rows on the pool, then comes back to swap both the kept items and the table's rows. The table is
 * drawn from the rows, the exports are written from the items, so the two must be replaced
 * together. Exports therefore hold the last fetch, not the filters as they stand now. The account
 * filter is rebuilt apart from this, on the engine's account and lock signals.
 */
#include "TransactionHistoryWidget.h"

#include "AccountChoiceBox.h"
#include "HistoryRecords.h"
#include "Prompt.h"
#include "UserFileWriter.h"
#include "WalletEngine.h"
#include "WalletThreadPool.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTextEdit>
#include <QThreadPool>
#include <QVBoxLayout>

#include <utility>

namespace {

// Rows a fitted column is measured over: a tall window's rows in sight.
constexpr int kMeasuredRows = 100;

// Returns the widget with its own type, so that creating it, naming it and assigning it fit in one
// expression.
template <typename W>
W* named(W* widget, const char* name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

QString labelOf(const WalletAccount& account)
{
    return account.label;
}

QDateEdit* dateEdit(QWidget* parent, const char* name, const QDate& date)
{
    auto* edit = named(new QDateEdit(date, parent), name);
    edit->setCalendarPopup(true);
    return edit;
}

QPushButton* button(QWidget* parent, const char* name, const QString& text, QHBoxLayout* row)
{
    auto* b = named(new QPushButton(text, parent), name);
    row->addWidget(b);
    return b;
}

// A calendar day as a UTC bound, whatever the local zone.
QString utcBound(const QDate& date, const QTime& time)
{
    // The day is taken as it stands and marked UTC, not converted from local time: a chosen day
    // runs from T00:00:00Z to T23:59:59Z in every zone.
    return QDateTime(date, time, Qt::UTC).toString(Qt::ISODate);
}

// Runs on the pool thread.
TransactionHistoryWidget::Fetch fetchHistory(const WalletEngine* engine, const QJsonObject& filter)
{
    TransactionHistoryWidget::Fetch fetch;
    const QJsonObject result = engine->fetchTransactionHistory(filter, &fetch.items, &fetch.error);
    // An empty result object is what marks a failed call; an answer that lists no transactions
    // still counts as a success as long as the object has members.
    fetch.ok = !result.isEmpty();
    // Built here, still on the pool thread, so that the GUI thread only has to swap a pointer when
    // the fetch ends.
    fetch.rows = HistoryTableModel::build(fetch.items);
    // The same branch is taken when the wallet began to close during the build, since that too
    // leaves the rows not ok.
    if (!fetch.rows->ok) {
        // An entry that is not JSON makes the whole answer unreadable, as a reply read whole would be.
        fetch.ok = false;
        fetch.error = QStringLiteral("The Quorvel wallet backend returned an invalid response.");
        // The items go as well as the rows, so an export cannot write entries that the table
        // refused to show.
        fetch.items.clear();
        fetch.rows = std::make_shared<const HistoryTableModel::Rows>();
    }
    return fetch;
}

void showDetailsDialog(QWidget* parent, const QJsonObject& details)
{
    // On the heap: the screen may go while the dialog runs its own loop.
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("detailsDialog"));
    dialog->setWindowTitle(QStringLiteral("Transaction Details"));
    dialog->resize(700, 500);
    auto* layout = new QVBoxLayout(dialog);
    auto* text = named(new QTextEdit(dialog), "detailsText");
    text->setReadOnly(true);
    text->setPlainText(QString::fromUtf8(QJsonDocument(details).toJson(QJsonDocument::Indented)));
    layout->addWidget(text);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    // The Close button has the reject role, so it is this signal that ends the dialog.
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    layout->addWidget(buttons);
    dialog->exec();
    // If the parent was destroyed during exec, it took the dialog with it and the pointer is now
    // null, which makes this delete do nothing.
    delete dialog;
}

} // namespace

TransactionHistoryWidget::TransactionHistoryWidget(WalletEngine* engine, QWidget* parent)
    : QWidget(parent)
    , engine(engine)
{
    // The widgets must exist before the wallet filter can be filled. Nothing is fetched here: the
    // table stays empty until refresh runs.
    setupUi();
    populateWalletFilter();
}

TransactionHistoryWidget::~TransactionHistoryWidget() = default;

void TransactionHistoryWidget::setupUi()
{
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    buildFilters(form);
    layout->addLayout(form);

    auto* dates = new QHBoxLayout();
    dateRangeCheck = named(new QCheckBox(QStringLiteral("Use date range"), this), "dateRangeCheck");
    const QDate today = QDate::currentDate();
    startDateEdit = dateEdit(this, "startDateEdit", today.addMonths(-1));
    endDateEdit = dateEdit(this, "endDateEdit", today);
    dates->addWidget(dateRangeCheck);
    dates->addWidget(startDateEdit);
    dates->addWidget(endDateEdit);
    dates->addStretch();
    layout->addLayout(dates);

    auto* buttons = new QHBoxLayout();
    refreshButton = button(this, "refreshButton", QStringLiteral("Refresh"), buttons);
    exportJsonButton = button(this, "exportJsonButton", QStringLiteral("Export JSON"), buttons);
    exportCsvButton = button(this, "exportCsvButton", QStringLiteral("Export CSV"), buttons);
    fetchStatusLabel = named(new QLabel(this), "fetchStatusLabel");
    // A failure names the node and the call it did not answer: at the window's least width
    // it wraps beside the buttons rather than run past the edge.
    fetchStatusLabel->setWordWrap(true);
    fetchStatusLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    buttons->addWidget(fetchStatusLabel, 1);
    layout->addLayout(buttons);

    historyModel = named(new HistoryTableModel(this), "historyModel");
    historyTable = named(new QTableView(this), "historyTable");
    historyTable->setModel(historyModel);
    historyTable->horizontalHeader()->setStretchLastSection(true);
    // The time, the figures and the status are read whole: their columns fit them, and
    // the stretch goes to the counterparty.
    for (const int column : {0, 3, 4, 5})
        historyTable->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    // Measured over a bounded number of rows from the top one in sight. "The rows in sight"
    // (0) are every row to a hidden table: one hidden with its fitting still to do (a list
    // in as its tab is left) would walk a long history row by row on the GUI thread.
    historyTable->horizontalHeader()->setResizeContentsPrecision(kMeasuredRows);
    historyTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    historyTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(historyTable, 1);

    connect(refreshButton, &QPushButton::clicked, this, &TransactionHistoryWidget::refresh);
    connect(exportJsonButton, &QPushButton::clicked, this, &TransactionHistoryWidget::exportJson);
    connect(exportCsvButton, &QPushButton::clicked, this, &TransactionHistoryWidget::exportCsv);
    // The double-clicked row, not whichever row the selection starts with.
    connect(historyTable, &QTableView::doubleClicked, this,
            [this](const QModelIndex& index) { onDetailsRequested(index.row()); });
    connect(engine, &WalletEngine::accountAdded, this, [this]() { refreshOnceAList(); });
    connect(engine, &WalletEngine::accountRemoved, this, [this]() { refreshOnceAList(); });
    // The filter names the store's accounts: it follows renames, opening and the lock too.
    connect(engine, &WalletEngine::accountUpdated, this, [this]() { refreshOnceAList(); });
    // Lock and unlock rebuild the filter directly, without the check for an account list already
    // seen that the account signals go through.
    connect(engine, &WalletEngine::walletLocked, this, &TransactionHistoryWidget::populateWalletFilter);
    connect(engine, &WalletEngine::walletUnlocked, this, &TransactionHistoryWidget::populateWalletFilter);
}

void TransactionHistoryWidget::buildFilters(QFormLayout* form)
{
    walletFilter = named(new AccountChoiceBox(labelOf, AccountChoiceModel::Key::AccountId, this), "walletFilter");
    directionFilter = named(new QComboBox(this), "directionFilter");
    // The visible text is only a label; the second value is what currentFilter sends to the
    // backend.
    directionFilter->addItem(QStringLiteral("All"), QStringLiteral("all"));
    directionFilter->addItem(QStringLiteral("Incoming"), QStringLiteral("incoming"));
    directionFilter->addItem(QStringLiteral("Outgoing"), QStringLiteral("outgoing"));
    directionFilter->addItem(QStringLiteral("Self"), QStringLiteral("self"));
    statusFilter = named(new QComboBox(this), "statusFilter");
    statusFilter->addItem(QStringLiteral("All"), QStringLiteral("all"));
    // Label and sent value are the same string here, so the differing letter case must be kept as
    // it is.
    for (const char* status : {"broadcast", "mempool_accepted", "pending", "confirmed", "SUCCESS", "FAILED"})
        statusFilter->addItem(QLatin1String(status), QLatin1String(status));
    searchEdit = named(new QLineEdit(this), "searchEdit");
    searchEdit->setPlaceholderText(QStringLiteral("Search by hash or address"));

    form->addRow(QStringLiteral("Wallet:"), walletFilter);
    form->addRow(QStringLiteral("Direction:"), directionFilter);
    form->addRow(QStringLiteral("Status:"), statusFilter);
    form->addRow(QStringLiteral("Search:"), searchEdit);
}

void TransactionHistoryWidget::populateWalletFilter()
{
    // A list emptied by a lock holds no choice: the one made before it is chosen again.
    if (walletFilter->count() > 1)
        chosenWalletId = walletFilter->currentData().toString();
    // The extra "All Wallets" entry carries no account id, which currentFilter takes as no
    // restriction. It is also why the count above is compared with 1 and not with 0.
    walletFilter->setChoices(engine->listAccounts(), {{QStringLiteral("All Wallets"), QString()}});
    const int index =
        walletFilter->findData(chosenWalletId, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // An account that is no longer listed is not found, index -1, and the filter falls back to the
    // first entry.
    walletFilter->setCurrentIndex(index >= 0 ? index : 0);
}

QJsonObject TransactionHistoryWidget::currentFilter() const
{
    QJsonObject filter;
    const QString walletId = walletFilter->currentData().toString();
    // The wallet is left out when none is chosen, while direction and status are sent even when
    // they say "all".
    if (!walletId.isEmpty())
        filter.insert(QStringLiteral("wallet_id"), walletId);
    filter.insert(QStringLiteral("direction"), directionFilter->currentData().toString());
    filter.insert(QStringLiteral("status"), statusFilter->currentData().toString());
    filter.insert(QStringLiteral("search"), searchEdit->text().trimmed());
    // Without the check mark the two dates are ignored, though their editors still show values.
    if (dateRangeCheck->isChecked()) {
        filter.insert(QStringLiteral("start_time"), utcBound(startDateEdit->date(), QTime(0, 0, 0)));
        filter.insert(QStringLiteral("end_time"), utcBound(endDateEdit->date(), QTime(23, 59, 59)));
    }
    return filter;
}

void TransactionHistoryWidget::refresh()
{
    // One fetch at a time: a press during a running one is dropped, not queued, and filter changes
    // made meanwhile wait for the next refresh.
    if (historyWatcher.isRunning())
        return;
    const QJsonObject filter = currentFilter();
    refreshButton->setEnabled(false);
    fetchStatusLabel->setText(QStringLiteral("Loading history..."));
    // The task captures the engine and a copy of the filter, not `this`, because widgets must not
    // be touched off the GUI thread. The second function is the one that uses the screen.
    const WalletEngine* e = engine;
    historyWatcher.run([e, filter]() { return fetchHistory(e, filter); },
                       [this](const Fetch& fetch) { handleRefreshFinished(fetch); });
}

void TransactionHistoryWidget::handleRefreshFinished(const Fetch& fetch)
{
    refreshButton->setEnabled(true);
    // The last answer, tens of MB for a long history, is let go on the pool and not here.
    WalletThreadPool::start([old = std::exchange(items, fetch.items)]() mutable { old.clear(); });
    // Done before the failure check, so that rows of an earlier fetch do not stay in view under a
    // message saying that loading failed.
    renderTable(fetch.rows);
    if (!fetch.ok) {
        fetchStatusLabel->setText(QStringLiteral("History could not be loaded: %1")
                                 .arg(fetch.error.isEmpty() ? QStringLiteral("the backend gave no answer.")
                                                            : fetch.error));
        return;
    }
    // Counted from the model and not from the items: entries that are not JSON objects have no
    // row.
    const int count = historyModel->rowCount();
    fetchStatusLabel->setText(count == 1 ? QStringLiteral("1 transaction") : QStringLiteral("%1 transactions").arg(count));
}

void TransactionHistoryWidget::renderTable(std::shared_ptr<const HistoryTableModel::Rows> rows)
{
    historyModel->setRows(std::move(rows));
}

void TransactionHistoryWidget::onDetailsRequested(int row)
{
    const QModelIndex hashIndex = historyModel->index(row, HistoryRecords::kHashColumn);
    // A row that is out of range gives an invalid index, and a double click while details are
    // still loading is ignored, so two requests never overlap.
    if (!hashIndex.isValid() || detailsWatcher.isRunning())
        return;
    // The hash is read now and passed by value; the table may show other rows by the time the
    // answer arrives.
    const QString hash = hashIndex.data(Qt::UserRole).toString();
    const WalletEngine* e = engine;
    detailsWatcher.run([e, hash]() { return e->transactionDetails(hash); },
                       [this](const QJsonObject& details) { handleDetailsFinished(details); });
}

void TransactionHistoryWidget::handleDetailsFinished(const QJsonObject& details)
{
    showDetailsDialog(this, details);
}

// The shared course of both exports: ask for a path, make the bytes, write them, report. `content`
// is called only once a path is chosen, so a cancelled dialog costs no conversion, and the file
// gets the items as they are at that moment.
void TransactionHistoryWidget::writeExport(const QString& caption, const QString& fileName, const QString& filter,
                                           const std::function<QByteArray()>& content,
                                           const QString& failureText)
{
    const QString path =
        Prompt::current()->getSaveFileName(this, caption, QDir(QDir::homePath()).filePath(fileName), filter);
    if (path.isEmpty())
        return;
    QString error;
    if (!UserFileWriter::write(path, content(), engine->walletFilePath(), UserFileWriter::Kind::Plain, &error)) {
        // The writer's own reason is added below the general text when it gives one.
        Prompt::current()->warning(this, QStringLiteral("Export Failed"),
                                   error.isEmpty() ? failureText : failureText + QStringLiteral("\n\n") + error);
        return;
    }
    // Names the path that UserFileWriter reports as written, which need not be spelled like the
    // chosen one.
    Prompt::current()->information(this, QStringLiteral("Export Successful"),
                                   QStringLiteral("History exported to:\n%1").arg(UserFileWriter::writtenPath(path)));
}

void TransactionHistoryWidget::exportJson()
{
    writeExport(QStringLiteral("Export History JSON"), QStringLiteral("wallet-history.json"),
                QStringLiteral("JSON Files (*.json)"), [this]() { return HistoryRecords::jsonFile(items); },
                QStringLiteral("Unable to write the selected JSON file."));
}

void TransactionHistoryWidget::exportCsv()
{
    // The CSV has a line for each item, even one that is not an object, so it can hold more lines
    // than the table has rows.
    writeExport(QStringLiteral("Export History CSV"), QStringLiteral("wallet-history.csv"),
                QStringLiteral("CSV Files (*.csv)"), [this]() { return HistoryRecords::csvFile(items); },
                QStringLiteral("Unable to write the selected CSV file."));
}

void TransactionHistoryWidget::refreshOnceAList()
{
    // Several account signals can concern the same list; the filter is rebuilt only when the list
    // counts as new.
    if (accountsSeen.isNew(engine))
        populateWalletFilter();
}
