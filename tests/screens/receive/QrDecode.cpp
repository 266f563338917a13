/*
 * Writes the image to a temporary PNG, runs zbarimg on it with only the QR symbology enabled, and
 * returns what it prints.
 */
#include "QrDecode.h"

#include <QProcess>
#include <QTemporaryDir>

QString decodeQr(const QImage& image, QString* error)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("qr.png"));
    if (image.isNull() || !image.save(path, "PNG")) {
        if (error)
            *error = QStringLiteral("image could not be written");
        return QString();
    }
    QProcess zbar;
    zbar.start(QStringLiteral("/usr/bin/zbarimg"),
               { QStringLiteral("--quiet"), QStringLiteral("--raw"), QStringLiteral("-Sdisable"),
                 QStringLiteral("-Sqrcode.enable"), path });
    if (!zbar.waitForFinished(30000)) {
        // The second wait reaps the killed process before the temporary folder is removed.
        zbar.kill();
        zbar.waitForFinished();
        if (error)
            *error = QStringLiteral("zbarimg did not finish: %1").arg(zbar.errorString());
        return QString();
    }
    if (error)
        *error = QString::fromUtf8(zbar.readAllStandardError());
    QByteArray out = zbar.readAllStandardOutput();
    // Drops only the newline that zbarimg adds, so one inside the payload survives.
    if (out.endsWith('\n'))
        out.chop(1);
    return QString::fromUtf8(out);
}
