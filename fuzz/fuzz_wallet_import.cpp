// wallets.json import: a source that fails validation never imports, and a
// failed import leaves the target store byte-identical.
#include "FuzzSupport.h"
#include "WalletImporter.h"

namespace {

// The target already holds a wallet, so a failed import has something to damage.
const QByteArray kStore = QByteArrayLiteral(
    "{\"format\":\"quorvel.wallets\",\"version\":2,\"default\":\"a\",\"wallets\":[{\"wallet_id\":\"a\","
    "\"label\":\"A\",\"address\":\"quor1qqqqqqqqqqqq\",\"public_key_hex\":\"aa\",\"secret_key_hex\":\"bb\"}]}");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ensureApp();
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString source = fuzz::writeScratch(QStringLiteral("source.json"), bytes);
    WalletImporter importer(nullptr);
    // Judged once, before the loop clears the folder; the verdict still holds there because the
    // same bytes are written again.
    const WalletFileValidation validation = importer.validateWalletFile(source);
    for (auto mode : {WalletImporter::Merge, WalletImporter::Replace}) {
        // Each mode starts from an empty folder, so nothing the Merge run left can affect Replace.
        // The folder itself goes too, hence the mkpath.
        QDir(fuzz::scratch().path()).removeRecursively();
        QDir().mkpath(fuzz::scratch().path());
        const QString source2 = fuzz::writeScratch(QStringLiteral("source.json"), bytes);
        const QString target = fuzz::writeScratch(QStringLiteral("wallets.json"), kStore);
        const WalletImportResult result = importer.importWallets(source2, target, mode);
        // One way only: a source that validates may still fail to import, and then the store check
        // below applies to it as well.
        if (!validation.valid)
            FUZZ_CHECK(!result.ok);
        if (!result.ok)
            FUZZ_CHECK(fuzz::readScratch(target) == kStore);
    }
    return 0;
}
