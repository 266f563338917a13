#include "SendFlow.h"

#include "NotHeldQuestion.h"
#include "Prompt.h"
#include "SafeNumbers.h"
#include "ScreensLogging.h"
#include "SendAttempts.h"
#include "SendIntents.h"
#include "SendStatusLine.h"
#include "TransactionMonitor.h"
#include "TransactionStates.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"

#include <QLabel>
#include <QWidget>


namespace {

const QString kMaxFee = QStringLiteral("max_fee");
const QString kValidUntil = QStringLiteral("valid_until");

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

bool yes(QWidget* parent, const QString& title, const QString& text,
         QMessageBox::StandardButton defaultButton = QMessageBox::No)
{
    return Prompt::current()->question(parent, title, text, QMessageBox::Yes | QMessageBox::No, defaultButton)
        == QMessageBox::Yes;
}

// The intent as stored now; nothing once it is gone.
void reread(WalletDatabase* database, std::optional<SendIntent>& intent)
{
    if (intent)
        intent = SendIntents::current(database, *intent);
}

} // namespace

SendFlow::SendFlow(QWidget* screenWidget, WalletEngine* walletEngine, QLabel* statusLabel, Screen screenSteps)
    : QObject(screenWidget)
    , screen(screenWidget)
    , engine(walletEngine)
    , line(new SendStatusLine(statusLabel, this))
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
    line->setDatabase(database);
}

void SendFlow::finishNow()
{
    destroying = true;
    task.finishNow();
}

void SendFlow::refreshLine()
{
    line->refresh();
}

void SendFlow::submit(Form form)
{
    if (isBusy())
        return;
    busy = true;
    press = Press{};
    press.form = std::move(form);
    press.typedNonce = press.form.nonce;
    // A new press takes the line: what earlier sends came to has been shown until now.
    line->beginPress();
    askFirst();
}

void SendFlow::askFirst()
{
    QPointer<SendFlow> self(this);
    const Form& form = press.form;
    press.retry = database ? SendRoad::retryOf(database, form.accountId, form.operation, form.request) : std::nullopt;
    if (press.retry && SendRoad::mayHaveBeenPaid(database, *press.retry)) {
        // Its nonce used by a transfer never shown: the same again only on purpose.
        if (!askMaybePaid(*press.retry))
            return;
        press.paidAgain = SendIntents::current(database, *press.retry);
        press.retry.reset();
    } else if (press.retry && SendRoad::isOnNode(database, *press.retry)) {
        // Reported unknown, since found on the node: the same again only on purpose.
        if (!askPayingAgain(*press.retry))
            return;
        press.paidAgain = SendIntents::current(database, *press.retry);
        press.retry.reset();
    }
    press.retryAdrift = press.retry && SendRoad::isAdrift(database, *press.retry);
    if (press.retryAdrift && !askSendingAgain(*press.retry))
        return;
    // The same one again: its own fee, as first confirmed and reserved.
    if (press.retry)
        signAtFee(SafeNumbers::jsonToInt64(SendRoad::requestOf(*press.retry).value(kMaxFee), false));
    // As the screen counted it: the reserve of the one whose nonce this would take.
    if (const std::optional<SendIntents::NonceHolder> earlier =
            NotHeldQuestion::blocking(database, form.accountId, press.typedNonce))
        press.notHeldAtPress = earlier->intent;
    if (steps.authorize) {
        const bool authorized = steps.authorize();
        if (!self)
            return;
        if (!authorized) {
            end();
            return;
        }
        if (!stillWanted() || settledMeanwhile())
            return;
    }
    if (press.retry)
        askToConfirm();
    else
        askAboutEarlier();
}

// A new one beside earlier ones of the account that may hold a nonce before it.
void SendFlow::askAboutEarlier()
{
    if (!askAboutNotHeld() || !paidWithoutNotHeld() || !askAboutUnresolved())
        return;
    if (!press.form.maxFee)
        readBaseFee();
    else
        askToConfirm();
}

bool SendFlow::askPayingAgain(const SendIntent& paid)
{
    QPointer<SendFlow> self(this);
    const QString hash = SendRoad::rowOf(database, paid);
    const bool again = yes(screen, SendRoadTexts::paidTitle(steps.words), SendRoadTexts::paidText(hash, steps.words));
    if (!self)
        return false;
    // The question has told how it ended: the line names it no second time.
    line->stopFollowing(paid.key);
    if (again)
        return stillWanted();
    // The question stands: the same details ask again until the user pays on purpose.
    if (steps.clearForm)
        steps.clearForm();
    line->say(QStringLiteral("Already paid: %1").arg(hash));
    end();
    return false;
}

bool SendFlow::askMaybePaid(const SendIntent& earlier)
{
    return askOrEnd(SendRoadTexts::maybePaidTitle(steps.words),
                    SendRoadTexts::maybePaidText(database, earlier, steps.words))
        && stillWanted();
}

bool SendFlow::askSendingAgain(const SendIntent& adrift)
{
    return askOrEnd(SendRoadTexts::sendAgainTitle(steps.words),
                    SendRoadTexts::sendAgainText(database, adrift, steps.words))
        && stillWanted() && !settledMeanwhile();
}

bool SendFlow::askOrEnd(const QString& title, const QString& text)
{
    QPointer<SendFlow> self(this);
    const bool again = yes(screen, title, text);
    if (!self)
        return false;
    if (!again) {
        // A line that follows the earlier one says what it is now, never that it was paid.
        line->refresh();
        end();
    }
    return again;
}

// A new one beside unresolved earlier ones of the account, or in the place of the one
// whose nonce was typed on purpose.
bool SendFlow::askAboutUnresolved()
{
    const QList<SendIntent> open = SendRoad::unresolved(database, press.form.accountId);
    if (open.isEmpty())
        return true;
    QString title = SendRoadTexts::unresolvedTitle();
    QString text = SendRoadTexts::unresolvedText(database, open, steps.words);
    for (const SendIntent& earlier : open) {
        // Its nonce already goes to the one the node no longer holds: this one is asked about as beside it.
        if (!press.replacesNotHeld && press.typedNonce && earlier.nonce == *press.typedNonce) {
            press.replaced = earlier;
            title = SendRoadTexts::replaceTitle();
            text = SendRoadTexts::replaceText(database, earlier);
            break;
        }
    }
    QPointer<SendFlow> self(this);
    const bool go = yes(screen, title, text);
    if (!self)
        return false;
    if (!go) {
        end();
        return false;
    }
    return stillWanted() && !settledMeanwhile();
}

bool SendFlow::askAboutNotHeld()
{
    const std::optional<SendIntents::NonceHolder> earlier =
        NotHeldQuestion::blocking(database, press.form.accountId, press.typedNonce);
    if (!earlier)
        return true;
    QPointer<SendFlow> self(this);
    const bool go = NotHeldQuestion::ask(screen, *earlier, steps.words);
    if (!self)
        return false;
    if (!go) {
        // A line that follows it says what it is now, never that it was paid.
        line->refresh();
        end();
        return false;
    }
    press.replaced = earlier->intent;
    press.replacesNotHeld = true;
    // A nonce the user typed is never replaced: it is that one's already.
    if (!press.typedNonce)
        press.form.nonce = earlier->intent.nonce;
    return stillWanted() && !settledMeanwhile();
}

bool SendFlow::paidWithoutNotHeld()
{
    const std::optional<SendIntent>& counted = press.notHeldAtPress;
    const std::optional<qint64> nonce = press.replacesNotHeld && press.replaced
        ? std::optional<qint64>(press.replaced->nonce)
        : press.typedNonce;
    if (!counted || (nonce && *nonce == counted->nonce) || !steps.paysWithoutNotHeld
        || steps.paysWithoutNotHeld(press.form))
        return true;
    reportFailure(SendRoadTexts::notHeldStillReservedText(database, *counted, steps.words));
    return false;
}

void SendFlow::readBaseFee()
{
    SendNodeReads::baseFee(rpc, this, [this](std::optional<qint64> fee, const QString& error) {
        if (!stillWanted() || settledMeanwhile())
            return;
        if (!fee) {
            reportFailure(error);
            return;
        }
        signAtFee(fee);
        askToConfirm();
    });
}

void SendFlow::signAtFee(std::optional<qint64> maxFee)
{
    press.form.maxFee = maxFee;
    if (maxFee)
        press.form.request.insert(kMaxFee, *maxFee);
    press.form.row.fee = SendRoad::reserveFor(maxFee.value_or(0));
}

void SendFlow::askToConfirm()
{
    const Form& form = press.form;
    QString text = form.confirmation ? form.confirmation(form.maxFee, press.retry.has_value()) : QString();
    if (press.replaced)
        text = joinParagraphs(text, SendRoadTexts::replacingText(database, *press.replaced));
    QPointer<SendFlow> self(this);
    confirming = true;
    const bool confirmed = yes(screen, steps.confirmTitle, text, steps.confirmDefault);
    if (!self)
        return;
    confirming = false;
    if (!confirmed) {
        end();
        return;
    }
    confirmedAtClose = destroying;
    if (stillWanted() && !settledMeanwhile())
        send();
}

bool SendFlow::stillWanted()
{
    if (destroying) {
        busy = false;
        return false;
    }
    // The store may have been locked while the user was asked or the node answered.
    if (!engine || engine->isLocked()) {
        line->say(SendRoadTexts::lockedStatus());
        end();
        return false;
    }
    return true;
}

bool SendFlow::settledMeanwhile()
{
    if (!database)
        return false;
    reread(database, press.retry);
    if (press.retry && SendRoad::isOnNode(database, *press.retry)) {
        reportAlreadySent(*press.retry);
        return true;
    }
    // Settled as never sent meanwhile (or its nonce seen taken by another): what the press
    // sends is a new one.
    if (press.retry && !SendRoad::isUnresolved(database, *press.retry) && !SendRoad::isAdrift(database, *press.retry)) {
        press.retry.reset();
        press.retryAdrift = false;
    }
    return replacedMeanwhile();
}

bool SendFlow::replacedMeanwhile()
{
    reread(database, press.replaced);
    // The one it was to replace is the node's again (or in a block): its nonce is its own.
    const bool arrived =
        press.replaced && SendRoad::isOnNode(database, *press.replaced) && !press.replaced->nodeLost;
    if (arrived) {
        reportFailure(SendRoadTexts::replacedArrivedText(database, *press.replaced, press.replaced->txid));
        return true;
    }
    // Ended meanwhile (its intent goes with it), or no longer in the way.
    const bool open = press.replaced
        && (press.replacesNotHeld ? NotHeldQuestion::stillBlocks(database, *press.replaced)
                                  : SendRoad::isUnresolved(database, *press.replaced));
    if (!open) {
        // It ended meanwhile and holds no nonce: the nonce is the wallet's to choose again.
        if (press.replacesNotHeld)
            press.form.nonce = press.typedNonce;
        press.replaced.reset();
        press.replacesNotHeld = false;
    }
    return false;
}

void SendFlow::send()
{
    line->say(QStringLiteral("Submitting transaction..."));
    if (press.retry) {
        // This press now says what became of it.
        line->stopFollowing(press.retry->key);
        if (!SendRoad::beginAttempt(database, attempts(), *press.retry)) {
            reportFailure(QStringLiteral("Recording the attempt in the activity database failed, so it was not "
                                         "sent again."));
            return;
        }
        runBackend(press.retry, SendRoad::requestOf(*press.retry));
        return;
    }
    if (!database) {
        runBackend(std::nullopt, press.form.request);
        return;
    }
    readingToSend = true;
    SendNodeReads::newSendNumbers(rpc, press.form.fromAddress, !press.form.nonce,
                                  !press.form.request.contains(kValidUntil), this,
                                  [this](const SendNodeReads::Numbers& numbers) { writeAndSend(numbers); });
}

void SendFlow::writeAndSend(const SendNodeReads::Numbers& numbers)
{
    readingToSend = false;
    if (!stillWanted() || settledMeanwhile())
        return;
    if (!numbers.error.isEmpty()) {
        reportFailure(numbers.error);
        return;
    }
    if (numbers.pendingNonce)
        press.nodePendingNonce = numbers.pendingNonce;
    // Durable before it leaves: the nonce fixed, the row and its reservation written.
    const Form& form = press.form;
    QString error;
    const std::optional<SendIntent> intent =
        SendRoad::writeNew(database, attempts(), form.row, form.fromAddress, form.operation, form.request, form.nonce,
                           SendRoad::NodeNumbers{numbers.pendingNonce, numbers.headHeight, numbers.confirmedNonce}, &error, form.callData);
    if (!intent) {
        reportFailure(error);
        return;
    }
    // Paid again on purpose: from now on a repeat of those details is a new one.
    if (press.paidAgain)
        SendRoad::forgetUnknownOutcome(database, *press.paidAgain);
    runBackend(intent, SendRoad::requestOf(*intent));
}

void SendFlow::runBackend(const std::optional<SendIntent>& intent, const QJsonObject& request)
{
    WalletEngine* const backend = engine;
    const QString operation = press.form.operation;
    task.run([backend, operation, request]() { return backend->sendThroughBackend(operation, request); },
             [this, intent](SendAttempt attempt) { finished(intent, attempt); });
}

void SendFlow::finished(const std::optional<SendIntent>& intent, const SendAttempt& attempt)
{
    // The resolver leaves a running send alone, but the row is read again by key all the same.
    std::optional<SendIntent> stored = intent;
    if (database)
        reread(database, stored);
    const SendRoad::Recorded done = intent
        ? SendRoad::record(database, attempts(), stored.value_or(*intent), attempt, finalityDepth(), steps.words,
                           press.nodePendingNonce)
        : unrecorded(attempt);
    if (done.verdict != SendRoad::Verdict::NotSent && steps.mayHaveGone)
        steps.mayHaveGone(press.form);
    // The same bytes as the one it was to replace, or the one adrift it re-sent: that
    // transfer went out again, and replaced nothing.
    std::optional<SendIntent> sentAgain = done.verdict == SendRoad::Verdict::AlreadySent ? press.replaced
        : done.verdict == SendRoad::Verdict::Sent && press.retryAdrift                 ? stored
                                                                                        : std::nullopt;
    if (sentAgain)
        reread(database, sentAgain);
    if (sentAgain && sentAgain->txid != done.hash)
        sentAgain.reset();
    if (done.verdict != SendRoad::Verdict::NotSent && press.replaced && !sentAgain)
        line->markReplaced(press.replaced->key);
    // While the screen is going away nothing is shown and no local loop runs; the
    // monitor takes the recorded row up when it next starts.
    if (destroying) {
        busy = false;
        return;
    }
    if (done.verdict == SendRoad::Verdict::NotSent) {
        qCWarning(lcScreens) << "Send failed:" << done.message;
        reportFailure(done.message);
    } else if (done.verdict == SendRoad::Verdict::AlreadySent) {
        if (done.recorded)
            reportSameTransfer(done.hash, sentAgain);
        else
            reportRecordingFailure(done.hash, done.reason);
    } else if (done.verdict == SendRoad::Verdict::Unknown) {
        qCWarning(lcScreens) << "Send outcome unknown:" << attempt.txHash << done.message;
        if (intent)
            line->follow(stored.value_or(*intent));
        reportUnknown(done, intent ? intent->key : QString());
    } else if (sentAgain && done.recorded) {
        reportSameTransfer(done.hash, sentAgain);
    } else {
        reportSent(done, attempt.result, intent);
    }
}

void SendFlow::reportSent(const SendRoad::Recorded& done, const QJsonObject& result,
                          const std::optional<SendIntent>& intent)
{
    const QString hash = done.hash;
    if (!done.recorded) {
        reportRecordingFailure(hash, done.reason);
        return;
    }
    // Handed over before the box, so a screen closed meanwhile loses nothing; the line, the
    // box and the button never wait for the monitor's first look at it.
    if (monitor)
        monitor->trackOnNextTick(hash, TxDirection::kOut);
    if (intent)
        line->followSent(*intent, hash);
    else
        line->say(QStringLiteral("Submitted: %1").arg(hash));
    QPointer<SendFlow> self(this);
    if (steps.showSent && (!steps.showSent(press.form, hash, result) || !self))
        return;
    if (steps.clearForm)
        steps.clearForm();
    end();
}

void SendFlow::reportAlreadySent(const SendIntent& intent)
{
    // The earlier attempt reached the node after all: nothing is sent again.
    SendRoad::forgetUnknownOutcome(database, intent);
    line->stopFollowing(intent.key);
    const QString hash = SendRoad::rowOf(database, intent);
    line->followSent(intent, hash);
    QPointer<SendFlow> self(this);
    if (steps.showSent && (!steps.showSent(press.form, hash, QJsonObject()) || !self))
        return;
    if (steps.clearForm)
        steps.clearForm();
    end();
}

void SendFlow::reportUnknown(const SendRoad::Recorded& done, const QString& followedKey)
{
    const bool paysAmount = press.form.row.amount > 0;
    QString title = SendRoadTexts::unknownTitle(steps.words);
    QString text = SendRoadTexts::unknownText(done.message, steps.words, paysAmount);
    if (!done.recorded) {
        // Without the mark a restart forgets that it may have been paid.
        title = SendRoadTexts::recordingFailedTitle();
        text = QStringLiteral("The wallet could not record in the activity database that this %1 may have been "
                              "sent: %2\n\nAfter a restart it cannot tell that it may have been paid, and would not "
                              "ask before the same details are paid again.\n\n%3")
                   .arg(steps.words.noun, done.reason, text);
    }
    // Set before the box, as the followed send's own line: what the monitor finds while
    // the box is up then shows there, and stays. The form keeps it, so the same press
    // re-sends this same one.
    line->say(SendRoadTexts::unknownStatus(), followedKey);
    QPointer<SendFlow> self(this);
    Prompt::current()->warning(screen, title, text, QMessageBox::Ok);
    if (!self)
        return;
    end();
}

void SendFlow::reportSameTransfer(const QString& hash, const std::optional<SendIntent>& again)
{
    if (again) {
        // What went out is that transfer: the monitor looks at it now, and the line follows it to its end.
        if (monitor)
            monitor->trackOnNextTick(hash, TxDirection::kOut);
        line->follow(*again);
    }
    line->say(again ? SendRoadTexts::sentAgainStatus(hash) : SendRoadTexts::sameTransferStatus(hash),
              again ? again->key : QString());
    QPointer<SendFlow> self(this);
    Prompt::current()->information(screen, SendRoadTexts::sameTransferTitle(),
                                   again ? SendRoadTexts::sentAgainText(hash, steps.words)
                                         : SendRoadTexts::sameTransferText(hash, steps.words),
                                   QMessageBox::Ok);
    if (!self)
        return;
    // Pressed again, the same details would pay a second time.
    if (steps.clearForm)
        steps.clearForm();
    end();
}

void SendFlow::reportFailure(const QString& text)
{
    line->say(QStringLiteral("Transaction failed."));
    QPointer<SendFlow> self(this);
    if (steps.showFailure)
        steps.showFailure(steps.failedTitle, joinParagraphs(steps.failedLead, text));
    if (!self)
        return;
    end();
}

void SendFlow::reportRecordingFailure(const QString& hash, const QString& reason)
{
    line->say(QStringLiteral("Sent but not recorded: %1").arg(hash));
    QPointer<SendFlow> self(this);
    if (steps.showFailure)
        steps.showFailure(SendRoadTexts::recordingFailedTitle(),
                          QStringLiteral("The transaction %1 was sent, but recording it in the activity database "
                                         "failed: %2").arg(hash, reason));
    if (!self)
        return;
    // It went out: a form that could send it twice by mistake is cleared.
    if (steps.clearForm)
        steps.clearForm();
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

int SendFlow::finalityDepth() const
{
    return monitor ? monitor->confirmationThreshold() : 10;
}

SendAttempts* SendFlow::attempts()
{
    return monitor ? monitor->sendAttempts() : &ownAttempts;
}
