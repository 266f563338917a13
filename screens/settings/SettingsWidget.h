#pragma once

#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

// The "Settings" tab: the fixed hosted network, the explorer URL, polling
// interval and RPC timeout, the transfer password and its two switches, and
// the effective configuration as JSON. Only Save and the password flows
// write the settings store.
class SettingsWidget : public QWidget
{
    Q_OBJECT
public:
    SettingsWidget(const QString& walletFile, const QString& dataDir, QWidget* parent = nullptr);
    ~SettingsWidget() override;

    // The store's file and folder once start-up has opened it (the screen is built before).
    void setStorePaths(const QString& walletFile, const QString& dataDir);

signals:
    void settingsApplied(QString explorerUrl, int pollIntervalMs, int timeoutMs);

private slots:
    void onSaveClicked();
    void onDefaultsClicked();
    void onExportClicked();
    void onImportClicked();
    void onSetTransferPasswordClicked();
    void onClearTransferPasswordClicked();
    void updateEffectiveConfig();

private:
    void setupUi();
    void load();
    void refreshSecurityState();
    bool validate(QString& error) const;
    bool authorizeSwitchOff();
    bool checkCurrentPassword(const QString& title);
    QString askPassword(const QString& title, const QString& label, bool* ok);

    QString walletFile;
    QString dataDir;
    QLabel* networkLabel = nullptr;
    QLabel* rpcEndpointLabel = nullptr;
    QLineEdit* explorerUrlEdit = nullptr;
    QSpinBox* pollIntervalSpin = nullptr;
    QSpinBox* timeoutSpin = nullptr;
    QLabel* walletFileLabel = nullptr;
    QLabel* dataDirLabel = nullptr;
    QLabel* securityStatusLabel = nullptr;
    QCheckBox* requirePasswordCheck = nullptr;
    QCheckBox* encryptionCheck = nullptr;
    QPlainTextEdit* configView = nullptr;
    QPushButton* saveButton = nullptr;
    QPushButton* defaultsButton = nullptr;
    QPushButton* exportButton = nullptr;
    QPushButton* importButton = nullptr;
    QPushButton* setPasswordButton = nullptr;
    QPushButton* clearPasswordButton = nullptr;
};
