#include "SendRoad.h"

#include "Money.h"
#include "ScreensLogging.h"
#include "SendAttempts.h"
#include "SendIntents.h"
#include "TransactionStates.h"
#include "TransferStanding.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSet>
#include <QUuid>

#include <limits>

namespace {

const QString kNonce = QStringLiteral("nonce");
const QString kMaxFee = QStringLiteral("max_fee");
const QString kValidUntil = QStringLiteral("valid_until");

// The backend's answer says the node has put the transfer into a block.
bool isIncludedStatus(const QString& status)
{
    static const QSet<QString> included{
        QStringLiteral("in_block_pending_confirm"), QStringLiteral("confirmed"), QStringLiteral("included"),
        QStringLiteral("included_block"), QStringLiteral("instant_confirmed"), QStringLiteral("mined"),
        QStringLiteral("finalized"), QStringLiteral("final"), QStringLiteral("success"),
        QStringLiteral("succeeded"), QStringLiteral("applied")};
    return included.contains(status.trimmed().toLower());
}

// How the node took an accepted send, judged as every other answer of the node is: in a
// block only where the answer names one (then `block` gets it), otherwise held in no
// block, its reservation kept until a lookup names its block.
QString acceptedState(const WalletTx& row, const QJsonObject& result, TransferStanding::Verdict* block)
{
    const QString said = result.value(QStringLiteral("wallet_record_status")).toString();
    QJsonObject answer = result;
    answer.insert(QStringLiteral("status"), said);
    TransferStanding::Evidence seen;
    seen.row = row;
    seen.lookup = answer;
    *block = TransferStanding::judge(seen);
    if (block->kind == TransferStanding::Kind::InBlock && !block->blockHash.isEmpty())
        return TxState::kBroadcast;
    const bool held = result.value(QStringLiteral("mempool_admitted")) == QJsonValue(true) || isIncludedStatus(said);
    return held ? QString(TxState::kMempool) : QString(TxState::kBroadcast);
}

QByteArray rawBytes(const QJsonObject& result)
{
    QString text = result.value(QStringLiteral("raw_transaction")).toString();
    if (text.startsWith(QLatin1String("0x")))
        text.remove(0, 2);
    return QByteArray::fromHex(text.toLatin1());
}

// The keys a repeat may leave to the stored intent: what the wallet chose (nonce,
// validity) and the fee per gas the estimator moves.
QJsonObject withoutRetryFreeKeys(QJsonObject request)
{
    request.remove(kNonce);
    request.remove(kMaxFee);
    request.remove(kValidUntil);
    return request;
}

// The attempt's hash is another live row of the wallet: the same details at the same
// nonce sign the same transfer. Only a placeholder row can be sure nothing of its own went
// out under another hash. An ended row (FAILED, or DROPPED by the node) is no transfer the
// node may still include: the same bytes are a new send, and its row moves aside for it.
bool isAnotherRowsTransfer(WalletDatabase* database, const SendIntent& intent, const QString& hash)
{
    if (hash.isEmpty() || hash == intent.txid || !SendIntents::isPlaceholder(intent.txid))
        return false;
    const WalletTx other = database->getTransaction(hash);
    return !other.txid.isEmpty() && other.state != TxState::kFailed && other.state != TxState::kDropped;
}

} // namespace

qint64 SendRoad::reserveFor(qint64 maxFee)
{
    if (maxFee < 1)
        return 0;
    qint64 reserve = 0;
    return Money::multiply(maxFee, kGasLimit, &reserve) ? reserve : std::numeric_limits<qint64>::max();
}

std::optional<SendIntent> SendRoad::writeNew(WalletDatabase* database, SendAttempts* attempts, WalletTx row,
                                             const QString& fromAddress, const QString& operation,
                                             QJsonObject request, std::optional<qint64> nonceOverride,
                                             const NodeNumbers& node, QString* error, const QString& callData)
{
    // Worked out now, from the rows as they stand after the node's reply.
    const std::optional<qint64> nonce = nonceOverride ? nonceOverride
        : node.pendingNonce ? std::optional<qint64>(SendIntents::nextNonce(database, row.fromAccountId, *node.pendingNonce,
                                                                          node.confirmedNonce))
                            : std::nullopt;
    // Every send gets a height past which it can never be included, so a lost one ends.
    if (!nonce || (!request.contains(kValidUntil) && !node.headHeight)) {
        *error = QStringLiteral("The node's figures for this send are missing; nothing was sent.");
        return std::nullopt;
    }
    request.insert(kNonce, *nonce);
    if (!request.contains(kValidUntil))
        request.insert(kValidUntil, *node.headHeight + kValidityBlocks);

    SendIntent intent;
    intent.key = QUuid::createUuid().toString(QUuid::WithoutBraces);
    intent.txid = SendIntents::placeholderFor(intent.key);
    intent.accountId = row.fromAccountId;
    intent.fromAddress = fromAddress;
    intent.operation = operation;
    intent.request = QJsonDocument(request).toJson(QJsonDocument::Compact);
    intent.nonce = *nonce;
    intent.attempts = 1;
    intent.createdAt = QDateTime::currentMSecsSinceEpoch();
    intent.callData = callData;

    row.txid = intent.txid;
    row.direction = TxDirection::kOut;
    row.state = TxState::kCreated;
    row.firstSeenAt = intent.createdAt;
    row.lastUpdateAt = intent.createdAt;
    row.blockHeight = -1;
    // Marked before the write, so the monitor never takes a send that is about to leave for a lost one.
    attempts->begin(intent.key);
    if (!SendIntents::write(database, row, intent, error)) {
        attempts->end(intent.key);
        *error = QStringLiteral("Recording the transfer in the activity database failed, so it was not sent: %1")
                     .arg(*error);
        return std::nullopt;
    }
    return intent;
}

QList<SendIntent> SendRoad::unresolved(WalletDatabase* database, const QString& accountId)
{
    return database && !accountId.isEmpty() ? SendIntents::unresolved(database, accountId) : QList<SendIntent>();
}

bool SendRoad::isUnresolved(WalletDatabase* database, const SendIntent& intent)
{
    return SendIntents::isUnresolvedState(database->getTransaction(intent.txid).state);
}

bool SendRoad::isOnNode(WalletDatabase* database, const SendIntent& intent)
{
    const QString state = database->getTransaction(intent.txid).state;
    // One adrift may never be called paid: the same details are that transfer again.
    if (SendIntents::isAdrift(database->getSendIntent(intent.txid), state))
        return false;
    // FINAL counts: a transfer that went all the way must never be paid again.
    return !state.isEmpty() && !SendIntents::isUnresolvedState(state) && state != TxState::kFailed
        && state != TxState::kDropped;
}

bool SendRoad::isAdrift(WalletDatabase* database, const SendIntent& intent)
{
    return SendIntents::mayBeOnNode(database->getSendIntent(intent.txid), database->getTransaction(intent.txid).state);
}

bool SendRoad::mayHaveBeenPaid(WalletDatabase* database, const SendIntent& intent)
{
    const SendIntent stored = database->getSendIntent(intent.txid);
    return !stored.key.isEmpty() && SendIntents::mayHaveBeenPaid(stored);
}

QJsonObject SendRoad::requestOf(const SendIntent& intent)
{
    return QJsonDocument::fromJson(intent.request).object();
}

std::optional<SendIntent> SendRoad::retryOf(WalletDatabase* database, const QString& accountId,
                                            const QString& operation, const QJsonObject& request)
{
    if (!database || accountId.isEmpty())
        return std::nullopt;
    const QJsonObject wanted = withoutRetryFreeKeys(request);
    for (const SendIntent& intent : database->listLiveSendIntents(accountId)) {
        const QString& state = intent.rowState;
        if (!SendIntents::isUnresolvedState(state) && !SendIntents::mayBeOnNode(intent, state)
            && !(intent.outcomeUnknown && isOnNode(database, intent)) && !SendIntents::mayHaveBeenPaid(intent))
            continue;
        const QJsonObject stored = requestOf(intent);
        // What the user typed must be the stored value; an empty field takes it.
        bool typedDiffers = false;
        for (const QString& key : {kNonce, kValidUntil})
            typedDiffers = typedDiffers || (request.contains(key) && request.value(key) != stored.value(key));
        if (typedDiffers)
            continue;
        if (intent.operation == operation && withoutRetryFreeKeys(stored) == wanted)
            return intent;
    }
    return std::nullopt;
}

QString SendRoad::rowOf(WalletDatabase* database, const QString& accountId, const QString& key)
{
    const std::optional<SendIntent> stored = SendIntents::byKey(database, accountId, key);
    return stored ? stored->txid : QString();
}

void SendRoad::forgetUnknownOutcome(WalletDatabase* database, const SendIntent& intent)
{
    const QString txid = rowOf(database, intent);
    if (!txid.isEmpty())
        database->setSendIntentOutcomeUnknown(txid, false);
}

bool SendRoad::beginAttempt(WalletDatabase* database, SendAttempts* attempts, const SendIntent& intent)
{
    attempts->begin(intent.key, true);
    if (SendIntents::countAttempt(database, intent))
        return true;
    attempts->end(intent.key);
    return false;
}

SendRoad::Recorded SendRoad::record(WalletDatabase* database, SendAttempts* attempts, const SendIntent& intent,
                                    const SendAttempt& attempt, int finalityDepth, const Words& words,
                                    std::optional<qint64> nodePendingNonce)
{
    Recorded done;
    done.hash = attempt.txHash;
    done.message = attempt.error.trimmed();
    const SendIntent stored = database->getSendIntent(intent.txid);
    // Only the first attempt's refusal proves nothing went out: a retry may be refused
    // because the earlier attempt already holds the nonce.
    // A re-send counts as such even if its count could not be written.
    const bool firstAttempt = stored.attempts <= 1 && !attempts->wasResent(intent.key);
    QString error;
    if (attempt.outcome != SendAttempt::Outcome::NotSent && isAnotherRowsTransfer(database, intent, attempt.txHash)) {
        done.verdict = Verdict::AlreadySent;
        done.message = SendRoadTexts::sameTransferReason(attempt.txHash, words);
        done.recorded = SendIntents::recordSameAs(database, intent.txid, attempt.txHash, done.message, &error);
        done.reason = error;
    } else if (attempt.outcome == SendAttempt::Outcome::Sent) {
        done.verdict = Verdict::Sent;
        // The screen now says it was sent: a repeat from here on is a new transfer.
        database->setSendIntentOutcomeUnknown(intent.txid, false);
        TransferStanding::Verdict inBlock;
        const QString state = acceptedState(database->getTransaction(intent.txid), attempt.result, &inBlock);
        done.recorded = SendIntents::recordSent(database, intent.txid, attempt.txHash, state, rawBytes(attempt.result),
                                                &error)
            && (inBlock.kind != TransferStanding::Kind::InBlock || inBlock.blockHash.isEmpty()
                || SendIntents::recordIncluded(database, attempt.txHash, attempt.txHash, inBlock.blockHeight,
                                               inBlock.blockHash, inBlock.confirmations, &error));
        done.message = error;
        done.reason = error;
    } else if (attempt.outcome == SendAttempt::Outcome::NotSent && firstAttempt) {
        done.verdict = Verdict::NotSent;
        if (done.message.isEmpty())
            done.message = QStringLiteral("The transaction was not admitted by the node.");
        // Worked out while the row is still unresolved, so the reason it keeps says why too.
        const std::optional<SendIntents::NonceHolder> held =
            SendIntents::nonceHolder(database, intent.accountId, intent.nonce, nodePendingNonce);
        // Refused for its own nonce, which an earlier send of the account holds.
        const std::optional<SendIntents::NonceHolder> same = !held && done.message.contains(QLatin1String("nonce"), Qt::CaseInsensitive)
            ? SendIntents::sameNonceHolder(database, intent.accountId, intent.nonce, intent.key)
            : std::nullopt;
        if (held)
            done.message =
                SendRoadTexts::withDetails(SendRoadTexts::heldNonceText(*held, finalityDepth, words), done.message);
        else if (same)
            done.message =
                SendRoadTexts::withDetails(SendRoadTexts::takenNonceText(*same, finalityDepth, words), done.message);
        done.recorded = SendIntents::recordNotSent(database, intent.txid, done.message, &error);
        done.reason = error;
    } else {
        done.verdict = Verdict::Unknown;
        // Kept with the intent (and moved with its row), so what the screen is about to
        // promise holds after a restart too.
        done.recorded = SendIntents::withFirstError(
            database, [&] { return database->setSendIntentOutcomeUnknown(intent.txid, true); }, &done.reason);
        // Only a placeholder takes the attempt's hash: a row that has one keeps it, as a
        // re-signed retry (another fee) may not be the transfer the node holds.
        if (!attempt.txHash.isEmpty() && attempt.txHash != intent.txid && SendIntents::isPlaceholder(intent.txid))
            done.recorded = SendIntents::withFirstError(
                                database, [&] { return SendIntents::recordSigned(database, intent.txid, attempt.txHash); },
                                &done.reason)
                && done.recorded;
    }
    // Every hash an attempt signed is the intent's own.
    if (done.verdict == Verdict::Sent || done.verdict == Verdict::Unknown)
        SendIntents::keepSignedHash(database, intent, attempt.txHash);
    attempts->end(intent.key);
    qCInfo(lcScreens) << "Send attempt recorded:" << intent.txid << int(done.verdict) << done.hash;
    return done;
}
