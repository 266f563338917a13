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
    if (address == failed)
        return Verdict::Invalid;
    failed.clear();
    if (task.isRunning()) {
        if (address != checking)
            next = address;
        return Verdict::Checking;
    }
    startCheck(address);
    return Verdict::Checking;
}

void RecipientVerdicts::startCheck(const QString& address)
{
    checking = address;
    WalletEngine* const backend = engine;
    task.run([backend, address]() { return backend->checkAddress(address); },
             [this, address](WalletEngine::Validation result) { takeResult(address, result); });
}

void RecipientVerdicts::takeResult(const QString& address, WalletEngine::Validation result)
{
    checking.clear();
    if (result == WalletEngine::Validation::Failed)
        failed = address;
    else
        verdicts.insert(address, result == WalletEngine::Validation::Valid);
    const QString waiting = next;
    next.clear();
    if (!waiting.isEmpty() && waiting != address && !verdicts.contains(waiting))
        startCheck(waiting);
    emit verdictReady(address);
}
