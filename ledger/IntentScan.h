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
        GoesOn,          // nothing at the nonce on this page; the next page goes on from here
        Own,             // the intent's own transfer
        UsedByAnother,   // another transfer holds the nonce in a block that can no longer change
        NotYetFinal,     // another transfer holds it in a block that can still be replaced
        Ended            // the list ended without either: it proves nothing
    };

    // What a page is judged against: the head read first in this pass says how deep a block is.
    struct Target
    {
        QString fromAddress;
        qint64 nonce = -1;
        qint64 headHeight = -1;
        int finalityDepth = 0;
        std::function<bool(const QJsonObject& tx)> isOwn;
        // The intent's own transfer counts only where the list puts it in a block.
        bool ownOnlyInBlock = false;
    };

    // A whole number from the node: a JSON integer or decimal text; nothing else (no guess).
    static std::optional<qint64> nodeNumber(const QJsonValue& value);

    IntentScan() = default;
    IntentScan(qint64 height, const QString& blockHash);

    qint64 offset() const { return read; }
    qint64 anchorHeight() const { return height; }
    const QString& anchorHash() const { return blockHash; }

    // Judges the page taken at offset(); on GoesOn the offset moves past it. `ownTx` gets
    // the node's object of the intent's transfer on Own.
    Finding take(const QJsonArray& page, const Target& target, QJsonObject* ownTx);

private:
    qint64 read = 0;
    qint64 height = -1;
    QString blockHash;
};
