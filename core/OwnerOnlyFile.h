#pragma once

#include <QByteArray>
#include <QString>

// Files that hold secret keys: created owner-only from the first byte, synced
// to disk before they count as written, and swapped in by one rename.
namespace OwnerOnlyFile {

// Creates `path` (it must not exist) holding `content`. On failure nothing is
// left at `path` and `error`, when given, says why.
bool writeNew(const QString& path, const QByteArray& content, QString* error = nullptr);

// Renames `from` over `to` in one step, replacing what was there.
bool renameOver(const QString& from, const QString& to);

// Writes `content` to a fresh temporary file beside `target` and renames it
// over, so `target` always holds either the old or the new bytes.
bool replace(const QString& target, const QByteArray& content, QString* error = nullptr);

// Creates the directory `path` owner-only (0700 on POSIX), with any missing
// parents made as usual. A directory that already exists is left as it is.
bool makeDirectory(const QString& path);

} // namespace OwnerOnlyFile
