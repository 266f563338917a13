// The Send tab's submission: the form and the words it hands to the road's flow.
#include "SendWidget.h"

#include "Money.h"
#include "NotHeldQuestion.h"
#include "Prompt.h"
#include "RecentRecipients.h"
#include "SafeNumbers.h"
#include "TransferPasswordCheck.h"
#include "WalletSecuritySettings.h"

#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

// Turns the form into a transfer and hands it to the flow that confirms and submits it. A press of
// Send takes the fee once, runs the checks, reads the fields into a SendTransfer, saves their
// texts and passes the flow a Form; the flow then calls back through the Screen steps for the
// password, the messages and the clearing. The balance checks read the fields the same way to find
// an earlier transfer this one would repeat. An amount that does not parse gives no transfer, so
// callers test the result first.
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
    // The widget can be destroyed while the prompt is open, so self is tested before showError
    // uses it. A cancelled prompt also refuses the send, but without a message.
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
    // The operation name and the request must be built as flowForm builds them, or a repeat of an
    // earlier send would not be matched to its intent.
    return SendRoad::retryOf(database, transfer->accountId, QStringLiteral("send_transaction"), transfer->request());
}

// Needs only the account and the nonce field, so it can find a holder even while the amount does
// not parse and retryCandidate finds nothing.
std::optional<SendIntent> SendWidget::notHeldCandidate() const
{
    const std::optional<SendIntents::NonceHolder> earlier = NotHeldQuestion::blocking(
        database, getCurrentAccountId(), SendTransfer::wholeNumber(nonceEdit->text().trimmed()));
    return earlier ? std::optional<SendIntent>(earlier->intent) : std::nullopt;
}

SendFlow::Screen SendWidget::flowSteps()
{
    SendFlow::Screen steps;
    steps.confirmTitle = QStringLiteral("Confirm Transaction");
    steps.failedTitle = QStringLiteral("Send Failed");
    steps.authorize = [this]() { return authorizeTransferWithPassword(); };
    steps.showFailure = [this](const QString& title, const QString& text) { showError(title, text); };
    steps.showSent = [this](const SendFlow::Form&, const QString& hash, const QJsonObject&) {
        return announceSent(hash);
    };
    steps.clearForm = [this]() {
        clearSent(pressed);
        updateBalanceLabel();
    };
    steps.mayHaveGone = [this](const SendFlow::Form& form) {
        RecentRecipients::remember(form.row.toAddress);
        // The completer is left alone once the widget is being torn down; the recipient is
        // remembered either way.
        if (!destroying)
            updateRecipientCompleter();
    };
    // The checks keep Send disabled while the flow is busy, so they run again at its end to let
    // the button back on.
    steps.settled = [this]() { validateInputs(); };
    steps.paysWithoutNotHeld = [this](const SendFlow::Form& form) {
        // Unlike availableFunds, this adds back nothing an earlier transfer holds: an amount of
        // 700 with a fee of 300 needs 1000 available, and 999 is refused.
        const qint64 total = SafeNumbers::saturatingAdd(form.row.amount, form.row.fee);
        return availableOf(form.accountId, form.fromAddress) >= total;
    };
    return steps;
}

SendFlow::Form SendWidget::flowForm(const SendTransfer& transfer)
{
    SendFlow::Form form;
    form.accountId = transfer.accountId;
    form.fromAddress = transfer.fromAddress;
    form.operation = QStringLiteral("send_transaction");
    form.request = transfer.request();
    form.row = transfer.activityRow();
    form.maxFee = transfer.maxFee;
    form.nonce = transfer.nonce;
    // Captures the transfer by value, since the caller's copy may be gone when the text is asked
    // for. The reserve is worked out again from the fee passed in, so the two agree; no fee counts
    // as 0.
    form.confirmation = [transfer](std::optional<qint64> maxFee, bool) {
        SendTransfer shown = transfer;
        shown.maxFee = maxFee.value_or(0);
        shown.feeReserve = SendTransfer::reserveFor(shown.maxFee);
        return shown.confirmationText();
    };
    return form;
}

void SendWidget::onSendClicked()
{
    if (sendFlow->isBusy())
        return;
    // A recipient whose check could not run is checked again, not sent to.
    if (recheckRecipient())
        return;
    // One fee for the checks, the question, the request and the reservation:
    // the one the fee line shows.
    const qint64 maxFee = selectedMaxFee();
    if (!runChecks(maxFee))
        return;
    const std::optional<SendTransfer> transfer = transferFromForm(maxFee);
    if (!transfer)
        return;
    sendButton->setEnabled(false);
    // Saved before submit, because the clearForm step compares the fields with these texts.
    pressed = pressedTexts();
    sendFlow->submit(flowForm(*transfer));
}

bool SendWidget::announceSent(const QString& hash)
{
    QPointer<SendWidget> self(this);
    showSuccess(QStringLiteral("Transaction Sent"), hash);
    if (!self)
        return false;
    emit transactionSent(hash);
    // A slot on the signal may delete the widget, so self is tested a second time.
    return !self.isNull();
}

