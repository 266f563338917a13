#pragma once

#include "IntentScan.h"
#include "TransferStanding.h"
#include "WalletDatabase.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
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
// It also follows every sent transfer of the wallet's own until its row ends (BROADCAST,
// MEMPOOL, CONFIRMED or REORGED), each pass, by every source the node answers: its lookup
// by hash, the head, a block the lookup names that was found gone (asked again), its own
// block, the sender's confirmed nonce, and the list where those do not settle it (the
// lookups do not know it, its block gets no answer, or its nonce is used by a transfer not
// seen yet). What they show together is judged by TransferStanding, as the monitor's checks
// judge theirs, and nothing is kept from one pass to the next but the blocks found gone:
// a row never drops out of the following because its state changed. It marks a sent one
// not held only where neither lookup nor list shows the node holding it, and one whose
// nonce the chain has used as in no send's way; such a one ends, never called paid, once
// nothing the node could still show would change it.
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
    // The blocks found gone, shared with the monitor: a lookup or list naming one is asked
    // about again before it counts.
    void setGoneBlocks(GoneBlocks* blocks) { gone = blocks; }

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
    // A sent transfer was found in a block: row `txid` is CONFIRMED as `hash` in that block ...
    void sentIncluded(const QString& txid, const QString& hash, qint64 blockHeight, const QString& blockHash);
    // ... or FINAL, whatever its lookups by hash say.
    void sentFinal(const QString& txid, const QString& hash);
    // A CONFIRMED one is in that block no longer: REORGED, holding its amount back.
    void sentReorged(const QString& txid, qint64 oldHeight);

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
    // True when the node replied at all (an error too); otherwise the same as above.
    bool replied(const RpcCallResult& reply);
    void heldWithoutReply();

    void askStatus(const JobPtr& job, int index);
    void askHead(const JobPtr& job);
    void askNonce(const JobPtr& job);
    void judgeUnusedNonce(const JobPtr& job);
    void beginScan(const JobPtr& job);
    void readPage(const JobPtr& job);
    void takePage(const JobPtr& job, const QJsonArray& page);
    // What the list showed at the intent's nonce.
    void takeFound(const JobPtr& job, const QJsonObject& tx, bool own);
    // The list shows nothing at the nonce: read to its end, or not answered.
    void takeNothingListed(const JobPtr& job);
    TransferStanding::Evidence evidenceFor(const JobPtr& job) const;
    // What a scan of the list looks for at the intent's nonce.
    IntentScan::Target targetFor(const JobPtr& job);

    // A sent one, in turn: its lookup, the head, a gone block it names, its own block, the
    // confirmed nonce; then the list where those leave it open.
    void follow(const JobPtr& job);
    void afterHead(const JobPtr& job);
    // The block a sighting names is asked about again where it was found gone; then `next`.
    void askAgainIfGone(const JobPtr& job, const QJsonObject& sighting, const std::function<void()>& next);
    void askRowBlock(const JobPtr& job);
    void askConfirmedNonce(const JobPtr& job);
    void judgeSent(const JobPtr& job);
    // Its nonce unused and the node not showing it held: whether anything holds that nonce.
    void askPendingNonce(const JobPtr& job);
    void readPendingPage(const JobPtr& job);
    // What the confirmed nonce just read says of the intent, kept on it for the send screens.
    void markNonce(const JobPtr& job);
    void settleSent(const JobPtr& job, const TransferStanding::Verdict& verdict);

    void settleOnNode(const JobPtr& job, const QString& hash);
    // Its own transfer (under `seen.hash`) is in a block; FINAL in one that can no longer change.
    void settleIncluded(const JobPtr& job, const TransferStanding::Verdict& seen);
    void settleNeverIncluded(const JobPtr& job, const QString& reason);
    // The intent and its row as they are now still allow the verdict reached from `job`.
    bool stillSettles(const JobPtr& job);
    // A transfer at the intent's nonce from its address is the intent's own.
    bool isOwn(const SendIntent& intent, const WalletTx& row, const QJsonObject& tx);

    QuorvelRpcClient* rpc;
    WalletDatabase* database;
    const SendAttempts* attempts;
    int finalityDepth = 10;
    GoneBlocks* gone = nullptr;
    std::unique_ptr<Pass> pass;
    QHash<QString, IntentScan> scans;   // by intent key
    QStringList notReached;             // keys a pass that stopped early never reached, in turn
    bool endedLetGo = false;            // intents of ended rows deleted once
};
