#pragma once

#include <QJsonObject>
#include <QString>

class WalletDatabase;

// What a wallet that died mid-send leaves behind: the intent of paying `toAddress` the
// amount at `nonce` with the request its backend child was given, its row CREATED and its
// reservation; the hash it signed never learnt.
struct LeftIntent
{
    QString key;
    QString accountId;
    QString fromAddress;
    QString toAddress;
    qint64 amount = 0;
    qint64 nonce = 0;
    qint64 validUntil = -1;   // below 0: none, as in a file of the previous version
    QString dataHex;

    QString placeholder() const;
    // The request written with it; an empty object when the database refused it.
    QJsonObject writeTo(WalletDatabase& database) const;
};
