/*
 * Checks where a user-picked path really leads, then writes the bytes there or says why not.
 * write() runs its refusals first (blank path, protected target, folder, missing parent) and opens
 * nothing until all have passed; Secret content then goes to OwnerOnlyFile::replace, Plain content
 * through a QSaveFile that commit() finishes. Paths are compared in canonical form, so a link to
 * the store counts as the store. safeFileName() serves before a write, to propose a name, and
 * writtenPath() after it, to report where the bytes went. Nothing is remembered between calls.
 */
#include "UserFileWriter.h"

#include "OwnerOnlyFile.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace UserFileWriter {

namespace {

constexpr qsizetype kMaxFileNameBytes = 255;   // NAME_MAX of common file systems

// The canonical form when the file exists, else the cleaned absolute path
// with the folder resolved, so a new name in a linked folder still compares.
QString canonicalOf(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    // With the folder missing too, nothing can be resolved: dots and doubled slashes are tidied,
    // links are not followed.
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
    // Companion names count only beside the store. With the store at /w/wallets.json,
    // /w/wallets.json.1 is refused while /tmp/wallets.json.1 is allowed.
    if (targetInfo.absolutePath() != storeInfo.absolutePath())
        return false;
    const QString name = targetInfo.fileName();
    const QString storeName = storeInfo.fileName();
    // The dot is part of the prefix, so wallets.json.1 matches but wallets.json2 does not.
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
    // Unbuffered passes bytes straight to the system, so a refused write shows up in writeAll,
    // where its reason can still be reported.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return failWith(QStringLiteral("Cannot write %1: %2").arg(info.absoluteFilePath(), file.errorString()));
    QString reason;
    if (!OwnerOnlyFile::writeAll(file, content, &reason)) {
        file.cancelWriting();
        return failWith(QStringLiteral("Cannot write %1: %2").arg(info.absoluteFilePath(), reason));
    }
    if (!commit(file, &reason))
        return failWith(QStringLiteral("Cannot write %1: %2").arg(info.absoluteFilePath(), reason));
    if (error)
        error->clear();
    return true;
}

bool commit(QSaveFile& file, QString* error)
{
    // The error text is read before cancelWriting(), which puts its own message in its place.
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

QString safeFileName(const QString& label, const QString& fallback, const QString& suffix)
{
    // A file dialog reads quotes as several names, and many characters mean
    // something to some shell or file system: keep to a set that means nothing.
    QString name;
    // Going by code points turns one emoji into a single "_" instead of one for each surrogate
    // half.
    for (const char32_t c : label.toUcs4()) {
        const bool kept = QChar::isLetter(c) || QChar::isDigit(c) || c == U' ' || c == U'-' || c == U'_'
            || c == U'.' || c == U'(' || c == U')';
        name.append(kept ? QString::fromUcs4(&c, 1) : QStringLiteral("_"));
    }
    qsizetype start = 0;
    while (start < name.size() && (name.at(start) == QLatin1Char('.') || name.at(start) == QLatin1Char(' ')))
        ++start;
    name = name.mid(start).trimmed();

    // Counted in bytes, not characters: the suffix ".json" takes 5 and leaves 250 for the name.
    const qsizetype budget = kMaxFileNameBytes - suffix.toUtf8().size();
    if (name.size() > budget)   // every UTF-16 unit takes at least one byte
        name.truncate(budget);
    if (!name.isEmpty() && name.back().isHighSurrogate())
        name.chop(1);
    // Drops a whole character each pass, both halves of a pair together. With a budget of 250, a
    // label of three-byte characters ends at 83 of them, 249 bytes.
    while (!name.isEmpty() && name.toUtf8().size() > budget) {
        name.chop(name.back().isLowSurrogate() && name.size() > 1 ? 2 : 1);
    }
    // The cut may have left a space at the end, hence the second trim.
    name = name.trimmed();
    // A label such as "..." has nothing left by now. The fallback is used as given, so it must
    // already be a short, plain name.
    return (name.isEmpty() ? fallback : name) + suffix;
}

QString writtenPath(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

} // namespace UserFileWriter
