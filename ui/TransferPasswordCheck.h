#pragma once

#include <QString>

class QWidget;

// The "Transfer Password" question before an action the password guards: the
// entry is checked against the stored verifier. The caller decides whether the
// password is needed and what a wrong one shows.
namespace TransferPasswordCheck {

enum class Answer { Accepted, Cancelled, Wrong };

Answer ask(QWidget* parent, const QString& sentence);

// The box for a wrong password: "Authorization Failed".
void reportWrong(QWidget* parent);

} // namespace TransferPasswordCheck
