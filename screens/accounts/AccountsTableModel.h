#pragma once

#include "WalletAccount.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QString>

class WalletEngine;

// The Accounts table's rows as one read-only model over the engine's account list.
// A cell's text is made when the view asks for it, and a balance is read from the
// engine's tracker then, so filling 10 000 rows makes no item and no text at all.
class AccountsTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { DefaultColumn, LabelColumn, AddressColumn, AlgorithmColumn, CreatedColumn, BalanceColumn,
                  ColumnCount };

    explicit AccountsTableModel(const WalletEngine* engine, QObject* parent = nullptr);

    // Shows `accounts` in place of every row.
    void setAccounts(const QList<WalletAccount>& accounts);
    void appendAccount(const WalletAccount& account);
    void updateAccount(int row, const WalletAccount& account);
    void removeAccount(int row);
    // The Balance cells of `address` are read again.
    void balanceChanged(const QString& address);

    // The first row of `accountId` from the top, or -1.
    int rowOf(const QString& accountId) const;
    QString accountIdAt(int row) const;

    static QString addressText(const QString& address);
    static QString balanceText(quint64 amount);
    static QString createdText(const QDateTime& createdAt);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    void buildRowById() const;
    void buildRowsByAddress() const;
    void forgetLookups();

    const WalletEngine* engine = nullptr;
    QList<WalletAccount> accounts;
    // Rows by account id (the first one) and by address, each made at its first use
    // after a change of rows rather than with every reset.
    mutable QHash<QString, int> rowById;
    mutable QMultiHash<QString, int> rowsByAddress;
    mutable bool rowByIdBuilt = false;
    mutable bool rowsByAddressBuilt = false;
};
