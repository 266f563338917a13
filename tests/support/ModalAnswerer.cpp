/*
 * Answers a modal dialog from inside the event loop: answerNext notes which modal widget is open
 * now, and poll then reschedules itself until a different one is active or the deadline passes.
 */
#include "ModalAnswerer.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QTimer>

namespace {

void poll(const ModalAnswerer::Answer& answer, QDeadlineTimer deadline, QPointer<QWidget> ignored)
{
    QWidget* modal = QApplication::activeModalWidget();
    // A null `ignored` rules nothing out, so the first modal widget found is answered.
    if (modal && modal != ignored) {
        answer(modal);
        return;
    }
    if (deadline.hasExpired()) {
        qWarning("ModalAnswerer: no modal dialog appeared in time");
        return;
    }
    // The chain of single-shot timers keeps running inside a dialog's own exec() loop, which is
    // where the answer is needed.
    QTimer::singleShot(10, qApp, [answer, deadline, ignored]() { poll(answer, deadline, ignored); });
}

} // namespace

void ModalAnswerer::answerNext(Answer answer, int timeoutMs)
{
    // A dialog already open when the answer is scheduled is not "the next" one.
    QPointer<QWidget> current = QApplication::activeModalWidget();
    const QDeadlineTimer deadline(timeoutMs);
    QTimer::singleShot(0, qApp, [answer, deadline, current]() { poll(answer, deadline, current); });
}

ModalAnswerer::Answer ModalAnswerer::accept()
{
    return [](QWidget* modal) {
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->accept();
    };
}

ModalAnswerer::Answer ModalAnswerer::reject()
{
    return [](QWidget* modal) {
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
    };
}
