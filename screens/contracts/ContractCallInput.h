#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The contract screen's form fields read into request values. Pure functions,
// no widgets, so each can be called on its own with any text.
namespace ContractCallInput {

struct AbiParse
{
    bool ok = false;          // a JSON array or object with at least one function
    QJsonArray entries;       // the array, or the object's "abi" array
    QStringList methods;      // names of the "function" entries, in order, repeats kept
    QString error;            // why not, when !ok
};

// A bare ABI array or an object holding one under "abi".
AbiParse parseAbi(const QByteArray& text);

struct ArgsParse
{
    bool ok = false;
    QJsonValue args;          // a JSON array or object; [] for an empty text
    QString error;
};

// Call arguments as typed. Only a text of length zero counts as empty.
ArgsParse parseArguments(const QByteArray& text);

// Empty when `args` fit the inputs of some function entry named `method`
// (count for an array, input names for an object); else a sentence saying
// what the method takes. An entry without "inputs" accepts anything.
QString checkArguments(const QJsonArray& entries, const QString& method, const QJsonValue& args);

// Hex call data, with or without "0x", of even length; empty is allowed.
// Empty result when valid, else why not.
QString checkRawPayload(const QString& text);

// A base-10 signed 32-bit whole number, spaces around it ignored.
bool parseChainId(const QString& text, int* chainId);

// An optional non-negative base-10 64-bit whole number: *present is false for
// an empty text (true is returned), false is returned for anything unreadable.
bool parseMaxFee(const QString& text, bool* present, qint64* maxFee);

// The backend's request for the call data of `method` with `args`.
QJsonObject previewRequest(const QString& address, const QJsonArray& abi, const QString& method,
                           const QJsonValue& args);

} // namespace ContractCallInput
