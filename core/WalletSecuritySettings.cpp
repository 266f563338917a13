/*
 * Keeps a salted, slow hash of the transfer password in QSettings and answers questions about it.
 * Storing and verifying both go through deriveVerifier(), so its parameters must stay the same for
 * as long as stored hashes are to match. The two feature switches are read through
 * hasTransferPassword() and have no effect without a stored salt and hash.
 */
#include "WalletSecuritySettings.h"

#include <QRandomGenerator>
#include <QSettings>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

// OPENSSL_cleanse is used because a plain memset before a release may be optimised away. data()
// detaches a shared QByteArray, so this clears the bytes only when no other copy shares them.
void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

QString settingText(const QSettings& settings, const char* key)
{
    return settings.value(QLatin1String(key)).toString();
}

} // namespace

QByteArray WalletSecuritySettings::deriveVerifier(const QString& password, const QByteArray& salt)
{
    if (password.isEmpty() || salt.isEmpty())
        return QByteArray();

    QByteArray utf8 = password.toUtf8();
    QByteArray out(kHashLength, '\0');
    const int rc = PKCS5_PBKDF2_HMAC(utf8.constData(), static_cast<int>(utf8.size()),
                                     reinterpret_cast<const unsigned char*>(salt.constData()),
                                     static_cast<int>(salt.size()), kIterations, EVP_sha256(),
                                     static_cast<int>(out.size()),
                                     reinterpret_cast<unsigned char*>(out.data()));
    wipe(utf8);
    // OpenSSL returns 1 on success; anything else must not leave a partly filled buffer looking
    // like a result.
    if (rc != 1) {
        wipe(out);
        return QByteArray();
    }
    return out;
}

// Tests only that both texts are present, not that they decode.
bool WalletSecuritySettings::hasTransferPassword()
{
    const QSettings settings;
    return !settingText(settings, kSaltKey).isEmpty() && !settingText(settings, kHashKey).isEmpty();
}

bool WalletSecuritySettings::verifyTransferPassword(const QString& password)
{
    if (password.isEmpty())
        return false;

    const QSettings settings;
    const QByteArray salt = QByteArray::fromBase64(settingText(settings, kSaltKey).toLatin1());
    const QByteArray hash = QByteArray::fromHex(settingText(settings, kHashKey).toLatin1());
    if (salt.isEmpty() || hash.isEmpty())
        return false;

    QByteArray derived = deriveVerifier(password, salt);
    if (derived.isEmpty())
        return false;

    bool match = false;
    // Equal sizes keep hash.at(i) in range, and a stored hash of another length can never match.
    // Each differing pair leaves bits set in diff: 0x41 ^ 0x43 gives 0x02, and later equal bytes
    // cannot clear it.
    if (derived.size() == hash.size()) {
        // No early exit: the time taken does not depend on where the bytes differ.
        unsigned char diff = 0;
        for (qsizetype i = 0; i < derived.size(); ++i)
            diff |= static_cast<unsigned char>(derived.at(i) ^ hash.at(i));
        match = diff == 0;
    }
    wipe(derived);
    return match;
}

bool WalletSecuritySettings::walletEncryptionEnabled()
{
    if (!hasTransferPassword())
        return false;
    const QSettings settings;
    return settings.value(QLatin1String(kWalletEncryptionKey), false).toBool();
}

bool WalletSecuritySettings::sendRequiresTransferPassword()
{
    if (!hasTransferPassword())
        return false;
    const QSettings settings;
    return settings.value(QLatin1String(kRequireTransferPasswordKey), false).toBool();
}

bool WalletSecuritySettings::storeTransferPassword(const QString& newPassword)
{
    // size() counts UTF-16 units, so a character outside the basic plane counts as two.
    if (newPassword.size() < kMinimumPasswordLength)
        return false;

    QByteArray salt(kSaltLength, '\0');
    QRandomGenerator* generator = QRandomGenerator::system();
    // Keeps the top 8 of 32 random bits, one call for each salt byte. A new salt on every store
    // gives the same password a different hash each time.
    for (char& byte : salt)
        byte = static_cast<char>(generator->generate() >> 24);

    QByteArray derived = deriveVerifier(newPassword, salt);
    if (derived.isEmpty())
        return false;

    QSettings settings;
    settings.setValue(QLatin1String(kSaltKey), QString::fromLatin1(salt.toBase64()));
    settings.setValue(QLatin1String(kHashKey), QString::fromLatin1(derived.toHex()));
    // setValue() only queues the change; sync() writes it out, so that status() can report a
    // failed write.
    settings.sync();
    wipe(derived);
    return settings.status() == QSettings::NoError;
}

// The switch values themselves stay in the settings and apply again once a new password is stored.
bool WalletSecuritySettings::clearTransferPassword()
{
    QSettings settings;
    settings.remove(QLatin1String(kSaltKey));
    settings.remove(QLatin1String(kHashKey));
    settings.sync();
    return settings.status() == QSettings::NoError;
}
