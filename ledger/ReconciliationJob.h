#pragma once

#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

class QuorvelRpcClient;
class WalletDatabase;
class WalletEngine;

// Compares, for every account the engine lists, the node's balance with the
// available balance in the local ledger and books an AVAILABLE adjustment for
// each difference. The run is one pool-thread task with its own connection to
// the activity database; balance requests and the account list are taken on
// the threads of the client and the engine.
class ReconciliationJob : public QObject
{
    Q_OBJECT
public:
    struct AccountBalance
    {
        QString accountId;
        QString address;
        qint64 chainBalance = 0;
        qint64 localBalance = 0;
        qint64 pendingBalance = 0;
        qint64 difference = 0;
    };

    ReconciliationJob(QuorvelRpcClient* rpc, WalletDatabase* database, WalletEngine* engine,
                      QObject* parent = nullptr);
    // Cancels a running job and waits for it to end.
    ~ReconciliationJob() override;

    void start();
    void cancel();
    bool isRunning() const;
    QString currentRunId() const;
    void setCreateBackup(bool enabled);
    bool createBackupEnabled() const;

signals:
    void started(QString runId);
    void progress(int percentage, QString step);
    void completed(QString runId, QJsonObject summary);
    void failed(QString runId, QString error);
    void discrepancyFound(QString accountId, qlonglong expected, qlonglong actual);

private:
    void runReconciliation();
    void openRunDatabase(std::unique_ptr<WalletDatabase>& own);
    void throwIfCancelled() const;
    QJsonObject reconcile();
    QList<AccountBalance> findDiscrepancies(QList<AccountBalance>& before);
    void recordCompletion(const QString& id, const QJsonObject& summary);
    void recordFailure(const QString& id, const QString& failure);
    bool createBackup();
    QList<AccountBalance> queryChainBalances();
    QList<AccountBalance> queryLocalBalances();
    QList<AccountBalance> compareBalances(const QList<AccountBalance>& chain, const QList<AccountBalance>& local);
    bool repairDiscrepancies(const QList<AccountBalance>& discrepancies);
    bool bookAdjustment(const QString& txid, const AccountBalance& record);
    bool ensureAdjustmentRow(const QString& txid);
    QJsonObject buildSummary(const QList<AccountBalance>& before, const QList<AccountBalance>& after,
                             int discrepancyCount);

    bool isCancelled() const;
    QString runIdCopy() const;

    QuorvelRpcClient* rpc;
    WalletDatabase* database;
    WalletEngine* engine;
    QString runId;
    bool running = false;
    bool cancelled = false;
    bool backupEnabled = true;
    mutable QMutex mutex;

    // Used by the run's thread only.
    WalletDatabase* runDatabase = nullptr;
    QList<AccountBalance> runChain;
    QFuture<void> task;
};
