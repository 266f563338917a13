#pragma once

#include <QJsonObject>
#include <QString>

// Turns a node's transaction status reply into the monitor's words:
// "pending", "confirmed", "finalized", "rejected", "reorged_out", "not_found",
// or any other word passed through trimmed and in lower case.
QString normalizedStatus(const QJsonObject& reply);

// The hash of the including block as the node wrote it, or empty.
QString statusBlockHash(const QJsonObject& reply);

// An integer field given as a JSON number, decimal text or "0x" hex text; a value that
// cannot be read as a signed 64-bit integer gives `defaultValue`.
qint64 parseStatusIntField(const QJsonObject& reply, const char* key, qint64 defaultValue);
