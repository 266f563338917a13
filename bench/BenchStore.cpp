#include "BenchStore.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstdio>

bool fillBenchStore(const QString& walletsPath, int count)
{
    const QString root = QStringLiteral(QUORVEL_SOURCE_ROOT);
    const QString script = QStringLiteral(
        "import sys\n"
        "from quorvel import qt_wallet_bridge as bridge\n"
        "bridge.op_init_store({'wallet_file': sys.argv[1]})\n"
        "for i in range(int(sys.argv[2])):\n"
        "    bridge.op_create_wallet({'wallet_file': sys.argv[1], 'label': 'Account %d' % i,"
        " 'algorithm': 'ml_dsa_65'})\n");
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PYTHONPATH"),
               root + QStringLiteral("/python") + QDir::listSeparator() + root + QStringLiteral("/sdk/python"));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(root);
    process.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral("-c"), script, walletsPath, QString::number(count)});
    if (!process.waitForFinished(120000) || process.exitCode() != 0) {
        std::fprintf(stderr, "store setup failed: %s\n", process.readAllStandardError().constData());
        return false;
    }
    return true;
}

qint64 residentKb()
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

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n == 0 ? 0.0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0);
}
