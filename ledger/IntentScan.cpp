#include "IntentScan.h"

#include "SafeNumbers.h"

std::optional<qint64> IntentScan::nodeNumber(const QJsonValue& value)
{
    if (value.isDouble())
        return SafeNumbers::doubleToInt64(value.toDouble());
    if (value.isString())
        return SafeNumbers::textToInt64(value.toString().trimmed(), false);
    return std::nullopt;
}

IntentScan::IntentScan(qint64 height, const QString& blockHash)
    : height(height)
    , blockHash(blockHash)
{
}

IntentScan::Finding IntentScan::take(const QJsonArray& page, const Target& target, QJsonObject* ownTx)
{
    // A node may give fewer than asked, so only an empty page ends the list.
    if (page.isEmpty())
        return Finding::Ended;
    for (const QJsonValue& value : page) {
        const QJsonObject tx = value.toObject();
        if (tx.value(QLatin1String("from")).toString() != target.fromAddress
            || nodeNumber(tx.value(QLatin1String("nonce"))) != target.nonce)
            continue;
        // One transfer per nonce is in the chain, but only a final block keeps it there.
        const std::optional<qint64> block = nodeNumber(tx.value(QLatin1String("blockNumber")));
        if (target.isOwn(tx)) {
            if (target.ownOnlyInBlock && !block)
                continue;
            *ownTx = tx;
            return Finding::Own;
        }
        if (!block)
            continue;
        return target.headHeight - *block >= target.finalityDepth ? Finding::UsedByAnother : Finding::NotYetFinal;
    }
    read += page.size();
    return Finding::GoesOn;
}
