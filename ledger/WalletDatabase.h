#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QWaitCondition>

#include <functional>
#include <optional>
#include <vector>

class QSqlQuery;
class QThread;

// One row of wallet_tx; fields in column order.
struct WalletTx
{
    QString txid;
    QString direction;
    QString fromAccountId;
    QString toAddress;
    qint64 amount = 0;
    qint64 fee = 0;
    QString state;
    qint64 firstSeenAt = 0;
    qint64 lastUpdateAt = 0;
    QString blockHash;
    qint64 blockHeight = -1;
    int confirmations = 0;
    QByteArray rawTx;
    QString failureReason;
};
Q_DECLARE_METATYPE(WalletTx)

// One row of wallet_ledger_entry; fields in column order. Value-initialise, then fill.
struct LedgerEntry
{
    qint64 entryId;
    QString txid;
    QString accountId;
    QString asset;
    QString type;
    qint64 delta;
    qint64 stateVersion;
    qint64 createdAt;
};

// A send written down before the backend is asked to send it: the row it belongs to
// (a placeholder txid until the hash is known), its idempotency key, the nonce the
// wallet fixed and the backend request carrying it. It lives until its row is resolved.
struct SendIntent
{
    QString txid;
    QString key;
    QString accountId;
    QString fromAddress;
    QString operation;     // "send_transaction" or "contract_write"
    QByteArray request;    // compact JSON, nonce included
    qint64 nonce = -1;
    int attempts = 0;
    qint64 createdAt = 0;
    // The user was told its outcome is unknown: a later send repeating it is asked about
    // even once it has reached the node, also after a restart.
    bool outcomeUnknown = false;
    // The hash of each attempt whose backend answer named one, in order: fewer than
    // `attempts` means the wallet does not know every transfer it signed for this intent.
    QStringList signedHashes;
    // What the transfer carries as call data, lower-case hex without "0x"; empty for a
    // contract write means not known (a transfer's comes from its request).
    QString callData;
    // The transfer was sent, and the node has since said it no longer holds it (it does not
    // know it, or a reorganisation took it out): it may still be taken from another node,
    // so it keeps its nonce and reservation until it can never be included.
    bool nodeLost = false;
    // Another transfer was seen holding its nonce on the node (pending, or in a block not
    // yet final): while it does, this one blocks no later send. Empty for none.
    QString takenBy;
    // The node's confirmed nonce, as last read, is past its nonce: some transfer used that
    // nonce in a block, so this one holds it no longer and is in no send's way. Which
    // transfer used it is seen on the node, never taken from the number. Kept with an
    // ended row whose end the node never explained, so the same details ask first.
    bool nonceUsed = false;
    // As last read: a nonce below its own that the chain has not used and no live send of
    // the wallet holds, so the node can include nothing of this one until a transfer takes
    // it; -1 for none.
    qint64 behindNonce = -1;
    // The state of its row when the intent was read (empty: no row); not stored with it.
    QString rowState;
};

// The activity database (wallet.db): the only code that issues SQL against the file.
// Every public operation takes `mutex` for its run; signals go out after it is released.
class WalletDatabase : public QObject
{
    Q_OBJECT

public:
    // Makes several operations one SQL transaction: begins on construction, rolls back
    // on destruction unless commit() succeeded. The operations called meanwhile take the
    // mutex one by one as usual; calls from other threads wait until the transaction ends.
    // Change signals (transactionAdded, transactionUpdated, ledgerUpdated) of the
    // operations inside are held back until commit and dropped on rollback.
    // So the owner must not wait on another thread's database call while the transaction
    // is open. A second begin on the same thread fails (no nested BEGIN).
    class ScopedTransaction
    {
    public:
        explicit ScopedTransaction(WalletDatabase* database);
        ~ScopedTransaction();
        ScopedTransaction(const ScopedTransaction&) = delete;
        ScopedTransaction& operator=(const ScopedTransaction&) = delete;

        bool isActive() const { return m_active; }
        bool commit();
        void rollback();

    private:
        WalletDatabase* m_database;
        bool m_active = false;
    };

    WalletDatabase(const QString& dbPath, QObject* parent = nullptr);
    ~WalletDatabase() override;

    // When the page check (PRAGMA quick_check, which reads the whole file) runs: inside
    // initialize(), or later on a thread of its own (startIntegrityCheck()). Until a
    // deferred check has passed, every write waits for it, and after a failed one every
    // write is refused, so nothing is written to a file that turns out damaged; a write
    // that comes before the check was started runs it itself.
    enum class IntegrityCheck { Now, Deferred };

    bool initialize(IntegrityCheck check = IntegrityCheck::Now);
    // Starts the deferred check; integrityChecked reports its verdict on this object's
    // thread. Nothing when there is no deferred check waiting.
    void startIntegrityCheck();
    qint64 getCurrentTimestamp();
    // Set only by the constructor; a pool thread may read it to open its own connection.
    QString databasePath() const { return dbPath; }

    // Transactions
    bool addTransaction(const WalletTx& tx);
    bool updateTransaction(const QString& txid, const WalletTx& tx);
    WalletTx getTransaction(const QString& txid);
    QList<WalletTx> listTransactions(const QString& accountId);
    // Subsets of listTransactions(QString()), in its order.
    QList<WalletTx> listTransactionsInState(const QString& state);
    QList<WalletTx> listTransactionsInBlock(qint64 height, const QString& hash);
    // The rows not yet FINAL or DROPPED, through the state index (what the monitor
    // tracks), in listTransactions order.
    QList<WalletTx> listUnfinishedTransactions();
    bool deleteTransaction(const QString& txid);
    static bool isValidStateTransition(const QString& fromState, const QString& toState);

    // Ledger
    qint64 nextStateVersion();
    bool addLedgerEntry(const LedgerEntry& entry);
    bool deleteLedgerEntry(qint64 entryId);
    qint64 getBalance(const QString& accountId, const QString& asset);
    qint64 getPendingBalance(const QString& accountId, const QString& asset);
    // The sum of the account's PENDING_OUT and FEE_RESERVED deltas: what its
    // outgoing transfers still hold back (0 or below).
    qint64 getReservedBalance(const QString& accountId, const QString& asset);
    QList<LedgerEntry> getAccountLedger(const QString& accountId);
    QList<LedgerEntry> listLedgerEntries();
    QList<LedgerEntry> getLedgerEntries(const QString& txid);

    // Send intents (see SendIntent). Their writes belong inside a ScopedTransaction
    // with the row's own change.
    bool addSendIntent(const SendIntent& intent);
    SendIntent getSendIntent(const QString& txid);
    SendIntent getSendIntentByKey(const QString& key);
    // Every intent, or the account's, oldest first.
    QList<SendIntent> listSendIntents(const QString& accountId);
    // Those a check may still need, oldest first: every one whose row is not ended
    // (FINAL, FAILED, DROPPED), and those whose outcome the user was told is unknown.
    // Read through the state index, so the cost follows what is live, not the past.
    QList<SendIntent> listLiveSendIntents(const QString& accountId);
    // The account's intents at `nonce`, ended ones too, oldest first.
    QList<SendIntent> listSendIntentsAtNonce(const QString& accountId, qint64 nonce);
    // The highest nonce among the account's intents whose row is not FAILED or DROPPED.
    std::optional<qint64> highestSendIntentNonce(const QString& accountId);
    // Intents left with rows that ended FAILED or DROPPED (by files of earlier versions), but
    // those kept so that the same details ask first (outcome unknown, nonce used).
    bool deleteEndedSendIntents();
    bool setSendIntentAttempts(const QString& txid, int attempts);
    bool setSendIntentOutcomeUnknown(const QString& txid, bool unknown);
    bool addSendIntentSignedHash(const QString& txid, const QString& hash);
    bool setSendIntentNodeLost(const QString& txid, bool lost);
    bool setSendIntentTakenBy(const QString& txid, const QString& hash);
    bool setSendIntentNonceUsed(const QString& txid, bool used);
    bool setSendIntentBehindNonce(const QString& txid, qint64 nonce);
    bool deleteSendIntent(const QString& txid);
    // Moves the row, its ledger entries and its intent to a new txid (the placeholder
    // becomes the hash). An ended row already at that txid (FAILED or DROPPED, holding
    // nothing) is kept under a retired name first. Call inside a ScopedTransaction.
    bool renameTransaction(const QString& txid, const QString& newTxid);
    // A row kept aside by renameTransaction: no hash the node knows it by.
    static bool isRetiredTxid(const QString& txid);

    // Idempotency keys
    bool checkIdempotency(const QString& key);
    bool markProcessed(const QString& key);

    // SQL transaction control (see ScopedTransaction)
    bool beginTransaction();
    bool commit();
    bool rollback();

    // Reconciliation runs
    QString startReconciliation();
    bool completeReconciliation(const QString& runId, const QString& changesApplied);
    bool failReconciliation(const QString& runId, const QString& errorMessage);
    bool recordReconciliationSnapshot(const QString& runId, const QString& beforeSnapshot,
                                      const QString& afterSnapshot);

signals:
    void transactionAdded(const WalletTx& tx);
    void transactionUpdated(const WalletTx& tx);
    void ledgerUpdated(const QString& accountId);
    void error(const QString& message);
    // A deferred check has ended; when `intact` is false the connection is closed and
    // `error` carried the reason.
    void integrityChecked(bool intact);

private:
    using Emission = std::function<void()>;

    // Runs `body` under the mutex once no other thread's SQL transaction is open, then
    // sends the signals it queued, with the mutex released.
    bool lockedThenEmit(const std::function<bool(std::vector<Emission>&)>& body);

    // The steps of initialize(); each runs under the mutex.
    bool openConnection(std::vector<Emission>& out);
    bool checkReadable(QString* problem);
    bool checkWritable(QString* problem);
    // PRAGMA quick_check on `connection`: true for "ok", else false with the reason.
    static bool quickCheck(const QSqlDatabase& connection, QString* problem);
    void runDeferredCheck();
    void refuseDamagedFile(const QString& problem);
    // Called with the mutex held by every write: waits for a deferred check, false when
    // the file failed it.
    bool awaitIntegrity();
    bool schemaComplete();
    void applyPragmas(std::vector<Emission>& out);
    void loadStateVersion();
    bool createTables(std::vector<Emission>& out);
    WalletTx getTransactionUnlocked(const QString& txid);
    bool retireEndedUnlocked(const QString& txid, std::vector<Emission>& out);
    QList<WalletTx> queryTransactions(const QString& where, const QVariantMap& values);
    qint64 getBalanceUnlocked(const QString& accountId, const QString& asset);
    qint64 sumDeltasUnlocked(const QString& accountId, const QString& asset, const char* typeClause,
                             const char* failure);
    bool endReconciliation(const QString& runId, const QString& status, const QString& text,
                           const char* failure);
    bool checkBalanceInvariant(const LedgerEntry& entry);
    QList<LedgerEntry> queryLedger(const QString& where, const QString& name,
                                   const QString& value, const char* failureText);

    // Called with the mutex held: waits while another thread owns the open SQL transaction.
    void waitForTurn();
    // Called with the mutex held: a change signal, queued until commit inside a transaction.
    void queueChange(std::vector<Emission>& now, Emission emission);
    // Logs the message and adds its `error` signal to those sent after the mutex is released.
    void reportError(std::vector<Emission>& out, const QString& message, QtMsgType level = QtCriticalMsg);
    // runBound whose failure, with SQLite's reason ("database or disk is full"), is reported.
    bool runWrite(std::vector<Emission>& out, QSqlQuery& q, const QString& sql, const QVariantMap& values,
                  const char* failure);
    // One column of an intent; `column` is one of this class's own names, never outside text.
    bool updateSendIntent(const QString& txid, const char* column, const QVariant& value);
    SendIntent readOneIntent(const QString& where, const QString& value);
    QList<SendIntent> readIntents(const QString& sql, const QString& accountId, const char* failure);

    QString dbPath;
    QSqlDatabase db;
    qint64 stateVersion = 0;
    QMutex mutex;
    QString connectionName;

    bool sqlTransactionOpen = false;
    QThread* sqlTransactionOwner = nullptr;
    QWaitCondition sqlTransactionClosed;
    std::vector<Emission> heldChanges;

    enum class Integrity { Verified, Pending, Checking, Damaged };
    Integrity integrity = Integrity::Verified;
    QWaitCondition integrityKnown;
    QThread* integrityThread = nullptr;
};
