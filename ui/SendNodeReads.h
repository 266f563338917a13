#pragma once

#include <QJsonValue>
#include <QString>

#include <functional>
#include <optional>

class QObject;
class QuorvelRpcClient;

// What a send reads from the node before it is written, without waiting: each step goes
// on from its reply, so a resolver pass and a send never hold each other. A handler runs
// on the GUI thread unless `context` is gone by then.
class SendNodeReads
{
public:
    // The fee per gas a "chain.getParams" answer names, where the backend looks for it.
    static std::optional<qint64> baseFeeIn(const QJsonValue& params);

    // The fee per gas the backend signs at when a request names none; without it, *error says why.
    using FeeHandler = std::function<void(std::optional<qint64> fee, const QString& error)>;
    static void baseFee(QuorvelRpcClient* rpc, QObject* context, const FeeHandler& done);

    // The node's pending nonce of the address; nothing, with `error` saying why, when it
    // could not be read.
    using NonceHandler = std::function<void(std::optional<qint64> nonce, const QString& error)>;
    static void pendingNonce(QuorvelRpcClient* rpc, const QString& address, QObject* context,
                             const NonceHandler& done);

    // The node's pending nonce of the address and its confirmed one (when `needNonce`), then
    // the chain's head height (when `needHead`); `error` is set when the pending nonce or the
    // head could not be read. The confirmed nonce only finds a nonce the chain has not used:
    // without it the send goes on all the same.
    struct Numbers
    {
        std::optional<qint64> pendingNonce;
        std::optional<qint64> confirmedNonce;
        std::optional<qint64> headHeight;
        QString error;
    };
    using NumbersHandler = std::function<void(const Numbers& numbers)>;
    static void newSendNumbers(QuorvelRpcClient* rpc, const QString& address, bool needNonce, bool needHead,
                               QObject* context, const NumbersHandler& done);
};
