// Keystore files: metadata reads never fail hard, a wrong password never
// unlocks, and what unlocks saves and unlocks again to the same payload.
#include "EncryptedKeystore.h"
#include "FuzzSupport.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A keystore sealed with the password "fuzz", made once per run.
QJsonObject validDocument()
{
    static const QJsonObject document = [] {
        const QString path = fuzz::scratch().filePath(QStringLiteral("valid.json"));
        FUZZ_CHECK(EncryptedKeystore::create(path, QByteArrayLiteral("seed payload"), QStringLiteral("fuzz")));
        return QJsonDocument::fromJson(fuzz::readScratch(path)).object();
    }();
    return document;
}

void check(const QByteArray& bytes)
{
    const QString path = fuzz::writeScratch(QStringLiteral("keystore.json"), bytes);
    EncryptedKeystore store;
    if (!store.load(path))
        return;
    (void)store.readInfo();
    QByteArray payload;
    FUZZ_CHECK(!store.unlock(QStringLiteral("not the password"), payload));
    if (!store.unlock(QStringLiteral("fuzz"), payload))
        return;
    FUZZ_CHECK(store.save(payload, QStringLiteral("fuzz")));
    EncryptedKeystore again;
    FUZZ_CHECK(again.load(path));
    QByteArray second;
    FUZZ_CHECK(again.unlock(QStringLiteral("fuzz"), second));
    FUZZ_CHECK(second == payload);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ensureApp();
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    check(bytes);
    // The input's members laid over a valid file reach the deeper checks.
    const QJsonDocument overlay = QJsonDocument::fromJson(bytes);
    if (overlay.isObject()) {
        QJsonObject document = validDocument();
        const QJsonObject members = overlay.object();
        for (auto it = members.begin(); it != members.end(); ++it)
            document.insert(it.key(), it.value());
        check(QJsonDocument(document).toJson(QJsonDocument::Compact));
    }
    return 0;
}
