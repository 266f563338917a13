#pragma once

#include <QString>

class QWidget;

// The unlock prompt shared by the wallet widget and the create-account dialog.
namespace WalletPasswordPrompt {

// True means go on: `password` holds the verified entry, or is empty when
// protection is off and nothing was asked. False means stop: cancelled, or a
// wrong entry already reported to the user.
bool request(QWidget* parent, QString& password);

} // namespace WalletPasswordPrompt
