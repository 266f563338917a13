#pragma once

#include "TransferStanding.h"

#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class IntentResolver;
class QTimer;
class SendAttempts;
class QuorvelRpcClient;
class WalletDatabase;
struct WalletTx;

// Follows the activity database's transactions on the node: polls their status on two
// timers, moves their rows through the lifecycle states, books and clears their ledger
// effects, counts confirmations until finality and notices reorganisations. Where a row
// stands is TransferStanding's to say, as it is for the resolver's passes.
//
// Every node query waits in a local event loop, so ticks, trackTransaction() and
// reorganisation handling can re-enter while an earlier step still waits; the monitor
// never holds its mutex across such a wait and emits its signals with the mutex released.
class TransactionMonitor : public QObject
{
    Q_OBJECT

public:
    TransactionMonitor(QuorvelRpcClient* rpc, WalletDatabase* database, QObject* parent = nullptr);
    ~TransactionMonitor() override;

    void start();
    void stop();

    void trackTransaction(const QString& txHash, const QString& direction);
    // Tracks and fast-polls the hash like trackTransaction(), but leaves its first check to
    // the next tick: the caller never waits for the node.
    void trackOnNextTick(const QString& txHash, const QString& direction);
    void stopTracking(const QString& txHash);
    QStringList trackedTransactions() const;

    bool isRunning() const;
    bool isWebSocketEnabled() const;
    void enableWebSocket(bool enabled);

    void setPollInterval(int ms);
    void setFastPollInterval(int ms);
    int pollInterval() const;
    void setConfirmationThreshold(int confirmations);
    int confirmationThreshold() const;

    // How long fast polling lasts after its last renewal (60000 ms unless changed).
    void setFastPollWindow(int ms);
    int fastPollWindow() const;

    // Sends whose outcome is unknown are settled at start, on a timer of their own (at
    // the pace of the polling, never inside a tick: a box opened while a tick waits for
    // the node holds no pass) and here.
    void resolveUnsettledSends();
    // The sends of this process, which the settling leaves alone while they run.
    SendAttempts* sendAttempts() { return attempts.get(); }

signals:
    void transactionSeen(const QString& txHash);
    void transactionMined(const QString& txHash, qint64 blockHeight, const QString& blockHash);
    void transactionConfirmed(const QString& txHash, int confirmations);
    void transactionFinalized(const QString& txHash);
    void transactionDropped(const QString& txHash, const QString& reason);
    void transactionReorged(const QString& txHash, qint64 oldHeight, qint64 newHeight);
    void error(const QString& message);
    void rpcConnectionLost();
    void rpcConnectionRestored();

private slots:
    void onPollTimer();
    void onFastPollTimer();
    void onNewHead(const QJsonObject& head);
    void onPendingTx(const QJsonObject& tx);

private:
    // What one round (a tick, or the first check of a newly tracked hash) learned about
    // the node's reachability.
    struct Round
    {
        bool noAnswer = false;
        QString noAnswerText;
        // What each block asked about this round answered, by "height:hash".
        QHash<QString, TransferStanding::BlockAnswer> blocks;
        // The status each hash checked this round was answered with.
        QHash<QString, QJsonObject> lookups;
    };
    class HashGuard;

    // False when the hash was tracked already.
    bool beginTracking(const QString& txHash, const QString& direction);
    void runTick(bool fast);
    void finishRound(const Round& round);
    void noteNoAnswer(Round& round, const QString& what, const QString& why);
    void noteAnswer();

    bool updateTransactionState(const QString& txHash, const QString& state);
    void handleRpcError(const QString& message);
    void switchToFastPolling(const QString& txHash);
    void switchToNormalPolling();
    // The resolver's timer follows the interval of the poll timer that runs; mutex held.
    void paceResolver();
    void subscribeToEvents();
    void unsubscribeFromEvents();

    // A row entering a block for the first time, or again after a reorganisation.
    enum class Inclusion { First, AfterReorg };

    void checkTransaction(const QString& txHash, Round& round);
    // A block found gone that a sighting names is asked about again: it may stand after all.
    void askAgainIfGone(const QJsonObject& sighting, Round& round);
    // The row as stored now is where it was when read: same hash, state and block.
    static bool sameStanding(const WalletTx& now, const WalletTx& read);
    // Runs the steps as one unit while the row is still as read; false when it moved.
    bool whileUnchanged(const WalletTx& read, const std::function<bool()>& steps);
    // What the standing says of the row, done: a move, a mark, a reorganisation.
    void applyStanding(const WalletTx& row, const TransferStanding::Verdict& verdict, Round& round);
    TransferStanding::Evidence evidenceFor(const WalletTx& row) const;
    // The node's lookup does not find the row's transfer: false when the row is no sent
    // transfer of the wallet's own (it has no intent), which this leaves alone. One of its
    // own keeps its reservation; the resolver, which reads the list too, marks it.
    bool noteNotHeld(const WalletTx& row);
    void applyPending(const WalletTx& row);
    // The state write, then the pending credit or the outgoing reservation, as one unit.
    bool bookPending(const WalletTx& row, const std::function<bool()>& writeState);
    // Writes the row as CONFIRMED in the verdict's block and books it.
    void recordInclusion(const WalletTx& row, const TransferStanding::Verdict& seen, qint64 updatedAt, Inclusion kind);
    // A CONFIRMED row that had no block hash: the block a lookup named for it.
    void recordBlockNamed(const WalletTx& row, const TransferStanding::Verdict& seen);
    void applyDrop(const WalletTx& row, const QString& reason);
    // The node refused a REORGED row for good: a send of the wallet's own keeps its nonce
    // until the resolver finds it can never be included; any other row is dropped.
    void applyRefusalAfterReorg(const WalletTx& row, const QString& reason);
    void updateConfirmations(Round& round);
    // A row whose count reached the threshold: FINAL, with its credit or release, once its
    // block is found still in the chain (or, where the node never answers for blocks, its
    // own lookup names that block as deep). True when it became FINAL.
    bool finalizeIfStanding(const WalletTx& row, int count, qint64 headHeight, Round& round);
    void applyFinal(const WalletTx& row, WalletTx tx);
    // Every block a CONFIRMED row stands in is asked about; a row whose block left the
    // chain is handled as a reorganisation.
    void detectReorgs(Round& round);
    // Whether the block stands in the chain at that height; a node that lacks the method
    // is not a lost connection.
    TransferStanding::BlockAnswer blockStands(const QString& hash, qint64 height, Round& round);
    void handleReorg(const QString& txHash, const WalletTx& tx, Round& round);
    void recheckAfterReorg(const QString& txHash, qint64 handledAt, Round& round);
    void dropAfterReorg(WalletTx tx);

    bool ensureOutgoingReservation(const QString& txHash, const QString& accountId, qint64 amount,
                                   qint64 fee);
    bool clearOutgoingReservation(const QString& txHash, const QString& accountId);
    bool creditPending(const QString& txHash, const QString& accountId, qint64 amount);
    bool creditConfirmed(const QString& txHash, const QString& accountId, qint64 amount);
    bool revertCredit(const QString& txHash, const QString& accountId);
    bool addCredit(const QString& txHash, const QString& accountId, const QString& type, qint64 amount,
                   const char* failure, const QString& errorText);
    // Runs the steps as one SQL transaction: true only when all held and the commit did.
    bool inOneUnit(const std::function<bool()>& steps);
    // Undoes the row's ledger effects by its direction: credit reverted, reservation released.
    bool rollBackEffects(const WalletTx& row);

    QuorvelRpcClient* rpc;
    WalletDatabase* database;
    QTimer* pollTimer;
    QTimer* fastPollTimer;
    QTimer* resolveTimer;
    bool running = false;
    bool webSocketEnabled = false;
    int normalPollIntervalMs = 10000;
    int fastPollIntervalMs = 2000;
    int requiredConfirmations = 10;
    QSet<QString> trackedTxids;
    QSet<QString> fastPollTxids;
    QString lastHeadHash;
    qint64 lastHeadHeight = -1;
    int consecutiveErrors = 0;
    qint64 lastErrorAt = 0;
    bool connectionLost = false;
    qint64 fastPollStartedAt = 0;
    mutable QMutex mutex;

    int fastPollWindowMs = 60000;
    std::unique_ptr<SendAttempts> attempts;
    IntentResolver* intentResolver;
    bool tickInProgress = false;
    QSet<QString> busyTxids;   // hashes whose check or reorganisation handling is under way
    GoneBlocks goneBlocks;     // found no longer in the chain; shared with the resolver
};
