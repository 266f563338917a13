#pragma once

#include <QByteArray>
#include <QString>

class QSaveFile;

// Files written to a path the user picked: through a save file (temporary
// file in the same folder, then one rename), never onto the live wallet store
// or one of its backups, and a failed write is a failure.
namespace UserFileWriter {

enum class Kind { Plain, Secret };   // Secret files are created owner-only

// True when `path` is the live store (same canonical path) or one of the
// files kept beside it: its backups, lock file, temporary files and listing copy.
bool isProtectedTarget(const QString& path, const QString& liveStorePath);

// The refusal text for such a target.
QString protectedTargetText(const QString& path);

// Writes `content` at `path`. False with `error` set when the target is
// protected, the folder is missing or the write or rename fails; the old
// file, if any, is then untouched.
bool write(const QString& path, const QByteArray& content, const QString& liveStorePath, Kind kind,
           QString* error);

// Commits a save file, flushing it first: QSaveFile::commit() alone reports
// success after a write that the disk refused (a full disk, a size limit).
bool commit(QSaveFile& file, QString* error);

// A file name proposed from an account label, followed by `suffix`: letters,
// digits, space, "-", "_", ".", "(" and ")" kept, anything else "_"; never
// empty, never starting with a dot, at most 255 UTF-8 bytes with the suffix.
QString safeFileName(const QString& label, const QString& fallback, const QString& suffix = QString());

// The full path a write to `path` reached: links resolved once the file exists.
QString writtenPath(const QString& path);

} // namespace UserFileWriter
