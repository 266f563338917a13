#include "SendFlow.h"

#include "Prompt.h"
#include "SafeNumbers.h"
#include "ScreensLogging.h"
#include "SendAttempts.h"
#include "SendIntents.h"
#include "TransactionMonitor.h"
#include "TransactionStates.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"

#include <QLabel>
#include <QWidget>

namespace {

const QString kMaxFee = QStringLiteral("max_fee");

// Without a database there is no intent row: the attempt alone says what became of it.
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

QString joinParagraphs(const QString& first, const QString& second)
{
    return first.isEmpty() ? second : second.isEmpty() ? first : first + QStringLiteral("\n\n") + second;
}

QString statusOf(const WalletTx& row)
{
    if (SendIntents::isUnresolvedState(row.state))
        return SendRoad::unknownStatus();
    if (row.state == TxState::kFailed || row.state == TxState::kDropped) {
        return row.failureReason.isEmpty() ? QStringLiteral("Transaction failed.")
                                           : QStringLiteral("Transaction failed: %1").arg(row.failureReason);
    }
    return QStringLiteral("Submitted: %1").arg(row.txid);
}

bool yes(QWidget* parent, const QString& title, const QString& text,
         QMessageBox::StandardButton defaultButton = QMessageBox::No)
{
    return Prompt::current()->question(parent, title, text, QMessageBox::Yes | QMessageBox::No, defaultButton)
        == QMessageBox::Yes;
}

} // namespace

SendFlow::SendFlow(QWidget* screenWidget, WalletEngine* walletEngine, QLabel* statusLabel, Screen screenSteps)
    : QObject(screenWidget)
    , screen(screenWidget)
    , engine(walletEngine)
    , status(statusLabel)
    , steps(std::move(screenSteps))
{
}

SendFlow::~SendFlow()
{
    // The screen's own steps are gone with it.
    steps.mayHaveGone = nullptr;
    finishNow();
}

void SendFlow::setRoad(QuorvelRpcClient* rpcClient, WalletDatabase* activity, TransactionMonitor* transactionMonitor)
{
    rpc = rpcClient;
    database = activity;
    monitor = transactionMonitor;
    disconnect(following);
    // The database emits while it holds its mutex: queued, so the handler may call back.
    if (database)
        following = connect(database, &WalletDatabase::transactionUpdated, this, &SendFlow::followOutcome,
                            Qt::QueuedConnection);
}

void SendFlow::finishNow()
{
    destroying = true;
    task.finishNow();
}

void SendFlow::submit(Form form)
{
    if (isBusy())
        return;
    busy = true;
    QPointer<SendFlow> self(this);
    std::optional<SendIntent> retry;
    std::optional<SendIntent> paidAgain;
    const bool go = ask(form, &retry, &paidAgain);
    if (!self)
        return;
    // The questions waited in local loops: the store may have been locked meanwhile.
    if (!go || !engine || engine->isLocked()) {
        end();
        return;
    }
    start(form, retry, paidAgain);
}

bool SendFlow::ask(Form& form, std::optional<SendIntent>* retry, std::optional<SendIntent>* paidAgain)
{
    QPointer<SendFlow> self(this);
    *retry = database ? SendRoad::retryOf(database, form.accountId, form.operation, form.request) : std::nullopt;
    if (*retry && SendRoad::isOnNode(database, **retry)) {
        // Reported unknown, since found on the node: the same again only on purpose.
        if (!askPayingAgain(**retry) || !self)
            return false;
        *paidAgain = *retry;
        retry->reset();
    }
    // The same one again: its own fee, as first confirmed and reserved.
    if (*retry)
        adopt(form, SafeNumbers::jsonToInt64(SendRoad::requestOf(**retry).value(kMaxFee), false));
    if (steps.authorize && (!steps.authorize() || !self))
        return false;
    if (!*retry && (!askBeside(form) || !self))
        return false;
    if (!*retry && !form.maxFee && (!readBaseFee(form) || !self))
        return false;
    const QString text = form.confirmation ? form.confirmation(form.maxFee, retry->has_value()) : QString();
    const bool confirmed = yes(screen, steps.confirmTitle, text, steps.confirmDefault);
    return self && confirmed;
}

bool SendFlow::askPayingAgain(const SendIntent& paid)
{
    QPointer<SendFlow> self(this);
    const QString hash = SendRoad::rowOf(database, paid);
    const bool again = yes(screen, SendRoad::paidTitle(), SendRoad::paidText(hash, steps.words));
    if (!self || again)
        return again && self;
    // The question stands: the same details ask again until the user pays on purpose.
    if (steps.clearForm)
        steps.clearForm();
    status->setText(QStringLiteral("Already paid: %1").arg(hash));
    return false;
}

bool SendFlow::askBeside(const Form& form)
{
    const QList<SendIntent> open = SendRoad::unresolved(database, form.accountId);
    if (open.isEmpty())
        return true;
    // A nonce given on purpose that an earlier one holds replaces it: it is not paid beside it.
    for (const SendIntent& earlier : open) {
        if (form.nonce && earlier.nonce == *form.nonce)
            return yes(screen, SendRoad::replaceTitle(), SendRoad::replaceText(database, earlier));
    }
    return yes(screen, SendRoad::unresolvedTitle(), SendRoad::unresolvedText(steps.words));
}

bool SendFlow::readBaseFee(Form& form)
{
    QPointer<SendFlow> self(this);
    QString error;
    const std::optional<qint64> fee = SendRoad::baseFee(rpc, &error);
    if (!self)
        return false;
    if (!fee) {
        reportFailure(error);
        return false;
    }
    adopt(form, fee);
    return true;
}

void SendFlow::adopt(Form& form, std::optional<qint64> maxFee) const
{
    form.maxFee = maxFee;
    if (maxFee)
        form.request.insert(kMaxFee, *maxFee);
    form.figures.fee = SendRoad::reserveFor(maxFee.value_or(0));
}

void SendFlow::start(const Form& form, std::optional<SendIntent> retry, const std::optional<SendIntent>& paidAgain)
{
    std::optional<SendIntent> intent = retry;
    // The questions waited in a local event loop: the monitor may have settled it meanwhile.
    if (intent && SendRoad::isOnNode(database, *intent)) {
        reportAlreadySent(form, *intent);
        return;
    }
    if (intent && !SendIntents::isUnresolvedState(database->getTransaction(intent->txid).state))
        intent.reset();   // settled as never sent: this is a new one
    QJsonObject request = form.request;
    if (intent) {
        if (!SendRoad::beginAttempt(database, attempts(), *intent)) {
            reportFailure(QStringLiteral("Recording the attempt in the activity database failed, so it was not "
                                         "sent again."));
            return;
        }
        request = SendRoad::requestOf(*intent);
    } else if (database) {
        // Paid again on purpose: from now on a repeat of those details is a new one.
        if (paidAgain)
            SendRoad::forgetUnknownOutcome(database, *paidAgain);
        // Durable before it leaves: the nonce fixed, the row and its reservation written.
        QPointer<SendFlow> self(this);
        QString error;
        intent = SendRoad::writeNew(database, attempts(), rpc, form.figures, form.fromAddress, form.operation, request, form.nonce,
                                    &error, form.callData);
        if (!self)
            return;
        if (!intent) {
            reportFailure(error);
            return;
        }
        request = SendRoad::requestOf(*intent);
    }
    status->setText(QStringLiteral("Submitting transaction..."));
    WalletEngine* const backend = engine;
    const QString operation = form.operation;
    task.run([backend, operation, request]() { return backend->sendThroughBackend(operation, request); },
             [this, form, intent](SendAttempt attempt) { finished(form, intent, attempt); });
}

void SendFlow::finished(const Form& form, const std::optional<SendIntent>& intent, const SendAttempt& attempt)
{
    const SendRoad::Recorded done =
        intent ? SendRoad::record(database, attempts(), *intent, attempt, finalityDepth(), steps.words) : unrecorded(attempt);
    if (done.verdict != SendRoad::Verdict::NotSent && steps.mayHaveGone)
        steps.mayHaveGone(form);
    // While the screen is going away nothing is shown and no local loop runs; the
    // monitor takes the recorded row up when it next starts.
    if (destroying) {
        busy = false;
        return;
    }
    if (done.verdict == SendRoad::Verdict::NotSent) {
        qCWarning(lcScreens) << "Send failed:" << done.message;
        reportFailure(done.message);
    } else if (done.verdict == SendRoad::Verdict::Unknown) {
        qCWarning(lcScreens) << "Send outcome unknown:" << attempt.txHash << done.message;
        if (intent)
            follow(*intent);
        reportUnknown(done);
    } else {
        reportSent(form, done, attempt.result);
    }
}

void SendFlow::reportSent(const Form& form, const SendRoad::Recorded& done, const QJsonObject& result)
{
    const QString hash = done.hash;
    QPointer<SendFlow> self(this);
    if (monitor && done.recorded) {
        monitor->trackTransaction(hash, TxDirection::kOut);
        if (!self)
            return;
    }
    if (!done.recorded) {
        reportRecordingFailure(hash, done.reason);
        return;
    }
    status->setText(QStringLiteral("Submitted: %1").arg(hash));
    if (steps.showSent && (!steps.showSent(form, hash, result) || !self))
        return;
    if (steps.clearForm)
        steps.clearForm();
    end();
}

void SendFlow::reportAlreadySent(const Form& form, const SendIntent& intent)
{
    // The earlier attempt reached the node after all: nothing is sent again.
    SendRoad::forgetUnknownOutcome(database, intent);
    const QString hash = SendRoad::rowOf(database, intent);
    QPointer<SendFlow> self(this);
    if (steps.showSent && (!steps.showSent(form, hash, QJsonObject()) || !self))
        return;
    if (steps.clearForm)
        steps.clearForm();
    status->setText(QStringLiteral("Submitted: %1").arg(hash));
    end();
}

void SendFlow::reportUnknown(const SendRoad::Recorded& done)
{
    QString title = SendRoad::unknownTitle();
    QString text = SendRoad::unknownText(done.message, steps.words);
    if (!done.recorded) {
        // Without the mark a restart forgets that it may have been paid.
        title = SendRoad::recordingFailedTitle();
        text = QStringLiteral("The wallet could not record in the activity database that this %1 may have been "
                              "sent: %2\n\nAfter a restart it cannot tell that it may have been paid, and would not "
                              "ask before the same details are paid again.\n\n%3")
                   .arg(steps.words.noun, done.reason, text);
    }
    QPointer<SendFlow> self(this);
    Prompt::current()->warning(screen, title, text, QMessageBox::Ok);
    if (!self)
        return;
    // The form keeps it, so the same press re-sends this same one.
    status->setText(SendRoad::unknownStatus());
    showFollowedOutcome();   // the monitor may have settled it while the box was up
    end();
}

void SendFlow::reportFailure(const QString& text)
{
    QPointer<SendFlow> self(this);
    if (steps.showFailure)
        steps.showFailure(steps.failedTitle, joinParagraphs(steps.failedLead, text));
    if (!self)
        return;
    status->setText(QStringLiteral("Transaction failed."));
    end();
}

void SendFlow::reportRecordingFailure(const QString& hash, const QString& reason)
{
    QPointer<SendFlow> self(this);
    if (steps.showFailure)
        steps.showFailure(SendRoad::recordingFailedTitle(),
                          QStringLiteral("The transaction %1 was sent, but recording it in the activity database "
                                         "failed: %2").arg(hash, reason));
    if (!self)
        return;
    // It went out: a form that could send it twice by mistake is cleared.
    if (steps.clearForm)
        steps.clearForm();
    status->setText(QStringLiteral("Sent but not recorded: %1").arg(hash));
    end();
}

void SendFlow::end()
{
    if (!busy)
        return;
    busy = false;
    if (steps.settled)
        steps.settled();
}

SendAttempts* SendFlow::attempts()
{
    return monitor ? monitor->sendAttempts() : &ownAttempts;
}

int SendFlow::finalityDepth() const
{
    return monitor ? monitor->confirmationThreshold() : 10;
}

void SendFlow::follow(const SendIntent& intent)
{
    if (!database)
        return;
    followed = Followed{intent.key, intent.accountId, intent.txid, intent.createdAt, SendRoad::unknownStatus()};
    trackFollowedRow(WalletTx());
}

void SendFlow::trackFollowedRow(const WalletTx& changed)
{
    // The intent moves with its row when the placeholder becomes the hash.
    const QString txid = SendRoad::rowOf(database, followed.accountId, followed.key);
    if (!txid.isEmpty()) {
        followed.txid = txid;
        return;
    }
    // Renamed, then ended with its intent before this ran: the moved row keeps its first sighting.
    if (followed.createdAt > 0 && database->getTransaction(followed.txid).txid.isEmpty()
        && changed.fromAccountId == followed.accountId && changed.firstSeenAt == followed.createdAt)
        followed.txid = changed.txid;
}

void SendFlow::followOutcome(const WalletTx& changed)
{
    if (followed.key.isEmpty() || !database)
        return;
    trackFollowedRow(changed);
    showFollowedOutcome();
}

void SendFlow::showFollowedOutcome()
{
    if (followed.key.isEmpty() || !database)
        return;
    // Only the line this send last set is replaced (not another send's, nor a reset's).
    const WalletTx row = database->getTransaction(followed.txid);
    if (row.txid.isEmpty() || status->text() != followed.shown)
        return;
    followed.shown = statusOf(row);
    status->setText(followed.shown);
    if (SendIntents::isTerminalState(row.state))
        followed = Followed();
}
