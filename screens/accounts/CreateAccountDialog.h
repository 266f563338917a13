#pragma once

#include <QDialog>
#include <QString>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class WalletEngine;

// Creates one account on the engine: a label and a signature scheme. Unlocks
// a locked store itself, and closes itself shortly after a success.
class CreateAccountDialog : public QDialog
{
    Q_OBJECT
public:
    CreateAccountDialog(WalletEngine* engine, QWidget* parent = nullptr);
    ~CreateAccountDialog() override;

    QString createdAddress() const { return m_createdAddress; }
    int algorithmId() const;
    QString accountLabel() const;

private slots:
    void onCreateClicked();
    void onAccountCreated();

private:
    void setupUi();
    void fillAlgorithms();
    QString suggestLabel() const;
    bool unlockIfLocked();
    void setBusy(bool busy);

    WalletEngine* engine = nullptr;
    QLineEdit* labelEdit = nullptr;
    QComboBox* algorithmCombo = nullptr;
    QLabel* statusLabel = nullptr;
    QProgressBar* progressBar = nullptr;
    QLabel* addressLabel = nullptr;
    QPushButton* createButton = nullptr;
    QPushButton* cancelButton = nullptr;
    // The short delay before the blocking creation; stopped when the dialog
    // is rejected in between, so a cancelled dialog creates nothing.
    QTimer* createTimer = nullptr;
    QString m_createdAddress;
};
