#pragma once

#include <QByteArray>
#include <QString>

class QFileDevice;

// Files that hold secret keys: created owner-only from the first byte, synced
// to disk before they count as written, and swapped in by one rename.
namespace OwnerOnlyFile {

// Writes all of `content` to `file`, opened unbuffered. A short write is
// followed by another, so a full disk ends in a failing call whose
// errorString() is the system's reason; `error`, when given, holds it.
bool writeAll(QFileDevice& file, const QByteArray& content, QString* error = nullptr);

// Creates `path` (it must not exist) holding `content`. On failure nothing is
// left at `path` and `error`, when given, says why.
bool writeNew(const QString& path, const QByteArray& content, QString* error = nullptr);

// Renames `from` over `to` in one step, replacing what was there. On failure
// `error`, when given, holds the system's reason.
bool renameOver(const QString& from, const QString& to, QString* error = nullptr);

// Writes `content` to a fresh temporary file beside `target` and renames it
// over, so `target` always holds either the old or the new bytes.
bool replace(const QString& target, const QByteArray& content, QString* error = nullptr);

// Creates the directory `path` owner-only (0700 on POSIX), and any missing
// parents the same way. A directory that already exists is left as it is.
bool makeDirectory(const QString& path);

} // namespace OwnerOnlyFile
