/*
 * Asks once for the wallet password when encryption is on, and hands the entry out only after it
 * is verified.
 */
#include "WalletPasswordPrompt.h"

#include "Prompt.h"
#include "WalletSecuritySettings.h"

namespace WalletPasswordPrompt {

bool request(QWidget* parent, QString& password)
{
    // Cleared before any return, so a cancelled or wrong entry leaves the caller an empty string,
    // not an older password.
    password.clear();
    if (!WalletSecuritySettings::walletEncryptionEnabled())
        return true;

    bool ok = false;
    const QString entry = Prompt::current()->getText(parent, QStringLiteral("Wallet Password"),
                                                     QStringLiteral("Enter wallet password to unlock:"),
                                                     QLineEdit::Password, QString(), &ok);
    if (!ok)
        return false;
    // The same check as in TransferPasswordCheck::ask, so one password answers both prompts.
    if (!WalletSecuritySettings::verifyTransferPassword(entry)) {
        Prompt::current()->warning(parent, QStringLiteral("Unlock Failed"), QStringLiteral("Wallet password is incorrect."));
        return false;
    }
    password = entry;
    return true;
}

} // namespace WalletPasswordPrompt
