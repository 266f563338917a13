/*
 * Turns an account into two separate JSON shapes and back, and wipes its secret bytes. The public
 * shape has the label, address and times but no key, not even the public one; the secret shape has
 * both keys as hex but no label or address, so neither alone restores a whole account. isDefault
 * is in neither. Reading reports no errors: a missing or malformed value becomes empty, 0 or an
 * invalid time, and callers must check what they need.
 */
#include "WalletAccount.h"

#include <QJsonValue>

#include <openssl/crypto.h>

#include <cmath>
#include <limits>

namespace {

// Initialising this constant is what registers the type; its value is not read.
[[maybe_unused]] const int kWalletAccountMetaType = qRegisterMetaType<WalletAccount>("WalletAccount");

// Pairs with parseIso: an invalid time is written as "" and read back as invalid. ISODate keeps
// whole seconds only.
QString isoOrEmpty(const QDateTime& time)
{
    return time.isValid() ? time.toString(Qt::ISODate) : QString();
}

QDateTime parseIso(const QJsonValue& value)
{
    const QString text = value.toString();
    if (text.isEmpty())
        return QDateTime();
    const QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    return time.isValid() ? time : QDateTime();
}

// A whole number that fits an int; anything else reads as 0.
int wholeInt(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    // The range is tested before the cast, since converting an out-of-range double to int is
    // undefined. 4099.0 gives 4099, 4099.5 gives 0.
    if (!std::isfinite(d) || d != std::trunc(d) || d < std::numeric_limits<int>::min()
        || d > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(d);
}

} // namespace

void WalletAccount::clearSecrets()
{
    if (secretKey.isEmpty())
        return;
    // data() detaches first, so a copy sharing these bytes keeps its own.
    OPENSSL_cleanse(secretKey.data(), static_cast<size_t>(secretKey.size()));
    // Comes last because the wipe needs the buffer and its size.
    secretKey.clear();
}

bool WalletAccount::hasSecretKey() const
{
    return !secretKey.isEmpty();
}

QJsonObject WalletAccount::toPublicJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("account_id"), accountId);
    object.insert(QStringLiteral("label"), label);
    object.insert(QStringLiteral("address"), address);
    object.insert(QStringLiteral("alg_id"), algId);
    object.insert(QStringLiteral("created_at"), isoOrEmpty(createdAt));
    object.insert(QStringLiteral("last_used_at"), isoOrEmpty(lastUsedAt));
    return object;
}

QJsonObject WalletAccount::toSecretJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("account_id"), accountId);
    object.insert(QStringLiteral("alg_id"), algId);
    object.insert(QStringLiteral("alg_name"), algName);
    object.insert(QStringLiteral("public_key"), QString::fromLatin1(publicKey.toHex()));
    object.insert(QStringLiteral("secret_key"), QString::fromLatin1(secretKey.toHex()));
    object.insert(QStringLiteral("seed"), QJsonValue::Null);
    return object;
}

// This shape has no algorithm name, so algName keeps its default whatever alg_id says.
WalletAccount WalletAccount::fromPublicJson(const QJsonObject& object)
{
    WalletAccount account;
    account.accountId = object.value(QStringLiteral("account_id")).toString();
    account.label = object.value(QStringLiteral("label")).toString();
    account.address = object.value(QStringLiteral("address")).toString();
    account.algId = wholeInt(object.value(QStringLiteral("alg_id")));
    account.createdAt = parseIso(object.value(QStringLiteral("created_at")));
    account.lastUsedAt = parseIso(object.value(QStringLiteral("last_used_at")));
    return account;
}

// Absent fields replace the defaults: without alg_id and alg_name the account has 0 and "", not
// 4099 and "ml_dsa_65". fromHex skips characters that are not hex digits, so damaged text gives
// shorter keys rather than an error.
WalletAccount WalletAccount::fromSecretJson(const QJsonObject& object)
{
    WalletAccount account;
    account.accountId = object.value(QStringLiteral("account_id")).toString();
    account.algId = wholeInt(object.value(QStringLiteral("alg_id")));
    account.algName = object.value(QStringLiteral("alg_name")).toString();
    account.publicKey = QByteArray::fromHex(object.value(QStringLiteral("public_key")).toString().toLatin1());
    account.secretKey = QByteArray::fromHex(object.value(QStringLiteral("secret_key")).toString().toLatin1());
    return account;
}
