/*
 * Answers the Prompt calls with real Qt dialogs, each blocking its caller until the user closes
 * it. Apart from messageBox(), the methods hand their arguments straight to the static Qt
 * function, so results and cancel behaviour are Qt's own. messageBox() builds its dialog by hand,
 * because it must add custom buttons and then map the clicked one back to an index or a standard
 * button.
 */
#include "QtPrompt.h"

#include <QAbstractButton>
#include <QInputDialog>
#include <QPushButton>

QMessageBox::StandardButton QtPrompt::critical(QWidget* parent, const QString& title, const QString& text,
                                               QMessageBox::StandardButtons buttons,
                                               QMessageBox::StandardButton defaultButton)
{
    return QMessageBox::critical(parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton QtPrompt::warning(QWidget* parent, const QString& title, const QString& text,
                                              QMessageBox::StandardButtons buttons,
                                              QMessageBox::StandardButton defaultButton)
{
    return QMessageBox::warning(parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton QtPrompt::information(QWidget* parent, const QString& title, const QString& text,
                                                  QMessageBox::StandardButtons buttons,
                                                  QMessageBox::StandardButton defaultButton)
{
    return QMessageBox::information(parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton QtPrompt::question(QWidget* parent, const QString& title, const QString& text,
                                               QMessageBox::StandardButtons buttons,
                                               QMessageBox::StandardButton defaultButton)
{
    // With Yes and No as the buttons, Escape counts as No, so dismissing the question never reads
    // as consent.
    return QMessageBox::question(parent, title, text, buttons, defaultButton);
}

void QtPrompt::about(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::about(parent, title, text);
}

void QtPrompt::aboutQt(QWidget* parent, const QString& title)
{
    QMessageBox::aboutQt(parent, title);
}

PromptBoxResult QtPrompt::messageBox(const PromptBox& box)
{
    // Starts with no buttons and lives on the stack: the dialog owns the buttons added below, so
    // their pointers must not outlive this call.
    QMessageBox dialog(box.icon, box.title, box.text, QMessageBox::NoButton, box.parent);
    if (!box.informativeText.isEmpty())
        dialog.setInformativeText(box.informativeText);
    if (box.selectableText)
        dialog.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Same order as box.buttons, so a position in this list is the index the caller gets back.
    QList<QAbstractButton*> custom;
    for (const PromptButton& button : box.buttons)
        custom.append(dialog.addButton(button.text, button.role));
    // If there are no custom buttons either, Qt adds an OK button itself when the box is shown,
    // and the result is then Ok.
    if (box.standardButtons != QMessageBox::NoButton)
        dialog.setStandardButtons(box.standardButtons);
    // setStandardButtons keeps the custom buttons; the default is chosen last.
    if (box.defaultButton != QMessageBox::NoButton)
        dialog.setDefaultButton(box.defaultButton);
    dialog.exec();

    PromptBoxResult result;
    QAbstractButton* clicked = dialog.clickedButton();
    // A null pointer is not in the list, so a box closed without any button gives -1 and leaves
    // NoButton. With two custom buttons and Cancel, the second custom one gives 1 and NoButton,
    // while Cancel gives -1 and Cancel.
    result.customIndex = custom.indexOf(clicked);
    if (result.customIndex < 0 && clicked)
        result.standardButton = dialog.standardButton(clicked);
    return result;
}

QString QtPrompt::getText(QWidget* parent, const QString& title, const QString& label, QLineEdit::EchoMode mode,
                          const QString& text, bool* ok)
{
    // Cancelling returns an empty string, just as accepting an empty field does; only *ok tells
    // them apart.
    return QInputDialog::getText(parent, title, label, mode, text, ok);
}

QString QtPrompt::getOpenFileName(QWidget* parent, const QString& caption, const QString& dir,
                                  const QString& filter)
{
    // An empty string means the user cancelled; the same holds for the two choosers below.
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QString QtPrompt::getSaveFileName(QWidget* parent, const QString& caption, const QString& dir,
                                  const QString& filter)
{
    // Only picks a name: the file is not created here, and by default the dialog itself asks
    // before an existing one is chosen.
    return QFileDialog::getSaveFileName(parent, caption, dir, filter);
}

QString QtPrompt::getExistingDirectory(QWidget* parent, const QString& caption, const QString& dir,
                                       QFileDialog::Options options)
{
    return QFileDialog::getExistingDirectory(parent, caption, dir, options);
}
