#pragma once

#include "Prompt.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

// A prompt that answers from a script and records every box and dialog it
// was asked to show. Installed for its lifetime. An unanswered box returns its
// only button when it has just one (OK), else NoButton, as if closed; an
// unanswered input or file dialog is cancelled.
class ScriptedPrompt : public Prompt
{
public:
    struct Call
    {
        QString kind;            // "critical", "warning", "information", "question", "about",
                                 // "aboutQt", "messageBox", "getText", "getOpenFileName",
                                 // "getSaveFileName", "getExistingDirectory"
        QPointer<QWidget> parent;
        bool hadParent = false;
        bool parentVisible = false;
        QString title;           // or the caption of a file dialog
        QString text;            // or the label of an input dialog
        QString informativeText;
        QStringList buttons;     // custom button texts of a messageBox
        QMessageBox::StandardButtons standardButtons = QMessageBox::NoButton;
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
        QLineEdit::EchoMode echoMode = QLineEdit::Normal;
        QString directory;
        QString filter;
        bool selectableText = false;   // a messageBox whose text can be copied
    };

    ScriptedPrompt();
    ~ScriptedPrompt() override;

    // Answers, used in order.
    void answerButton(QMessageBox::StandardButton button);
    void answerCustom(int index);
    void answerText(const QString& text);      // getText with OK
    void answerCancel();                       // getText cancelled, or an empty file choice
    void answerFile(const QString& path);      // any of the file dialogs

    // Runs while a box is "open", with the recorded call.
    std::function<void(const Call&)> onCall;

    QList<Call> calls;
    // "kind:title" of every call so far, in order.
    QStringList kindsAndTitles() const;
    int pendingAnswers() const { return answers.size(); }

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
    PromptBoxResult messageBox(const PromptBox& box) override;
    QString getText(QWidget* parent, const QString& title, const QString& label, QLineEdit::EchoMode mode,
                    const QString& text, bool* ok) override;
    QString getOpenFileName(QWidget* parent, const QString& caption, const QString& dir,
                            const QString& filter) override;
    QString getSaveFileName(QWidget* parent, const QString& caption, const QString& dir,
                            const QString& filter) override;
    QString getExistingDirectory(QWidget* parent, const QString& caption, const QString& dir,
                                 QFileDialog::Options options) override;

private:
    struct Answer
    {
        QMessageBox::StandardButton button = QMessageBox::NoButton;
        int customIndex = -1;
        QString text;
        bool accepted = false;
    };

    Call& record(const QString& kind, QWidget* parent, const QString& title, const QString& text);
    void opened(const Call& call);
    bool takeAnswer(Answer* answer);
    QMessageBox::StandardButton box(const QString& kind, QWidget* parent, const QString& title,
                                    const QString& text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton);
    QString fileDialog(const QString& kind, QWidget* parent, const QString& caption, const QString& dir,
                       const QString& filter);

    QList<Answer> answers;
};
