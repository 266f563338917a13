/*
 * Finds the sent transfer whose nonce stands in a new send's way, words the question about it, and
 * tells later from the stored intents whether it still stands there. SendFlow uses blocking()
 * before it signs, hands the result to ask(), and calls stillBlocks() again after waits, since the
 * answer may have gone stale.
 */
#include "NotHeldQuestion.h"

#include "Prompt.h"
#include "WalletDatabase.h"

#include <QMessageBox>

std::optional<SendIntents::NonceHolder> NotHeldQuestion::blocking(WalletDatabase* database, const QString& accountId,
                                                                  std::optional<qint64> typedNonce)
{
    if (!database || accountId.isEmpty())
        return std::nullopt;
    std::optional<SendIntent> behind;
    // With no typed nonce the first entry is kept, so getting the lowest one rests on the order
    // notHeld() lists them in. With 7 typed, entries 5 and 7 give 7, and 5 alone gives nothing.
    for (const SendIntent& earlier : SendIntents::notHeld(database, accountId)) {
        // A nonce typed on purpose is the user's: only the one holding it is asked about.
        if (typedNonce ? earlier.nonce == *typedNonce : !behind)
            behind = earlier;
    }
    if (!behind)
        return std::nullopt;
    return SendIntents::NonceHolder{*behind, database->getTransaction(behind->txid), true};
}

bool NotHeldQuestion::ask(QWidget* parent, const SendIntents::NonceHolder& earlier, const SendRoadWords& words)
{
    return Prompt::current()->question(parent, SendRoadTexts::notHeldTitle(),
                                       SendRoadTexts::notHeldText(earlier, words),
                                       QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        == QMessageBox::Yes;
}

bool NotHeldQuestion::stillBlocks(WalletDatabase* database, const SendIntent& earlier)
{
    for (const SendIntent& lost : SendIntents::notHeld(database, earlier.accountId)) {
        if (lost.key == earlier.key)
            return true;
    }
    return false;
}
