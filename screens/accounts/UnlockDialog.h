#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QEvent;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class CapsLockReader;

// A modal dialog for the wallet password, with a Caps Lock warning and a
// schedule of delays after failed attempts. It verifies nothing: the caller
// reads the answers and applies the delays.
class UnlockDialog : public QDialog
{
    Q_OBJECT
public:
    explicit UnlockDialog(QWidget* parent = nullptr);
    ~UnlockDialog() override;

    QString password() const;
    bool rememberForSession() const;
    int autoLockMinutes() const;

    // Milliseconds the caller should wait before the next attempt.
    int recordFailedAttempt();
    void resetFailedAttempts();
    void showError(const QString& message);

    // Not owned; null shows no warning. The platform's reader by default.
    void setCapsLockReader(const CapsLockReader* reader);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void onShowPasswordToggled(bool checked);
    void onPasswordChanged(const QString& text);

private:
    void setupUi();
    void checkCapsLock();

    QLineEdit* passwordEdit = nullptr;
    QLabel* capsLockLabel = nullptr;
    QLabel* errorLabel = nullptr;
    QPushButton* unlockButton = nullptr;
    QPushButton* cancelButton = nullptr;
    QCheckBox* showPasswordCheck = nullptr;
    QCheckBox* rememberCheck = nullptr;
    QSpinBox* autoLockSpin = nullptr;
    int failedAttempts = 0;
    const CapsLockReader* capsLockReader = nullptr;
};
