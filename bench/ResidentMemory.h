#pragma once

// This process's resident memory (VmRSS) in kB, or -1 when it cannot be read.
// Header-only and Qt Core only, for the benches and the bare-window yardsticks alike.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

inline qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}
