/*
 * Declares the prompt that Prompt::current() falls back to when no other is installed. It adds no
 * fields, so one shared instance can serve every caller, and a call's whole outcome is in its
 * return value or, for getText(), also in the ok flag.
 */
#pragma once

#include "Prompt.h"

// The prompt of the running program: real modal Qt dialogs.
class QtPrompt : public Prompt
{
public:
    // The overrides leave out the default arguments, which C++ takes from the static type: a call
    // through Prompt* may omit the buttons, a call on a QtPrompt must pass them all.
    QMessageBox::StandardButton critical(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton defaultButton) override;
    QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton defaultButton) override;
    QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton defaultButton) override;
    QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton defaultButton) override;
    void about(QWidget* parent, const QString& title, const QString& text) override;
    void aboutQt(QWidget* parent, const QString& title) override;
    // The one method that can show custom buttons; the four above return a standard button only.
    PromptBoxResult messageBox(const PromptBox& box) override;

    QString getText(QWidget* parent, const QString& title, const QString& label, QLineEdit::EchoMode mode,
                    const QString& text, bool* ok) override;

    QString getOpenFileName(QWidget* parent, const QString& caption, const QString& dir,
                            const QString& filter) override;
    QString getSaveFileName(QWidget* parent, const QString& caption, const QString& dir,
                            const QString& filter) override;
    // The base's ShowDirsOnly default applies only to calls made through Prompt.
    QString getExistingDirectory(QWidget* parent, const QString& caption, const QString& dir,
                                 QFileDialog::Options options) override;
};
