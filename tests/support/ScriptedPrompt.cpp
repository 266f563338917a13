/*
 * Stands in for the application's prompts: each override records what it was asked to show, runs
 * the onCall hook, and then takes the next scripted answer instead of opening a window. The four
 * simple boxes share box() and the three file dialogs share fileDialog(). One queue serves every
 * kind of prompt that returns a value, so answers must be queued in the order the prompts will
 * appear. The constructor installs the object as the current prompt.
 */
#include "ScriptedPrompt.h"

ScriptedPrompt::ScriptedPrompt()
{
    Prompt::setCurrent(this);
}

ScriptedPrompt::~ScriptedPrompt()
{
    // Another prompt may have been installed since; clearing the pointer then would remove that
    // one.
    if (Prompt::current() == this)
        Prompt::setCurrent(nullptr);
}

void ScriptedPrompt::answerButton(QMessageBox::StandardButton button)
{
    Answer answer;
    answer.button = button;
    answers.append(answer);
}

// The index counts from 0 among the custom buttons; a negative one means no custom button was
// chosen.
void ScriptedPrompt::answerCustom(int index)
{
    Answer answer;
    answer.customIndex = index;
    answers.append(answer);
}

void ScriptedPrompt::answerText(const QString& text)
{
    Answer answer;
    answer.text = text;
    answer.accepted = true;
    answers.append(answer);
}

// A default Answer has accepted false and NoButton, so it cancels an input or file dialog and also
// reads as a closed box.
void ScriptedPrompt::answerCancel()
{
    answers.append(Answer());
}

void ScriptedPrompt::answerFile(const QString& path)
{
    answerText(path);
}

// Returns a reference into `calls` so the caller can add the fields special to its kind. Appending
// another call may move the list's elements, so those fields must be filled in before opened()
// runs the hook, which could itself raise a prompt.
ScriptedPrompt::Call& ScriptedPrompt::record(const QString& kind, QWidget* parent, const QString& title,
                                             const QString& text)
{
    Call call;
    call.kind = kind;
    call.parent = parent;
    // Kept apart from the QPointer, which turns null once the parent is destroyed; a test can
    // still tell that there was one.
    call.hadParent = parent != nullptr;
    call.parentVisible = parent && parent->isVisible();
    call.title = title;
    call.text = text;
    calls.append(call);
    return calls.last();
}

void ScriptedPrompt::opened(const Call& call)
{
    if (onCall)
        onCall(call);
}

// Leaves *answer untouched when the queue is empty, so callers pass in a default Answer and get
// the unanswered behaviour.
bool ScriptedPrompt::takeAnswer(Answer* answer)
{
    if (answers.isEmpty())
        return false;
    *answer = answers.takeFirst();
    return true;
}

QMessageBox::StandardButton ScriptedPrompt::box(const QString& kind, QWidget* parent, const QString& title,
                                                const QString& text, QMessageBox::StandardButtons buttons,
                                                QMessageBox::StandardButton defaultButton)
{
    Call& call = record(kind, parent, title, text);
    call.standardButtons = buttons;
    call.defaultButton = defaultButton;
    // The hook runs before the answer is taken, so it can still queue the answer for this very
    // box.
    opened(call);
    Answer answer;
    if (takeAnswer(&answer))
        return answer.button;
    const int value = int(buttons);
    // A power of two has one bit set, and clearing its lowest bit gives 0. Ok alone is 0x400, and
    // 0x400 & 0x3ff is 0, so Ok is returned. Ok with Cancel is 0x400400, which leaves 0x400000, so
    // the result is NoButton.
    const bool single = value != 0 && (value & (value - 1)) == 0;
    return single ? QMessageBox::StandardButton(value) : QMessageBox::NoButton;
}

QMessageBox::StandardButton ScriptedPrompt::critical(QWidget* parent, const QString& title, const QString& text,
                                                     QMessageBox::StandardButtons buttons,
                                                     QMessageBox::StandardButton defaultButton)
{
    return box(QStringLiteral("critical"), parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton ScriptedPrompt::warning(QWidget* parent, const QString& title, const QString& text,
                                                    QMessageBox::StandardButtons buttons,
                                                    QMessageBox::StandardButton defaultButton)
{
    return box(QStringLiteral("warning"), parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton ScriptedPrompt::information(QWidget* parent, const QString& title,
                                                        const QString& text, QMessageBox::StandardButtons buttons,
                                                        QMessageBox::StandardButton defaultButton)
{
    return box(QStringLiteral("information"), parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton ScriptedPrompt::question(QWidget* parent, const QString& title, const QString& text,
                                                     QMessageBox::StandardButtons buttons,
                                                     QMessageBox::StandardButton defaultButton)
{
    return box(QStringLiteral("question"), parent, title, text, buttons, defaultButton);
}

void ScriptedPrompt::about(QWidget* parent, const QString& title, const QString& text)
{
    // There is nothing to return, so no answer is used up.
    opened(record(QStringLiteral("about"), parent, title, text));
}

void ScriptedPrompt::aboutQt(QWidget* parent, const QString& title)
{
    opened(record(QStringLiteral("aboutQt"), parent, title, QString()));
}

PromptBoxResult ScriptedPrompt::messageBox(const PromptBox& box)
{
    Call& call = record(QStringLiteral("messageBox"), box.parent, box.title, box.text);
    call.informativeText = box.informativeText;
    for (const PromptButton& button : box.buttons)
        call.buttons.append(button.text);
    call.standardButtons = box.standardButtons;
    call.defaultButton = box.defaultButton;
    call.selectableText = box.selectableText;
    opened(call);
    PromptBoxResult result;
    Answer answer;
    if (takeAnswer(&answer)) {
        result.customIndex = answer.customIndex;
        // A custom choice wins over a standard button, so the result never names both. With an
        // empty queue the result keeps its defaults, even if the box has a single button.
        result.standardButton = answer.customIndex >= 0 ? QMessageBox::NoButton : answer.button;
    }
    return result;
}

QString ScriptedPrompt::getText(QWidget* parent, const QString& title, const QString& label,
                                QLineEdit::EchoMode mode, const QString& text, bool* ok)
{
    Call& call = record(QStringLiteral("getText"), parent, title, label);
    call.echoMode = mode;
    // The initial text of the input field goes here, because `text` already holds the label.
    call.informativeText = text;
    opened(call);
    Answer answer;
    // The answer is consumed even when it is not an accepted one; a button answer queued for a
    // later box would be lost here and read as a cancel.
    const bool answered = takeAnswer(&answer) && answer.accepted;
    if (ok)
        *ok = answered;
    return answered ? answer.text : QString();
}

QString ScriptedPrompt::fileDialog(const QString& kind, QWidget* parent, const QString& caption,
                                   const QString& dir, const QString& filter)
{
    Call& call = record(kind, parent, caption, QString());
    call.directory = dir;
    call.filter = filter;
    opened(call);
    Answer answer;
    // An empty string is how a cancelled file dialog reports itself, so cancelling and running out
    // of answers look alike to the caller.
    if (takeAnswer(&answer) && answer.accepted)
        return answer.text;
    return QString();
}

QString ScriptedPrompt::getOpenFileName(QWidget* parent, const QString& caption, const QString& dir,
                                        const QString& filter)
{
    return fileDialog(QStringLiteral("getOpenFileName"), parent, caption, dir, filter);
}

QString ScriptedPrompt::getSaveFileName(QWidget* parent, const QString& caption, const QString& dir,
                                        const QString& filter)
{
    return fileDialog(QStringLiteral("getSaveFileName"), parent, caption, dir, filter);
}

QString ScriptedPrompt::getExistingDirectory(QWidget* parent, const QString& caption, const QString& dir,
                                             QFileDialog::Options options)
{
    // The options are not recorded, so a test cannot check them through `calls`.
    Q_UNUSED(options);
    return fileDialog(QStringLiteral("getExistingDirectory"), parent, caption, dir, QString());
}

QStringList ScriptedPrompt::kindsAndTitles() const
{
    QStringList out;
    for (const Call& call : calls)
        out.append(call.kind + QLatin1Char(':') + call.title);
    return out;
}
