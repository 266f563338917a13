#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

// Metadata of a keystore file, readable without the password.
struct KeystoreInfo
{
    int schemaVersion = 0;
    QString kdfAlgorithm;
    QJsonObject kdfParams;
    QString encryptionAlgorithm;
    int publicAccountCount = 0;
    QDateTime createdAt;
    QDateTime updatedAt;
};

// One secret payload in a JSON file, encrypted with AES-256-GCM under a key
// derived from a password with PBKDF2-HMAC-SHA3-256. The payload is opaque.
class EncryptedKeystore
{
public:
    // Iteration counts this component writes, and the range it accepts from a file.
#ifdef QUORVEL_FUZZ_BUILD
    // Fuzz builds only: one round, so a run tries inputs instead of hashing.
    static constexpr int kDefaultIterations = 1;
    static constexpr int kMinIterations = 1;
#else
    static constexpr int kDefaultIterations = 200000;
    static constexpr int kMinIterations = 200000;
#endif
    static constexpr int kMaxIterations = 10000000;

    EncryptedKeystore();

    static bool create(const QString& path, const QByteArray& payload, const QString& password);

    bool load(const QString& path);
    KeystoreInfo readInfo() const;
    bool unlock(const QString& password, QByteArray& payload);
    bool save(const QByteArray& payload, const QString& password);
    bool changePassword(const QString& oldPassword, const QString& newPassword);
    void lock();

    static QByteArray deriveKey(const QString& password, const QByteArray& salt, int iterations);
    static QByteArray randomBytes(int count);
    static bool encryptAES256GCM(const QByteArray& plaintext, const QByteArray& key, const QByteArray& nonce,
                                 QByteArray& ciphertext, QByteArray& tag);
    static bool decryptAES256GCM(const QByteArray& ciphertext, const QByteArray& key, const QByteArray& nonce,
                                 const QByteArray& tag, QByteArray& plaintext);
    static bool atomicWrite(const QString& path, const QJsonObject& document);
    static void setRestrictivePermissions(const QString& path);

private:
    bool storedKdfParams(int& iterations, QByteArray& salt) const;
    // Seals the payload into `updated` and writes it; `document` follows only on success.
    bool rewrite(QJsonObject updated, const QByteArray& payload, const QString& password, const QByteArray& salt,
                 int iterations);

    QString path;
    QJsonObject document;
    bool loaded = false;
};
