// The Contracts tab's writes: authorised, then on the road of a send, or only shown.
#include "ContractInteractionWidget.h"

#include "ContractCallInput.h"
#include "Money.h"
#include "Prompt.h"
#include "SendRoad.h"
#include "TransferPasswordCheck.h"
#include "WalletSecuritySettings.h"

#include <QJsonDocument>
#include <QPointer>

namespace {

QJsonObject previewCallOf(const ContractInteractionWidget::CallForm& f)
{
    return ContractCallInput::previewRequest(f.address, f.abi, f.method, f.args);
}

// The arguments as they go out: the box names what is signed, not what the form may show later.
QString signedInput(const ContractInteractionWidget::CallForm& f)
{
    if (f.raw)
        return QStringLiteral("Payload: %1").arg(f.payload.isEmpty() ? QStringLiteral("(empty)") : f.payload);
    const QJsonDocument args = f.args.isObject() ? QJsonDocument(f.args.toObject()) : QJsonDocument(f.args.toArray());
    return QStringLiteral("Arguments: %1").arg(QString::fromUtf8(args.toJson(QJsonDocument::Compact)));
}

// What the write will sign: `maxFee` is the fee per gas that goes out (none: the backend's choice).
QString writeConfirmation(const ContractInteractionWidget::CallForm& f, std::optional<qint64> maxFee, bool repeat)
{
    QString fee = maxFee ? QStringLiteral("%1 QVL").arg(Money::format(static_cast<quint64>(maxFee.value_or(0))))
                         : QStringLiteral("not set (the backend chooses)");
    // A fee that is present although the form gave none was filled in by the send flow, and the
    // box says so. A repeat goes out with the fee first sent, so the note would be wrong there.
    if (maxFee && !f.hasMaxFee && !repeat)
        fee += QStringLiteral(" (the node's base fee)");
    // All five values go into one arg call, which fills the places in a single pass. Chained calls
    // would also replace a marker such as %5 inside the payload or the arguments, and the box
    // would misstate what is signed.
    QString text = QStringLiteral("Call %1 on contract\n%2\n\n%3\n\nsigned by\n%4\n\nMax fee per gas: %5")
                       .arg(f.raw ? QStringLiteral("the raw payload") : f.method, f.address, signedInput(f), f.signer,
                            fee);
    if (repeat)
        text += QStringLiteral("\n\nThis is the same contract write sent again, with the nonce and fee it was "
                               "first sent with: the node can include it at most once.");
    return text;
}

const QString kSentTitle = QStringLiteral("Contract Transaction Sent");

} // namespace

// Used by authorizeWrite for a write that is only shown and by the send flow as its authorize
// step, so both follow the same password setting. With the setting off it returns true without a
// prompt.
bool ContractInteractionWidget::askTransferPassword()
{
    if (!WalletSecuritySettings::sendRequiresTransferPassword())
        return true;
    // The prompt waits in its own event loop, where this widget can be deleted; the guard is
    // tested before `this` is used again.
    QPointer<ContractInteractionWidget> self(this);
    const auto answer = TransferPasswordCheck::ask(
        this, QStringLiteral("Enter transfer password to send the contract transaction:"));
    if (!self)
        return false;
    if (answer == TransferPasswordCheck::Answer::Wrong)
        TransferPasswordCheck::reportWrong(this);
    return answer == TransferPasswordCheck::Answer::Accepted && self;
}

// Asks for the password first and the confirmation second. False can also mean that the widget was
// deleted meanwhile, so the caller must check that before it touches a member.
bool ContractInteractionWidget::authorizeWrite(const CallForm& form)
{
    QPointer<ContractInteractionWidget> self(this);
    if (!askTransferPassword() || !self)
        return false;
    std::optional<qint64> fee;
    // Left unset when the form has no max fee, so the confirmation says that the backend chooses
    // instead of showing 0.
    if (form.hasMaxFee)
        fee = form.maxFee;
    return Prompt::current()->question(this, QStringLiteral("Confirm Contract Transaction"),
                                       writeConfirmation(form, fee, false), QMessageBox::Yes | QMessageBox::No,
                                       QMessageBox::No)
        == QMessageBox::Yes;
}

// Takes one of two roads. With a database the send flow asks for the password and the
// confirmation; without one this method does so through authorizeWrite and starts the task itself.
// The input lock taken here is released on each refusal below, by the flow's settled step, or by
// handleWriteFinished.
void ContractInteractionWidget::onWriteClicked()
{
    // An ABI write reaches the flow only once its call data is encoded, so testing the flow alone
    // would let a second press through in between; the preview's waiting state is tested too.
    if (writeOut || writeWatcher.isRunning() || writeFlow->isBusy() || preview.isWaiting() || engine->isLocked())
        return;
    // Locked before the form is read, so the fields cannot drift from the values held in `form`
    // while prompts and tasks run.
    setCallInputsLocked(true);
    CallForm form;
    form.write = true;
    if (!readForm(&form)) {
        setCallInputsLocked(false);
        return;
    }
    if (database) {
        submitWhenEncoded(form);
        return;
    }
    QPointer<ContractInteractionWidget> self(this);
    if (!authorizeWrite(form) || !self) {
        if (self)
            setCallInputsLocked(false);
        return;
    }
    // The password prompt and the question wait in a local event loop: the
    // store may have been locked meanwhile.
    if (engine->isLocked()) {
        setCallInputsLocked(false);
        return;
    }
    startCall(writeWatcher, form, &ContractInteractionWidget::handleWriteFinished);
}

SendFlow::Screen ContractInteractionWidget::flowSteps()
{
    SendFlow::Screen steps;
    steps.words.noun = QStringLiteral("contract write");
    steps.words.button = QStringLiteral("Write");
    steps.words.verb = QStringLiteral("Write");
    steps.words.payAgain = QStringLiteral("Write");
    steps.words.replaceHow =
        QStringLiteral("replace it from the Send tab by sending a new transfer with Nonce Override %1");
    steps.words.unknownTitle = QStringLiteral("Contract Write Not Confirmed");
    steps.words.paidTitle = QStringLiteral("Contract Write Already Sent");
    steps.words.adriftTitle = QStringLiteral("Contract Write Not on the Node");
    steps.words.maybePaidTitle = QStringLiteral("Contract Write May Have Been Sent");
    steps.words.nextNonceHow = QStringLiteral("write it again, so that it takes the next nonce");
    steps.confirmTitle = QStringLiteral("Confirm Contract Transaction");
    steps.confirmDefault = QMessageBox::No;
    steps.failedTitle = QStringLiteral("Write Failed");
    steps.failedLead = QStringLiteral("Contract write failed.");
    steps.authorize = [this]() { return askTransferPassword(); };
    steps.showFailure = [this](const QString& title, const QString& text) {
        Prompt::current()->warning(this, title, text);
    };
    // The counterpart of the unlock in handleWriteFinished: a write on this road does not pass
    // through that method.
    steps.settled = [this]() { setCallInputsLocked(false); };
    steps.showSent = [this](const SendFlow::Form& form, const QString& hash, const QJsonObject& result) {
        rememberContract(form.row.toAddress);
        // The result may be empty here; the output then keeps what it showed.
        if (!result.isEmpty())
            showResult(result);
        // The widget can go while the message is open; the returned value tells the flow whether
        // this screen still exists.
        QPointer<ContractInteractionWidget> self(this);
        Prompt::current()->information(this, kSentTitle, hash);
        return !self.isNull();
    };
    return steps;
}

SendFlow::Form ContractInteractionWidget::flowForm(const CallForm& call, const QString& callData)
{
    SendFlow::Form form;
    for (const WalletAccount& account : engine->listAccounts()) {
        if (account.address == call.signer)
            form.accountId = account.accountId;
    }
    form.fromAddress = call.signer;
    form.operation = call.raw ? QStringLiteral("send_transaction") : QStringLiteral("contract_write");
    form.request = requestOf(call);
    form.row.fromAccountId = form.accountId;
    form.row.toAddress = call.address;
    // Without a max fee both fee fields keep their defaults, and the confirmation shows whatever
    // fee the flow passes to it.
    if (call.hasMaxFee) {
        form.maxFee = call.maxFee;
        form.row.fee = SendRoad::reserveFor(call.maxFee);
    }
    form.callData = callData;
    // Holds its own copy of the call, because the flow asks for this text after this method has
    // returned.
    form.confirmation = [call](std::optional<qint64> maxFee, bool repeat) {
        return writeConfirmation(call, maxFee, repeat);
    };
    return form;
}

void ContractInteractionWidget::submitWhenEncoded(const CallForm& form)
{
    // A raw write's call data is its request's data_hex, which the road reads itself.
    if (form.raw) {
        writeFlow->submit(flowForm(form, QString()));
        return;
    }
    // The call data goes into the write's record: the preview of this very call gives it.
    preview.whenEncoded(previewCallOf(form), [this, form](const QString& callData) {
        // Runs when the encoding arrives, which may be while the widget is being torn down. `form`
        // is the copy read at the press, so the data and the request describe the same call.
        if (!destroying)
            writeFlow->submit(flowForm(form, callData));
    });
}

void ContractInteractionWidget::handleWriteFinished(const CallOutcome& outcome, const QString& address)
{
    if (destroying)
        return;
    // A failure box or the sent message can wait in an event loop, so the unlock at the end first
    // checks that the widget is still there.
    QPointer<ContractInteractionWidget> self(this);
    if (showCallResult(outcome, address, QStringLiteral("Write Failed"), QStringLiteral("Contract write failed."))) {
        const QString hash = outcome.result.value(QStringLiteral("tx_hash")).toString();
        if (!hash.isEmpty())
            Prompt::current()->information(this, kSentTitle, hash);
    }
    // Unlocked once its outcome has been shown, not before.
    if (self)
        setCallInputsLocked(false);
}
