/*
 * Collects the wallet password, a keep-unlocked choice and an auto-lock time, and counts wrong
 * passwords between tries. The constructor builds the widgets and then watches the password field,
 * so key presses and focus there refresh the Caps Lock warning. Accepting or rejecting just ends
 * the dialog; the caller then reads the getters and reports back through recordFailedAttempt,
 * showError or resetFailedAttempts. The failure count lives in the object, so the delays grow only
 * while the same dialog instance is reused.
 */
#include "UnlockDialog.h"

#include "CapsLockReader.h"

#include <QCheckBox>
#include <QEvent>
#include <QFont>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

constexpr int kDialogWidth = 400;
constexpr int kAutoLockMaximum = 120;
constexpr int kAutoLockDefault = 15;

// Failed attempts that pass without a delay, then the delays that follow.
constexpr int kFreeAttempts = 5;
constexpr int kSixthAttemptDelayMs = 5000;
constexpr int kSeventhAttemptDelayMs = 10000;
constexpr int kLaterAttemptDelayMs = 30000;

const QString kCapsLockText = QStringLiteral("\u26A0 Caps Lock is ON");

QLabel* makeTitle(QWidget* parent)
{
    auto* title = new QLabel(QStringLiteral("Enter password to unlock wallet"), parent);
    title->setObjectName(QStringLiteral("titleLabel"));
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setPointSize(font.pointSize() + 2);
    font.setWeight(QFont::Bold);
    title->setFont(font);
    return title;
}

QCheckBox* makeCheck(const QString& text, const char* name, QWidget* parent)
{
    auto* check = new QCheckBox(text, parent);
    check->setObjectName(QLatin1String(name));
    return check;
}

QSpinBox* makeAutoLockSpin(QWidget* parent)
{
    auto* spin = new QSpinBox(parent);
    spin->setObjectName(QStringLiteral("autoLockSpin"));
    // Zero is the bottom of the range because QSpinBox shows its special value text at the
    // minimum: 0 reads "Never", 15 reads "15 min". Raising the minimum would put "Never" on a real
    // number of minutes.
    spin->setRange(0, kAutoLockMaximum);
    spin->setValue(kAutoLockDefault);
    spin->setSuffix(QStringLiteral(" min"));
    spin->setSpecialValueText(QStringLiteral("Never"));
    spin->setToolTip(QStringLiteral("Automatically lock wallet after period of inactivity (0 = never)"));
    return spin;
}

} // namespace

UnlockDialog::UnlockDialog(QWidget* parent)
    : QDialog(parent)
    , capsLockReader(CapsLockReader::platformReader())
{
    setupUi();
    // setupUi has to run first, since it creates passwordEdit; before that the pointer is null.
    passwordEdit->installEventFilter(this);
    setWindowTitle(QStringLiteral("Unlock Wallet"));
    setModal(true);
    setFixedWidth(kDialogWidth);
}

UnlockDialog::~UnlockDialog() = default;

void UnlockDialog::setupUi()
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(makeTitle(this));
    layout->addSpacing(10);

    auto* form = new QFormLayout;
    passwordEdit = new QLineEdit(this);
    passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
    passwordEdit->setEchoMode(QLineEdit::Password);
    passwordEdit->setPlaceholderText(QStringLiteral("Enter password"));
    form->addRow(QStringLiteral("Password:"), passwordEdit);
    layout->addLayout(form);

    showPasswordCheck = makeCheck(QStringLiteral("Show password"), "showPasswordCheck", this);
    layout->addWidget(showPasswordCheck);

    capsLockLabel = new QLabel(this);
    capsLockLabel->setObjectName(QStringLiteral("capsLockLabel"));
    capsLockLabel->setStyleSheet(QStringLiteral("QLabel { color: orange; }"));
    capsLockLabel->hide();
    layout->addWidget(capsLockLabel);

    errorLabel = new QLabel(this);
    errorLabel->setObjectName(QStringLiteral("errorLabel"));
    // The dialog's width is fixed, so a long message has to wrap onto more lines.
    errorLabel->setWordWrap(true);
    layout->addWidget(errorLabel);
    layout->addSpacing(10);

    rememberCheck = makeCheck(QStringLiteral("Keep wallet unlocked for this session"), "rememberCheck", this);
    rememberCheck->setToolTip(
        QStringLiteral("Wallet will remain unlocked until you close the application or manually lock it"));
    layout->addWidget(rememberCheck);

    auto* autoLockRow = new QHBoxLayout;
    autoLockRow->addWidget(new QLabel(QStringLiteral("Auto-lock after:"), this));
    autoLockSpin = makeAutoLockSpin(this);
    autoLockRow->addWidget(autoLockSpin);
    autoLockRow->addStretch();
    layout->addLayout(autoLockRow);
    layout->addSpacing(20);

    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch();
    cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    unlockButton = new QPushButton(QStringLiteral("Unlock"), this);
    unlockButton->setObjectName(QStringLiteral("unlockButton"));
    unlockButton->setDefault(true);
    // Matches the empty field the dialog opens with; onPasswordChanged enables the button at the
    // first character.
    unlockButton->setEnabled(false);
    buttonRow->addWidget(cancelButton);
    buttonRow->addWidget(unlockButton);
    layout->addLayout(buttonRow);

    connect(passwordEdit, &QLineEdit::textChanged, this, &UnlockDialog::onPasswordChanged);
    connect(passwordEdit, &QLineEdit::returnPressed, this, &QDialog::accept);
    connect(showPasswordCheck, &QCheckBox::toggled, this, &UnlockDialog::onShowPasswordToggled);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(unlockButton, &QPushButton::clicked, this, &QDialog::accept);

    passwordEdit->setFocus();
}

QString UnlockDialog::password() const
{
    return passwordEdit->text();
}

bool UnlockDialog::rememberForSession() const
{
    return rememberCheck->isChecked();
}

int UnlockDialog::autoLockMinutes() const
{
    return autoLockSpin->value();
}

// Counts the failure first and then picks the delay from the new count: failures 1 to 5 return 0,
// the 6th returns 5000, the 7th 10000, and the 8th and later 30000. Call it once per wrong
// password, as a second call would skip a step of the schedule.
int UnlockDialog::recordFailedAttempt()
{
    ++failedAttempts;
    if (failedAttempts <= kFreeAttempts)
        return 0;
    if (failedAttempts == kFreeAttempts + 1)
        return kSixthAttemptDelayMs;
    if (failedAttempts == kFreeAttempts + 2)
        return kSeventhAttemptDelayMs;
    return kLaterAttemptDelayMs;
}

// Starts the schedule over, so the next five failures are free again, and removes the message left
// by the last one.
void UnlockDialog::resetFailedAttempts()
{
    failedAttempts = 0;
    errorLabel->clear();
}

void UnlockDialog::showError(const QString& message)
{
    errorLabel->setText(message);
    errorLabel->setStyleSheet(QStringLiteral("QLabel { color: red; }"));
}

void UnlockDialog::setCapsLockReader(const CapsLockReader* reader)
{
    capsLockReader = reader;
}

// Sees the password field's events before the field does. Handing them on to the base class
// instead of returning true lets the typed character still reach the field. FocusIn is included so
// that Caps Lock already being on shows before the first key is pressed.
bool UnlockDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == passwordEdit && (event->type() == QEvent::KeyPress || event->type() == QEvent::FocusIn))
        checkCapsLock();
    return QDialog::eventFilter(watched, event);
}

// Covers keys that arrive at the dialog itself, for instance when a focused child ignores them;
// the event filter watches only the password field. The base call must stay, because QDialog
// handles Escape and Enter there.
void UnlockDialog::keyPressEvent(QKeyEvent* event)
{
    checkCapsLock();
    QDialog::keyPressEvent(event);
}

void UnlockDialog::onShowPasswordToggled(bool checked)
{
    passwordEdit->setEchoMode(checked ? QLineEdit::Normal : QLineEdit::Password);
}

void UnlockDialog::onPasswordChanged(const QString& text)
{
    unlockButton->setEnabled(!text.isEmpty());
    // Emptying the field leaves a message standing; it goes once the field holds text again.
    if (!text.isEmpty() && !errorLabel->text().isEmpty())
        errorLabel->clear();
}

void UnlockDialog::checkCapsLock()
{
    // The null test must come first, since setCapsLockReader accepts null. Any state other than On
    // hides the warning.
    const bool on = capsLockReader && capsLockReader->capsLockState() == CapsLockReader::State::On;
    if (on) {
        capsLockLabel->setText(kCapsLockText);
        capsLockLabel->show();
    } else {
        capsLockLabel->hide();
    }
}
