#pragma once

#include "WalletAccount.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

// Accounts with their secret keys, kept in memory. Key pairs and addresses come
// from short scripts run against the "pq" package; the list turns into an
// accounts document plus an array of public forms, and back. Writes no file.
// One thread at a time.
class AccountManager : public QObject
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit AccountManager(QObject* parent = nullptr);
    ~AccountManager() override;

    WalletAccount getAccount(const QString& accountId) const;
    QList<WalletAccount> listAccounts() const;
    QString algIdToName(int algId) const;

    bool renameAccount(const QString& accountId, const QString& label);
    void updateLastUsed(const QString& accountId);
    WalletAccount setDefault(const QString& accountId);
    void clearAccounts();

    void saveAccounts(QByteArray& accountsDocument, QJsonArray& publicAccounts);
    void loadAccounts(const QByteArray& accountsDocument, const QJsonArray& publicAccounts);

    QString deriveAddress(const QByteArray& publicKey, int algId);
    WalletAccount importAccount(const QJsonObject& json);
    bool generateKeypair(int algId, QByteArray& publicKey, QByteArray& secretKey);
    WalletAccount createAccount(const QString& label, int algId);

signals:
    void accountAdded(WalletAccount account);
    void accountUpdated(WalletAccount account);
    void accountRemoved(QString accountId);

private:
    QList<WalletAccount> accounts;
};
