#include "RecipientVerdicts.h"

#include "WalletEngine.h"

RecipientVerdicts::RecipientVerdicts(WalletEngine* engine)
    : engine(engine)
{
}

bool RecipientVerdicts::isValid(const QString& address)
{
    const auto known = verdicts.constFind(address);
    if (known != verdicts.cend())
        return known.value();
    if (!engine)
        return false;
    // A check that could not run is asked again next time.
    const WalletEngine::Validation verdict = engine->checkAddress(address);
    if (verdict == WalletEngine::Validation::Failed)
        return false;
    verdicts.insert(address, verdict == WalletEngine::Validation::Valid);
    return verdict == WalletEngine::Validation::Valid;
}
