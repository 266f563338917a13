#pragma once

#include "AccountListSeen.h"
#include "BalanceTracker.h"
#include "PoolTask.h"
#include "ReceiveQrService.h"

#include <QImage>
#include <QString>
#include <QWidget>

#include <memory>

class AccountChoiceBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;
class QTimer;
class WalletEngine;

// The Receive tab: an account's address and balance, and a payment QR of the
// address with an optional amount and memo, rendered on the pool 150 ms after
// the last change and only while the tab is shown.
class ReceiveWidget : public QWidget
{
    Q_OBJECT

public:
    ReceiveWidget(WalletEngine* engine, QWidget* parent, std::shared_ptr<ReceiveQrService> service);
    ~ReceiveWidget() override;

public slots:
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    void onAccountChanged(int index);
    void onCopyClicked();
    void onSaveQrClicked();
    void onBalanceUpdated(const QString& address, const Balance& balance);
    void scheduleQrGeneration();
    void startQrGeneration();

private:
    // A rebuild on the account signals, once for each account list the engine holds.
    void refreshOnceAList();
    AccountListSeen accountsSeen;
    void setupUi();
    void buildContents(QWidget* page);
    void updateAccounts();
    void updateAddress();
    void updateBalance();
    QString formatBalance(quint64 amount) const;
    void onQrGenerationFinished(const ReceiveQrResult& result);
    void applyQrResult(const ReceiveQrResult& result);
    QString currentAccountId() const;
    bool hasSelectableAccount() const;

    WalletEngine* engine;
    std::shared_ptr<ReceiveQrService> qrService;
    AccountChoiceBox* accountCombo = nullptr;
    QLabel* addressLabel = nullptr;
    QLabel* qrCodeLabel = nullptr;
    QLabel* qrStatusLabel = nullptr;
    QPushButton* copyButton = nullptr;
    QPushButton* saveQrButton = nullptr;
    QLineEdit* amountEdit = nullptr;
    QLineEdit* messageEdit = nullptr;
    QLabel* balanceLabel = nullptr;
    QTimer* qrDebounceTimer = nullptr;
    PoolTask<ReceiveQrResult> qrWatcher;
    QString chosenAccountId;   // kept while a lock shows a placeholder
    QImage qrImage;
    QString qrPayload;
    quint64 qrGeneration = 0;
    quint64 qrRequestedGeneration = 0;
    bool qrPending = false;
};
