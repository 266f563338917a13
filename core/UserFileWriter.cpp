#include "UserFileWriter.h"

#include "OwnerOnlyFile.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace UserFileWriter {

namespace {

// The canonical form when the file exists, else the cleaned absolute path
// with the folder resolved, so a new name in a linked folder still compares.
QString canonicalOf(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (folder.isEmpty())
        return QDir::cleanPath(info.absoluteFilePath());
    return QDir(folder).filePath(info.fileName());
}

} // namespace

bool isProtectedTarget(const QString& path, const QString& liveStorePath)
{
    if (path.isEmpty() || liveStorePath.isEmpty())
        return false;
    const QString target = canonicalOf(path);
    const QString store = canonicalOf(liveStorePath);
    if (target == store)
        return true;
    const QFileInfo targetInfo(target);
    const QFileInfo storeInfo(store);
    if (targetInfo.absolutePath() != storeInfo.absolutePath())
        return false;
    const QString name = targetInfo.fileName();
    const QString storeName = storeInfo.fileName();
    return name.startsWith(storeName + QLatin1Char('.'))
        || name == QStringLiteral(".%1.list-cache").arg(storeName);
}

QString protectedTargetText(const QString& path)
{
    return QStringLiteral("Refusing to write over the live wallet store or one of its backups: %1")
        .arg(QFileInfo(path).absoluteFilePath());
}

bool write(const QString& path, const QByteArray& content, const QString& liveStorePath, Kind kind,
           QString* error)
{
    auto failWith = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (path.trimmed().isEmpty())
        return failWith(QStringLiteral("No file was chosen."));
    if (isProtectedTarget(path, liveStorePath))
        return failWith(protectedTargetText(path));
    const QFileInfo info(path);
    if (info.isDir())
        return failWith(QStringLiteral("%1 is a folder, not a file.").arg(info.absoluteFilePath()));
    if (!QFileInfo(info.absolutePath()).isDir())
        return failWith(QStringLiteral("The folder %1 does not exist.").arg(info.absolutePath()));

    if (kind == Kind::Secret) {
        QString reason;
        if (!OwnerOnlyFile::replace(info.absoluteFilePath(), content, &reason))
            return failWith(QStringLiteral("Cannot write %1: %2").arg(info.absoluteFilePath(), reason));
        return true;
    }

    QSaveFile file(info.absoluteFilePath());
    if (!file.open(QIODevice::WriteOnly))
        return failWith(QStringLiteral("Cannot write %1: %2").arg(info.absoluteFilePath(), file.errorString()));
    if (file.write(content) != content.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return failWith(QStringLiteral("Cannot write %1: %2").arg(info.absoluteFilePath(), reason));
    }
    QString reason;
    if (!commit(file, &reason))
        return failWith(QStringLiteral("Cannot write %1: %2").arg(info.absoluteFilePath(), reason));
    if (error)
        error->clear();
    return true;
}

bool commit(QSaveFile& file, QString* error)
{
    if (!file.flush()) {
        if (error)
            *error = file.errorString();
        file.cancelWriting();
        file.commit();   // discards the temporary file
        return false;
    }
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

QString safeFileName(const QString& label, const QString& fallback)
{
    QString name;
    name.reserve(label.size());
    for (const QChar c : label) {
        const bool unsafe = c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':')
            || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format
            || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
        name.append(unsafe ? QLatin1Char('_') : c);
    }
    name = name.trimmed();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return fallback;
    return name;
}

} // namespace UserFileWriter
