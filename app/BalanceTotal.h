#pragma once

#include "BalanceTracker.h"
#include "WalletAccount.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

// The accounts' total, kept as their balances change: a change costs the same
// however many accounts there are. Each address counts once. The sum is held
// exactly (what passes 64 bits is counted apart), so an amount that falls again
// after the total saturated still gives the right figure.
class BalanceTotal
{
public:
    // Counts the addresses of `accounts`, at their amounts in `balances` (0 when absent).
    void reset(const QList<WalletAccount>& accounts, const QMap<QString, Balance>& balances);
    // A counted address's new amount; false, and nothing changed, for an address not counted.
    bool update(const QString& address, quint64 amount);
    // The sum, saturated at the largest unsigned 64-bit value.
    quint64 total() const;

private:
    void add(quint64 amount);
    void subtract(quint64 amount);

    QHash<QString, quint64> amounts;
    quint64 low = 0;
    quint64 carries = 0;
};
