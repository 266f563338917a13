#include "OwnerOnlyFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace OwnerOnlyFile {

bool writeNew(const QString& path, const QByteArray& content, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    bool ok = file.write(content) == content.size() && file.flush();
#ifdef Q_OS_UNIX
    ok = ok && ::fsync(file.handle()) == 0;
#endif
    // fsync sets no QFile error, so keep a text of our own for that case.
    const QString reason = file.error() != QFileDevice::NoError ? file.errorString()
                                                                : QStringLiteral("Cannot write all data to disk.");
    file.close();
    ok = ok && file.error() == QFileDevice::NoError;
    if (!ok) {
        if (error)
            *error = reason;
        file.remove();
    }
    return ok;
}

bool renameOver(const QString& from, const QString& to)
{
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(from.toStdU16String()), std::filesystem::path(to.toStdU16String()),
                            ec);
    return !ec;
}

bool replace(const QString& target, const QByteArray& content, QString* error)
{
    const QString temp = target + QStringLiteral(".tmp.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!writeNew(temp, content, error))
        return false;
    if (!renameOver(temp, target)) {
        if (error)
            *error = QStringLiteral("Cannot rename the temporary file over %1.").arg(target);
        QFile::remove(temp);
        return false;
    }
    return true;
}

bool makeDirectory(const QString& path)
{
    QString target = path;
    while (target.size() > 1 && target.endsWith(QLatin1Char('/')))
        target.chop(1);
    if (QFileInfo(target).isDir())
        return true;
    // Split by hand: the path is used as given, ".." and all, not cleaned.
    const qsizetype slash = target.lastIndexOf(QLatin1Char('/'));
    const QString parent = slash > 0 ? target.left(slash) : QString::fromLatin1(slash == 0 ? "/" : ".");
    if (!QDir(parent).exists() && !QDir().mkpath(parent))
        return false;
    if (QDir().mkdir(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        return true;
    // Someone else may have created it meanwhile.
    return QFileInfo(target).isDir();
}

} // namespace OwnerOnlyFile
