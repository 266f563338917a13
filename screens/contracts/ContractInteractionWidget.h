#pragma once

#include "AccountListSeen.h"
#include "CallDataPreview.h"
#include "PoolTask.h"
#include "SendFlow.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

class QCheckBox;
class AccountChoiceBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QuorvelRpcClient;
class TransactionMonitor;

// The Contracts tab: read or write a contract through the backend, from an
// ABI with a method and JSON arguments, or from raw call data; shows a live
// calldata preview and remembers the last contracts used.
class ContractInteractionWidget : public QWidget
{
    Q_OBJECT
public:
    ContractInteractionWidget(WalletEngine* engine, QWidget* parent = nullptr);
    ~ContractInteractionWidget() override;

    // Writes then go the road of a send: recorded before they leave, settled by the
    // monitor when their outcome is unknown. Without it they are only shown.
    void setSendRoad(QuorvelRpcClient* rpc, WalletDatabase* database, TransactionMonitor* monitor);

    // What a read or write task hands back: the backend's result (empty on
    // failure) with that task's own failure text.
    struct CallOutcome
    {
        QJsonObject result;
        QString error;
    };
    // The form as read for one call.
    struct CallForm
    {
        bool write = false;
        bool raw = false;
        QString address;
        QString signer;
        QString payload;
        QString method;
        QJsonArray abi;
        QJsonValue args;
        int chainId = 0;
        bool hasMaxFee = false;
        qint64 maxFee = 0;
    };

private slots:
    void refreshWallets();
    void updateMethodList();
    void updatePreview();
    void onReadClicked();
    void onWriteClicked();

private:
    // A rebuild on the account signals, once for each account list the engine holds.
    void refreshOnceAList();
    AccountListSeen accountsSeen;
    enum class Output { Empty, Preview, Result };

    void setupUi();
    void buildForm(QFormLayout* form);
    using Finished = void (ContractInteractionWidget::*)(const CallOutcome&, const QString&);
    void startCall(PoolTask<CallOutcome>& task, const CallForm& form, Finished finished);
    // The backend request of a read or write of `form`.
    QJsonObject requestOf(const CallForm& form) const;
    void handleReadFinished(const CallOutcome& outcome, const QString& address);
    void handleWriteFinished(const CallOutcome& outcome, const QString& address);
    // A failure's box, or the result shown and its contract remembered.
    bool showCallResult(const CallOutcome& outcome, const QString& address, const QString& failureTitle,
                        const QString& failureText);
    void showResult(const QJsonObject& result);
    void rememberContract(const QString& address);
    void chooseRecentContract(int index);
    void showOutput(const QString& text, Output kind);
    // The preview's text, unless a read's or write's result is shown.
    void showPreview(const QString& text);
    void clearPreview(const QString& reason);
    // The checks shared by Read and Write; false after showing the first failing one.
    bool readForm(CallForm* form);
    bool readAbiCall(CallForm* form);
    // The transfer password when it is required; false when it was not given.
    bool askTransferPassword();
    // A write shown only: the password, then the confirmation.
    bool authorizeWrite(const CallForm& form);
    // A write on the road of a send, as the flow takes it.
    SendFlow::Screen flowSteps();
    SendFlow::Form flowForm(const CallForm& form, const QString& callData);
    // An ABI write carries the call data of this very call: it goes on once that is encoded.
    void submitWhenEncoded(const CallForm& form);
    // From the press of Write until that write has ended, however: what it signs is what the
    // form shows.
    void setCallInputsLocked(bool locked);

    WalletEngine* engine = nullptr;
    QuorvelRpcClient* rpc = nullptr;
    WalletDatabase* database = nullptr;
    TransactionMonitor* monitor = nullptr;
    bool destroying = false;
    QComboBox* recentCombo = nullptr;
    QLineEdit* addressEdit = nullptr;
    QPlainTextEdit* abiEdit = nullptr;
    QComboBox* methodCombo = nullptr;
    QPlainTextEdit* argsEdit = nullptr;
    QCheckBox* rawModeCheck = nullptr;
    QLineEdit* rawPayloadEdit = nullptr;
    AccountChoiceBox* walletCombo = nullptr;
    QString chosenSigner;   // the signer's address, kept while a lock empties the list
    QLineEdit* chainIdEdit = nullptr;
    QLineEdit* maxFeeEdit = nullptr;
    QPlainTextEdit* outputView = nullptr;
    QPushButton* readButton = nullptr;
    QPushButton* writeButton = nullptr;
    QLabel* statusLabel = nullptr;
    QPointer<SendFlow> writeFlow;
    bool writeOut = false;
    CallDataPreview preview{engine};
    PoolTask<CallOutcome> readWatcher{this, PoolTaskKind::Read};
    PoolTask<CallOutcome> writeWatcher{this};
    Output output = Output::Empty;
};
