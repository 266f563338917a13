#include "OwnerOnlyFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace OwnerOnlyFile {

bool writeAll(QFileDevice& file, const QByteArray& content, QString* error)
{
    // Qt reports a short write as success with "Unknown error"; the next call
    // is the one that fails with errno set.
    qsizetype done = 0;
    while (done < content.size()) {
        const qint64 written = file.write(content.constData() + done, content.size() - done);
        if (written <= 0) {
            if (error)
                *error = file.error() != QFileDevice::NoError ? file.errorString()
                                                             : QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        done += written;
    }
    return true;
}

bool writeNew(const QString& path, const QByteArray& content, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    QString reason;
    bool ok = writeAll(file, content, &reason);
#ifdef Q_OS_UNIX
    if (ok && ::fsync(file.handle()) != 0) {
        // fsync sets no QFile error: take the system's own words.
        reason = QString::fromLocal8Bit(std::strerror(errno));
        ok = false;
    }
#endif
    file.close();
    if (ok && file.error() != QFileDevice::NoError) {
        reason = file.errorString();
        ok = false;
    }
    if (!ok) {
        if (error)
            *error = reason;
        file.remove();
    }
    return ok;
}

bool renameOver(const QString& from, const QString& to, QString* error)
{
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(from.toStdU16String()), std::filesystem::path(to.toStdU16String()),
                            ec);
    if (ec && error)
        *error = QString::fromLocal8Bit(ec.message());
    return !ec;
}

bool replace(const QString& target, const QByteArray& content, QString* error)
{
    const QString temp = target + QStringLiteral(".tmp.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!writeNew(temp, content, error))
        return false;
    QString reason;
    if (!renameOver(temp, target, &reason)) {
        if (error)
            *error = QStringLiteral("Cannot rename the temporary file over %1: %2").arg(target, reason);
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
    // Missing parents are made for the wallet too (~/.config, ~/.local/share): owner-only as well.
    if (parent != target && !makeDirectory(parent))
        return false;
    if (QDir().mkdir(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        return true;
    // Someone else may have created it meanwhile.
    return QFileInfo(target).isDir();
}

} // namespace OwnerOnlyFile
