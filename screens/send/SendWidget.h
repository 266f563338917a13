#pragma once

#include "AccountListSeen.h"
#include "BalanceTracker.h"
#include "FeeEstimator.h"
#include "RecipientVerdicts.h"
#include "SendFormChecks.h"
#include "SendFlow.h"
#include "SendRoad.h"
#include "SendTransfer.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <optional>

class HeldFundsLine;
class QCheckBox;
class AccountChoiceBox;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QuorvelRpcClient;
class TransactionMonitor;
class WalletDatabase;
class WalletEngine;

// The Send tab: a transfer from one of the engine's accounts, checked as it is
// typed, confirmed, submitted through the backend on a pool thread, then
// recorded in the activity database with its reservations and handed to the
// transaction monitor.
class SendWidget : public QWidget
{
    Q_OBJECT

public:
    SendWidget(WalletEngine* engine, QuorvelRpcClient* rpc, WalletDatabase* database,
               TransactionMonitor* monitor, QWidget* parent = nullptr);
    ~SendWidget() override;

    void clearForm();
    void setRecipientAddress(const QString& address);
    void setAmount(double amount);
    bool validateAddress(const QString& address);
    void clearValidationErrors();
    void showError(const QString& title, const QString& message);
    void showSuccess(const QString& title, const QString& message);

signals:
    void transactionSent(QString txHash);
    void error(QString message);

private slots:
    void onSendClicked();
    void onMaxClicked();
    void onFeeTierChanged(int index);
    void onAddressChanged();
    void onAmountChanged();
    void onAccountChanged(int index);
    void onBalanceUpdated(QString address, Balance balance);
    void onBalanceRead(const QString& address);
    void noteInclusion(const WalletTx& changed);
    void onBaseFeeFetched();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // A rebuild on the account signals, once for each account list the engine holds.
    void refreshOnceAList();
    AccountListSeen accountsSeen;
    void setupUI();
    void addFeeRows(QFormLayout* form, QWidget* box);
    QGroupBox* buildAdvancedGroup(QWidget* box);
    void connectInputs();
    void applyStoredFeeSettings();
    void refreshAccounts();
    void updateRecipientCompleter();
    void updateBalanceLabel();
    // The line beside the balances while a transfer the node no longer holds keeps money
    // back; true when what it says changed.
    bool updateHeldLine();
    void updateFeeDisplay();
    void showFeeLine();
    // True while the tier's price waits for the node (never for a custom fee).
    bool feePending() const;
    FeeEstimator::FeeTier selectedTier() const;
    bool validateInputs();
    bool runChecks(qint64 maxFee);
    SendFormChecks formChecks(qint64 maxFee);
    SendFormChecks::Funds availableFunds(qint64 maxFee) const;
    void showValidationError(const QString& field, const QString& message);
    // The recipient's label as its check left it: valid, invalid, unchecked or checking.
    void showRecipientStatus();
    QString normalizedRecipientAddress() const;
    // True when the recipient's last check could not run: it is asked again.
    bool recheckRecipient();
    QString getCurrentAccountId() const;
    QString getCurrentAccountAddress() const;
    qint64 getAvailableBalance() const;
    // Spendable, capped until the tracker reads the address again.
    qint64 availableOf(const QString& accountId, const QString& address) const;
    // The tracker's amount less the account's reservations.
    qint64 spendable(const QString& accountId, const QString& address) const;
    qint64 selectedMaxFee() const;
    int currentFeeTier() const;
    void updateFeeControls();

    bool authorizeTransferWithPassword();
    std::optional<SendTransfer> transferFromForm(qint64 maxFee) const;
    // The intent the form repeats, if any: an unresolved one Send re-sends, or a paid one
    // whose outcome was reported unknown.
    std::optional<SendIntent> retryCandidate(qint64 maxFee) const;
    // The sent one the node no longer holds whose nonce a send of the form would take, if any.
    std::optional<SendIntent> notHeldCandidate() const;
    // The road's steps with this screen's words and its share of them.
    SendFlow::Screen flowSteps();
    static SendFlow::Form flowForm(const SendTransfer& transfer);
    // The success box, then transactionSent; false when the screen went away meanwhile.
    bool announceSent(const QString& hash);
    // The form's texts at the press of Send, so that once it went out only what was sent
    // is cleared: what the user typed while it was out stays.
    struct PressedTexts
    {
        QString recipient;
        QString amount;
        QStringList optional;   // note, nonce, valid after, valid until, payload
        int feeTier = 0;
    };
    PressedTexts pressedTexts() const;
    // Clears the fields that still hold what `sent` holds.
    void clearSent(const PressedTexts& sent);

    WalletEngine* engine = nullptr;
    QuorvelRpcClient* rpc = nullptr;
    WalletDatabase* database = nullptr;
    TransactionMonitor* monitor = nullptr;
    FeeEstimator* feeEstimator = nullptr;
    AccountChoiceBox* accountCombo = nullptr;
    QString chosenAccountId;   // kept while a lock empties the account list
    QLineEdit* recipientEdit = nullptr;
    QDoubleSpinBox* amountSpin = nullptr;
    QComboBox* feeTierCombo = nullptr;
    QCheckBox* customFeeCheck = nullptr;
    QDoubleSpinBox* customFeeSpin = nullptr;
    QLabel* feeLabel = nullptr;
    QLabel* feeErrorLabel = nullptr;
    QLineEdit* localNoteEdit = nullptr;
    QLineEdit* nonceEdit = nullptr;
    QLineEdit* validAfterEdit = nullptr;
    QLineEdit* validUntilEdit = nullptr;
    QLineEdit* rawPayloadEdit = nullptr;
    QPushButton* maxButton = nullptr;
    QPushButton* sendButton = nullptr;
    QLabel* balanceLabel = nullptr;
    HeldFundsLine* heldLabel = nullptr;
    QLabel* addressStatusLabel = nullptr;
    QLabel* errorLabel = nullptr;
    QLabel* feeWarningLabel = nullptr;
    QLabel* statusLabel = nullptr;

    RecipientVerdicts verdicts{engine};
    // The road's steps for this tab; from the press of Send until the transfer is
    // recorded and handed off (or refused) it is busy: the checks stay false and a
    // second press is ignored.
    QPointer<SendFlow> sendFlow;
    bool destroying = false;
    // The account change of construction has left the fee line and the checks to the first show.
    bool firstCheckPending = false;
    // Outgoing rows seen in a block, so a later confirmation count is no new inclusion.
    QSet<QString> inBlock;
    // Per address, the most Available shows until the tracker reads the address again:
    // what it was before an inclusion released a reservation the tracker's amount may
    // not count yet.
    QHash<QString, qint64> capUntilRead;
    PressedTexts pressed;
};
