#pragma once

#include "SettingsKeys.h"

#include <QByteArray>
#include <QString>

// The transfer-password verifier kept in the settings store: a 16-byte salt
// (base64) and PBKDF2-HMAC-SHA256 of the UTF-8 password, 200000 iterations,
// 32 bytes (lower-case hex). The password itself is never stored.
class WalletSecuritySettings
{
public:
    WalletSecuritySettings() = delete;

    static constexpr const char* kSaltKey = SettingsKeys::kTransferPasswordSalt.latin1();
    static constexpr const char* kHashKey = SettingsKeys::kTransferPasswordHash.latin1();
    static constexpr const char* kWalletEncryptionKey = SettingsKeys::kWalletEncryptionEnabled.latin1();
    static constexpr const char* kRequireTransferPasswordKey = SettingsKeys::kRequireTransferPassword.latin1();
    static constexpr int kIterations = 200000;
    static constexpr int kSaltLength = 16;
    static constexpr int kHashLength = 32;
    static constexpr int kMinimumPasswordLength = 8;

    // The 32 derived bytes, or empty when the password or salt is empty or
    // the derivation fails.
    static QByteArray deriveVerifier(const QString& password, const QByteArray& salt);
    static bool hasTransferPassword();
    static bool verifyTransferPassword(const QString& password);
    static bool walletEncryptionEnabled();
    // The "require for sending" switch, which counts only while a verifier is stored.
    static bool sendRequiresTransferPassword();

    // Writer side, shared by every screen and the engine so the format lives in
    // one place. Checking the current password first is the caller's job.
    // False (nothing stored) for a password shorter than 8 characters, a failed
    // derivation or a settings store that could not be written.
    static bool storeTransferPassword(const QString& newPassword);
    // Removes the salt and hash keys; the switches then read as false.
    static bool clearTransferPassword();
};
