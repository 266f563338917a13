#include "IntentResolver.h"

#include "LedgerLogging.h"
#include "QuorvelRpcClient.h"
#include "SendAttempts.h"
#include "SendIntents.h"
#include "TransactionStates.h"
#include "TransactionStatusVocabulary.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <limits>
#include <optional>
#include <utility>

namespace {

constexpr int kListLimit = 1000;

} // namespace

// One intent on its way through the questions of a pass, as read before the first of them.
struct IntentResolver::Job
{
    SendIntent intent;
    WalletTx row;
    qint64 headHeight = -1;   // the head read first for this intent in this pass
    QString headHash;
    // A sent transfer adrift (not held, or out of the chain), rather than one whose outcome is unknown.
    bool notHeld = false;
};

struct IntentResolver::Pass
{
    QList<SendIntent> intents;
    int next = 0;
    int unrepliedInARow = 0;   // reads without any reply since the node last replied
    QSet<QString> open;        // every intent key the pass began with
    bool sharing = false;      // each intent has had its turn; the pages left go round
    QList<JobPtr> unfinished;  // scans waiting for another page, in turn
    int pagesLeft = kPagesPerPass;
    QStringList onNode;
};

IntentResolver::IntentResolver(QuorvelRpcClient* rpc, WalletDatabase* database, const SendAttempts* attempts,
                               QObject* parent)
    : QObject(parent)
    , rpc(rpc)
    , database(database)
    , attempts(attempts)
{
}

IntentResolver::~IntentResolver() = default;

bool IntentResolver::startPass()
{
    if (pass)
        return false;
    pass = std::make_unique<Pass>();
    // Intents of ended rows are let go with their row; a file of an earlier version may
    // still hold some.
    if (!endedLetGo)
        endedLetGo = database->deleteEndedSendIntents();
    pass->intents = inTurn(database->listLiveSendIntents(QString()));
    for (const SendIntent& intent : pass->intents)
        pass->open.insert(intent.key);
    nextIntent();
    return true;
}

// Oldest first, but after a pass that stopped early the intents it never reached go first.
QList<SendIntent> IntentResolver::inTurn(const QList<SendIntent>& intents)
{
    const QStringList first = std::exchange(notReached, QStringList());
    QList<SendIntent> ordered;
    for (const QString& key : first) {
        for (const SendIntent& intent : intents) {
            if (intent.key == key)
                ordered.append(intent);
        }
    }
    for (const SendIntent& intent : intents) {
        if (!first.contains(intent.key))
            ordered.append(intent);
    }
    return ordered;
}

// Each intent in order has its turn: its known hashes, then the head and its nonce, then
// one page of its list when that nonce is used.
void IntentResolver::nextIntent()
{
    while (pass->next < pass->intents.size()) {
        const SendIntent listed = pass->intents.at(pass->next++);
        if (attempts->isRunning(listed.key))
            continue;
        // Read at its turn: a send or the monitor may have moved it since the pass began.
        auto job = std::make_shared<Job>();
        job->intent = database->getSendIntent(listed.txid);
        job->row = database->getTransaction(listed.txid);
        if (job->intent.key.isEmpty() || job->row.txid.isEmpty() || attempts->isRunning(listed.key))
            continue;
        if (!SendIntents::isUnresolvedState(job->row.state)) {
            // Kept once sent (FINAL too), so a re-send of it is found sent; only a
            // transfer that can never be included lets its intent go.
            if (job->row.state == TxState::kFailed || job->row.state == TxState::kDropped)
                database->deleteSendIntent(job->row.txid);
            if (!SendIntents::isAdrift(job->intent, job->row.state))
                continue;
            job->notHeld = true;
        }
        askStatus(job, 0);
        return;
    }
    pass->sharing = true;
    nextShare();
}

// The pages left of the pass go round, one at a time, to the scans not finished yet.
void IntentResolver::nextShare()
{
    while (pass->pagesLeft > 0 && !pass->unfinished.isEmpty()) {
        const JobPtr job = pass->unfinished.takeFirst();
        // A send may have taken it up since its last page.
        if (!stillSettles(job))
            continue;
        --pass->pagesLeft;
        readPage(job);
        return;
    }
    finishPass();
}

void IntentResolver::proceed()
{
    if (pass->sharing)
        nextShare();
    else
        nextIntent();
}

void IntentResolver::finishPass()
{
    for (auto it = scans.begin(); it != scans.end();)
        it = pass->open.contains(it.key()) ? std::next(it) : scans.erase(it);
    const QStringList onNode = pass->onNode;
    // Ended before it is told, so whoever hears it can start the next one.
    pass.reset();
    emit passFinished(onNode);
}

void IntentResolver::ask(const QString& method, const QJsonArray& params,
                         const std::function<void(const RpcCallResult&)>& then)
{
    // With the resolver as context: a reply that comes after it is gone runs nothing.
    rpc->callResult(method, params, this, then);
}

// A reply that is no answer, or no reply at all, leaves this intent waiting.
bool IntentResolver::usable(const RpcCallResult& reply)
{
    if (reply.reached)
        pass->unrepliedInARow = 0;
    if (reply.answered)
        return true;
    if (reply.reached)
        proceed();
    else
        heldWithoutReply();
    return false;
}

// Two intents in a row held by reads without a reply, nothing replied in between: the
// node is away. The pass stops, and the next begins with the intents it never reached.
void IntentResolver::heldWithoutReply()
{
    if (++pass->unrepliedInARow < kUnrepliedToStop) {
        proceed();
        return;
    }
    notReached.clear();
    for (int i = pass->next; i < pass->intents.size(); ++i)
        notReached.append(pass->intents.at(i).key);
    qCInfo(lcLedger) << "Node away; the next pass begins with" << notReached.size() << "intents not reached";
    finishPass();
}

// Any hash the wallet signed for the intent that the node names at any stage (also a
// refusal after it took it) means it was sent.
void IntentResolver::askStatus(const JobPtr& job, int index)
{
    // One the node no longer holds is asked about by its own hash; the list tells the rest.
    const QStringList hashes = job->notHeld ? QStringList{job->row.txid}
                                            : SendIntents::knownHashes(job->intent, job->row.txid);
    if (index >= hashes.size()) {
        askHead(job);
        return;
    }
    const QString hash = hashes.at(index);
    rpc->transactionStatusResult(hash, this, [this, job, index, hash](const RpcCallResult& status) {
        if (!status.reached) {
            heldWithoutReply();
            return;
        }
        pass->unrepliedInARow = 0;
        const QJsonObject reply = status.object();
        const QString word = status.answered ? normalizedStatus(reply) : QString();
        if (job->notHeld && status.answered) {
            TransferStanding::Evidence seen = evidenceFor(job);
            seen.lookup = reply;
            seen.lookupHash = hash;
            const TransferStanding::Verdict verdict = TransferStanding::judge(seen);
            if (verdict.kind == TransferStanding::Kind::InBlock) {
                settleIncluded(job, verdict);
                return;
            }
            if (verdict.kind == TransferStanding::Kind::Held) {
                settleHeldAgain(job);
                return;
            }
            // Refused for good: the monitor drops it on its own check. One refused after its
            // block was replaced keeps its nonce until the chain ends it.
            if (verdict.kind == TransferStanding::Kind::Refused && job->row.state != TxState::kReorged) {
                proceed();
                return;
            }
        } else if (!job->notHeld && status.answered && !reply.isEmpty() && word != QLatin1String("not_found")) {
            settleOnNode(job, hash);
            return;
        }
        // A status the node could not give proves nothing: the nonce may still tell.
        askStatus(job, index + 1);
    });
}

// The head first, then the nonce: a transfer taken while the nonce is read cannot be
// called expired by a head read after it.
void IntentResolver::askHead(const JobPtr& job)
{
    ask(QStringLiteral("chain.getHead"), QJsonArray(), [this, job](const RpcCallResult& head) {
        if (!usable(head))
            return;
        const std::optional<qint64> height = IntentScan::nodeNumber(head.object().value(QLatin1String("height")));
        if (!height) {
            proceed();
            return;
        }
        job->headHeight = *height;
        job->headHash = head.object().value(QLatin1String("hash")).toString();
        askNonce(job);
    });
}

void IntentResolver::askNonce(const JobPtr& job)
{
    const QJsonArray params{job->intent.fromAddress, QStringLiteral("latest")};
    ask(QStringLiteral("state.getNonce"), params, [this, job](const RpcCallResult& used) {
        if (!usable(used))
            return;
        const std::optional<qint64> confirmedNonce = IntentScan::nodeNumber(used.value);
        if (!confirmedNonce)
            proceed();
        else if (*confirmedNonce > job->intent.nonce)
            beginScan(job);
        else
            judgeUnusedNonce(job);
    });
}

// Unused: nothing at this nonce is in a block, so no list can tell more.
void IntentResolver::judgeUnusedNonce(const JobPtr& job)
{
    scans.remove(job->intent.key);
    const QJsonValue bound =
        QJsonDocument::fromJson(job->intent.request).object().value(QLatin1String("valid_until"));
    const std::optional<qint64> validUntil = bound.isUndefined() ? std::nullopt : IntentScan::nodeNumber(bound);
    // Without a "valid_until" only a used nonce ends it.
    if (!validUntil || *validUntil > std::numeric_limits<qint64>::max() - finalityDepth
        || job->headHeight <= *validUntil + finalityDepth) {
        if (job->notHeld)
            askPendingNonce(job);
        else
            proceed();
        return;
    }
    settleNeverIncluded(job, job->notHeld
                                 ? QStringLiteral("The node no longer held the transfer, and it expired at height %1.")
                                       .arg(*validUntil)
                                 : QStringLiteral("The transfer never reached the node and expired at height %1.")
                                       .arg(*validUntil));
}

// A pending nonce says that some transfer holds the nonce, never which: only the list can
// show whether it is this one (which may be on the node after all) or another's.
void IntentResolver::askPendingNonce(const JobPtr& job)
{
    const QJsonArray params{job->intent.fromAddress, QStringLiteral("pending")};
    ask(QStringLiteral("state.getNonce"), params, [this, job](const RpcCallResult& pending) {
        if (!usable(pending))
            return;
        const std::optional<qint64> nonce = IntentScan::nodeNumber(pending.value);
        if (!nonce) {
            proceed();
            return;
        }
        if (*nonce > job->intent.nonce) {
            readPendingPage(job);
            return;
        }
        // Nothing on the node holds its nonce now: it is in the way of later sends again.
        settleTakenBy(job, QString());
    });
}

// Pending transfers come first in the list; one page is looked at, from the top.
void IntentResolver::readPendingPage(const JobPtr& job)
{
    const QJsonArray params{job->intent.fromAddress, kListLimit, 0};
    ask(QStringLiteral("tx.listByAddress"), params, [this, job](const RpcCallResult& reply) {
        if (!usable(reply))
            return;
        IntentScan::Target target;
        target.fromAddress = job->intent.fromAddress;
        target.nonce = job->intent.nonce;
        target.isOwn = [this, job](const QJsonObject& tx) { return isOwn(job->intent, job->row, tx); };
        target.othersPending = true;
        QJsonObject tx;
        bool own = false;
        IntentScan top;
        if (reply.value.isArray() && top.take(reply.value.toArray(), target, &tx, &own) == IntentScan::Finding::Found)
            takeFound(job, tx, own);
        else
            proceed();
    });
}

// A scan that has read past its first page goes on only while the chain still holds the
// block it began at; one that cannot tell waits, its cursor kept.
void IntentResolver::beginScan(const JobPtr& job)
{
    const QString key = job->intent.key;
    const auto found = scans.constFind(key);
    if (found == scans.cend() || found->offset() == 0) {
        scans.insert(key, IntentScan(job->headHeight, job->headHash));
        pass->pagesLeft = std::max(0, pass->pagesLeft - 1);
        readPage(job);
        return;
    }
    const IntentScan scan = *found;
    const QJsonArray params{QString::number(scan.anchorHeight()), false};
    ask(QStringLiteral("chain.getBlockByNumber"), params, [this, job, key, scan](const RpcCallResult& block) {
        if (!usable(block))
            return;
        const QString hash = block.object().value(QLatin1String("hash")).toString();
        // Answered null: that block is no longer in the chain.
        if (hash.isEmpty() && !block.value.isNull()) {
            proceed();
            return;
        }
        if (hash != scan.anchorHash())
            scans.insert(key, IntentScan(job->headHeight, job->headHash));
        pass->pagesLeft = std::max(0, pass->pagesLeft - 1);
        readPage(job);
    });
}

void IntentResolver::readPage(const JobPtr& job)
{
    const QJsonArray params{job->intent.fromAddress, kListLimit, scans.value(job->intent.key).offset()};
    ask(QStringLiteral("tx.listByAddress"), params, [this, job](const RpcCallResult& reply) {
        if (!usable(reply))
            return;
        if (!reply.value.isArray())
            proceed();
        else
            takePage(job, reply.value.toArray());
    });
}

void IntentResolver::takePage(const JobPtr& job, const QJsonArray& page)
{
    const auto scan = scans.find(job->intent.key);
    if (scan == scans.end()) {
        proceed();
        return;
    }
    IntentScan::Target target;
    target.fromAddress = job->intent.fromAddress;
    target.nonce = job->intent.nonce;
    target.isOwn = [this, job](const QJsonObject& tx) { return isOwn(job->intent, job->row, tx); };
    // The node's list names one it no longer holds too: only a block says it was taken.
    target.ownInBlockOnly = job->notHeld;
    QJsonObject tx;
    bool own = false;
    switch (scan->take(page, target, &tx, &own)) {
    case IntentScan::Finding::Found:
        takeFound(job, tx, own);
        return;
    case IntentScan::Finding::Ended:
        // Nothing concluded: a later pass reads the list again from the top.
        scans.erase(scan);
        break;
    case IntentScan::Finding::GoesOn:
        pass->unfinished.append(job);
        break;
    }
    proceed();
}

void IntentResolver::takeFound(const JobPtr& job, const QJsonObject& tx, bool own)
{
    // One whose outcome is unknown and whose own transfer the node lists was sent.
    if (own && !job->notHeld) {
        settleOnNode(job, tx.value(QLatin1String("hash")).toString());
        return;
    }
    TransferStanding::Evidence seen = evidenceFor(job);
    seen.listed = tx;
    seen.listedIsOwn = own;
    const TransferStanding::Verdict verdict = TransferStanding::judge(seen);
    switch (verdict.kind) {
    case TransferStanding::Kind::InBlock:
    case TransferStanding::Kind::Final:
        settleIncluded(job, verdict);
        return;
    case TransferStanding::Kind::UsedByAnother:
        settleNeverIncluded(job, QStringLiteral("Nonce %1 was used by another transfer; this one can never be "
                                                "included.")
                                     .arg(job->intent.nonce));
        return;
    case TransferStanding::Kind::TakenByAnother:
        if (job->notHeld) {
            settleTakenBy(job, verdict.hash);
            return;
        }
        break;
    default:
        // Its own, listed in no block: no other transfer holds its nonce.
        if (own) {
            settleTakenBy(job, QString());
            return;
        }
        break;
    }
    // Nothing concluded (another's in a block that can still be replaced, say): a later
    // pass reads the list again from the top.
    scans.remove(job->intent.key);
    proceed();
}

TransferStanding::Evidence IntentResolver::evidenceFor(const JobPtr& job) const
{
    TransferStanding::Evidence seen;
    seen.row = job->row;
    seen.headHeight = job->headHeight;
    seen.finalityDepth = finalityDepth;
    seen.gone = gone;
    return seen;
}

void IntentResolver::settleOnNode(const JobPtr& job, const QString& hash)
{
    scans.remove(job->intent.key);
    QString error;
    if (stillSettles(job)
        && SendIntents::recordSent(database, job->row.txid, hash, TxState::kBroadcast, QByteArray(), &error)) {
        qCInfo(lcLedger) << "Unresolved send found on the node:" << hash;
        pass->onNode.append(hash);
    }
    proceed();
}

void IntentResolver::settleHeldAgain(const JobPtr& job)
{
    scans.remove(job->intent.key);
    if (stillSettles(job) && SendIntents::markNotHeld(database, job->row.txid, false)) {
        qCInfo(lcLedger) << "Sent transfer held by the node again:" << job->row.txid;
        pass->onNode.append(job->row.txid);
    }
    proceed();
}

void IntentResolver::settleIncluded(const JobPtr& job, const TransferStanding::Verdict& seen)
{
    scans.remove(job->intent.key);
    const bool final = seen.kind == TransferStanding::Kind::Final;
    QString error;
    const bool written = stillSettles(job)
        && (final ? SendIntents::recordFinal(database, job->row.txid, seen.hash, seen.blockHeight, seen.blockHash,
                                             seen.confirmations, &error)
                  : SendIntents::recordIncluded(database, job->row.txid, seen.hash, seen.blockHeight, seen.blockHash,
                                                seen.confirmations, &error));
    if (written && final) {
        qCInfo(lcLedger) << "Sent transfer the node's lookups do not find is in a final block:" << seen.hash
                         << seen.blockHeight;
        emit sentFinal(job->row.txid, seen.hash);
    } else if (written) {
        qCInfo(lcLedger) << "Sent transfer the node's lookups had lost is in a block:" << seen.hash
                         << seen.blockHeight;
        pass->onNode.append(seen.hash);
        emit sentIncluded(job->row.txid, seen.hash, seen.blockHeight, seen.blockHash);
    }
    proceed();
}

void IntentResolver::settleTakenBy(const JobPtr& job, const QString& hash)
{
    scans.remove(job->intent.key);
    if (stillSettles(job) && job->intent.takenBy != hash && SendIntents::markTakenBy(database, job->row.txid, hash)) {
        if (hash.isEmpty())
            qCInfo(lcLedger) << "No transfer holds the nonce of a sent one adrift:" << job->row.txid;
        else
            qCInfo(lcLedger) << "Another transfer holds the nonce of a sent one adrift:" << job->row.txid << hash;
    }
    proceed();
}

void IntentResolver::settleNeverIncluded(const JobPtr& job, const QString& reason)
{
    scans.remove(job->intent.key);
    if (!stillSettles(job)) {
        proceed();
        return;
    }
    if (!job->notHeld)
        SendIntents::recordNotSent(database, job->row.txid, reason);
    else if (SendIntents::recordDropped(database, job->row.txid, reason))
        emit sentDropped(job->row.txid, reason);
    proceed();
}

// The node was asked while the GUI thread went on: a re-send may have begun (or even
// ended) meanwhile, and then what the node said may predate it.
bool IntentResolver::stillSettles(const JobPtr& job)
{
    const SendIntent fresh = database->getSendIntent(job->row.txid);
    const QString state = database->getTransaction(job->row.txid).state;
    const bool stillOpen = job->notHeld ? SendIntents::isAdrift(fresh, state) : SendIntents::isUnresolvedState(state);
    return fresh.key == job->intent.key && !attempts->isRunning(job->intent.key) && stillOpen
        && fresh.attempts == job->intent.attempts;
}

bool IntentResolver::isOwn(const SendIntent& intent, const WalletTx& row, const QJsonObject& tx)
{
    const QString txHash = tx.value(QLatin1String("hash")).toString();
    if (txHash.isEmpty())
        return false;
    if (SendIntents::knownHashes(intent, row.txid).contains(txHash))
        return true;
    // Another row of this wallet, or a hash signed for another intent, is never this one.
    if (!database->getTransaction(txHash).txid.isEmpty())
        return false;
    // An ended intent's other hashes can never be taken: its nonce is used.
    for (const SendIntent& other : database->listLiveSendIntents(intent.accountId)) {
        if (other.key != intent.key && other.signedHashes.contains(txHash))
            return false;
    }
    // Where an attempt's hash was never learnt (the wallet stopped before the backend
    // answered), what it pays is all there is to know it by.
    if (SendIntents::knowsEverySignedHash(intent))
        return false;
    if (tx.value(QLatin1String("to")).toString() != row.toAddress
        || IntentScan::nodeNumber(tx.value(QLatin1String("amount"))) != row.amount)
        return false;
    const std::optional<QString> data = SendIntents::callDataOf(intent);
    // A contract write whose call data was never written down matches by what it pays alone.
    return !data || SendIntents::normalizedCallData(tx.value(QLatin1String("data")).toString()) == *data;
}
