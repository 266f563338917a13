#pragma once

#include "PoolTask.h"
#include "SendAttempts.h"
#include "SendRoad.h"

#include <QJsonObject>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QWidget;
class QuorvelRpcClient;
class TransactionMonitor;
class WalletDatabase;
class WalletEngine;

// The steps of a transfer or a contract write from a screen's button to its outcome, in
// one order for every screen: the repeat it may be and the paid question, the transfer
// password, the question about an unresolved earlier one (or the one it replaces), the
// confirmation with the figures that will be signed, the intent with its reservation, the
// backend on the pool, the recorded outcome and the status line that follows an unknown
// one. A screen owns one and hands it its form and its words.
class SendFlow : public QObject
{
    Q_OBJECT

public:
    // One press of the screen's button, as its form reads.
    struct Form
    {
        QString accountId;
        QString fromAddress;
        QString operation;            // "send_transaction" or "contract_write"
        QJsonObject request;
        WalletTx figures;             // recipient and amount of the row; the fee is the flow's
        // Per gas; none typed: the node's base fee is read, then signed and reserved.
        std::optional<qint64> maxFee;
        std::optional<qint64> nonce;  // typed on purpose
        QString callData;             // what a contract write's transfer carries, where known
        // The confirmation's text for the fee per gas that will be signed (none: an older
        // stored request that names none); `repeat` when it is the same one sent again.
        std::function<QString(std::optional<qint64> maxFee, bool repeat)> confirmation;
    };

    // The screen's words and its share of the steps; a step left empty does nothing.
    struct Screen
    {
        SendRoad::Words words;
        QString confirmTitle;
        QMessageBox::StandardButton confirmDefault = QMessageBox::NoButton;
        QString failedTitle;
        QString failedLead;   // put before a failure's text, may be empty
        std::function<bool()> authorize;   // the transfer password; false stops
        std::function<void(const QString& title, const QString& text)> showFailure;
        // The success box for a sent one (the backend's result, empty when it was found on
        // the node instead); false when the screen went away meanwhile.
        std::function<bool(const Form& form, const QString& hash, const QJsonObject& result)> showSent;
        // A form that must not send the same again by mistake.
        std::function<void()> clearForm;
        // It may have gone out: called even while the screen is going away.
        std::function<void(const Form&)> mayHaveGone;
        // The flow has ended, however.
        std::function<void()> settled;
    };

    SendFlow(QWidget* screen, WalletEngine* engine, QLabel* statusLabel, Screen steps);
    ~SendFlow() override;

    // Without a database the attempt alone says what became of it, and nothing is followed.
    void setRoad(QuorvelRpcClient* rpc, WalletDatabase* database, TransactionMonitor* monitor);

    // From the press until the outcome is shown: a second press is ignored.
    bool isBusy() const { return busy || task.isRunning(); }
    void submit(Form form);
    // The screen is going away: a send that may have gone out is recorded now, nothing shown.
    void finishNow();

private:
    bool ask(Form& form, std::optional<SendIntent>* retry, std::optional<SendIntent>* paidAgain);
    bool askPayingAgain(const SendIntent& paid);
    bool askBeside(const Form& form);
    bool readBaseFee(Form& form);
    void adopt(Form& form, std::optional<qint64> maxFee) const;
    void start(const Form& form, std::optional<SendIntent> retry, const std::optional<SendIntent>& paidAgain);
    void finished(const Form& form, const std::optional<SendIntent>& intent, const SendAttempt& attempt);
    void reportSent(const Form& form, const SendRoad::Recorded& done, const QJsonObject& result);
    void reportAlreadySent(const Form& form, const SendIntent& intent);
    void reportUnknown(const SendRoad::Recorded& done);
    void reportFailure(const QString& text);
    void reportRecordingFailure(const QString& hash, const QString& reason);
    void end();
    int finalityDepth() const;
    // The monitor's, whose resolver must leave these sends alone; without one, the flow's own.
    SendAttempts* attempts();

    void follow(const SendIntent& intent);
    void followOutcome(const WalletTx& changed);
    void trackFollowedRow(const WalletTx& changed);
    void showFollowedOutcome();

    QPointer<QWidget> screen;
    WalletEngine* engine = nullptr;
    QLabel* status = nullptr;
    Screen steps;
    QuorvelRpcClient* rpc = nullptr;
    WalletDatabase* database = nullptr;
    TransactionMonitor* monitor = nullptr;
    QMetaObject::Connection following;
    bool busy = false;
    bool destroying = false;
    PoolTask<SendAttempt> task{this};
    SendAttempts ownAttempts;

    // The last send this screen reported as possibly sent, while the status line still
    // shows what became of it.
    struct Followed
    {
        QString key;
        QString accountId;
        QString txid;          // the placeholder until the hash is known
        qint64 createdAt = 0;  // the row's first sighting, kept across the rename
        QString shown;         // the status text last set for it
    };
    Followed followed;
};
