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

QString unexplainedReason(qint64 nonce)
{
    return QStringLiteral("The chain used nonce %1, but the node never showed which transfer used it, so this one may "
                          "have been paid. What it held reserved is released; check with the recipient before sending "
                          "it again.")
        .arg(nonce);
}

QString usedByAnotherReason(qint64 nonce)
{
    return QStringLiteral("Nonce %1 was used by another transfer; this one can never be included.").arg(nonce);
}

} // namespace

// One intent on its way through the questions of a pass, as read before the first of them.
struct IntentResolver::Job
{
    SendIntent intent;
    WalletTx row;
    qint64 headHeight = -1;   // the head read first for this intent in this pass
    QString headHash;
    // A sent transfer followed to its end, rather than one whose outcome is unknown.
    bool sent = false;
    // What the node showed of it in this pass; nothing is kept for the next.
    std::optional<QJsonObject> lookup;
    TransferStanding::BlockAnswer block = TransferStanding::BlockAnswer::NotAsked;
    std::optional<qint64> confirmedNonce;
    std::optional<QJsonObject> listed;
    bool listedIsOwn = false;
    bool listShowsNothing = false;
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
// one page of its list when that nonce is used; a sent one is followed by every source.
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
        if (SendIntents::isUnresolvedState(job->row.state)) {
            askStatus(job, 0);
            return;
        }
        // Kept once sent (FINAL too), so a re-send of it is found sent; only a transfer that
        // can never be included lets its intent go, unless it may have been paid.
        const bool ended = job->row.state == TxState::kFailed || job->row.state == TxState::kDropped;
        if (ended && !SendIntents::mayHaveBeenPaid(job->intent))
            database->deleteSendIntent(job->row.txid);
        if (ended || job->row.state == TxState::kFinal)
            continue;
        job->sent = true;
        follow(job);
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

// No reply at all leaves this intent waiting; any reply shows the node is there.
bool IntentResolver::replied(const RpcCallResult& reply)
{
    if (!reply.reached) {
        heldWithoutReply();
        return false;
    }
    pass->unrepliedInARow = 0;
    return true;
}

// A reply that is no answer, or no reply at all, leaves this intent waiting.
bool IntentResolver::usable(const RpcCallResult& reply)
{
    if (!replied(reply))
        return false;
    if (reply.answered)
        return true;
    proceed();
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
    const QStringList hashes = SendIntents::knownHashes(job->intent, job->row.txid);
    if (index >= hashes.size()) {
        askHead(job);
        return;
    }
    const QString hash = hashes.at(index);
    rpc->transactionStatusResult(hash, this, [this, job, index, hash](const RpcCallResult& status) {
        if (!replied(status))
            return;
        const QJsonObject reply = status.object();
        const QString word = status.answered ? normalizedStatus(reply) : QString();
        if (status.answered && !reply.isEmpty() && word != QLatin1String("not_found")) {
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
        if (job->sent)
            afterHead(job);
        else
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
        if (!confirmedNonce) {
            proceed();
            return;
        }
        job->confirmedNonce = confirmedNonce;
        markNonce(job);
        if (*confirmedNonce > job->intent.nonce)
            beginScan(job);
        else
            judgeUnusedNonce(job);
    });
}

// Unused: nothing at this nonce is in a block, so no list can tell more.
void IntentResolver::judgeUnusedNonce(const JobPtr& job)
{
    scans.remove(job->intent.key);
    const TransferStanding::Evidence seen = evidenceFor(job);
    if (TransferStanding::judge(seen).kind != TransferStanding::Kind::Expired) {
        proceed();
        return;
    }
    const qint64 validUntil = seen.validUntil.value_or(-1);
    settleNeverIncluded(job, QStringLiteral("The transfer never reached the node and expired at height %1.").arg(validUntil));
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
        // A node that gives no list (a method it lacks, an error) shows nothing there.
        if (reply.reached && !reply.answered) {
            replied(reply);
            scans.remove(job->intent.key);
            takeNothingListed(job);
            return;
        }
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
    IntentScan::Target target = targetFor(job);
    // Its nonce is used in a block: only a transfer in a block shows which one used it.
    target.ownInBlockOnly = job->sent;
    QJsonObject tx;
    bool own = false;
    switch (scan->take(page, target, &tx, &own)) {
    case IntentScan::Finding::Found:
        takeFound(job, tx, own);
        return;
    case IntentScan::Finding::Ended:
        // Nothing concluded: a later pass reads the list again from the top.
        scans.erase(scan);
        takeNothingListed(job);
        return;
    case IntentScan::Finding::GoesOn:
        pass->unfinished.append(job);
        break;
    }
    proceed();
}

void IntentResolver::takeFound(const JobPtr& job, const QJsonObject& tx, bool own)
{
    scans.remove(job->intent.key);
    // One whose outcome is unknown and whose own transfer the node lists was sent.
    if (own && !job->sent) {
        settleOnNode(job, tx.value(QLatin1String("hash")).toString());
        return;
    }
    job->listed = tx;
    job->listedIsOwn = own;
    askAgainIfGone(job, tx, [this, job] {
        const TransferStanding::Verdict verdict = TransferStanding::judge(evidenceFor(job));
        if (job->sent) {
            settleSent(job, verdict);
            return;
        }
        if (verdict.kind == TransferStanding::Kind::UsedByAnother) {
            settleNeverIncluded(job, usedByAnotherReason(job->intent.nonce));
            return;
        }
        // Nothing concluded (another's in a block that can still be replaced, say): a later
        // pass reads the list again from the top.
        proceed();
    });
}

void IntentResolver::takeNothingListed(const JobPtr& job)
{
    job->listShowsNothing = true;
    const TransferStanding::Verdict verdict = TransferStanding::judge(evidenceFor(job));
    if (job->sent) {
        settleSent(job, verdict);
        return;
    }
    if (verdict.kind == TransferStanding::Kind::UsedUnseen && stillSettles(job)) {
        SendIntents::recordUnexplained(database, job->row.txid, unexplainedReason(job->intent.nonce));
    }
    proceed();
}

IntentScan::Target IntentResolver::targetFor(const JobPtr& job)
{
    IntentScan::Target target;
    target.fromAddress = job->intent.fromAddress;
    target.nonce = job->intent.nonce;
    target.isOwn = [this, job](const QJsonObject& tx) { return isOwn(job->intent, job->row, tx); };
    return target;
}

TransferStanding::Evidence IntentResolver::evidenceFor(const JobPtr& job) const
{
    TransferStanding::Evidence seen;
    seen.row = job->row;
    seen.lookup = job->lookup;
    seen.lookupHash = job->row.txid;
    seen.listed = job->listed;
    seen.listedIsOwn = job->listedIsOwn;
    seen.listShowsNothing = job->listShowsNothing;
    seen.block = job->block;
    seen.headHeight = job->headHeight;
    seen.finalityDepth = finalityDepth;
    seen.gone = gone;
    seen.nonce = job->intent.nonce;
    const QJsonValue bound =
        QJsonDocument::fromJson(job->intent.request).object().value(QLatin1String("valid_until"));
    if (!bound.isUndefined())
        seen.validUntil = IntentScan::nodeNumber(bound);
    seen.confirmedNonce = job->confirmedNonce;
    return seen;
}

// ---- Following a sent transfer ----

void IntentResolver::follow(const JobPtr& job)
{
    // Asked by its own hash; the list tells the rest.
    rpc->transactionStatusResult(job->row.txid, this, [this, job](const RpcCallResult& status) {
        if (!replied(status))
            return;
        if (status.answered)
            job->lookup = status.object();
        askHead(job);
    });
}

void IntentResolver::afterHead(const JobPtr& job)
{
    if (job->lookup)
        askAgainIfGone(job, *job->lookup, [this, job] { askRowBlock(job); });
    else
        askRowBlock(job);
}

void IntentResolver::askAgainIfGone(const JobPtr& job, const QJsonObject& sighting, const std::function<void()>& next)
{
    const std::optional<TransferStanding::NamedBlock> named = TransferStanding::namedBlock(sighting);
    if (!gone || !named || named->height < 0 || !gone->contains(named->height, named->hash)) {
        next();
        return;
    }
    const qint64 height = named->height;
    const QString hash = named->hash;
    const QJsonArray params{QString::number(height), false};
    ask(QStringLiteral("chain.getBlockByNumber"), params, [this, job, height, hash, next](const RpcCallResult& block) {
        if (!replied(block))
            return;
        // The chain went back to it: it is no longer gone, and the sighting counts.
        if (block.answered && block.object().value(QLatin1String("hash")).toString() == hash) {
            qCInfo(lcLedger) << "A block found gone stands again:" << height << hash;
            gone->remove(height, hash);
        }
        next();
    });
}

void IntentResolver::askRowBlock(const JobPtr& job)
{
    const WalletTx& row = job->row;
    if (row.state != TxState::kConfirmed || row.blockHash.isEmpty() || row.blockHeight < 0) {
        askConfirmedNonce(job);
        return;
    }
    const QJsonArray params{QString::number(row.blockHeight), false};
    ask(QStringLiteral("chain.getBlockByNumber"), params, [this, job](const RpcCallResult& block) {
        if (!replied(block))
            return;
        using Answer = TransferStanding::BlockAnswer;
        job->block = Answer::NoAnswer;
        if (block.answered) {
            const bool stands = block.object().value(QLatin1String("hash")).toString() == job->row.blockHash;
            job->block = stands ? Answer::Stands : Answer::Gone;
            if (gone && stands)
                gone->remove(job->row.blockHeight, job->row.blockHash);
            else if (gone)
                gone->add(job->row.blockHeight, job->row.blockHash);
        }
        askConfirmedNonce(job);
    });
}

void IntentResolver::askConfirmedNonce(const JobPtr& job)
{
    const QJsonArray params{job->intent.fromAddress, QStringLiteral("latest")};
    ask(QStringLiteral("state.getNonce"), params, [this, job](const RpcCallResult& used) {
        if (!replied(used))
            return;
        // Without it, the rest is judged all the same.
        if (used.answered)
            job->confirmedNonce = IntentScan::nodeNumber(used.value);
        if (job->confirmedNonce)
            markNonce(job);
        judgeSent(job);
    });
}

void IntentResolver::markNonce(const JobPtr& job)
{
    const qint64 confirmed = *job->confirmedNonce;
    const qint64 behind = SendIntents::unheldNonce(database, job->intent.accountId, confirmed, job->intent.nonce);
    const SendIntent fresh = database->getSendIntent(job->row.txid);
    // One in a block used its nonce itself, as stored now.
    const bool inBlock = database->getTransaction(job->row.txid).state == TxState::kConfirmed;
    if (fresh.key == job->intent.key && !attempts->isRunning(job->intent.key))
        SendIntents::markNonce(database, job->row.txid, confirmed > job->intent.nonce && !inBlock, behind);
}

void IntentResolver::judgeSent(const JobPtr& job)
{
    using Kind = TransferStanding::Kind;
    const TransferStanding::Verdict verdict = TransferStanding::judge(evidenceFor(job));
    const bool confirmedRow = job->row.state == TxState::kConfirmed;
    const bool nonceUsed = job->confirmedNonce && *job->confirmedNonce > job->intent.nonce;
    // Its nonce is used by a transfer not seen yet, or its block gets no answer and nothing
    // else settles it: the list shows which transfer is at that nonce.
    const bool blockSaysNothing =
        job->block == TransferStanding::BlockAnswer::NoAnswer || job->row.blockHash.isEmpty();
    if (verdict.kind == Kind::NonceUsed || (confirmedRow && blockSaysNothing && verdict.kind == Kind::Unknown && nonceUsed)) {
        beginScan(job);
        return;
    }
    // In no block and not held as far as the lookup shows: whether anything holds its nonce.
    if (!confirmedRow && job->confirmedNonce && !nonceUsed
        && (verdict.kind == Kind::NotHeld || verdict.kind == Kind::Unknown)) {
        askPendingNonce(job);
        return;
    }
    settleSent(job, verdict);
}

// A pending nonce says that some transfer holds the nonce, never which: only the list can
// show whether it is this one (which the node holds after all) or another's.
void IntentResolver::askPendingNonce(const JobPtr& job)
{
    const QJsonArray params{job->intent.fromAddress, QStringLiteral("pending")};
    ask(QStringLiteral("state.getNonce"), params, [this, job](const RpcCallResult& pending) {
        if (!usable(pending))
            return;
        const std::optional<qint64> nonce = IntentScan::nodeNumber(pending.value);
        if (nonce && *nonce > job->intent.nonce) {
            readPendingPage(job);
            return;
        }
        // Nothing on the node holds its nonce now.
        job->listShowsNothing = nonce.has_value();
        settleSent(job, TransferStanding::judge(evidenceFor(job)));
    });
}

// Pending transfers come first in the list; one page is looked at, from the top.
void IntentResolver::readPendingPage(const JobPtr& job)
{
    const QJsonArray params{job->intent.fromAddress, kListLimit, 0};
    ask(QStringLiteral("tx.listByAddress"), params, [this, job](const RpcCallResult& reply) {
        if (!replied(reply))
            return;
        IntentScan::Target target = targetFor(job);
        target.othersPending = true;
        QJsonObject tx;
        bool own = false;
        IntentScan top;
        if (reply.answered && reply.value.isArray()
            && top.take(reply.value.toArray(), target, &tx, &own) == IntentScan::Finding::Found) {
            takeFound(job, tx, own);
            return;
        }
        job->listShowsNothing = true;
        settleSent(job, TransferStanding::judge(evidenceFor(job)));
    });
}

void IntentResolver::settleSent(const JobPtr& job, const TransferStanding::Verdict& verdict)
{
    using Kind = TransferStanding::Kind;
    scans.remove(job->intent.key);
    if (!stillSettles(job)) {
        proceed();
        return;
    }
    const WalletTx& row = job->row;
    const bool confirmedRow = row.state == TxState::kConfirmed;
    switch (verdict.kind) {
    case Kind::Held:
        // The node holds it (its lookup, or the list where its lookups lose it).
        // Handed to the monitor where that moved it: it follows it by its lookups from then on.
        if (!confirmedRow && (row.state != TxState::kMempool || job->intent.nodeLost || !job->intent.takenBy.isEmpty())
            && SendIntents::recordHeld(database, row.txid))
            pass->onNode.append(row.txid);
        break;
    case Kind::InBlock:
    case Kind::Final:
        if (!confirmedRow || verdict.kind == Kind::Final || row.blockHash.isEmpty()) {
            settleIncluded(job, verdict);
            return;
        }
        break;
    case Kind::BlockGone:
        if (confirmedRow && SendIntents::recordReorged(database, row.txid)) {
            qCWarning(lcLedger) << "Sent transfer no longer in its block:" << row.txid << row.blockHeight;
            if (gone && !row.blockHash.isEmpty())
                gone->add(row.blockHeight, row.blockHash);
            pass->onNode.append(row.txid);
            emit sentReorged(row.txid, row.blockHeight);
        }
        break;
    case Kind::NotHeld:
        if (!confirmedRow && SendIntents::holdBack(database, row.txid))
            SendIntents::markTakenBy(database, row.txid, QString());
        break;
    case Kind::TakenByAnother:
        if (!confirmedRow && SendIntents::holdBack(database, row.txid))
            SendIntents::markTakenBy(database, row.txid, verdict.hash);
        break;
    case Kind::Refused:
        // Refused for good: it ends, but one whose block was replaced keeps its nonce until
        // the chain ends it.
        if (row.state == TxState::kReorged) {
            SendIntents::holdBack(database, row.txid);
        } else if (!confirmedRow && SendIntents::recordDropped(database, row.txid, verdict.reason)) {
            emit sentDropped(row.txid, verdict.reason);
        }
        break;
    case Kind::UsedByAnother:
        settleNeverIncluded(job, usedByAnotherReason(job->intent.nonce));
        return;
    case Kind::Expired: {
        const qint64 validUntil = evidenceFor(job).validUntil.value_or(-1);
        settleNeverIncluded(job, QStringLiteral("The node no longer held the transfer, and it expired at height %1.")
                                     .arg(validUntil));
        return;
    }
    case Kind::UsedUnseen:
        if (SendIntents::recordUnexplained(database, row.txid, unexplainedReason(job->intent.nonce)))
            emit sentDropped(row.txid, unexplainedReason(job->intent.nonce));
        break;
    default:
        // Its nonce used by one not seen yet (marked already), or nothing that moves it.
        break;
    }
    proceed();
}

// ---- Settling ----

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

void IntentResolver::settleIncluded(const JobPtr& job, const TransferStanding::Verdict& seen)
{
    scans.remove(job->intent.key);
    const bool final = seen.kind == TransferStanding::Kind::Final;
    // Under the hash the chain has it: its own, or another the wallet signed for it.
    const QString hash = seen.hash.isEmpty() ? job->row.txid : seen.hash;
    QString error;
    const bool written = stillSettles(job)
        && (final ? SendIntents::recordFinal(database, job->row.txid, hash, seen.blockHeight, seen.blockHash,
                                             seen.confirmations, &error)
                  : SendIntents::recordIncluded(database, job->row.txid, hash, seen.blockHeight, seen.blockHash,
                                                seen.confirmations, &error));
    if (written && final) {
        qCInfo(lcLedger) << "Sent transfer is in a final block:" << hash << seen.blockHeight;
        emit sentFinal(job->row.txid, hash);
    } else if (written && job->row.state != TxState::kConfirmed) {
        qCInfo(lcLedger) << "Sent transfer is in a block:" << hash << seen.blockHeight;
        pass->onNode.append(hash);
        emit sentIncluded(job->row.txid, hash, seen.blockHeight, seen.blockHash);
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
    if (!job->sent)
        SendIntents::recordNotSent(database, job->row.txid, reason);
    else if (SendIntents::recordDropped(database, job->row.txid, reason))
        emit sentDropped(job->row.txid, reason);
    proceed();
}

// The node was asked while the GUI thread went on: a re-send may have begun (or even
// ended) meanwhile, or the monitor may have moved the row, and then what the node said may
// predate it.
bool IntentResolver::stillSettles(const JobPtr& job)
{
    const SendIntent fresh = database->getSendIntent(job->row.txid);
    const WalletTx row = database->getTransaction(job->row.txid);
    const bool stillOpen = job->sent
        ? row.state == job->row.state && row.blockHash == job->row.blockHash && row.blockHeight == job->row.blockHeight
        : SendIntents::isUnresolvedState(row.state);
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
