/*
 * Keeps a payload in a JSON file, encrypted with AES-256-GCM under a key that PBKDF2 with SHA3-256
 * derives from the password. load parses the file into the object, and unlock, save and
 * changePassword then work on that parsed document, so they fail until a load has succeeded.
 * create writes a new file and does not touch the loaded document. Every write seals the payload
 * under a new nonce and then replaces the file. Neither key nor password is kept, so each call
 * repeats the slow derivation.
 */
#include "EncryptedKeystore.h"

#include "OwnerOnlyFile.h"

#include <QFile>
#include <QFileDevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

constexpr int kKeyLength = 32;
constexpr int kSaltLength = 16;
constexpr int kNonceLength = 12;
constexpr int kTagLength = 16;

const QString kKdfAlgorithm = QStringLiteral("pbkdf2-sha3-256");
const QString kCipherAlgorithm = QStringLiteral("aes-256-gcm");

struct CipherContextFree
{
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// A compiler may drop a plain memset on memory about to be released, but not OPENSSL_cleanse.
// data() detaches a shared QByteArray, so only this holder's bytes are cleared; other copies must
// be wiped on their own.
void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

QString utcNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

// 0 for anything that is not a whole number in int range.
int wholeInt(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    // JSON numbers arrive as doubles. The range is tested before the cast, because converting an
    // out-of-range double to int is undefined. 1000.5 gives 0, and so does the string "1000".
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::floor(d) != d || d < std::numeric_limits<int>::min()
        || d > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(d);
}

// `out` is left alone on failure. A missing or non-string value reads as empty text and decodes
// successfully to zero bytes; for nonce and tag, the length checks in decryptAES256GCM catch that.
bool decodeBase64(const QJsonValue& value, QByteArray& out)
{
    const auto decoded = QByteArray::fromBase64Encoding(value.toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    out = *decoded;
    return true;
}

QJsonObject encryptionObject(const QByteArray& nonce, const QByteArray& tag)
{
    QJsonObject encryption;
    encryption.insert(QStringLiteral("algorithm"), kCipherAlgorithm);
    encryption.insert(QStringLiteral("nonce"), QString::fromLatin1(nonce.toBase64()));
    encryption.insert(QStringLiteral("tag"), QString::fromLatin1(tag.toBase64()));
    return encryption;
}

QJsonObject kdfObject(const QByteArray& salt, int iterations)
{
    QJsonObject params;
    params.insert(QStringLiteral("iterations"), iterations);
    params.insert(QStringLiteral("salt"), QString::fromLatin1(salt.toBase64()));
    QJsonObject kdf;
    kdf.insert(QStringLiteral("algorithm"), kKdfAlgorithm);
    kdf.insert(QStringLiteral("params"), params);
    return kdf;
}

// Init and the one update, in either direction; `output` gets room for a final block.
bool gcmUpdate(EVP_CIPHER_CTX* ctx, int encrypt, const QByteArray& key, const QByteArray& nonce,
               const QByteArray& input, QByteArray& output, int& produced)
{
    const EVP_CIPHER* cipher = EVP_aes_256_gcm();
    // Key and nonce can go in with a single call because 12 bytes is GCM's default nonce length;
    // any other length would have to be set on the context first.
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                          reinterpret_cast<const unsigned char*>(nonce.constData()), encrypt)
        != 1)
        return false;
    // GCM reports a block size of 1: 100 input bytes get room for 101, the update produces 100,
    // and the caller cuts the buffer to what was really written.
    output.resize(input.size() + EVP_CIPHER_get_block_size(cipher));
    return EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(output.data()), &produced,
                            reinterpret_cast<const unsigned char*>(input.constData()), static_cast<int>(input.size()))
        == 1;
}

// Encrypts under a fresh nonce into doc's "encryption" and "encrypted_payload";
// the key lives only for this call.
bool sealInto(QJsonObject& doc, const QByteArray& payload, const QString& password, const QByteArray& salt,
              int iterations)
{
    // save keeps the salt, so the same password gives the same key again, and GCM breaks down if a
    // nonce repeats under one key; hence a new one for each write. A failed randomBytes or
    // deriveKey yields an empty array, which encryptAES256GCM refuses by its length.
    const QByteArray nonce = EncryptedKeystore::randomBytes(kNonceLength);
    QByteArray key = EncryptedKeystore::deriveKey(password, salt, iterations);
    QByteArray ciphertext;
    QByteArray tag;
    const bool encrypted = EncryptedKeystore::encryptAES256GCM(payload, key, nonce, ciphertext, tag);
    // Wiped before the result is tested, so the failure path clears the key too.
    wipe(key);
    if (!encrypted)
        return false;
    doc.insert(QStringLiteral("encryption"), encryptionObject(nonce, tag));
    doc.insert(QStringLiteral("encrypted_payload"), QString::fromLatin1(ciphertext.toBase64()));
    return true;
}

} // namespace

EncryptedKeystore::EncryptedKeystore() = default;

// The same password, salt and iteration count always give the same key, which is why the last two
// are stored in the file. An empty result means failure; the cipher calls refuse it because it is
// not 32 bytes long.
QByteArray EncryptedKeystore::deriveKey(const QString& password, const QByteArray& salt, int iterations)
{
    QByteArray utf8 = password.toUtf8();
    QByteArray key(kKeyLength, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(utf8.constData(), static_cast<int>(utf8.size()),
                                     reinterpret_cast<const unsigned char*>(salt.constData()),
                                     static_cast<int>(salt.size()), iterations, EVP_sha3_256(), kKeyLength,
                                     reinterpret_cast<unsigned char*>(key.data()));
    wipe(utf8);
    if (ok != 1) {
        wipe(key);
        return QByteArray();
    }
    return key;
}

// For a positive count, an empty result means the generator failed; callers that need the bytes
// compare the size.
QByteArray EncryptedKeystore::randomBytes(int count)
{
    if (count < 0)
        return QByteArray();
    QByteArray bytes(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1)
        return QByteArray();
    return bytes;
}

bool EncryptedKeystore::encryptAES256GCM(const QByteArray& plaintext, const QByteArray& key,
                                         const QByteArray& nonce, QByteArray& ciphertext, QByteArray& tag)
{
    if (key.size() != kKeyLength || nonce.size() != kNonceLength)
        return false;
    // OpenSSL takes lengths as int. The spare block keeps both the cast in gcmUpdate and the
    // enlarged output buffer within that range.
    if (plaintext.size() > std::numeric_limits<int>::max() - EVP_MAX_BLOCK_LENGTH)
        return false;
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return false;

    // From here on a failure leaves zeros in the outputs at whatever size they had, so only the
    // return value tells success from failure.
    auto fail = [&]() {
        ciphertext.fill('\0');
        tag.fill('\0');
        return false;
    };
    int produced = 0;
    if (!gcmUpdate(ctx.get(), 1, key, nonce, plaintext, ciphertext, produced))
        return fail();
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ciphertext.data()) + produced, &tail) != 1)
        return fail();
    ciphertext.resize(produced + tail);

    // The tag can be fetched only after EVP_EncryptFinal_ex, which completes it.
    tag.resize(kTagLength);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, tag.data()) != 1)
        return fail();
    return true;
}

bool EncryptedKeystore::decryptAES256GCM(const QByteArray& ciphertext, const QByteArray& key,
                                         const QByteArray& nonce, const QByteArray& tag, QByteArray& plaintext)
{
    // GCM would accept a shortened tag, which makes forgery far cheaper; only the
    // full 16 bytes this component writes are taken.
    if (key.size() != kKeyLength || nonce.size() != kNonceLength || tag.size() != kTagLength)
        return false;
    if (ciphertext.size() > std::numeric_limits<int>::max() - EVP_MAX_BLOCK_LENGTH)
        return false;
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return false;

    // The update hands out decrypted bytes before the tag has been checked, so they go into a
    // local buffer and reach `plaintext` only after the final call accepts them.
    QByteArray buffer;
    auto fail = [&]() {
        // Unauthenticated plaintext must never reach the caller.
        wipe(buffer);
        plaintext.clear();
        return false;
    };
    int produced = 0;
    if (!gcmUpdate(ctx.get(), 0, key, nonce, ciphertext, buffer, produced))
        return fail();
    // The control call takes a non-const pointer, hence the copy. The expected tag must be set
    // before the final call, which compares it.
    QByteArray tagCopy = tag;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagCopy.size()), tagCopy.data()) != 1)
        return fail();
    int tail = 0;
    // A wrong password and an altered ciphertext, nonce or tag all end here as a tag mismatch, so
    // the caller cannot tell them apart.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(buffer.data()) + produced, &tail) != 1)
        return fail();
    buffer.resize(produced + tail);
    plaintext = buffer;
    return true;
}

bool EncryptedKeystore::atomicWrite(const QString& path, const QJsonObject& document)
{
    // Renamed over the old file in one step, so the path always holds a complete keystore.
    return OwnerOnlyFile::replace(path, QJsonDocument(document).toJson(QJsonDocument::Indented));
}

void EncryptedKeystore::setRestrictivePermissions(const QString& path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path);
#else
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
#endif
}

bool EncryptedKeystore::create(const QString& path, const QByteArray& payload, const QString& password)
{
    const QByteArray salt = randomBytes(kSaltLength);
    if (salt.size() != kSaltLength)
        return false;

    const QString now = utcNow();
    QJsonObject doc;
    doc.insert(QStringLiteral("schema_version"), 1);
    // Salt and iteration count are stored unencrypted because unlock needs them before it can have
    // a key.
    doc.insert(QStringLiteral("kdf"), kdfObject(salt, kDefaultIterations));
    doc.insert(QStringLiteral("public_accounts"), QJsonArray());
    doc.insert(QStringLiteral("created_at"), now);
    doc.insert(QStringLiteral("updated_at"), now);
    // Nothing is written unless sealing succeeded, so a failed seal leaves a file already at this
    // path alone.
    return sealInto(doc, payload, password, salt, kDefaultIterations) && atomicWrite(path, doc);
}

bool EncryptedKeystore::load(const QString& filePath)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray data = file.readAll();
    file.close();
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    // The members change only after a complete parse, so a failed load keeps the document and path
    // loaded before. Only the outer JSON object is checked here; the fields are checked when they
    // are used.
    document = doc.object();
    path = filePath;
    loaded = true;
    return true;
}

// Reads only the unencrypted fields, so no password is needed. Missing or mistyped fields give 0,
// empty text or an invalid date instead of an error, and so does calling this before load.
KeystoreInfo EncryptedKeystore::readInfo() const
{
    KeystoreInfo info;
    info.schemaVersion = wholeInt(document.value(QStringLiteral("schema_version")));
    const QJsonObject kdf = document.value(QStringLiteral("kdf")).toObject();
    info.kdfAlgorithm = kdf.value(QStringLiteral("algorithm")).toString();
    info.kdfParams = kdf.value(QStringLiteral("params")).toObject();
    info.encryptionAlgorithm =
        document.value(QStringLiteral("encryption")).toObject().value(QStringLiteral("algorithm")).toString();
    const QJsonValue accounts = document.value(QStringLiteral("public_accounts"));
    info.publicAccountCount = accounts.isArray() ? static_cast<int>(accounts.toArray().size()) : 0;
    info.createdAt = QDateTime::fromString(document.value(QStringLiteral("created_at")).toString(), Qt::ISODate);
    info.updatedAt = QDateTime::fromString(document.value(QStringLiteral("updated_at")).toString(), Qt::ISODate);
    return info;
}

bool EncryptedKeystore::storedKdfParams(int& iterations, QByteArray& salt) const
{
    const QJsonObject params =
        document.value(QStringLiteral("kdf")).toObject().value(QStringLiteral("params")).toObject();
    // `iterations` is written even when the result is false, so callers must use neither output
    // then.
    iterations = wholeInt(params.value(QStringLiteral("iterations")));
    // A file could otherwise make every unlock free (tiny counts) or hang the caller (huge ones).
    if (iterations < kMinIterations || iterations > kMaxIterations)
        return false;
    return decodeBase64(params.value(QStringLiteral("salt")), salt);
}

bool EncryptedKeystore::unlock(const QString& password, QByteArray& payload)
{
    // On any failure the caller is left with nothing that could pass for a payload.
    payload.clear();
    if (!loaded)
        return false;
    int iterations = 0;
    QByteArray salt;
    if (!storedKdfParams(iterations, salt))
        return false;

    const QJsonObject encryption = document.value(QStringLiteral("encryption")).toObject();
    QByteArray nonce;
    QByteArray tag;
    QByteArray ciphertext;
    // All three fields are decoded before the key is derived, so a damaged encoding fails without
    // the cost of the derivation.
    if (!decodeBase64(encryption.value(QStringLiteral("nonce")), nonce)
        || !decodeBase64(encryption.value(QStringLiteral("tag")), tag)
        || !decodeBase64(document.value(QStringLiteral("encrypted_payload")), ciphertext))
        return false;

    // The count comes from the file, not from kDefaultIterations, so a keystore written with
    // another permitted count still opens.
    QByteArray key = deriveKey(password, salt, iterations);
    const bool ok = decryptAES256GCM(ciphertext, key, nonce, tag, payload);
    wipe(key);
    return ok;
}

// Keeps the stored salt and iteration count. The password is not compared with the earlier one:
// whichever is passed here opens the file afterwards.
bool EncryptedKeystore::save(const QByteArray& payload, const QString& password)
{
    if (!loaded)
        return false;
    int iterations = 0;
    QByteArray salt;
    if (!storedKdfParams(iterations, salt))
        return false;
    return rewrite(document, payload, password, salt, iterations);
}

bool EncryptedKeystore::changePassword(const QString& oldPassword, const QString& newPassword)
{
    QByteArray payload;
    if (!unlock(oldPassword, payload))
        return false;

    const QByteArray salt = randomBytes(kSaltLength);
    // The changes go into a copy, so a failure further down leaves the loaded document matching
    // the file. The new salt comes with the default iteration count, whatever count the file had
    // before.
    QJsonObject updated = document;
    updated.insert(QStringLiteral("kdf"), kdfObject(salt, kDefaultIterations));
    // The salt's size is tested first, so a failed random read stops the rewrite; the payload is
    // wiped on either outcome.
    const bool ok = salt.size() == kSaltLength && rewrite(updated, payload, newPassword, salt, kDefaultIterations);
    wipe(payload);
    return ok;
}

// `updated` is taken by value, so save can pass `document` itself and still have it unchanged if
// sealing or writing fails.
bool EncryptedKeystore::rewrite(QJsonObject updated, const QByteArray& payload, const QString& password,
                                const QByteArray& salt, int iterations)
{
    if (!sealInto(updated, payload, password, salt, iterations))
        return false;
    updated.insert(QStringLiteral("updated_at"), utcNow());
    // The object takes the new values only once the file holds them.
    if (!atomicWrite(path, updated))
        return false;
    document = updated;
    return true;
}

// The parsed document stays loaded, so unlock works again without another load.
void EncryptedKeystore::lock()
{
    // Nothing to drop: no key or payload outlives a call.
}
