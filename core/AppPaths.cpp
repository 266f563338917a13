#include "AppPaths.h"

#include <QDebug>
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
    if (dir.mkpath(QStringLiteral("."))) {
        qDebug() << "Created directory:" << path;
        return true;
    }
    qWarning() << "Failed to create directory:" << path;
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
    return base && logs;
}
