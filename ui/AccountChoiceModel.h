#pragma once

#include "WalletAccount.h"

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QVariant>

// The rows of a list in which the user picks one of the store's accounts: a few
// fixed rows first ("All Wallets", a placeholder), then one row per account. An
// account's text is made when a view asks for it, so a list of 10 000 accounts
// is filled in one reset, with no item and no text made.
class AccountChoiceModel : public QAbstractListModel
{
    Q_OBJECT
public:
    using TextOf = QString (*)(const WalletAccount& account);
    // What a row holds in Qt::UserRole: the account's id or its address.
    enum class Key { AccountId, Address };
    struct Fixed
    {
        QString text;
        QVariant key;
    };

    AccountChoiceModel(TextOf textOf, Key key, QObject* parent = nullptr);

    // `fixed` rows, then one row per account, in place of every row.
    void setChoices(const QList<WalletAccount>& accounts, const QList<Fixed>& fixed = {});

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    TextOf textOf;
    Key key;
    QList<Fixed> fixed;
    QList<WalletAccount> accounts;
};
