#include "SendRoad.h"

#include "Money.h"
#include "QuorvelRpcClient.h"
#include "SafeNumbers.h"
#include "SendAttempts.h"
#include "ScreensLogging.h"
#include "SendIntents.h"
#include "TransactionStates.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QUuid>

#include <algorithm>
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

// How the node took an accepted send, in the words of the activity database.
QString acceptedState(const QJsonObject& result)
{
    if (isIncludedStatus(result.value(QStringLiteral("wallet_record_status")).toString()))
        return TxState::kConfirmed;
    return result.value(QStringLiteral("mempool_admitted")) == QJsonValue(true) ? QString(TxState::kMempool)
                                                                               : QString(TxState::kBroadcast);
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

// The chain's head height now (waits for the node on this thread).
std::optional<qint64> headHeight(QuorvelRpcClient* rpc, QString* error)
{
    const RpcCallResult reply =
        rpc ? rpc->getHeadResult() : RpcCallResult{false, QJsonValue(), QStringLiteral("no node is configured")};
    std::optional<qint64> height;
    if (reply.answered)
        height = SafeNumbers::jsonToInt64(reply.object().value(QStringLiteral("height")), false);
    if (!height || *height < 0 || *height > std::numeric_limits<qint64>::max() - SendRoad::kValidityBlocks) {
        *error = QStringLiteral("Cannot read the chain's height from the node (%1); nothing was sent.")
                     .arg(reply.answered ? QStringLiteral("unreadable answer") : reply.error);
        return std::nullopt;
    }
    return height;
}

// A fee per gas as the node gives it: a number, or decimal or hex text.
std::optional<qint64> feeOf(const QJsonValue& value)
{
    if (value.isDouble())
        return SafeNumbers::jsonToInt64(value, false);
    if (!value.isString())
        return std::nullopt;
    QString text = value.toString().trimmed();
    if (text.startsWith(QLatin1String("0X")))
        text.replace(0, 2, QStringLiteral("0x"));
    return SafeNumbers::textToInt64(text, true);
}

} // namespace

std::optional<qint64> SendRoad::baseFeeIn(const QJsonValue& params)
{
    // Where the backend looks, in its order: what it signs at is what is shown and reserved.
    const QJsonObject top = params.toObject();
    for (const QString& holder : {QString(), QStringLiteral("fees"), QStringLiteral("block"), QStringLiteral("mempool")}) {
        const QJsonObject fees = holder.isEmpty() ? top : top.value(holder).toObject();
        for (const char* key : {"min_gas_price", "minGasPrice", "base_fee"}) {
            const std::optional<qint64> fee = feeOf(fees.value(QLatin1String(key)));
            if (fee && *fee > 0)
                return fee;
        }
    }
    return std::nullopt;
}

std::optional<qint64> SendRoad::baseFee(QuorvelRpcClient* rpc, QString* error)
{
    const RpcCallResult reply = rpc ? rpc->rpcCallSyncResult(QStringLiteral("chain.getParams"), QJsonArray())
                                    : RpcCallResult{false, QJsonValue(), QStringLiteral("no node is configured")};
    const std::optional<qint64> fee = reply.answered ? baseFeeIn(reply.value) : std::nullopt;
    if (!fee) {
        *error = QStringLiteral("Cannot read the base fee from the node (%1); nothing was sent.")
                     .arg(reply.answered ? QStringLiteral("no base fee in its answer") : reply.error);
    }
    return fee;
}

qint64 SendRoad::reserveFor(qint64 maxFee)
{
    if (maxFee < 1)
        return 0;
    qint64 reserve = 0;
    return Money::multiply(maxFee, kGasLimit, &reserve) ? reserve : std::numeric_limits<qint64>::max();
}

std::optional<qint64> SendRoad::pendingNonce(QuorvelRpcClient* rpc, const QString& address, QString* error)
{
    const RpcCallResult reply =
        rpc ? rpc->rpcCallSyncResult(QStringLiteral("state.getNonce"), QJsonArray{address, QStringLiteral("pending")})
            : RpcCallResult{false, QJsonValue(), QStringLiteral("no node is configured")};
    std::optional<qint64> nonce;
    if (reply.answered)
        nonce = SafeNumbers::jsonToInt64(reply.value, false);
    if (!nonce || *nonce < 0) {
        *error = QStringLiteral("Cannot read the account's nonce from the node (%1); nothing was sent.")
                     .arg(reply.answered ? QStringLiteral("unreadable answer") : reply.error);
        return std::nullopt;
    }
    return nonce;
}

std::optional<SendIntent> SendRoad::writeNew(WalletDatabase* database, SendAttempts* attempts, QuorvelRpcClient* rpc, WalletTx row,
                                             const QString& fromAddress, const QString& operation,
                                             QJsonObject request, std::optional<qint64> nonceOverride,
                                             QString* error, const QString& callData)
{
    std::optional<qint64> nonce = nonceOverride;
    if (!nonce) {
        const std::optional<qint64> pending = pendingNonce(rpc, fromAddress, error);
        if (!pending)
            return std::nullopt;
        nonce = SendIntents::nextNonce(database, row.fromAccountId, *pending);
    }
    request.insert(kNonce, *nonce);
    // Every send gets a height past which it can never be included, so a lost one ends.
    if (!request.contains(kValidUntil)) {
        const std::optional<qint64> head = headHeight(rpc, error);
        if (!head)
            return std::nullopt;
        request.insert(kValidUntil, *head + kValidityBlocks);
    }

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

bool SendRoad::isOnNode(WalletDatabase* database, const SendIntent& intent)
{
    const QString state = database->getTransaction(intent.txid).state;
    // FINAL counts: a transfer that went all the way must never be paid again.
    return !state.isEmpty() && !SendIntents::isUnresolvedState(state) && state != TxState::kFailed
        && state != TxState::kDropped;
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
    for (const SendIntent& intent : database->listSendIntents(accountId)) {
        const QString state = database->getTransaction(intent.txid).state;
        if (!SendIntents::isUnresolvedState(state) && !(intent.outcomeUnknown && isOnNode(database, intent)))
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
    for (const SendIntent& stored : database->listSendIntents(accountId)) {
        if (stored.key == key)
            return stored.txid;
    }
    return QString();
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
    // Counted before it leaves: an attempt the wallet never hears back from is then known
    // to have signed something it cannot name.
    if (database->setSendIntentAttempts(intent.txid, intent.attempts + 1))
        return true;
    attempts->end(intent.key);
    return false;
}

SendRoad::Recorded SendRoad::record(WalletDatabase* database, SendAttempts* attempts, const SendIntent& intent, const SendAttempt& attempt,
                                    int finalityDepth, const Words& words)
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
    if (attempt.outcome == SendAttempt::Outcome::Sent) {
        done.verdict = Verdict::Sent;
        // The screen now says it was sent: a repeat from here on is a new transfer.
        database->setSendIntentOutcomeUnknown(intent.txid, false);
        done.recorded = SendIntents::recordSent(database, intent.txid, attempt.txHash, acceptedState(attempt.result),
                                                rawBytes(attempt.result), &error);
        done.message = error;
        done.reason = error;
    } else if (attempt.outcome == SendAttempt::Outcome::NotSent && firstAttempt) {
        done.verdict = Verdict::NotSent;
        if (done.message.isEmpty())
            done.message = QStringLiteral("The transaction was not admitted by the node.");
        // Worked out while the row is still unresolved, so the reason it keeps says why too.
        done.message = withDetails(heldNonceText(database, intent.accountId, intent.nonce, finalityDepth, words),
                                   done.message);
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
    // Every hash an attempt signed is the intent's own; one that could not be written
    // leaves the resolver matching by what the transfer pays, which is the safe side.
    if (!attempt.txHash.isEmpty() && done.verdict != Verdict::NotSent) {
        const QString txid = rowOf(database, intent);
        if (!txid.isEmpty())
            database->addSendIntentSignedHash(txid, attempt.txHash);
    }
    attempts->end(intent.key);
    qCInfo(lcScreens) << "Send attempt recorded:" << intent.txid << int(done.verdict) << done.hash;
    return done;
}

QString SendRoad::unknownTitle()
{
    return QStringLiteral("Transfer Not Confirmed");
}

QString SendRoad::unknownText(const QString& details, const Words& words)
{
    return QStringLiteral("The %1 may have been sent. The wallet is checking with the node, and keeps "
                          "its amount and fee reserved until it knows.\n\nPressing %2 again with the same "
                          "details re-sends this same %1 with the same nonce, so the node can include "
                          "it at most once.\n\nWhat happened: %3")
        .arg(words.noun, words.button,
             details.isEmpty() ? QStringLiteral("no answer from the wallet backend.") : details);
}

QString SendRoad::unknownStatus()
{
    return QStringLiteral("May have been sent; checking with the node.");
}

QString SendRoad::paidTitle()
{
    return QStringLiteral("Transfer Already Paid");
}

QString SendRoad::paidText(const QString& hash, const Words& words)
{
    return QStringLiteral("A %1 with these details, whose outcome was not known when it was sent, has "
                          "reached the node: %2\n\n%3 the same again, as a new and separate %1?")
        .arg(words.noun, hash, words.payAgain);
}

QString SendRoad::recordingFailedTitle()
{
    return QStringLiteral("Recording Failed");
}

QString SendRoad::heldNonceText(WalletDatabase* database, const QString& accountId, qint64 nonce,
                                int finalityDepth, const Words& words)
{
    for (const SendIntent& held : unresolved(database, accountId)) {
        if (held.nonce < 0 || held.nonce >= nonce)
            continue;
        const WalletTx row = database->getTransaction(held.txid);
        const std::optional<qint64> validUntil =
            SafeNumbers::jsonToInt64(requestOf(held).value(kValidUntil), false);
        const QString replace = words.replaceHow.arg(held.nonce);
        // An intent of an older file has no height past which it ends.
        const QString ways = validUntil && *validUntil <= std::numeric_limits<qint64>::max() - finalityDepth
            ? QStringLiteral("%1, or wait until the chain passes height %2, when it can no longer be included and "
                             "the wallet lets it go").arg(replace).arg(*validUntil + finalityDepth)
            : QStringLiteral("or %1").arg(replace);
        return QStringLiteral("An earlier transfer from this account (%1 QVL to %2, nonce %3) has not been seen "
                              "on the node and holds nonce %3, so no later transfer can be included before it. "
                              "Send it again with the same details, %4.")
            .arg(Money::format(quint64(std::max<qint64>(row.amount, 0))), row.toAddress)
            .arg(held.nonce)
            .arg(ways);
    }
    return QString();
}

QString SendRoad::withDetails(const QString& explanation, const QString& details)
{
    return explanation.isEmpty() ? details : explanation + QStringLiteral("\n\nDetails: ") + details;
}

QString SendRoad::unresolvedTitle()
{
    return QStringLiteral("Earlier Transfer Unresolved");
}

QString SendRoad::unresolvedText(const Words& words)
{
    return QStringLiteral("An earlier transfer from this account may have been sent and is still being "
                          "checked.\n\n%1 this as a new, separate %2? If the earlier one went out, "
                          "both will be paid.").arg(words.button, words.noun);
}

QString SendRoad::replaceTitle()
{
    return QStringLiteral("Replace Earlier Transfer");
}

QString SendRoad::replaceText(WalletDatabase* database, const SendIntent& earlier)
{
    const WalletTx row = database->getTransaction(earlier.txid);
    return QStringLiteral("An earlier transfer from this account (%1 QVL to %2, nonce %3) has not been seen on the "
                          "node. This transfer takes the same nonce %3: once it is in the chain, the earlier one "
                          "can never be included, and the wallet gives back what it holds reserved for it.\n\n"
                          "Send this transfer in its place?")
        .arg(Money::format(quint64(std::max<qint64>(row.amount, 0))), row.toAddress)
        .arg(earlier.nonce);
}
