#pragma once

#include "WalletEngine.h"

#include <QtGlobal>

// For a screen that rebuilds from the engine's whole account list on the account
// signals: a reload says accountUpdated for every account, after the whole new list is
// in, so one rebuild a list serves them all. Ten thousand rebuilds of ten thousand rows
// would hold the window for a minute.
class AccountListSeen
{
public:
    // True the first time it is asked about the engine's current list.
    bool isNew(const WalletEngine* engine)
    {
        const quint64 version = engine->accountListVersion();
        if (version == m_seen)
            return false;
        m_seen = version;
        return true;
    }

private:
    quint64 m_seen = 0;
};
