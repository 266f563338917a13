/*
 * Finds the per-user data folder through QStandardPaths and creates it and its logs folder on
 * demand. The getters return their path even when creation failed, which shows only as a logged
 * warning.
 */
#include "AppPaths.h"

#include "CoreLogging.h"
#include "OwnerOnlyFile.h"

#include <QDir>
#include <QStandardPaths>

namespace {

QString appDataLocation()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

} // namespace

bool AppPaths::ensureDir(const QString& path)
{
    QDir dir(path);
    if (dir.exists())
        return true;
    // The default data directory and its logs: what the wallet creates is owner-only.
    if (OwnerOnlyFile::makeDirectory(path)) {
        qCDebug(lcCore) << "Created directory:" << path;
        return true;
    }
    qCWarning(lcCore) << "Failed to create directory:" << path;
    return false;
}

QString AppPaths::walletDir()
{
    const QString path = appDataLocation();
    ensureDir(path);
    return path;
}

QString AppPaths::baseDir()
{
    return walletDir();
}

QString AppPaths::logsDir()
{
    const QString base = appDataLocation();
    ensureDir(base);
    const QString path = base + QStringLiteral("/logs");
    ensureDir(path);
    return path;
}

QString AppPaths::walletLogFile()
{
    return logsDir() + QStringLiteral("/wallet.log");
}

bool AppPaths::ensureDirectoriesExist()
{
    const bool base = ensureDir(baseDir());
    const bool logs = ensureDir(logsDir());
    // Both results are taken before they are combined, so a failure at the base does not stop the
    // attempt at the logs folder. The repeated ensureDir calls supply the result that the getters
    // drop.
    return base && logs;
}
