#pragma once

#include "AccountListSeen.h"
#include "HistoryTableModel.h"
#include "JsonListText.h"
#include "PoolTask.h"

#include <QJsonObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class AccountChoiceBox;
class QComboBox;
class QDateEdit;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class WalletEngine;

// The History tab: the wallet's transactions as the backend lists them,
// narrowed by wallet, direction, status, search text and dates; details of
// a row on double-click; the listed items exported as JSON or CSV.
class TransactionHistoryWidget : public QWidget
{
    Q_OBJECT
public:
    TransactionHistoryWidget(WalletEngine* engine, QWidget* parent = nullptr);
    ~TransactionHistoryWidget() override;

    // A finished fetch: the items as returned, their table rows (made on the
    // pool thread) and the task's own failure text.
    struct Fetch
    {
        JsonListText items;
        std::shared_ptr<const HistoryTableModel::Rows> rows;
        bool ok = false;
        QString error;
    };

public slots:
    void refresh();

private slots:
    void onDetailsRequested(int row);
    void exportJson();
    void exportCsv();
    void populateWalletFilter();

private:
    // A rebuild on the account signals, once for each account list the engine holds.
    void refreshOnceAList();
    AccountListSeen accountsSeen;
    void setupUi();
    // The "fetch_history" arguments for the current filters.
    QJsonObject currentFilter() const;
    void buildFilters(QFormLayout* form);
    void handleRefreshFinished(const Fetch& fetch);
    void handleDetailsFinished(const QJsonObject& details);
    void renderTable(std::shared_ptr<const HistoryTableModel::Rows> rows);
    void writeExport(const QString& caption, const QString& fileName, const QString& filter,
                     const std::function<QByteArray()>& content, const QString& failureText);

    WalletEngine* engine = nullptr;
    AccountChoiceBox* walletFilter = nullptr;
    QString chosenWalletId;   // the filter's account, kept while a lock empties the list
    QComboBox* directionFilter = nullptr;
    QComboBox* statusFilter = nullptr;
    QLineEdit* searchEdit = nullptr;
    QCheckBox* dateRangeCheck = nullptr;
    QDateEdit* startDateEdit = nullptr;
    QDateEdit* endDateEdit = nullptr;
    QPushButton* refreshButton = nullptr;
    QPushButton* exportJsonButton = nullptr;
    QPushButton* exportCsvButton = nullptr;
    QLabel* fetchStatusLabel = nullptr;
    QTableView* historyTable = nullptr;
    HistoryTableModel* historyModel = nullptr;
    PoolTask<Fetch> historyWatcher{this, PoolTaskKind::Read};
    PoolTask<QJsonObject> detailsWatcher{this, PoolTaskKind::Read};
    JsonListText items;
};
