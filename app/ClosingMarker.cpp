#include "ClosingMarker.h"

#include "AppLogging.h"
#include "OwnerOnlyFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

const QString kMarkerFile = QStringLiteral("quorvel-wallet.closing");
constexpr qint64 kMaxMarkerBytes = 256;
constexpr int kMaxNounLength = 32;

QString markerPath(const QString& dataDir)
{
    return QDir(dataDir).filePath(kMarkerFile);
}

// The marker's words go into a box: only plain lower-case words are taken from it.
bool isNoun(const QString& line)
{
    static const QRegularExpression words(QStringLiteral("^[a-z]+( [a-z]+)*$"));
    return line.size() <= kMaxNounLength && words.match(line).hasMatch();
}

} // namespace

ClosingMarker::ClosingMarker(const QString& dataDir, const QStringList& out)
    : m_dataDir(dataDir)
{
    // The process on the first line, as an older wallet wrote it alone; what is out below it.
    QByteArray content = QByteArray::number(QCoreApplication::applicationPid()) + '\n';
    for (const QString& noun : out)
        content += noun.toUtf8() + '\n';
    // A new file renamed over the name: a planted link is replaced, never written through.
    QString error;
    m_written = OwnerOnlyFile::replace(markerPath(dataDir), content, &error);
    if (!m_written)
        qCWarning(lcApp) << "Cannot write the closing marker:" << error;
}

ClosingMarker::~ClosingMarker()
{
    // The lock is free by now: a wallet started since may have put its own marker there.
    if (m_written && namesProcess(m_dataDir, QCoreApplication::applicationPid()))
        QFile::remove(markerPath(m_dataDir));
}

bool ClosingMarker::namesProcess(const QString& dataDir, qint64 pid, QStringList* out)
{
    const QString path = markerPath(dataDir);
    // A wallet writes a file of its own there, never a link.
    if (pid <= 0 || QFileInfo(path).isSymLink())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> lines = file.read(kMaxMarkerBytes).split('\n');
    bool ok = false;
    const qint64 named = lines.value(0).trimmed().toLongLong(&ok);
    if (!ok || named != pid)
        return false;
    if (out) {
        out->clear();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QString noun = QString::fromUtf8(lines.at(i).trimmed());
            if (isNoun(noun) && !out->contains(noun))
                out->append(noun);
        }
    }
    return true;
}

void ClosingMarker::removeLeftOver(const QString& dataDir)
{
    QFile::remove(markerPath(dataDir));
}
