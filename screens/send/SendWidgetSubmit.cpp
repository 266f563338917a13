// The Send tab's submission: confirmation, intent row, pool task, recording of the outcome, re-send.
#include "SendWidget.h"

#include "Money.h"
#include "Prompt.h"
#include "RecentRecipients.h"
#include "SafeNumbers.h"
#include "ScreensLogging.h"
#include "SendIntents.h"
#include "TransactionMonitor.h"
#include "TransactionStates.h"
#include "TransferPasswordCheck.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"
#include "WalletSecuritySettings.h"

#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

namespace {

// Without a database there is no intent row: the attempt alone says what became of the transfer.
SendRoad::Recorded unrecorded(const SendAttempt& attempt)
{
    SendRoad::Recorded done;
    done.verdict = attempt.outcome == SendAttempt::Outcome::Sent      ? SendRoad::Verdict::Sent
        : attempt.outcome == SendAttempt::Outcome::Unknown ? SendRoad::Verdict::Unknown
                                                           : SendRoad::Verdict::NotSent;
    done.hash = attempt.txHash;
    done.message = attempt.error.trimmed().isEmpty() ? QStringLiteral("The transaction was not admitted by the node.")
                                                     : attempt.error.trimmed();
    return done;
}

} // namespace

std::optional<SendTransfer> SendWidget::transferFromForm(qint64 maxFee) const
{
    const Money::ParseResult amount = Money::parse(amountSpin->cleanText());
    if (!amount.ok)
        return std::nullopt;
    SendTransfer transfer;
    transfer.accountId = getCurrentAccountId();
    transfer.fromAddress = getCurrentAccountAddress();
    transfer.toAddress = normalizedRecipientAddress();
    transfer.amount = amount.units;
    transfer.maxFee = maxFee;
    transfer.feeReserve = SendTransfer::reserveFor(maxFee);
    auto optionalNumber = [](const QLineEdit* edit) { return SendTransfer::wholeNumber(edit->text().trimmed()); };
    transfer.nonce = optionalNumber(nonceEdit);
    transfer.validAfter = optionalNumber(validAfterEdit);
    transfer.validUntil = optionalNumber(validUntilEdit);
    transfer.dataHex = rawPayloadEdit->text().trimmed();
    return transfer;
}

bool SendWidget::authorizeTransferWithPassword()
{
    if (!WalletSecuritySettings::sendRequiresTransferPassword())
        return true;
    QPointer<SendWidget> self(this);
    const auto answer = TransferPasswordCheck::ask(this, QStringLiteral("Enter transfer password to send QVL:"));
    if (!self || answer == TransferPasswordCheck::Answer::Cancelled)
        return false;
    if (answer == TransferPasswordCheck::Answer::Accepted)
        return true;
    showError(QStringLiteral("Authorization Failed"), QStringLiteral("Transfer password is incorrect."));
    return false;
}

std::optional<SendIntent> SendWidget::retryCandidate(qint64 maxFee) const
{
    const std::optional<SendTransfer> transfer = database ? transferFromForm(maxFee) : std::nullopt;
    if (!transfer)
        return std::nullopt;
    return SendRoad::retryOf(database, transfer->accountId, QStringLiteral("send_transaction"), transfer->request());
}

bool SendWidget::confirmTransfer(const SendTransfer& transfer, bool retry)
{
    QPointer<SendWidget> self(this);
    if (!authorizeTransferWithPassword() || !self)
        return false;
    // A new transfer beside one that may have gone out pays twice if both did: ask first.
    if (!retry && !SendRoad::unresolved(database, transfer.accountId).isEmpty()
        && Prompt::current()->question(this, SendRoad::unresolvedTitle(), SendRoad::unresolvedText(),
                                       QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            != QMessageBox::Yes)
        return false;
    return self
        && Prompt::current()->question(this, QStringLiteral("Confirm Transaction"), transfer.confirmationText(),
                                       QMessageBox::Yes | QMessageBox::No)
            == QMessageBox::Yes;
}

void SendWidget::onSendClicked()
{
    if (sendBusy || sendTask.isRunning())
        return;
    // A recipient whose check could not run is checked again, not sent to.
    if (recheckRecipient())
        return;
    QPointer<SendWidget> self(this);
    // One fee for the checks, the question, the request and the reservation:
    // the one the fee line shows.
    const qint64 maxFee = selectedMaxFee();
    if (!runChecks(maxFee))
        return;
    std::optional<SendTransfer> transfer = transferFromForm(maxFee);
    if (!transfer)
        return;
    std::optional<SendIntent> retry = retryCandidate(maxFee);
    if (retry && SendRoad::isOnNode(database, *retry)) {
        // Its outcome was reported unknown and it has since been paid: the same again
        // only when the user says so.
        if (!confirmPayingAgain(*retry) || !self)
            return;
        retry.reset();
    }
    if (retry) {
        // The same transfer again: its own fee, as first confirmed and reserved.
        const QJsonObject stored = SendRoad::requestOf(*retry);
        transfer->maxFee = SafeNumbers::jsonToInt64(stored.value(QStringLiteral("max_fee")), false).value_or(0);
        transfer->feeReserve = SendTransfer::reserveFor(transfer->maxFee);
    }
    sendBusy = true;
    sendButton->setEnabled(false);
    const bool go = confirmTransfer(*transfer, retry.has_value());
    if (!self)
        return;
    if (!go) {
        sendBusy = false;
        validateInputs();
        return;
    }
    startSend(*transfer, retry);
}

bool SendWidget::confirmPayingAgain(const SendIntent& paid)
{
    QPointer<SendWidget> self(this);
    const QString hash = SendRoad::rowOf(database, paid);
    const auto answer = Prompt::current()->question(this, SendRoad::paidTitle(), SendRoad::paidText(hash),
                                                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (!self)
        return false;
    SendRoad::forgetUnknownOutcome(database, paid);
    if (answer == QMessageBox::Yes)
        return true;
    clearForm();
    statusLabel->setText(QStringLiteral("Already paid: %1").arg(hash));
    validateInputs();
    return false;
}

void SendWidget::startSend(const SendTransfer& transfer, std::optional<SendIntent> retry)
{
    QJsonObject request = transfer.request();
    std::optional<SendIntent> intent = retry;
    // The questions waited in a local event loop: the monitor may have settled it meanwhile.
    if (intent && SendRoad::isOnNode(database, *intent)) {
        sendBusy = false;
        reportAlreadySent(*intent);
        return;
    }
    if (intent && !SendIntents::isUnresolvedState(database->getTransaction(intent->txid).state))
        intent.reset();   // settled as never sent: this is a new transfer
    if (intent) {
        if (!SendRoad::beginAttempt(database, *intent)) {
            reportSendFailure(QStringLiteral("Recording the attempt in the activity database failed, so it was not "
                                             "sent again."));
            finishSend();
            return;
        }
        request = SendRoad::requestOf(*intent);
    } else if (database) {
        // Durable before it leaves: the nonce fixed, the row and its reservation written.
        QString error;
        QPointer<SendWidget> self(this);
        intent = SendRoad::writeNew(database, rpc, transfer.figures(), transfer.fromAddress,
                                    QStringLiteral("send_transaction"), request, transfer.nonce, &error);
        if (!self)
            return;
        if (!intent) {
            reportSendFailure(error);
            finishSend();
            return;
        }
        request = SendRoad::requestOf(*intent);
    }
    statusLabel->setText(QStringLiteral("Submitting transaction..."));
    WalletEngine* const task = engine;
    sendTask.run([task, request]() { return task->sendThroughBackend(QStringLiteral("send_transaction"), request); },
                 [this, transfer, intent](SendAttempt attempt) { handleSendFinished(transfer, intent, attempt); });
}

void SendWidget::reportSendFailure(const QString& message)
{
    showError(QStringLiteral("Send Failed"), message);
    statusLabel->setText(QStringLiteral("Transaction failed."));
}

QString SendWidget::withHeldNonce(const QString& message, const SendTransfer& transfer,
                                  const std::optional<SendIntent>& intent) const
{
    if (!intent)
        return message;
    const int depth = monitor ? monitor->confirmationThreshold() : 10;
    const QString held = SendRoad::heldNonceText(database, transfer.accountId, intent->nonce, depth);
    return held.isEmpty() ? message : message + QStringLiteral("\n\n") + held;
}

void SendWidget::reportAlreadySent(const SendIntent& intent)
{
    // The earlier attempt reached the node after all: nothing is sent again.
    SendRoad::forgetUnknownOutcome(database, intent);
    const QString hash = SendRoad::rowOf(database, intent);
    if (!announceSent(hash))
        return;
    clearForm();
    statusLabel->setText(QStringLiteral("Submitted: %1").arg(hash));
    updateBalanceLabel();
    validateInputs();
}

void SendWidget::reportUnknownOutcome(const QString& details)
{
    QPointer<SendWidget> self(this);
    Prompt::current()->warning(this, SendRoad::unknownTitle(), SendRoad::unknownText(details), QMessageBox::Ok);
    if (!self)
        return;
    // The form keeps the transfer, so Send re-sends this same one.
    statusLabel->setText(SendRoad::unknownStatus());
    showFollowedOutcome();   // the monitor may have settled it while the box was up
    finishSend();
}

void SendWidget::handleSendFinished(const SendTransfer& transfer, const std::optional<SendIntent>& intent,
                                    const SendAttempt& attempt)
{
    const SendRoad::Recorded done = intent ? SendRoad::record(database, *intent, attempt) : unrecorded(attempt);
    if (done.verdict != SendRoad::Verdict::NotSent)
        RecentRecipients::remember(transfer.toAddress);
    // While the screen is going away nothing is shown and no local loop runs; the
    // monitor takes the recorded row up when it next starts.
    if (destroying)
        return;
    if (done.verdict == SendRoad::Verdict::NotSent) {
        qCWarning(lcScreens) << "Send failed:" << done.message;
        reportSendFailure(withHeldNonce(done.message, transfer, intent));
        finishSend();
        return;
    }
    updateRecipientCompleter();
    if (done.verdict == SendRoad::Verdict::Unknown) {
        qCWarning(lcScreens) << "Send outcome unknown:" << attempt.txHash << done.message;
        if (intent)
            followUnknown(*intent);
        reportUnknownOutcome(done.message);
        return;
    }

    const QString hash = done.hash;
    QPointer<SendWidget> self(this);
    if (monitor && done.recorded) {
        monitor->trackTransaction(hash, TxDirection::kOut);
        if (!self)
            return;
    }
    if (!done.recorded) {
        reportRecordingFailure(hash, done.message);
        return;
    }

    statusLabel->setText(QStringLiteral("Submitted: %1").arg(hash));
    if (!announceSent(hash))
        return;
    clearForm();
    updateBalanceLabel();
    finishSend();
}

bool SendWidget::announceSent(const QString& hash)
{
    QPointer<SendWidget> self(this);
    showSuccess(QStringLiteral("Transaction Sent"), hash);
    if (!self)
        return false;
    emit transactionSent(hash);
    return !self.isNull();
}

void SendWidget::reportRecordingFailure(const QString& hash, const QString& reason)
{
    QPointer<SendWidget> self(this);
    showError(QStringLiteral("Recording Failed"),
              QStringLiteral("The transaction %1 was sent, but recording it in the activity database failed: %2")
                  .arg(hash, reason));
    if (!self)
        return;
    // The transfer went out: the form is cleared so it is not sent twice by mistake.
    clearForm();
    statusLabel->setText(QStringLiteral("Sent but not recorded: %1").arg(hash));
    finishSend();
}

void SendWidget::finishSend()
{
    sendBusy = false;
    validateInputs();
}
