/*
 * Presents the wallet's accounts as a table and tells views exactly which rows or cells changed.
 * Two lookups, from id to row and from address to rows, are built on first use and dropped when an
 * edit could make them wrong. Balances are not stored here: data() asks the engine whenever a cell
 * is painted, and balanceChanged only prompts views to ask again.
 */
#include "AccountsTableModel.h"

#include "Money.h"
#include "WalletEngine.h"

namespace {

constexpr int kShortenAbove = 16;

const QString kDefaultMark = QStringLiteral("\u2605");

const char* const kHeaders[AccountsTableModel::ColumnCount] = {"", "Label", "Address", "Algorithm", "Created",
                                                               "Balance"};

} // namespace

AccountsTableModel::AccountsTableModel(const WalletEngine* engine, QObject* parent)
    : QAbstractTableModel(parent)
    , engine(engine)
{
}

void AccountsTableModel::setAccounts(const QList<WalletAccount>& list)
{
    beginResetModel();
    accounts = list;
    // Both lookups describe the old list, so they must be dropped before views react to the end of
    // the reset.
    forgetLookups();
    endResetModel();
}

void AccountsTableModel::appendAccount(const WalletAccount& account)
{
    const int row = accounts.size();
    beginInsertRows(QModelIndex(), row, row);
    accounts.append(account);
    // Appending moves no existing row, so lookups already built are extended rather than dropped.
    // For a repeated id the first row stays, as in buildRowById.
    if (rowByIdBuilt && !rowById.contains(account.accountId))
        rowById.insert(account.accountId, row);
    if (rowsByAddressBuilt)
        rowsByAddress.insert(account.address, row);
    endInsertRows();
}

void AccountsTableModel::updateAccount(int row, const WalletAccount& account)
{
    if (row < 0 || row >= accounts.size())
        return;
    const WalletAccount& old = accounts.at(row);
    // This has to be worked out before the assignment below, because old refers to the list
    // element that is about to be overwritten.
    const bool keysMoved = old.accountId != account.accountId || old.address != account.address;
    accounts[row] = account;
    if (keysMoved)
        forgetLookups();
    emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
}

void AccountsTableModel::removeAccount(int row)
{
    if (row < 0 || row >= accounts.size())
        return;
    beginRemoveRows(QModelIndex(), row, row);
    accounts.removeAt(row);
    // Rows below the removed one move up by one, which makes their stored numbers wrong.
    forgetLookups();
    endRemoveRows();
}

void AccountsTableModel::balanceChanged(const QString& address)
{
    // Found by address, not by walking the rows: a reply costs the same for any count.
    buildRowsByAddress();
    // One address may stand in several rows, and each gets its own signal. as_const picks the
    // const equal_range, which avoids detaching the shared hash.
    const auto [first, last] = std::as_const(rowsByAddress).equal_range(address);
    for (auto it = first; it != last; ++it) {
        const QModelIndex cell = index(it.value(), BalanceColumn);
        emit dataChanged(cell, cell, {Qt::DisplayRole});
    }
}

// Gives -1 for an unknown id, which updateAccount and removeAccount ignore.
int AccountsTableModel::rowOf(const QString& accountId) const
{
    buildRowById();
    return rowById.value(accountId, -1);
}

QString AccountsTableModel::accountIdAt(int row) const
{
    return row >= 0 && row < accounts.size() ? accounts.at(row).accountId : QString();
}

QString AccountsTableModel::addressText(const QString& address)
{
    if (address.size() <= kShortenAbove)
        return address;
    // Keeps 10 characters from the front and 6 from the end, so a 40-character address shows as 19
    // with the dots.
    return address.left(10) + QStringLiteral("...") + address.right(6);
}

QString AccountsTableModel::balanceText(quint64 amount)
{
    return Money::format(amount, 6) + QStringLiteral(" QVL");
}

QString AccountsTableModel::createdText(const QDateTime& createdAt)
{
    return createdAt.isValid() ? createdAt.toString(Qt::ISODate) : QString();
}

int AccountsTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(accounts.size());
}

int AccountsTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant AccountsTableModel::data(const QModelIndex& cell, int role) const
{
    if (!cell.isValid() || cell.row() >= accounts.size())
        return QVariant();
    const WalletAccount& account = accounts.at(cell.row());
    const int column = cell.column();
    // The row's key, where the table has always kept it.
    if (role == Qt::UserRole && column == DefaultColumn)
        return account.accountId;
    if (role == Qt::TextAlignmentRole && column == DefaultColumn)
        return int(Qt::AlignCenter);
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (column) {
    case DefaultColumn: return account.isDefault ? kDefaultMark : QString();
    case LabelColumn: return account.label;
    case AddressColumn: return addressText(account.address);
    case AlgorithmColumn: return account.algName;
    case CreatedColumn: return createdText(account.createdAt);
    // The engine is looked up by the full address, not the shortened text of the address column.
    // Without an engine the balance shows as zero.
    case BalanceColumn: return balanceText(engine ? engine->getBalance(account.address).amount : 0);
    default: return QVariant();
    }
}

QVariant AccountsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < ColumnCount)
        return QLatin1String(kHeaders[section]);
    return QAbstractTableModel::headerData(section, orientation, role);
}

// Clears only the flags. The old contents stay until the next build, so the lookups must be read
// only after their build method has run.
void AccountsTableModel::forgetLookups()
{
    rowByIdBuilt = false;
    rowsByAddressBuilt = false;
}

void AccountsTableModel::buildRowById() const
{
    if (rowByIdBuilt)
        return;
    rowByIdBuilt = true;
    rowById.clear();
    rowById.reserve(accounts.size());
    for (int row = 0; row < accounts.size(); ++row) {
        // With a repeated id the first row wins, which is the row rowOf returns.
        if (!rowById.contains(accounts.at(row).accountId))
            rowById.insert(accounts.at(row).accountId, row);
    }
}

// Unlike buildRowById, this keeps every row of a repeated address, so balanceChanged reaches them
// all.
void AccountsTableModel::buildRowsByAddress() const
{
    if (rowsByAddressBuilt)
        return;
    rowsByAddressBuilt = true;
    rowsByAddress.clear();
    rowsByAddress.reserve(accounts.size());
    for (int row = 0; row < accounts.size(); ++row)
        rowsByAddress.insert(accounts.at(row).address, row);
}
