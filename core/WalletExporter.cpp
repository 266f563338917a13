#include "WalletExporter.h"

#include <QDebug>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QUuid>

#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

// The copy holds every secret key of the store.
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

bool sameFile(const QString& a, const QString& b)
{
    const QFileInfo first(a);
    const QFileInfo second(b);
    if (!first.exists() || !second.exists())
        return false;
    return first.canonicalFilePath() == second.canonicalFilePath();
}

// Writes `content` beside `destination` and renames it over, so a failed copy
// leaves whatever was at the destination in place.
bool copyThroughTemp(const QByteArray& content, const QString& destination)
{
    const QString tempPath = destination + QStringLiteral(".tmp.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QFile temp(tempPath);
    if (!temp.open(QIODevice::WriteOnly | QIODevice::NewOnly, kOwnerOnly))
        return false;
    bool ok = temp.write(content) == content.size() && temp.flush();
#ifdef Q_OS_UNIX
    ok = ok && ::fsync(temp.handle()) == 0;
#endif
    temp.close();
    ok = ok && temp.error() == QFileDevice::NoError;
    if (ok) {
        std::error_code ec;
        std::filesystem::rename(std::filesystem::path(tempPath.toStdU16String()),
                                std::filesystem::path(destination.toStdU16String()), ec);
        ok = !ec;
    }
    if (!ok)
        QFile::remove(tempPath);
    return ok;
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
    ok = ok && source.error() == QFileDevice::NoError;
    source.close();
    if (!ok || !copyThroughTemp(content, destinationPath)) {
        result.error = QStringLiteral("Failed to copy wallet file");
        return result;
    }
    result.ok = true;
    result.exportedPath = destinationPath;
    qDebug() << "Exported wallets to:" << destinationPath;
    return result;
}
