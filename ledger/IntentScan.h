#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

// One intent's read of its address's list, newest first: how far it has read, and the
// head block it began at. A chain that has since left that block may have moved transfers
// already read past, so the scan begins again from the top.
class IntentScan
{
public:
    enum class Finding {
        GoesOn,   // nothing at the nonce on this page; the next page goes on from here
        Found,    // a transfer at the nonce that counts: the intent's own, or another's
        Ended     // the list ended without one: it proves nothing
    };

    // What a page is searched for; whether the transfer found is final, or whose it is,
    // is TransferStanding's to say.
    struct Target
    {
        QString fromAddress;
        qint64 nonce = -1;
        std::function<bool(const QJsonObject& tx)> isOwn;
        // The intent's own transfer counts only where the list puts it in a block.
        bool ownInBlockOnly = false;
        // Another's transfer pending at the nonce counts too: it holds the nonce on the node.
        bool othersPending = false;
    };

    // A whole number from the node: a JSON integer or decimal text; nothing else (no guess).
    static std::optional<qint64> nodeNumber(const QJsonValue& value);

    IntentScan() = default;
    IntentScan(qint64 height, const QString& blockHash);

    qint64 offset() const { return read; }
    qint64 anchorHeight() const { return height; }
    const QString& anchorHash() const { return blockHash; }

    // Searches the page taken at offset(); on GoesOn the offset moves past it. On Found,
    // `tx` gets the node's object of the transfer and `own` whether it is the intent's.
    Finding take(const QJsonArray& page, const Target& target, QJsonObject* tx, bool* own);

private:
    qint64 read = 0;
    qint64 height = -1;
    QString blockHash;
};
