#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QString>

// One wallet account. The engine never fills secretKey; only the account
// manager does, and clearSecrets() is the one place that wipes it.
struct WalletAccount
{
    QString accountId;
    QString label;
    QString address;
    int algId = 4099;
    QString algName = QStringLiteral("ml_dsa_65");
    QByteArray publicKey;
    QByteArray secretKey;
    QDateTime createdAt;
    QDateTime lastUsedAt;
    bool isDefault = false;

    void clearSecrets();
    bool hasSecretKey() const;

    QJsonObject toPublicJson() const;
    QJsonObject toSecretJson() const;
    static WalletAccount fromPublicJson(const QJsonObject& object);
    static WalletAccount fromSecretJson(const QJsonObject& object);
};

Q_DECLARE_METATYPE(WalletAccount)
