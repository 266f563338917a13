#pragma once

#include "PoolTask.h"
#include "SendAttempts.h"
#include "SendNodeReads.h"
#include "SendRoad.h"

#include <QJsonObject>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QLabel;
class SendStatusLine;
class QWidget;
class QuorvelRpcClient;
class TransactionMonitor;
class WalletDatabase;
class WalletEngine;

// The steps of a transfer or a contract write from a screen's button to its outcome, in
// one order for every screen: the repeat it may be and the paid question (or, for a sent
// one adrift, whether to give the node that same transfer again), the transfer password,
// the question about an unresolved earlier one (or the one it replaces), the
// confirmation with the figures that will be signed, the intent with its reservation, the
// backend on the pool, the recorded outcome and the status line that follows an unknown
// one. No step waits for the node in a local event loop: each goes on from its reply.
// After every wait (a box, a reply, the backend) the intents the press acts on are read
// again by key, as the monitor may have settled or renamed them meanwhile. A screen owns
// one and hands it its form and its words.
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
        WalletTx row;                 // recipient and amount of the row; the fee is the flow's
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
        SendRoadWords words;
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
        // The screen let the form spend what a sent transfer the node no longer holds keeps
        // reserved, as a send past its question takes its nonce. Another transfer holds that
        // nonce on the node, so this one does not: true when the form is paid all the same.
        std::function<bool(const Form& form)> paysWithoutNotHeld;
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
    // A backend child of this flow is out: its outcome must be recorded before the wallet ends.
    bool isSending() const { return task.isRunning(); }
    // Confirmed by the user, and nothing of it written or signed yet: waiting for the node's
    // numbers it is signed with, or confirmed as the wallet closed. A close drops it, and the
    // user must hear so.
    bool isConfirmedNotSent() const { return readingToSend || confirmedAtClose; }
    // Its confirmation box is up, or its answer still on the way back through a local loop.
    bool isConfirming() const { return confirming; }
    // What it sends, in its screen's words ("transfer", "contract write").
    const QString& noun() const { return steps.words.noun; }
    // The line of a followed send as stored now: the node's mark on one it no longer holds
    // changes no row, so the screen asks when it sees the mark change.
    void refreshLine();
    // The wallet is closing: the outcome of a send still out is recorded when it comes,
    // with nothing shown and no box, and no new step starts. Nothing is waited for here.
    void closeQuietly() { destroying = true; }

private:
    // What one press acts on; intents are held by key and read again after each wait.
    struct Press
    {
        Form form;
        std::optional<SendIntent> retry;       // the unresolved one it sends again
        bool retryAdrift = false;              // ... a sent one adrift, the same transfer again
        std::optional<SendIntent> paidAgain;   // found paid, and paid again on purpose
        std::optional<SendIntent> replaced;    // the earlier one whose nonce it takes
        // The replaced one was sent and the node no longer holds it; its nonce was chosen
        // by the question, not typed (the typed one, if any, is kept here).
        bool replacesNotHeld = false;
        std::optional<qint64> typedNonce;
        // The sent one the node no longer holds whose nonce the form would take, as the
        // screen counted it; the node's pending nonce, once read for the nonce.
        std::optional<SendIntent> notHeldAtPress;
        std::optional<qint64> nodePendingNonce;
    };

    // The steps, each going on from the one before.
    void askFirst();
    void askAboutEarlier();
    void readBaseFee();
    void askToConfirm();
    void send();
    void writeAndSend(const SendNodeReads::Numbers& numbers);
    void runBackend(const std::optional<SendIntent>& intent, const QJsonObject& request);
    void finished(const std::optional<SendIntent>& intent, const SendAttempt& attempt);

    bool askPayingAgain(const SendIntent& paid);
    // The same details as one whose nonce was used by a transfer the node never showed.
    bool askMaybePaid(const SendIntent& earlier);
    // The same details as a sent one adrift: that transfer, given to the node again.
    bool askSendingAgain(const SendIntent& adrift);
    // Asks about an earlier one; No ends the press, the line saying what that one is now.
    bool askOrEnd(const QString& title, const QString& text);
    bool askAboutUnresolved();
    // The sent one the node no longer holds that this send would wait behind, if any.
    bool askAboutNotHeld();
    // False (and told) when the form was paid with what such a one holds, whose nonce it no longer takes.
    bool paidWithoutNotHeld();
    // What became of the replaced one while the press waited; true when that ended it.
    bool replacedMeanwhile();
    void signAtFee(std::optional<qint64> maxFee);
    // After a wait: false when the flow stops (going away, or the store was locked).
    bool stillWanted();
    // The press's intents as stored now; true when that ended the press (what it would
    // send reached the node meanwhile, and was reported).
    bool settledMeanwhile();

    // `intent`: the one it sent, which the line then follows.
    void reportSent(const SendRoad::Recorded& done, const QJsonObject& result, const std::optional<SendIntent>& intent);
    void reportAlreadySent(const SendIntent& intent);
    // `followedKey`: the intent the line now follows, if any.
    void reportUnknown(const SendRoad::Recorded& done, const QString& followedKey);
    // The attempt was the transfer `hash`, already a row: nothing of its own went out.
    // `again`: the row is the one the node no longer held, whose place it was to take.
    void reportSameTransfer(const QString& hash, const std::optional<SendIntent>& again);
    void reportFailure(const QString& text);
    void reportRecordingFailure(const QString& hash, const QString& reason);
    void end();
    int finalityDepth() const;
    // The monitor's, whose resolver must leave these sends alone; without one, the flow's own.
    SendAttempts* attempts();

    QPointer<QWidget> screen;
    WalletEngine* engine = nullptr;
    SendStatusLine* line = nullptr;   // the status line, and the sends it follows
    Screen steps;
    QuorvelRpcClient* rpc = nullptr;
    WalletDatabase* database = nullptr;
    TransactionMonitor* monitor = nullptr;
    bool busy = false;
    bool destroying = false;
    bool readingToSend = false;
    bool confirming = false;
    bool confirmedAtClose = false;
    PoolTask<SendAttempt> task{this};
    SendAttempts ownAttempts;
    Press press;
};
