#include "SettingsFile.h"

#include "CoreLogging.h"
#include "OwnerOnlyFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace SettingsFile {

bool makePrivate()
{
#ifdef Q_OS_UNIX
    const QString path = QSettings().fileName();
    const QFileInfo file(path);
    if (path.isEmpty() || !file.isAbsolute())
        return true;
    const QString folder = file.absolutePath();
    if (!OwnerOnlyFile::makeDirectory(folder)) {
        qCWarning(lcCore) << "Cannot create the settings folder" << folder;
        return false;
    }
    // A link is left alone: its mode is the target's, which may be anyone's.
    bool ok = QFileInfo(folder).isSymLink()
        || QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (file.isSymLink()) {
        // Qt's save file writes through a link into whatever it names: put a private
        // copy of what it names in its place, the link's target left untouched.
        QFile target(path);
        const QByteArray kept =
            file.isFile() && target.open(QIODevice::ReadOnly) ? target.readAll() : QByteArray();
        ok = OwnerOnlyFile::replace(path, kept) && ok;
    } else if (!file.exists()) {
        ok = OwnerOnlyFile::writeNew(path, QByteArray()) && ok;
    } else {
        ok = QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner) && ok;
    }
    if (!ok)
        qCWarning(lcCore) << "Cannot make the settings file private:" << path;
    return ok;
#else
    return true;
#endif
}

} // namespace SettingsFile
