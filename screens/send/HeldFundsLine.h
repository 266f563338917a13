#pragma once

#include <QString>

class WalletDatabase;

// The Send tab's line beside the balances while sent transfers of the account that the
// node no longer holds keep money back: how much, for which transfers, and the height at
// which each lets go. Available is short by it, and History no longer lists them.
class HeldFundsLine
{
public:
    // Empty while nothing is held back so.
    static QString text(WalletDatabase* database, const QString& accountId, int finalityDepth);
};
