/*
 * Turns a chosen wallets JSON file into the content of the target store. importWallets() validates
 * and loads the source, then settles what to write: the source object itself when there is no
 * target or it is replaced, or the target object with new entries appended when merging. Either
 * result goes through writeWalletFileAtomic(), and the target is not modified before that call.
 * Loading failures travel as an empty object plus a reason, which ends up in the error of the
 * import result.
 */
#include "WalletImporter.h"

#include "CoreLogging.h"
#include "OwnerOnlyFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSet>

namespace {

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// Backups taken within one second get a counter after the time; this bounds the search.
constexpr int kMaxBackupSuffix = 999;

// Checked in this order for each entry, so an entry that lacks several fields is reported for the
// first one here.
const char* const kRequiredKeys[] = { "address", "public_key_hex", "secret_key_hex" };

// Identity of a wallet when merging: its address in lower case, so 0xAB and 0xab are one wallet.
// An element that is not an object, or whose address is not a string, gives an empty key.
QString walletKey(const QJsonValue& element)
{
    const QJsonValue address = element.toObject().value(QStringLiteral("address"));
    return address.isString() ? address.toString().toLower() : QString();
}

} // namespace

WalletImporter::WalletImporter(QObject* parent)
    : QObject(parent)
{
}

bool WalletImporter::walletFileExists(const QString& path)
{
    return QFileInfo::exists(path);
}

// An empty object is the failure signal, so callers test isEmpty() instead of a flag. For that
// reason a file holding just {} also sets error: an empty return comes with a reason in every
// case.
QJsonObject WalletImporter::loadWalletFile(const QString& path, QString& error) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        error = QStringLiteral("Cannot open file: ") + file.errorString();
        return QJsonObject();
    }
    const QByteArray data = file.readAll();
    file.close();

    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = QStringLiteral("JSON parse error: ") + parseError.errorString();
        return QJsonObject();
    }
    if (!doc.isObject()) {
        error = QStringLiteral("Root element must be a JSON object");
        return QJsonObject();
    }
    const QJsonObject root = doc.object();
    if (root.isEmpty())
        error = QStringLiteral("Root element is an empty JSON object");
    return root;
}

// Stops at the first problem found. The version only has to be present, its value is not looked
// at, and an empty wallets array passes. Indexes in the messages count from 0.
bool WalletImporter::validateWalletStructure(const QJsonObject& object, QString& error) const
{
    if (!object.contains(QStringLiteral("version"))) {
        error = QStringLiteral("Missing 'version' field");
        return false;
    }
    if (!object.contains(QStringLiteral("wallets"))) {
        error = QStringLiteral("Missing 'wallets' array");
        return false;
    }
    const QJsonValue wallets = object.value(QStringLiteral("wallets"));
    if (!wallets.isArray()) {
        error = QStringLiteral("'wallets' must be an array");
        return false;
    }
    const QJsonArray entries = wallets.toArray();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (!entries.at(i).isObject()) {
            error = QStringLiteral("Wallet at index %1 is not an object").arg(i);
            return false;
        }
        const QJsonObject entry = entries.at(i).toObject();
        for (const char* key : kRequiredKeys) {
            const QString name = QString::fromLatin1(key);
            if (!entry.contains(name)) {
                error = QStringLiteral("Wallet at index %1 missing required field: %2").arg(i).arg(name);
                return false;
            }
            const QJsonValue value = entry.value(name);
            // Type and emptiness are all that is checked here; the text is not tested for being a
            // well-formed address or key.
            if (!value.isString() || value.toString().isEmpty()) {
                error = QStringLiteral("Wallet at index %1 has invalid %2").arg(i).arg(name);
                return false;
            }
        }
    }
    return true;
}

WalletFileValidation WalletImporter::validateWalletFile(const QString& path) const
{
    WalletFileValidation result;
    if (!walletFileExists(path)) {
        result.error = QStringLiteral("File does not exist");
        return result;
    }
    QString error;
    const QJsonObject root = loadWalletFile(path, error);
    if (root.isEmpty()) {
        result.error = error;
        return result;
    }
    if (!validateWalletStructure(root, error)) {
        result.error = error;
        return result;
    }
    result.valid = true;
    result.walletCount = static_cast<int>(root.value(QStringLiteral("wallets")).toArray().size());
    return result;
}

// Existing entries keep their place and content, and an incoming entry with a known key is
// dropped, not used as an update. With existing [A, B] and incoming [b, C, c], the result is [A,
// B, C] and duplicates is 2.
QJsonArray WalletImporter::mergeWallets(const QJsonArray& existing, const QJsonArray& incoming, int& duplicates) const
{
    duplicates = 0;
    QSet<QString> keys;
    for (const QJsonValue& element : existing)
        keys.insert(walletKey(element));

    QJsonArray merged = existing;
    for (const QJsonValue& element : incoming) {
        const QString key = walletKey(element);
        if (keys.contains(key)) {
            ++duplicates;
            qCDebug(lcCore) << "Skipping duplicate wallet:" << key;
            continue;
        }
        merged.append(element);
        // Adding the new key at once also catches repeats inside the incoming list itself.
        keys.insert(key);
    }
    return merged;
}

// Returns the path of the copy, or an empty string when there is no file to copy or the copy
// failed. The original is only read.
QString WalletImporter::createBackup(const QString& path)
{
    if (!walletFileExists(path))
        return QString();

    // Colons are not allowed in Windows file names, so a time of 10:20:30 becomes 10-20-30Z. The Z
    // is added by hand and is true because the clock is read in UTC.
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).replace(u':', u'-')
        + QStringLiteral("Z");
    const QString base = path + QStringLiteral(".bak.") + stamp;

    // A backup never overwrites another: a second one within the same second takes the next free counter.
    QString backupPath = base;
    // Tries the plain name, then -1, -2 and so on up to -999. If that one is taken too, n reaches
    // 1000 and the search gives up.
    for (int n = 1; QFileInfo::exists(backupPath); ++n) {
        if (n > kMaxBackupSuffix) {
            qCWarning(lcCore) << "Failed to create backup:" << base;
            return QString();
        }
        backupPath = base + QStringLiteral("-%1").arg(n);
    }

    QFile source(path);
    bool ok = source.open(QIODevice::ReadOnly);
    const QByteArray content = ok ? source.readAll() : QByteArray();
    // A read that breaks off midway still returns bytes; without this check a truncated copy would
    // pass for a backup.
    ok = ok && source.error() == QFileDevice::NoError;
    // Backups hold secret keys: owner-only from the moment they exist.
    ok = ok && OwnerOnlyFile::writeNew(backupPath, content);
    if (!ok) {
        qCWarning(lcCore) << "Failed to create backup:" << backupPath;
        return QString();
    }
    setRestrictivePermissions(backupPath);
    qCDebug(lcCore) << "Created backup:" << backupPath;
    return backupPath;
}

// Writes the complete JSON to a temporary file, then renames it over the target. On false the
// target has not been replaced and error says which step failed.
bool WalletImporter::writeWalletFileAtomic(const QString& targetPath, const QJsonObject& object, QString& error) const
{
    // The temporary file sits in the target's own folder because a rename can replace a file in
    // one step only within one file system. The fixed name lets the next call find a leftover.
    const QString tempPath = QFileInfo(targetPath).absoluteDir().filePath(QStringLiteral(".wallets.json.tmp"));

    // A leftover from an interrupted write is replaced, never appended to.
    if (QFileInfo(tempPath).isFile() || QFileInfo(tempPath).isSymLink())
        QFile::remove(tempPath);
    // Still true for a directory of that name or a leftover that could not be removed.
    if (QFileInfo::exists(tempPath)) {
        error = QStringLiteral("Cannot create temp file: ") + tempPath;
        return false;
    }
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Indented);
    QString reason;
    if (!OwnerOnlyFile::writeNew(tempPath, json, &reason)) {
        error = QStringLiteral("Failed to write all data to temp file: ") + reason;
        return false;
    }

    // The rename replaces the store in one step: the old file stays whole until the new one is in place.
    if (!OwnerOnlyFile::renameOver(tempPath, targetPath, &reason)) {
        error = QStringLiteral("Cannot rename temp file to final path: ") + reason;
        // The temporary file holds the same secret keys as the store, so it is not left behind.
        QFile::remove(tempPath);
        return false;
    }
    setRestrictivePermissions(targetPath);
    qCDebug(lcCore) << "Wallet file written atomically:" << targetPath;
    return true;
}

bool WalletImporter::setRestrictivePermissions(const QString& path) const
{
#ifdef Q_OS_WIN
    qCDebug(lcCore) << "Skipping permission restriction on Windows:" << path;
    return true;
#else
    return QFile::setPermissions(path, kOwnerOnly);
#endif
}

// The resolution matters only when the target exists. The source is validated before that is
// looked at, so a bad source is reported first and no backup is made for it.
WalletImportResult WalletImporter::importWallets(const QString& sourcePath, const QString& targetPath,
                                                 ConflictResolution resolution)
{
    WalletImportResult result;

    QString sourceError;
    const QJsonObject source = loadImportSource(sourcePath, sourceError);
    if (source.isEmpty()) {
        result.error = sourceError;
        return result;
    }
    const QJsonArray incoming = source.value(QStringLiteral("wallets")).toArray();

    // The default is the source object as a whole, with its version and other top-level fields. A
    // merge swaps in the target's object and recomputes both counts; otherwise all source entries
    // count as imported and duplicates stays 0.
    QJsonObject toWrite = source;
    int imported = static_cast<int>(incoming.size());
    int duplicates = 0;

    if (walletFileExists(targetPath)) {
        switch (resolution) {
        case Cancel:
            result.error = QStringLiteral("Import cancelled by user");
            return result;
        case Replace:
            result.backupPath = createBackup(targetPath);
            // Replacing without a copy of the old store would lose it for good.
            if (result.backupPath.isEmpty()) {
                result.error = QStringLiteral("Cannot back up the existing wallet file; it was not replaced");
                return result;
            }
            break;
        case Merge:
            // On false the error is already in result, so it is returned as it is.
            if (!mergeIntoTarget(targetPath, incoming, toWrite, imported, duplicates, result))
                return result;
            break;
        }
    }

    QString writeError;
    if (!writeWalletFileAtomic(targetPath, toWrite, writeError)) {
        result.error = QStringLiteral("Failed to write wallet file: ") + writeError;
        return result;
    }
    result.ok = true;
    result.imported = imported;
    result.duplicates = duplicates;
    qCDebug(lcCore) << "Import successful:" << result.imported << "wallets imported," << result.duplicates
                    << "duplicates skipped";
    return result;
}

// Validation returns only a verdict and a count, so the file is read a second time for its
// content. That read can fail on its own and has its own message prefix.
QJsonObject WalletImporter::loadImportSource(const QString& sourcePath, QString& error) const
{
    const WalletFileValidation validation = validateWalletFile(sourcePath);
    if (!validation.valid) {
        error = QStringLiteral("Source file validation failed: ") + validation.error;
        return QJsonObject();
    }
    QString loadError;
    const QJsonObject source = loadWalletFile(sourcePath, loadError);
    if (source.isEmpty())
        error = QStringLiteral("Failed to load source: ") + loadError;
    return source;
}

// toWrite and imported are set only on success. The backup waits until the target has proved
// mergeable, so a refused merge leaves no extra file.
bool WalletImporter::mergeIntoTarget(const QString& targetPath, const QJsonArray& incoming, QJsonObject& toWrite,
                                     int& imported, int& duplicates, WalletImportResult& result)
{
    QString targetError;
    QJsonObject target = loadWalletFile(targetPath, targetError);
    if (target.isEmpty()) {
        result.error = QStringLiteral("Failed to load existing file for merge: ") + targetError;
        return false;
    }
    const QJsonValue existingValue = target.value(QStringLiteral("wallets"));
    // Merging into a file without a wallets list would silently drop whatever it holds.
    if (!existingValue.isArray()) {
        result.error = QStringLiteral("The existing wallet file has no wallets list; it was not changed");
        return false;
    }
    result.backupPath = createBackup(targetPath);
    const QJsonArray existing = existingValue.toArray();
    const QJsonArray merged = mergeWallets(existing, incoming, duplicates);
    // Only the wallets list changes: other top-level fields of the target are kept and those of
    // the source are not carried over.
    target.insert(QStringLiteral("wallets"), merged);
    toWrite = target;
    // With 2 existing entries and 3 incoming, 2 of them duplicates, merged has 3 and imported is
    // 1.
    imported = static_cast<int>(merged.size() - existing.size());
    return true;
}
