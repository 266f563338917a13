/*
 * Reads the numbers a transfer needs from the node: the fee per gas, the account's nonces and the
 * head height. Each read is one asynchronous call whose reply handler either starts the next read
 * or hands the result to `done`. For a new send the order is pending nonce, confirmed nonce, then
 * head, and the values gathered so far travel along in a Numbers copy held by each handler, so no
 * state is shared between sends. A reply that cannot be used becomes an empty optional, with an
 * error text where the send cannot go on without the value.
 */
#include "SendNodeReads.h"

#include "QuorvelRpcClient.h"
#include "SafeNumbers.h"
#include "SendRoad.h"

#include <QJsonArray>
#include <QJsonObject>

#include <limits>

namespace {

const QString kNoNode = QStringLiteral("no node is configured");

// A fee per gas as the node gives it: a number, or decimal or hex text.
std::optional<qint64> feeOf(const QJsonValue& value)
{
    if (value.isDouble())
        return SafeNumbers::jsonToInt64(value, false);
    if (!value.isString())
        return std::nullopt;
    QString text = value.toString().trimmed();
    // Only the prefix is rewritten, so "0X3B" reaches the parser as "0x3B" with its digits
    // untouched.
    if (text.startsWith(QLatin1String("0X")))
        text.replace(0, 2, QStringLiteral("0x"));
    return SafeNumbers::textToInt64(text, true);
}

// An answer that came but did not parse has no error of its own, so the caller's wording is used;
// otherwise the client's error tells why.
QString whyUnread(const RpcCallResult& reply, const QString& unreadable)
{
    return reply.answered ? unreadable : reply.error;
}

void readHead(QuorvelRpcClient* rpc, QObject* context, SendNodeReads::Numbers numbers,
              const SendNodeReads::NumbersHandler& done)
{
    rpc->callResult(QStringLiteral("chain.getHead"), QJsonArray(), context,
                    [numbers, done](const RpcCallResult& reply) mutable {
        std::optional<qint64> height;
        if (reply.answered)
            height = SafeNumbers::jsonToInt64(reply.object().value(QStringLiteral("height")), false);
        // The upper bound keeps height + kValidityBlocks within qint64, so an expiry can be added
        // to an accepted height without overflow.
        if (!height || *height < 0 || *height > std::numeric_limits<qint64>::max() - SendRoad::kValidityBlocks) {
            numbers.error = QStringLiteral("Cannot read the chain's height from the node (%1); nothing was sent.")
                                .arg(whyUnread(reply, QStringLiteral("unreadable answer")));
        } else {
            numbers.headHeight = height;
        }
        done(numbers);
    });
}

void readConfirmedNonce(QuorvelRpcClient* rpc, const QString& address, QObject* context, bool needHead,
                        SendNodeReads::Numbers numbers, const SendNodeReads::NumbersHandler& done)
{
    rpc->callResult(QStringLiteral("state.getNonce"), QJsonArray{address, QStringLiteral("latest")}, context,
                    [rpc, context, needHead, numbers, done](const RpcCallResult& reply) mutable {
        const std::optional<qint64> nonce =
            reply.answered ? SafeNumbers::jsonToInt64(reply.value, false) : std::nullopt;
        // A failed read leaves the field empty and sets no error, and the chain goes on to the
        // head either way.
        if (nonce && *nonce >= 0)
            numbers.confirmedNonce = nonce;
        if (needHead)
            readHead(rpc, context, numbers, done);
        else
            done(numbers);
    });
}

} // namespace

std::optional<qint64> SendNodeReads::baseFeeIn(const QJsonValue& params)
{
    // Where the backend looks, in its order: what it signs at is what is shown and reserved.
    const QJsonObject top = params.toObject();
    // The empty name stands for the top level. Place outranks key: {"base_fee": 7, "fees":
    // {"min_gas_price": 9}} gives 7. A holder that is missing or not an object becomes an empty
    // object and yields nothing.
    for (const QString& holder : {QString(), QStringLiteral("fees"), QStringLiteral("block"), QStringLiteral("mempool")}) {
        const QJsonObject fees = holder.isEmpty() ? top : top.value(holder).toObject();
        for (const char* key : {"min_gas_price", "minGasPrice", "base_fee"}) {
            const std::optional<qint64> fee = feeOf(fees.value(QLatin1String(key)));
            // Zero or less does not end the search: {"min_gas_price": 0, "base_fee": 5} gives 5.
            if (fee && *fee > 0)
                return fee;
        }
    }
    return std::nullopt;
}

void SendNodeReads::baseFee(QuorvelRpcClient* rpc, QObject* context, const FeeHandler& done)
{
    auto judge = [done](const RpcCallResult& reply) {
        const std::optional<qint64> fee = reply.answered ? baseFeeIn(reply.value) : std::nullopt;
        done(fee, fee ? QString()
                      : QStringLiteral("Cannot read the base fee from the node (%1); nothing was sent.")
                            .arg(whyUnread(reply, QStringLiteral("no base fee in its answer"))));
    };
    // With no client, `done` runs before this call returns, so a caller must have its state ready
    // beforehand.
    if (!rpc) {
        judge(RpcCallResult{false, QJsonValue(), kNoNode});
        return;
    }
    rpc->callResult(QStringLiteral("chain.getParams"), QJsonArray(), context, judge);
}

void SendNodeReads::newSendNumbers(QuorvelRpcClient* rpc, const QString& address, bool needNonce, bool needHead,
                                   QObject* context, const NumbersHandler& done)
{
    Numbers numbers;
    // A client is required only if something is to be read; with both flags false, `done` gets
    // empty Numbers at once.
    if ((needNonce || needHead) && !rpc) {
        numbers.error = QStringLiteral("Cannot read the account's nonce from the node (%1); nothing was sent.").arg(kNoNode);
        done(numbers);
        return;
    }
    if (!needNonce) {
        if (needHead)
            readHead(rpc, context, numbers, done);
        else
            done(numbers);
        return;
    }
    auto nonceRead = [rpc, address, context, needHead, done](std::optional<qint64> nonce, const QString& error) {
        Numbers read;
        read.pendingNonce = nonce;
        // Without a pending nonce the chain stops here: neither the confirmed nonce nor the head
        // is asked for.
        if (!nonce) {
            read.error =
                QStringLiteral("Cannot read the account's nonce from the node (%1); nothing was sent.").arg(error);
            done(read);
        } else {
            readConfirmedNonce(rpc, address, context, needHead, read, done);
        }
    };
    pendingNonce(rpc, address, context, nonceRead);
}

void SendNodeReads::pendingNonce(QuorvelRpcClient* rpc, const QString& address, QObject* context,
                                 const NonceHandler& done)
{
    if (!rpc) {
        done(std::nullopt, kNoNode);
        return;
    }
    rpc->callResult(QStringLiteral("state.getNonce"), QJsonArray{address, QStringLiteral("pending")}, context,
                    [done](const RpcCallResult& reply) {
        std::optional<qint64> nonce = reply.answered ? SafeNumbers::jsonToInt64(reply.value, false) : std::nullopt;
        // Zero is kept, being the nonce of an account that has sent nothing; only a negative one
        // counts as unreadable.
        if (nonce && *nonce < 0)
            nonce.reset();
        done(nonce, nonce ? QString() : whyUnread(reply, QStringLiteral("unreadable answer")));
    });
}
