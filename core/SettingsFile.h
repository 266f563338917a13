#pragma once

// The settings file holds the recent recipients and the transfer-password
// salt and verifier: it is kept owner-only.
namespace SettingsFile {

// Creates the settings file's folder owner-only (0700) and the file itself
// 0600 when they are missing, and tightens them when they exist; a link at
// the file's name is replaced by a private copy of what it names. Qt's save
// file keeps the mode of the file it replaces, so every later write keeps
// 0600. False when the folder or the file could not be made private. Does
// nothing where the settings are not a file (the Windows registry).
bool makePrivate();

} // namespace SettingsFile
