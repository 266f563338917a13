#pragma once

#include <QFileDialog>
#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QString>

class QWidget;

// A button of a message box that is not one of the standard ones.
struct PromptButton
{
    QString text;
    QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
};

// A message box with buttons of its own, for the few boxes the static
// QMessageBox functions cannot show.
struct PromptBox
{
    QWidget* parent = nullptr;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QString informativeText;
    QList<PromptButton> buttons;                     // added first, in this order
    QMessageBox::StandardButtons standardButtons = QMessageBox::NoButton;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    bool selectableText = false;                     // text can be selected and copied
};

// Which button closed a PromptBox: the index of a custom button, or -1 and
// the standard button (NoButton when the box was closed otherwise).
struct PromptBoxResult
{
    int customIndex = -1;
    QMessageBox::StandardButton standardButton = QMessageBox::NoButton;
};

// Every message box, input dialog and file dialog of the shell and the screens
// goes through the current prompt, so tests can answer them without a modal
// dialog. The default prompt calls the Qt functions of the same names.
class Prompt
{
public:
    virtual ~Prompt();

    // The prompt in use; never null. Installing null restores the default.
    static Prompt* current();
    static void setCurrent(Prompt* prompt);

    virtual QMessageBox::StandardButton critical(QWidget* parent, const QString& title, const QString& text,
                                                 QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                                 QMessageBox::StandardButton defaultButton = QMessageBox::NoButton) = 0;
    virtual QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text,
                                                QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                                QMessageBox::StandardButton defaultButton = QMessageBox::NoButton) = 0;
    virtual QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text,
                                                    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                                    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton) = 0;
    virtual QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                                 QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
                                                 QMessageBox::StandardButton defaultButton = QMessageBox::NoButton) = 0;
    virtual void about(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void aboutQt(QWidget* parent, const QString& title = QString()) = 0;
    virtual PromptBoxResult messageBox(const PromptBox& box) = 0;

    virtual QString getText(QWidget* parent, const QString& title, const QString& label,
                            QLineEdit::EchoMode mode, const QString& text, bool* ok) = 0;

    virtual QString getOpenFileName(QWidget* parent, const QString& caption, const QString& dir,
                                    const QString& filter) = 0;
    virtual QString getSaveFileName(QWidget* parent, const QString& caption, const QString& dir,
                                    const QString& filter) = 0;
    virtual QString getExistingDirectory(QWidget* parent, const QString& caption, const QString& dir,
                                         QFileDialog::Options options = QFileDialog::ShowDirsOnly) = 0;
};
