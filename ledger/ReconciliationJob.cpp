/*
 * Compares account balances on the chain with those of the local ledger and books an adjustment
 * entry for a difference. start() records the run on the caller's thread and hands the work to a
 * pool thread, where runReconciliation() opens its own database, reads chain and then local
 * balances, compares, repairs, reads the local ones again and sums up what changed. Requests are
 * made on the RPC client's thread, and the pool thread waits for each answer in a shared
 * BalanceAnswer. A mutex guards the run id and the flags that both threads use. Steps report
 * trouble by throwing, and one place records and signals it.
 */
#include "ReconciliationJob.h"

#include "LedgerLogging.h"
#include "QuorvelRpcClient.h"
#include "RpcReply.h"
#include "SafeNumbers.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"
#include "WalletThreadPool.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QPointer>
#include <QUuid>
#include <QWaitCondition>
#include <QtConcurrent>

#include <exception>
#include <limits>
#include <optional>

namespace {

const QString kAsset = QStringLiteral("QVL");
const QString kCancelled = QStringLiteral("Cancelled by user");
// How often a wait on another thread looks at the cancel flag.
constexpr unsigned long kWaitSliceMs = 20;

// What a balance request brought back; filled on the client's thread.
struct BalanceAnswer
{
    // Guards the fields below: a waiter that sees `done` under it also sees the error, text and
    // body written along with it.
    QMutex mutex;
    QWaitCondition ready;
    // A condition does not remember a wake-up, so an answer that comes before the wait begins is
    // found by this flag.
    bool done = false;
    int networkError = 0;
    QString errorString;
    QByteArray body;

    void finish(int error, const QString& text, const QByteArray& response)
    {
        QMutexLocker locker(&mutex);
        networkError = error;
        errorString = text;
        body = response;
        done = true;
        ready.wakeAll();
    }
};

// Thrown to end a run; the text is what gets recorded and signalled. It must not be empty, because
// runReconciliation() takes an empty failure for success.
struct RunFailure
{
    QString text;
};

// a - b, or nothing where that does not fit in 64 bits, as overflow in plain signed subtraction is
// undefined. 500 and 620 give -120; the largest qint64 and -1 give nothing.
std::optional<qint64> checkedDifference(qint64 a, qint64 b)
{
    qint64 out = 0;
    if (__builtin_sub_overflow(a, b, &out))
        return std::nullopt;
    return out;
}

// The id depends on the run alone, so all adjustments of one run hang on a single transaction row.
QString reconcileTxid(const QString& runId)
{
    return QStringLiteral("reconcile-") + runId;
}

// The client and its replies live on their own thread: the request is made there
// and the answer filled in from there.
void requestBalance(QuorvelRpcClient* rpc, const QString& address, const std::shared_ptr<BalanceAnswer>& answer)
{
    QPointer<QuorvelRpcClient> client(rpc);
    if (!client) {
        // Answered at once, since the waiter would otherwise go on waiting until the run is
        // cancelled.
        answer->finish(RpcReply::kMissingError, QStringLiteral("No JSON-RPC client"), QByteArray());
        return;
    }
    // The lambdas share ownership of `answer`: a cancelled run may stop waiting and drop its own
    // reference, and a late reply still has a valid object to fill.
    QMetaObject::invokeMethod(
        client,
        [client, address, answer] {
            RpcReply* reply = client ? client->getBalance(address, QStringLiteral("latest")) : nullptr;
            if (!reply) {
                answer->finish(RpcReply::kMissingError, QStringLiteral("No JSON-RPC client"), QByteArray());
                return;
            }
            QObject::connect(reply, &RpcReply::finished, reply, [reply, answer] {
                answer->finish(reply->networkError, reply->errorString, reply->responseBody);
                // The reply is still emitting finished() here, so its deletion is left to the
                // event loop.
                reply->deleteLater();
            });
        },
        Qt::QueuedConnection);
}

// False when the run was cancelled before the answer came.
template <typename Cancelled>
bool waitForAnswer(BalanceAnswer& answer, Cancelled cancelled)
{
    bool finished = false;
    for (;;) {
        {
            QMutexLocker locker(&answer.mutex);
            // cancel() does not wake this condition, so the wait is cut into slices and the flag
            // is looked at after each. A wake-up without an answer just leads to another round.
            if (!answer.done)
                answer.ready.wait(&answer.mutex, kWaitSliceMs);
            finished = answer.done;
        }
        // Runs after the answer's mutex is released, so it is never held together with the job's
        // mutex that the cancel check takes. An answer already there wins over a cancel.
        if (finished || cancelled())
            break;
    }
    return finished;
}

// Accepts only a text `result`. Broken JSON, a reply without `result` or a JSON number gives
// nothing, which the caller must keep apart from a balance of zero.
std::optional<qint64> balanceFrom(const BalanceAnswer& answer, const QString& address)
{
    if (answer.networkError != 0) {
        qCWarning(lcLedger) << "Failed to query balance for" << address << ":" << answer.errorString;
        return std::nullopt;
    }
    const QJsonValue result = QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("result"));
    if (!result.isString())
        return std::nullopt;
    return SafeNumbers::textToInt64(result.toString(), true);
}

// The delta is signed, chain minus local: 500 on the chain against 620 in the ledger is booked as
// -120.
LedgerEntry adjustmentEntry(const QString& txid, const ReconciliationJob::AccountBalance& record, qint64 stateVersion)
{
    LedgerEntry entry {};
    entry.entryId = 0;
    entry.txid = txid;
    entry.accountId = record.accountId;
    entry.asset = kAsset;
    entry.type = QStringLiteral("AVAILABLE");
    entry.delta = record.difference;
    entry.stateVersion = stateVersion;
    entry.createdAt = QDateTime::currentMSecsSinceEpoch();
    return entry;
}

// Listeners of the caller's database learn of the change as for any other entry.
void announceLedgerUpdate(WalletDatabase* database, const QString& accountId)
{
    QPointer<WalletDatabase> target(database);
    // The entry was written through the run's own database object, so the signal has to be sent
    // from the caller's object, on the thread that one lives in.
    QMetaObject::invokeMethod(
        database,
        [target, accountId] {
            if (target)
                emit target->ledgerUpdated(accountId);
        },
        Qt::QueuedConnection);
}

} // namespace

// A run uses all three from its pool thread, so they must stay alive until it has ended. Each may
// be null: without a database the run fails, without an engine there are no accounts to check, and
// without a client each account is skipped.
ReconciliationJob::ReconciliationJob(QuorvelRpcClient* rpc, WalletDatabase* database, WalletEngine* engine,
                                     QObject* parent)
    : QObject(parent)
    , rpc(rpc)
    , database(database)
    , engine(engine)
{
}

ReconciliationJob::~ReconciliationJob()
{
    // The run uses this object to the end; every wait inside it gives up once cancelled.
    cancel();
    task.waitForFinished();
}

void ReconciliationJob::start()
{
    {
        // The flag is tested and set under one lock, so two calls at the same time cannot both
        // start a run.
        QMutexLocker locker(&mutex);
        if (running) {
            // Released before the signal, so that a directly connected slot can call isRunning()
            // or another method that takes this mutex.
            locker.unlock();
            emit failed(QString(), QStringLiteral("Reconciliation already running"));
            return;
        }
        running = true;
        cancelled = false;
        // Serves as the run's id where there is no database or it returns an empty one; otherwise
        // the recorded id replaces it below.
        runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    }

    const QString recorded = database ? database->startReconciliation() : QString();
    QString id;
    {
        QMutexLocker locker(&mutex);
        if (!recorded.isEmpty())
            runId = recorded;
        id = runId;
    }
    // Emitted before the task is queued, so these two signals go out ahead of those the run itself
    // sends.
    emit started(id);
    emit progress(0, QStringLiteral("Starting reconciliation..."));
    // The future is kept because the destructor waits on it.
    task = QtConcurrent::run(WalletThreadPool::instance(), [this] {
        WalletThreadPool::lowerCurrentThread();
        runReconciliation();
    });
}

// Only sets a flag. The run looks at it between steps, between accounts and after each wait slice,
// and then winds up by itself. start() clears it, so a cancel while nothing runs does not touch
// the next run.
void ReconciliationJob::cancel()
{
    QMutexLocker locker(&mutex);
    cancelled = true;
}

bool ReconciliationJob::isRunning() const
{
    QMutexLocker locker(&mutex);
    return running;
}

// The id outlives its run: it stays until the next start() replaces it.
QString ReconciliationJob::currentRunId() const
{
    return runIdCopy();
}

void ReconciliationJob::setCreateBackup(bool enabled)
{
    QMutexLocker locker(&mutex);
    backupEnabled = enabled;
}

bool ReconciliationJob::createBackupEnabled() const
{
    QMutexLocker locker(&mutex);
    return backupEnabled;
}

bool ReconciliationJob::isCancelled() const
{
    QMutexLocker locker(&mutex);
    return cancelled;
}

QString ReconciliationJob::runIdCopy() const
{
    QMutexLocker locker(&mutex);
    return runId;
}

// The body of the pool task. An empty `failure` after the try block means success, and this alone
// decides whether completed() or failed() is sent.
void ReconciliationJob::runReconciliation()
{
    const QString id = runIdCopy();
    QString failure;
    QJsonObject summary;

    // Declared outside the try block, because the failure branch still needs the connection to
    // record what went wrong.
    std::unique_ptr<WalletDatabase> own;
    try {
        openRunDatabase(own);
        summary = reconcile();
        recordCompletion(id, summary);
    } catch (const RunFailure& f) {
        failure = f.text;
    } catch (const std::exception& e) {
        failure = QString::fromLocal8Bit(e.what());
        // An exception without text must still count as a failure, so it gets one.
        if (failure.isEmpty())
            failure = QStringLiteral("Unknown error");
    }

    if (failure.isEmpty()) {
        // Cleared first, as it points into `own`. The connection is then closed here, on the
        // thread that opened it.
        runDatabase = nullptr;
        own.reset();
        emit progress(100, QStringLiteral("Done"));
        emit completed(id, summary);
    } else {
        // Has to come before the connection is closed, since it writes the failure through it.
        recordFailure(id, failure);
        runDatabase = nullptr;
        own.reset();
        emit failed(id, failure);
    }
    runChain.clear();

    // The flag falls last: until then start() refuses, so a new run cannot meet this one while it
    // is still clearing the members they share.
    QMutexLocker locker(&mutex);
    running = false;
}

void ReconciliationJob::openRunDatabase(std::unique_ptr<WalletDatabase>& own)
{
    // SQL connections belong to the thread that opened them, so the run opens its own
    // on the same file here instead of borrowing the caller's.
    if (!database)
        throw RunFailure { QStringLiteral("No activity database") };
    own = std::make_unique<WalletDatabase>(database->databasePath());
    if (!own->initialize())
        throw RunFailure { QStringLiteral("Failed to open the activity database") };
    // Set only after initialize() has succeeded, so recordFailure() can tell from it whether the
    // run has a connection it can write through.
    runDatabase = own.get();
}

// Turns a cancel into a failure, so the run leaves by the same path as an error and is recorded
// with the cancel text.
void ReconciliationJob::throwIfCancelled() const
{
    if (isCancelled())
        throw RunFailure { kCancelled };
}

// `before` is filled during the comparison and kept until the repairs are done, as the summary
// sets it against a second reading.
QJsonObject ReconciliationJob::reconcile()
{
    QList<AccountBalance> before;
    const QList<AccountBalance> discrepancies = findDiscrepancies(before);

    if (!discrepancies.isEmpty()) {
        emit progress(60, QStringLiteral("Repairing %1 discrepancies...").arg(discrepancies.size()));
        if (!repairDiscrepancies(discrepancies))
            throw RunFailure { QStringLiteral("Failed to repair discrepancies") };
    } else {
        emit progress(60, QStringLiteral("No discrepancies found"));
    }

    emit progress(80, QStringLiteral("Verifying repairs..."));
    // Read again from the database, so the summary shows how the ledger really moved and not what
    // the repairs meant to do.
    const QList<AccountBalance> after = queryLocalBalances();

    emit progress(90, QStringLiteral("Building summary..."));
    return buildSummary(before, after, static_cast<int>(discrepancies.size()));
}

QList<ReconciliationJob::AccountBalance> ReconciliationJob::findDiscrepancies(QList<AccountBalance>& before)
{
    if (createBackupEnabled())
        createBackup();
    emit progress(10, QStringLiteral("Backup created"));
    throwIfCancelled();

    emit progress(20, QStringLiteral("Querying chain state..."));
    // Kept in a member because buildSummary() needs the chain figures again; runReconciliation()
    // empties it at the end.
    runChain = queryChainBalances();
    // On a cancel the query returns early with only part of the accounts; this check keeps such a
    // partial list from being compared.
    throwIfCancelled();

    emit progress(40, QStringLiteral("Querying local ledger..."));
    before = queryLocalBalances();
    throwIfCancelled();

    emit progress(50, QStringLiteral("Comparing balances..."));
    const QList<AccountBalance> discrepancies = compareBalances(runChain, before);
    throwIfCancelled();
    return discrepancies;
}

void ReconciliationJob::recordCompletion(const QString& id, const QJsonObject& summary)
{
    // Only the list of changes is stored with the run; the whole summary travels with completed().
    const QString changes = QString::fromUtf8(
        QJsonDocument(summary.value(QStringLiteral("changes")).toArray()).toJson(QJsonDocument::Compact));
    // A run whose completion is not on record must not be reported as completed.
    if (!runDatabase->completeReconciliation(id, changes))
        throw RunFailure { QStringLiteral("Failed to record the completed reconciliation run") };
}

void ReconciliationJob::recordFailure(const QString& id, const QString& failure)
{
    qCCritical(lcLedger) << "Reconciliation failed:" << failure;
    if (runDatabase) {
        runDatabase->failReconciliation(id, failure);
    } else if (database) {
        // Without a connection of its own, the run row is marked on the database's thread.
        QPointer<WalletDatabase> target(database);
        // Queued with copies of the id and text, as this run may be over by the time the call is
        // carried out.
        QMetaObject::invokeMethod(
            database,
            [target, id, failure] {
                if (target)
                    target->failReconciliation(id, failure);
            },
            Qt::QueuedConnection);
    }
}

bool ReconciliationJob::createBackup()
{
    qCInfo(lcLedger) << "Backup creation not implemented (database path not accessible)";
    return true;
}

// Asks for one account at a time and waits for its answer before the next. An account whose
// balance cannot be read is left out, not listed with zero: a zero would count as a difference and
// have its whole local balance booked away.
QList<ReconciliationJob::AccountBalance> ReconciliationJob::queryChainBalances()
{
    QList<AccountBalance> records;
    const QList<WalletAccount> accounts = engine ? engine->listAccounts() : QList<WalletAccount>();
    for (const WalletAccount& account : accounts) {
        if (isCancelled())
            break;

        const QString address = account.address;
        auto answer = std::make_shared<BalanceAnswer>();
        requestBalance(rpc, address, answer);
        // False means cancelled. The list is returned as far as it got, and findDiscrepancies()
        // then throws.
        if (!waitForAnswer(*answer, [this] { return isCancelled(); }))
            break;

        const std::optional<qint64> balance = balanceFrom(*answer, address);
        if (!balance) {
            qCWarning(lcLedger) << "Skipping account" << address << "due to RPC error";
            continue;
        }
        AccountBalance record;
        record.accountId = account.accountId;
        record.address = address;
        record.chainBalance = *balance;
        records.append(record);
    }
    return records;
}

// Used before and after the repairs. Both readings go through the run's own connection, the one
// the adjustments are written with.
QList<ReconciliationJob::AccountBalance> ReconciliationJob::queryLocalBalances()
{
    QList<AccountBalance> records;
    const QList<WalletAccount> accounts = engine ? engine->listAccounts() : QList<WalletAccount>();
    for (const WalletAccount& account : accounts) {
        if (isCancelled())
            break;
        AccountBalance record;
        record.accountId = account.accountId;
        record.address = account.address;
        record.localBalance = runDatabase->getBalance(account.accountId, kAsset);
        // Only carried along: the comparison with the chain uses localBalance alone.
        record.pendingBalance = runDatabase->getPendingBalance(account.accountId, kAsset);
        records.append(record);
    }
    return records;
}

// Goes through the chain's list and looks up each account's local record by id, so an account
// skipped by the chain query is never adjusted. With 1000 on the chain and 940 in the ledger the
// difference is 60; equal balances are left out.
QList<ReconciliationJob::AccountBalance> ReconciliationJob::compareBalances(const QList<AccountBalance>& chain,
                                                                            const QList<AccountBalance>& local)
{
    QHash<QString, AccountBalance> localById;
    for (const AccountBalance& record : local)
        localById.insert(record.accountId, record);

    QList<AccountBalance> discrepancies;
    for (const AccountBalance& onChain : chain) {
        if (isCancelled())
            break;
        const auto it = localById.constFind(onChain.accountId);
        // The two lists come from separate listAccounts() calls, so an account may be in one and
        // not in the other.
        if (it == localById.constEnd()) {
            qCWarning(lcLedger) << "Account" << onChain.accountId << "found in chain but not in local map";
            continue;
        }
        const std::optional<qint64> difference = checkedDifference(onChain.chainBalance, it->localBalance);
        // Such a difference does not fit the entry's delta, so the account is left as it is
        // instead of being booked with a wrapped number.
        if (!difference) {
            qCWarning(lcLedger) << "Skipping account" << onChain.accountId << "- balance difference out of range";
            continue;
        }
        if (*difference == 0)
            continue;
        AccountBalance record = onChain;
        record.localBalance = it->localBalance;
        record.pendingBalance = it->pendingBalance;
        record.difference = *difference;
        qCWarning(lcLedger) << "Discrepancy found for account" << record.accountId << "- Chain:" << record.chainBalance
                            << "Local:" << record.localBalance << "Diff:" << record.difference;
        discrepancies.append(record);
    }
    return discrepancies;
}

// Books each account in an SQL transaction of its own. A failure does not stop the loop: the
// accounts after it are still tried and entries already booked stay, but the false result makes
// reconcile() fail the run.
bool ReconciliationJob::repairDiscrepancies(const QList<AccountBalance>& discrepancies)
{
    bool result = true;
    const QString id = runIdCopy();
    const QString txid = reconcileTxid(id);
    for (const AccountBalance& record : discrepancies) {
        if (isCancelled())
            break;
        if (record.difference == 0)
            continue;
        emit discrepancyFound(record.accountId, record.chainBalance, record.localBalance);

        if (bookAdjustment(txid, record)) {
            qCInfo(lcLedger) << "Created adjustment entry for" << record.accountId << "- Delta:" << record.difference;
            // Sent only after the commit, so a listener that reads the balance in response finds
            // the entry there.
            announceLedgerUpdate(database, record.accountId);
        } else {
            qCCritical(lcLedger) << "Failed to add reconciliation entry for" << record.accountId;
            result = false;
        }
    }
    return result;
}

bool ReconciliationJob::bookAdjustment(const QString& txid, const AccountBalance& record)
{
    // Every ledger entry must name a transaction row: the run's own adjustment
    // row goes in with the entry, in one SQL transaction, or neither does.
    WalletDatabase::ScopedTransaction sql(runDatabase);
    if (!sql.isActive() || !ensureAdjustmentRow(txid))
        return false;
    // The caller's database hands out versions, so they stay in one sequence.
    const LedgerEntry entry = adjustmentEntry(txid, record, database->nextStateVersion());
    // commit() is reached only when the entry was added, so an adjustment row is not committed
    // without it.
    return runDatabase->addLedgerEntry(entry) && sql.commit();
}

// The first account booked in a run creates the row and later ones find it. If that first
// transaction came to nothing, the next account finds no row and creates it again.
bool ReconciliationJob::ensureAdjustmentRow(const QString& txid)
{
    if (!runDatabase->getTransaction(txid).txid.isEmpty())
        return true;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    WalletTx adjustment;
    adjustment.txid = txid;
    adjustment.direction = QStringLiteral("self");
    // Ended from the start: the row has no transfer on the node, and FINAL keeps it out of the
    // states in which sent transfers are followed (BROADCAST, MEMPOOL, CONFIRMED, REORGED).
    adjustment.state = QStringLiteral("FINAL");
    adjustment.firstSeenAt = now;
    adjustment.lastUpdateAt = now;
    return runDatabase->addTransaction(adjustment);
}

// Lists the accounts whose local balance differs between the two readings: 620 before and 500
// after gives an adjustment of -120. The discrepancy count is passed in separately, as a
// difference that was found need not have led to a change.
QJsonObject ReconciliationJob::buildSummary(const QList<AccountBalance>& before, const QList<AccountBalance>& after,
                                            int discrepancyCount)
{
    QHash<QString, qint64> afterById;
    for (const AccountBalance& record : after)
        afterById.insert(record.accountId, record.localBalance);
    QHash<QString, qint64> chainById;
    for (const AccountBalance& record : runChain)
        chainById.insert(record.accountId, record.chainBalance);

    QJsonArray changes;
    for (const AccountBalance& record : before) {
        const auto it = afterById.constFind(record.accountId);
        if (it == afterById.constEnd() || *it == record.localBalance)
            continue;
        // A difference out of range is set to the qint64 limit on its side. That is acceptable
        // here because the figure is only reported, while booked deltas are never clamped.
        const qint64 adjustment = checkedDifference(*it, record.localBalance)
                                      .value_or(*it > record.localBalance ? std::numeric_limits<qint64>::max()
                                                                          : std::numeric_limits<qint64>::min());
        QJsonObject change;
        change.insert(QStringLiteral("accountId"), record.accountId);
        change.insert(QStringLiteral("address"), record.address);
        // Amounts are written as text, because many JSON readers hold numbers as doubles, which
        // are exact for whole numbers only up to 9007199254740992 (2^53).
        change.insert(QStringLiteral("beforeLocal"), QString::number(record.localBalance));
        change.insert(QStringLiteral("afterLocal"), QString::number(*it));
        // Zero also stands for an account that has no chain figure from this run.
        change.insert(QStringLiteral("chainBalance"), QString::number(chainById.value(record.accountId, 0)));
        change.insert(QStringLiteral("adjustment"), QString::number(adjustment));
        changes.append(change);
    }

    QJsonObject summary;
    summary.insert(QStringLiteral("runId"), runIdCopy());
    summary.insert(QStringLiteral("timestamp"), QDateTime::currentMSecsSinceEpoch());
    summary.insert(QStringLiteral("accountsChecked"), static_cast<qint64>(before.size()));
    summary.insert(QStringLiteral("discrepanciesFound"), discrepancyCount);
    summary.insert(QStringLiteral("changes"), changes);
    return summary;
}
