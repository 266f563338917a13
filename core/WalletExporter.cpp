/*
 * Reads a whole wallet file into memory and hands the bytes to OwnerOnlyFile, after a chain of
 * checks that each end the export with a message in the result. The source must open, the
 * destination must not be the source, and an existing destination needs overwrite. The destination
 * is not written until all of these have passed.
 */
#include "WalletExporter.h"

#include "CoreLogging.h"
#include "OwnerOnlyFile.h"
#include "UserFileWriter.h"

#include <QFile>
#include <QFileDevice>
#include <QFileInfo>

namespace {

// Canonical paths resolve symbolic links and relative parts, so a link to the store counts as the
// store. A missing path has an empty canonical form, so without the exists checks two missing
// files would compare as equal.
bool sameFile(const QString& a, const QString& b)
{
    const QFileInfo first(a);
    const QFileInfo second(b);
    if (!first.exists() || !second.exists())
        return false;
    return first.canonicalFilePath() == second.canonicalFilePath();
}

} // namespace

WalletExporter::WalletExporter(QObject* parent)
    : QObject(parent)
{
}

bool WalletExporter::canExport(const QString& sourcePath, QString& reason) const
{
    if (!QFileInfo::exists(sourcePath)) {
        reason = QStringLiteral("Source wallet file does not exist");
        return false;
    }
    QFile file(sourcePath);
    if (!file.open(QIODevice::ReadOnly)) {
        reason = QStringLiteral("Source wallet file is not readable: ") + file.errorString();
        return false;
    }
    file.close();
    return true;
}

WalletExportResult WalletExporter::exportWallets(const QString& sourcePath, const QString& destinationPath,
                                                 bool overwrite)
{
    WalletExportResult result;
    QString reason;
    if (!canExport(sourcePath, reason)) {
        result.error = reason;
        return result;
    }
    // Comes before the overwrite check, so overwrite=true cannot get past it.
    if (sameFile(sourcePath, destinationPath)) {
        result.error = QStringLiteral("Destination is the wallet store itself; choose another file");
        return result;
    }
    if (QFileInfo::exists(destinationPath) && !overwrite) {
        result.error = QStringLiteral("Destination file already exists (use overwrite=true to replace)");
        return result;
    }

    QFile source(sourcePath);
    bool ok = source.open(QIODevice::ReadOnly);
    const QByteArray content = ok ? source.readAll() : QByteArray();
    // readAll() has no failure flag, so error() is what tells a failed read from an empty file.
    // The text is taken before close(), which resets it.
    ok = ok && source.error() == QFileDevice::NoError;
    reason = ok ? QString() : source.errorString();
    source.close();
    if (!ok || !OwnerOnlyFile::replace(destinationPath, content, &reason)) {
        result.error = QStringLiteral("Failed to copy wallet file: %1").arg(reason);
        return result;
    }
    result.ok = true;
    result.exportedPath = UserFileWriter::writtenPath(destinationPath);
    qCDebug(lcCore) << "Exported wallets to:" << destinationPath;
    return result;
}
