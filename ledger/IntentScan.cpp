/*
 * Searches an address's transfer list, page by page, for one at a given nonce. The caller fetches
 * a page at offset(), hands it to take() and repeats while the answer is GoesOn.
 */
#include "IntentScan.h"

#include "SafeNumbers.h"
#include "TransactionStatusVocabulary.h"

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

IntentScan::Finding IntentScan::take(const QJsonArray& page, const Target& target, QJsonObject* found, bool* own)
{
    // A node may give fewer than asked, so only an empty page ends the list.
    if (page.isEmpty())
        return Finding::Ended;
    for (const QJsonValue& value : page) {
        const QJsonObject tx = value.toObject();
        // A missing or malformed nonce reads as no value, which equals no number, so such an entry
        // is passed over.
        if (tx.value(QLatin1String("from")).toString() != target.fromAddress
            || nodeNumber(tx.value(QLatin1String("nonce"))) != target.nonce)
            continue;
        const bool inBlock = nodeNumber(tx.value(QLatin1String("blockNumber"))).has_value();
        const bool isOwn = target.isOwn(tx);
        const bool counts = isOwn ? inBlock || !target.ownInBlockOnly
                                  : inBlock || (target.othersPending
                                                && normalizedStatus(tx) == QLatin1String("pending"));
        if (!counts)
            continue;
        *found = tx;
        *own = isOwn;
        return Finding::Found;
    }
    // Reached only without a match: after pages of 50 and 30 entries the offset is 80, and a Found
    // on the next page leaves it at 80.
    read += page.size();
    return Finding::GoesOn;
}
