/*
 * Keeps a running sum in two parts, carries counting the multiples of 2^64 above low, so update
 * can swap one amount without summing the rest.
 */
#include "BalanceTotal.h"

#include <limits>

void BalanceTotal::reset(const QList<WalletAccount>& accounts, const QMap<QString, Balance>& balances)
{
    amounts.clear();
    amounts.reserve(accounts.size());
    low = 0;
    carries = 0;
    for (const WalletAccount& account : accounts) {
        if (!account.address.isEmpty())
            amounts.insert(account.address, 0);
    }
    // One walk of the map, not a search in it for every account.
    for (auto it = balances.cbegin(); it != balances.cend(); ++it) {
        const auto counted = amounts.find(it.key());
        if (counted == amounts.end())
            continue;
        counted.value() = it->amount;
        add(it->amount);
    }
}

bool BalanceTotal::update(const QString& address, quint64 amount)
{
    const auto it = amounts.find(address);
    if (it == amounts.end())
        return false;
    subtract(it.value());
    add(amount);
    it.value() = amount;
    return true;
}

quint64 BalanceTotal::total() const
{
    return carries > 0 ? std::numeric_limits<quint64>::max() : low;
}

void BalanceTotal::add(quint64 amount)
{
    low += amount;
    // Unsigned addition wraps, so a result below the addend means a carry: 2^64-1 plus 2 leaves 1.
    if (low < amount)
        ++carries;
}

void BalanceTotal::subtract(quint64 amount)
{
    // Tested before low changes: with low 1 and carries 1, taking 2 borrows and leaves 2^64-1.
    if (low < amount)
        --carries;
    low -= amount;
}
