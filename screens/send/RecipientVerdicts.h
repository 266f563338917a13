#pragma once

#include <QHash>
#include <QString>

class WalletEngine;

// The backend's verdict on recipient addresses, asked once per address for the
// owner's life, so edits do not start a backend process per keystroke for an
// address already judged. A check that could not run is not remembered.
class RecipientVerdicts
{
public:
    explicit RecipientVerdicts(WalletEngine* engine);

    // False for a refused address and for a check that could not run.
    bool isValid(const QString& address);

private:
    WalletEngine* engine;
    QHash<QString, bool> verdicts;
};
