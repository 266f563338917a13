#include "ClosingMarker.h"

#include "AppLogging.h"
#include "OwnerOnlyFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const QString kMarkerFile = QStringLiteral("quorvel-wallet.closing");
constexpr qint64 kMaxMarkerBytes = 32;

QString markerPath(const QString& dataDir)
{
    return QDir(dataDir).filePath(kMarkerFile);
}

} // namespace

ClosingMarker::ClosingMarker(const QString& dataDir)
    : m_path(markerPath(dataDir))
{
    // A new file renamed over the name: a planted link is replaced, never written through.
    QString error;
    m_written = OwnerOnlyFile::replace(m_path, QByteArray::number(QCoreApplication::applicationPid()) + '\n', &error);
    if (!m_written)
        qCWarning(lcApp) << "Cannot write the closing marker:" << error;
}

ClosingMarker::~ClosingMarker()
{
    if (m_written)
        QFile::remove(m_path);
}

bool ClosingMarker::namesProcess(const QString& dataDir, qint64 pid)
{
    const QString path = markerPath(dataDir);
    // A wallet writes a file of its own there, never a link.
    if (pid <= 0 || QFileInfo(path).isSymLink())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    const qint64 named = file.read(kMaxMarkerBytes).trimmed().toLongLong(&ok);
    return ok && named == pid;
}

void ClosingMarker::removeLeftOver(const QString& dataDir)
{
    QFile::remove(markerPath(dataDir));
}
