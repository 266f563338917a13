#pragma once

#include "SendIntents.h"
#include "SendRoadTexts.h"

#include <QString>

#include <optional>

class QWidget;
class WalletDatabase;

// A new transfer or contract write whose nonce would sit behind a sent transfer that the
// node no longer holds asks, before it signs, whether to take that transfer's nonce in its
// place. Without the question the account would be stuck: the node includes nothing behind
// the gap, and the earlier one keeps its nonce until it can never be taken.
class NotHeldQuestion
{
public:
    // The earlier transfer a new send from the account would wait behind: the one whose
    // nonce was typed on purpose, else (none typed) the one with the lowest nonce. A send
    // that goes on past the question takes its nonce; a typed nonce is never replaced. One
    // whose nonce another transfer was seen holding on the node, or whose nonce the chain
    // has used, is in no send's way; a nonce read alone never shows which transfer used it.
    static std::optional<SendIntents::NonceHolder> blocking(WalletDatabase* database, const QString& accountId,
                                                            std::optional<qint64> typedNonce);
    // True when the user chose to send at its nonce; the default, No, sends nothing.
    static bool ask(QWidget* parent, const SendIntents::NonceHolder& earlier, const SendRoadWords& words);
    // As stored now, it still leaves that gap (the node may have it again, or it ended).
    static bool stillBlocks(WalletDatabase* database, const SendIntent& earlier);
};
