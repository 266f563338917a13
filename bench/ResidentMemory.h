#pragma once

// This process's memory figures from /proc/self/status, in kB, or -1 when they cannot be
// read. Header-only and Qt Core only, for the benches and the bare-window yardsticks alike.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

// The line `field` ("VmRSS:", "VmHWM:", ...) of the status file.
inline qint64 statusKb(const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Resident memory now.
inline qint64 residentKb()
{
    return statusKb("VmRSS:");
}
