#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

// For the few real modal dialogs (the unlock dialog, the create-account
// dialog): polls with zero-delay timers until a modal widget is active, then
// hands it to `answer`, which closes it. Gives up after `timeoutMs` so a test
// fails instead of hanging.
class ModalAnswerer
{
public:
    using Answer = std::function<void(QWidget* modal)>;

    // Answers the next modal dialog that becomes active.
    static void answerNext(Answer answer, int timeoutMs = 5000);

    // Convenience answers.
    static Answer accept();     // QDialog::accept()
    static Answer reject();     // QDialog::reject()
};
