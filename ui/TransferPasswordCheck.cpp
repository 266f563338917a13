/*
 * Puts the transfer password question through the current Prompt and turns the reply into an
 * Answer; ask shows no error itself, so a caller that wants the box calls reportWrong after Wrong.
 */
#include "TransferPasswordCheck.h"

#include "Prompt.h"
#include "WalletSecuritySettings.h"

#include <QLineEdit>

namespace TransferPasswordCheck {

Answer ask(QWidget* parent, const QString& sentence)
{
    bool accepted = false;
    const QString password = Prompt::current()->getText(parent, QStringLiteral("Transfer Password"), sentence,
                                                        QLineEdit::Password, QString(), &accepted);
    // Tested before the entry is verified, so that backing out is not taken for a wrong password.
    if (!accepted)
        return Answer::Cancelled;
    return WalletSecuritySettings::verifyTransferPassword(password) ? Answer::Accepted : Answer::Wrong;
}

void reportWrong(QWidget* parent)
{
    Prompt::current()->critical(parent, QStringLiteral("Authorization Failed"),
                                QStringLiteral("Transfer password is incorrect."));
}

} // namespace TransferPasswordCheck
