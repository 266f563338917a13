/*
 * Works out the wallet's data directory afresh on each call: the environment variable wins, then
 * the stored setting, then a default with a per-user fallback under the temp path. The wallets
 * file and logs paths are built on that result, so a newly stored directory shows in the next
 * call. A directory counts as usable when its path is absolute, it exists or can be created, and a
 * probe file can be created in it. Asking for the default can therefore touch the disk.
 */
#include "DataDirManager.h"

#include "AppPaths.h"
#include "CoreLogging.h"
#include "OwnerOnlyFile.h"
#include "SettingsKeys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace {

const QString kDataDirEnv = QStringLiteral("QUORVEL_WALLET_DATA_DIR");
const QString kCustomPathKey = SettingsKeys::kDataDirCustomPath;
const QString kWalletsFile = QStringLiteral("wallets.json");
const QString kLogsDir = QStringLiteral("logs");
const QString kProbeFile = QStringLiteral(".write_test");

// A relative path is resolved against the current working directory; ".." parts stay in the
// result.
QString absoluteUncleaned(const QString& path)
{
    return QDir::current().absoluteFilePath(path);
}

// Another user may have planted a link or a file under a name the probe could
// use: the probe takes a fresh name and creates it exclusively, so it never
// opens (or empties) anything that was there before.
bool createAndRemoveProbe(const QDir& dir)
{
    // A failed open under a free name ends the loop at once, since another name would not help.
    // Links are asked about separately because exists() follows them and reports a dangling one as
    // absent.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // 64 random bits as 16 zero-padded hex digits: the value 255 gives
        // .write_test-00000000000000ff.
        const QString name = QStringLiteral("%1-%2").arg(kProbeFile).arg(
            QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
        QFile probe(dir.filePath(name));
        if (probe.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            probe.close();
            probe.remove();
            return true;
        }
        // Only a name that happens to be taken is worth another try.
        if (!QFileInfo(probe.fileName()).isSymLink() && !QFileInfo::exists(probe.fileName()))
            return false;
    }
    return false;
}

// `reason` may be null and is written only on failure. A missing directory is created as part of
// the check and stays there, even if the probe then fails.
bool isWritableDataDir(const QString& path, QString* reason)
{
    if (QDir::isRelativePath(path)) {
        if (reason)
            *reason = QStringLiteral("Path must be absolute.");
        return false;
    }
    QDir dir(path);
    if (!dir.exists() && !OwnerOnlyFile::makeDirectory(path)) {
        if (reason)
            *reason = QStringLiteral("Cannot create directory.");
        return false;
    }
    if (!createAndRemoveProbe(dir)) {
        if (reason)
            *reason = QStringLiteral("Directory is not writable.");
        return false;
    }
    return true;
}

// The fallback lives in a directory every local user can write to, so it is
// made owner-only and is not used when someone else could have planted it.
bool prepareSharedFallback(const QString& path)
{
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir(parent).exists())
        QDir().mkpath(parent);
    // An existing entry is accepted at this point because the fallback is reused between runs; the
    // checks below decide whether it may be used.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    // lstat describes the entry itself; stat would follow a link and report on its target, and the
    // link test below would never match.
    if (::lstat(native.constData(), &info) != 0)
        return false;
    if (S_ISLNK(info.st_mode)) {
        qCWarning(lcCore) << "Refusing the fallback data directory, it is a symbolic link:" << path;
        return false;
    }
    if (!S_ISDIR(info.st_mode))
        return false;
    if (info.st_uid != ::geteuid()) {
        qCWarning(lcCore) << "Refusing the fallback data directory, it belongs to another user:" << path;
        return false;
    }
    // A directory of this user with a wider mode, say 0755, is narrowed to 0700, and refused if
    // that fails.
    if ((info.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return false;
    return true;
#else
    Q_UNUSED(path);
    return true;
#endif
}

QString fallbackUserName()
{
    QString user = qEnvironmentVariable("USER").trimmed();
    if (user.isEmpty())
        user = qEnvironmentVariable("LOGNAME").trimmed();
    if (user.isEmpty())
        user = QStringLiteral("user");
    return user;
}

} // namespace

DataDirManager::DataDirManager(QObject* parent)
    : QObject(parent)
    , settings(new QSettings(this))
{
    const QString dir = getDataDir();
    if (!QDir(dir).exists())
        OwnerOnlyFile::makeDirectory(dir);
}

DataDirManager::~DataDirManager() = default;

QString DataDirManager::getDataDir() const
{
    const QString fromEnv = qEnvironmentVariable(kDataDirEnv.toLatin1().constData());
    if (!fromEnv.isEmpty())
        return absoluteUncleaned(fromEnv);

    const QString stored = settings->value(kCustomPathKey).toString();
    if (!stored.isEmpty())
        return absoluteUncleaned(stored);

    return getDefaultDataDir();
}

QString DataDirManager::getDefaultDataDir()
{
    const QString preferred = AppPaths::walletDir();
    QString reason;
    if (isWritableDataDir(preferred, &reason))
        return preferred;

    const QString fallback = QDir(QDir::tempPath())
                                 .filePath(QStringLiteral("quorvel-wallet-data-%1").arg(fallbackUserName()));
    // The order matters: type and owner are settled before the probe writes anything into the
    // directory.
    if (prepareSharedFallback(fallback) && isWritableDataDir(fallback, nullptr)) {
        qCWarning(lcCore).noquote() << "Default wallet data directory is unavailable; using fallback:" << fallback
                                    << "(reason:" << reason << ")";
        return fallback;
    }

    qCWarning(lcCore).noquote() << "Wallet data directories are unavailable. Preferred:" << preferred
                                << "(reason:" << reason << "), fallback:" << fallback;
    // With neither directory usable the preferred path is still returned, so the result is a path,
    // not a promise that it can be written.
    return preferred;
}

QString DataDirManager::getWalletsFilePath() const
{
    return QDir(getDataDir()).filePath(kWalletsFile);
}

QString DataDirManager::getLogsDir() const
{
    return QDir(getDataDir()).filePath(kLogsDir);
}

bool DataDirManager::ensureDirectoriesExist()
{
    const QString dataDir = getDataDir();
    bool ok = QDir(dataDir).exists() || OwnerOnlyFile::makeDirectory(dataDir);
    const QString logsDir = getLogsDir();
    // makeDirectory stands before `ok`, so the logs directory is attempted even when the data
    // directory failed.
    if (!QDir(logsDir).exists())
        ok = OwnerOnlyFile::makeDirectory(logsDir) && ok;
    return ok;
}

bool DataDirManager::isDataDirInitialized() const
{
    if (QFileInfo::exists(getWalletsFilePath()))
        return true;
    const QDir dataDir(getDataDir());
    if (QFileInfo::exists(dataDir.filePath(QStringLiteral("wallet.db"))))
        return true;
    if (QFileInfo::exists(dataDir.filePath(QStringLiteral("address_book.json"))))
        return true;
    // An empty logs directory does not count, since ensureDirectoriesExist creates one before
    // there is any wallet.
    const QDir logs(getLogsDir());
    return logs.exists()
        && !logs.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty();
}

// Not a pure check, as it can create the directory. A relative path is refused here, whereas
// setDataDir makes it absolute first.
bool DataDirManager::validateDataDir(const QString& path, QString& reason) const
{
    return isWritableDataDir(path, &reason);
}

bool DataDirManager::setDataDir(const QString& path, bool validate)
{
    const QString absolute = absoluteUncleaned(path);
    if (validate) {
        QString reason;
        if (!isWritableDataDir(absolute, &reason)) {
            qCWarning(lcCore) << "Data directory validation failed:" << reason;
            return false;
        }
    }
    // Only the setting changes; no files are moved from the old directory. It is synced before the
    // signal, so listeners that read it see the new value.
    settings->setValue(kCustomPathKey, absolute);
    settings->sync();
    emit dataDirChanged(absolute);
    return true;
}
