#pragma once

#include "QuorvelRpcClient.h"
#include "RpcReply.h"

#include <QByteArray>

// Requests of `method` (whose body also names `naming`, when given) that the client has
// sent and not had answered yet.
inline int requestsOut(const QuorvelRpcClient& rpc, const QByteArray& method, const QByteArray& naming = QByteArray())
{
    int count = 0;
    for (const RpcReply* reply : rpc.findChildren<RpcReply*>())
        count += !reply->done && reply->body.contains(method) && (naming.isEmpty() || reply->body.contains(naming));
    return count;
}
