/*
 * Answers whether an address is valid by asking the backend once and remembering the verdict, so
 * repeated checks of the same address skip the call.
 */
#include "RecipientVerdicts.h"

#include "WalletEngine.h"

#include <QJsonObject>

namespace {
constexpr int kValidateAddressMs = 60000;
}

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
    const QJsonObject reply = engine->backendResult(QStringLiteral("validate_address"),
                                                    QJsonObject{{QStringLiteral("address"), address}},
                                                    kValidateAddressMs);
    // A failed call says nothing about the address, so it is not remembered and the next check
    // asks again.
    if (!reply.value(QStringLiteral("ok")).toBool(false))
        return false;
    const bool valid = reply.value(QStringLiteral("result")).toObject().value(QStringLiteral("valid")).toBool(false);
    verdicts.insert(address, valid);
    return valid;
}
