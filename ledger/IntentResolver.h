#pragma once

#include "IntentScan.h"
#include "TransferStanding.h"
#include "WalletDatabase.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

class QuorvelRpcClient;
class SendAttempts;
struct RpcCallResult;

// Settles the sends whose outcome is unknown (rows CREATED or SIGNED with an intent):
// by a hash the wallet signed for it, otherwise by the chain: the head is read first,
// then the sender's confirmed nonce, and only when that nonce is used the address's
// list. A transfer the node holds goes on as BROADCAST for the monitor to track; one
// that can never be included becomes FAILED and gives its reservation back: another
// transfer was seen at its nonce in a block the finality depth below the head, or the
// head read before the nonce had passed its "valid_until" by the finality depth. No clock
// decides it, and a list that ends proves nothing. Intents whose send still runs in this
// process are left alone. A read the wallet cannot use (no answer, or no reply at all)
// leaves only its own intent waiting; a pass that finds the node away stops early, and
// the next begins after the intent where it stopped.
//
// A sent transfer adrift (the node no longer holds it, or its block left the chain) is
// judged the same way, from the head, the nonce and the list: it may still be taken from
// another node, so it is DROPPED only once another transfer at its nonce is in a final
// block, or the head read before the nonce has passed its "valid_until" by the finality
// depth while the nonce is unused. Where the list shows its own transfer (a hash the wallet
// signed for it) in a block, it is included: CONFIRMED in that block, FINAL once that block
// is the finality depth below the head, whatever the node's lookups by hash answer. While
// its nonce is unused, a pending nonce past it sends the pass to the list to see which
// transfer holds it: only another's, seen there, lets it block no later send.
//
// What the node shows is judged by TransferStanding, as the monitor's checks judge it.
//
// A pass goes on from each reply on this thread; it never waits in an event loop of its own.
class IntentResolver : public QObject
{
    Q_OBJECT
public:
    // `attempts`: the sends of this process, left alone while they run.
    IntentResolver(QuorvelRpcClient* rpc, WalletDatabase* database, const SendAttempts* attempts,
                   QObject* parent = nullptr);
    ~IntentResolver() override;

    // Blocks past its "valid_until" after which a transfer can no longer be in the chain,
    // and below the head after which a block can no longer be replaced.
    void setFinalityDepth(int blocks) { finalityDepth = blocks; }
    // The blocks the monitor has found gone: a lookup or list naming one shows nothing.
    void setGoneBlocks(const GoneBlocks* blocks) { gone = blocks; }

    // Starts a pass; false (and nothing done) while one runs. passFinished() ends it.
    bool startPass();
    bool isPassRunning() const { return pass != nullptr; }

    // Pages of the lists one pass reads at most (but one for each intent that needs its
    // list); an unfinished scan goes on from there in the next pass.
    static constexpr int kPagesPerPass = 10;
    // Intents in a row whose reads got no reply at all (time-out, transport or HTTP error)
    // before a pass takes the node for away and stops.
    static constexpr int kUnrepliedToStop = 2;

signals:
    // The hashes the pass found on the node, to be tracked.
    void passFinished(const QStringList& onNode);
    // A sent transfer the node no longer held was found never to be included: it is DROPPED.
    void sentDropped(const QString& hash, const QString& reason);
    // A sent transfer the node's lookups had lost was found in a block: row `txid` is
    // CONFIRMED as `hash` in that block ...
    void sentIncluded(const QString& txid, const QString& hash, qint64 blockHeight, const QString& blockHash);
    // ... or FINAL, whatever its lookups by hash say.
    void sentFinal(const QString& txid, const QString& hash);

private:
    struct Job;
    struct Pass;
    using JobPtr = std::shared_ptr<Job>;

    void nextIntent();
    void nextShare();
    void proceed();
    void finishPass();
    void ask(const QString& method, const QJsonArray& params, const std::function<void(const RpcCallResult&)>& then);
    QList<SendIntent> inTurn(const QList<SendIntent>& intents);
    // True when the reply can be read; otherwise the intent waits and the pass goes on
    // (or stops, when the node seems away).
    bool usable(const RpcCallResult& reply);
    void heldWithoutReply();

    void askStatus(const JobPtr& job, int index);
    void askHead(const JobPtr& job);
    void askNonce(const JobPtr& job);
    void judgeUnusedNonce(const JobPtr& job);
    // An adrift one whose nonce is unused: a pending nonce past it sends the pass to the list.
    void askPendingNonce(const JobPtr& job);
    void readPendingPage(const JobPtr& job);
    void beginScan(const JobPtr& job);
    void readPage(const JobPtr& job);
    void takePage(const JobPtr& job, const QJsonArray& page);
    // What the list showed at the intent's nonce.
    void takeFound(const JobPtr& job, const QJsonObject& tx, bool own);
    TransferStanding::Evidence evidenceFor(const JobPtr& job) const;

    void settleOnNode(const JobPtr& job, const QString& hash);
    // An adrift one the node was found holding after all, in no block.
    void settleHeldAgain(const JobPtr& job);
    // Its own transfer (under `seen.hash`) is in a block; FINAL in one that can no longer change.
    void settleIncluded(const JobPtr& job, const TransferStanding::Verdict& seen);
    // Another transfer holds its nonce on the node, in no final block: it blocks nothing.
    void settleTakenBy(const JobPtr& job, const QString& hash);
    void settleNeverIncluded(const JobPtr& job, const QString& reason);
    // The intent and its row as they are now still allow the verdict reached from `job`.
    bool stillSettles(const JobPtr& job);
    // A transfer at the intent's nonce from its address is the intent's own.
    bool isOwn(const SendIntent& intent, const WalletTx& row, const QJsonObject& tx);

    QuorvelRpcClient* rpc;
    WalletDatabase* database;
    const SendAttempts* attempts;
    int finalityDepth = 10;
    const GoneBlocks* gone = nullptr;
    std::unique_ptr<Pass> pass;
    QHash<QString, IntentScan> scans;   // by intent key
    QStringList notReached;             // keys a pass that stopped early never reached, in turn
    bool endedLetGo = false;            // intents of ended rows deleted once
};
