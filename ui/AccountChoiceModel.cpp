/*
 * Presents fixed rows followed by accounts as one flat list, giving the text for display and the
 * key under Qt::UserRole.
 */
#include "AccountChoiceModel.h"

AccountChoiceModel::AccountChoiceModel(TextOf textOf, Key key, QObject* parent)
    : QAbstractListModel(parent)
    , textOf(textOf)
    , key(key)
{
}

void AccountChoiceModel::setChoices(const QList<WalletAccount>& list, const QList<Fixed>& fixedRows)
{
    // Both lists change inside the reset, so views drop their old indexes and read the new row
    // count.
    beginResetModel();
    fixed = fixedRows;
    accounts = list;
    endResetModel();
}

int AccountChoiceModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(fixed.size() + accounts.size());
}

QVariant AccountChoiceModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return QVariant();
    const bool display = role == Qt::DisplayRole || role == Qt::EditRole;
    if (!display && role != Qt::UserRole)
        return QVariant();
    if (index.row() < fixed.size()) {
        const Fixed& row = fixed.at(index.row());
        return display ? QVariant(row.text) : row.key;
    }
    // Account rows start after the fixed ones: with two fixed rows, row 3 is accounts.at(1).
    const WalletAccount& account = accounts.at(index.row() - fixed.size());
    if (display)
        return textOf(account);
    return key == Key::AccountId ? account.accountId : account.address;
}
