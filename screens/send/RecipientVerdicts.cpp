/*
 * Verdicts come from three places in turn: the local form check, the table of settled answers,
 * then one pool check at a time. A text asked about while another is being checked takes the
 * single waiting slot, replacing what was there, and takeResult() starts it. Failures stay out of
 * the table, so they can be asked again.
 */
#include "RecipientVerdicts.h"

#include "QuorvelAddress.h"

RecipientVerdicts::RecipientVerdicts(WalletEngine* engine, QObject* parent)
    : QObject(parent)
    , engine(engine)
{
}

RecipientVerdicts::Verdict RecipientVerdicts::verdict(const QString& address)
{
    if (!QuorvelAddress::isWellFormed(address))
        return Verdict::Invalid;
    const auto known = verdicts.constFind(address);
    if (known != verdicts.cend())
        return known.value() ? Verdict::Valid : Verdict::Invalid;
    if (!engine)
        return Verdict::Invalid;
    // The form asks again on verdictReady(); without this return, a failed check would restart
    // itself endlessly.
    if (address == failed)
        return Verdict::Unchecked;
    failed.clear();
    failure.clear();
    if (task.isRunning()) {
        if (address != checking)
            next = address;
        return Verdict::Checking;
    }
    startCheck(address);
    return Verdict::Checking;
}

QString RecipientVerdicts::uncheckedReason(const QString& address) const
{
    return address == failed ? failure : QString();
}

void RecipientVerdicts::checkAgain(const QString& address)
{
    if (address == failed) {
        failed.clear();
        failure.clear();
    }
}

void RecipientVerdicts::startCheck(const QString& address)
{
    checking = address;
    WalletEngine* const backend = engine;
    task.run(
        [backend, address]() {
            Outcome outcome;
            outcome.validation = backend->checkAddress(address, &outcome.error);
            return outcome;
        },
        [this, address](const Outcome& outcome) { takeResult(address, outcome); });
}

void RecipientVerdicts::takeResult(const QString& address, const Outcome& outcome)
{
    checking.clear();
    if (outcome.validation == WalletEngine::Validation::Failed) {
        failed = address;
        failure = outcome.error;
    } else {
        verdicts.insert(address, outcome.validation == WalletEngine::Validation::Valid);
    }
    const QString waiting = next;
    next.clear();
    // Started before the signal, so a slot asking about the waiting address finds its check
    // already under way.
    if (!waiting.isEmpty() && waiting != address && !verdicts.contains(waiting))
        startCheck(waiting);
    emit verdictReady(address);
}
