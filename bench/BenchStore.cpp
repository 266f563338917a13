/*
 * Sets up what a bench run needs and answers a few questions about it. One part writes a store
 * full of accounts through a Python child process, another builds a history reply in memory, and a
 * third points settings, data and interpreter away from the user's own. The isolation works
 * through process-wide state and environment variables, so it has to come before the code that
 * reads them; children started later inherit it. The process check reads Linux's /proc, and the
 * median sums up measured times.
 */
#include "BenchStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>

bool fillBenchStore(const QString& walletsPath, int count)
{
    const QString root = QStringLiteral(QUORVEL_SOURCE_ROOT);
    // The entries as the backend's create makes them, written in one go: creating them one
    // by one rewrites the whole store each time, which takes minutes for 1 000 accounts.
    const QString script = QStringLiteral(
        "import sys\n"
        "from quorvel import qt_wallet_bridge as bridge\n"
        "from pq.py.address import address_from_pubkey\n"
        "from pq.py.keygen import keygen_sig\n"
        "path = sys.argv[1]\n"
        "bridge.op_init_store({'wallet_file': path})\n"
        "root = bridge._read_store(path)\n"
        "alg_id = bridge._ALG_IDS['ml_dsa_65']\n"
        "for i in range(int(sys.argv[2])):\n"
        "    keys = keygen_sig('ml_dsa_65')\n"
        "    root['wallets'].append({'wallet_id': bridge._new_wallet_id(), 'label': 'Account %d' % i,\n"
        "        'address': address_from_pubkey(keys.public_key, alg_id), 'algorithm_id': alg_id,\n"
        "        'algorithm': 'ml_dsa_65', 'public_key_hex': keys.public_key.hex(),\n"
        "        'secret_key_hex': keys.secret_key.hex(), 'created_at': bridge._now(), 'is_default': False})\n"
        "bridge._write_store(path, root)\n");
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Replaces any PYTHONPATH inherited from the user, so the script's imports are looked up in
    // this source tree first.
    env.insert(QStringLiteral("PYTHONPATH"),
               root + QStringLiteral("/python") + QDir::listSeparator() + root + QStringLiteral("/sdk/python"));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(root);
    // The path and the count travel as arguments, which the script reads as sys.argv[1] and
    // sys.argv[2]. Pasted into the script text, a quote in the path would break it.
    process.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral("-c"), script, walletsPath, QString::number(count)});
    // Blocks for up to two minutes. A child still running after that counts as failed, and is
    // killed when the QProcess goes out of scope.
    if (!process.waitForFinished(120000) || process.exitCode() != 0) {
        std::fprintf(stderr, "store setup failed: %s\n", process.readAllStandardError().constData());
        return false;
    }
    return true;
}

QByteArray syntheticHistoryReply(int count, const std::function<QString(int)>& counterparty)
{
    QJsonArray items;
    for (int i = 0; i < count; ++i) {
        // Everything that varies follows from i. Item 29 gets day 02 (1 + 29 % 28), a hash ending
        // in 1d, the direction "incoming" and the amount 29.250000000. Days repeat after 28 items
        // and stay valid for March, while the hashes remain distinct.
        items.append(QJsonObject{
            {QStringLiteral("time"), QStringLiteral("2026-03-%1T10:00:00Z").arg(1 + i % 28, 2, 10, QLatin1Char('0'))},
            {QStringLiteral("hash"), QStringLiteral("0x%1").arg(i, 64, 16, QLatin1Char('0'))},
            {QStringLiteral("direction"), i % 2 ? QStringLiteral("incoming") : QStringLiteral("outgoing")},
            {QStringLiteral("amount"), QStringLiteral("%1.250000000").arg(i % 1000)},
            {QStringLiteral("fee"), QStringLiteral("0.000021000")},
            {QStringLiteral("status"), QStringLiteral("confirmed")},
            {QStringLiteral("block_height"), i},
            {QStringLiteral("counterparty"), counterparty(i)}});
    }
    // The items sit two levels down, as {"ok":true,"result":{"items":[...]}}. A count of 0 gives
    // an empty array, not a missing one.
    const QJsonObject result{{QStringLiteral("items"), items}};
    return QJsonDocument(QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("result"), result}})
        .toJson(QJsonDocument::Compact);
}

void isolateBench(const QString& dir, const QString& application)
{
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("QuorvelBench"));
    QCoreApplication::setApplicationName(application);
    // setPath() below applies to one format only, so the default has to be that same format for a
    // plainly constructed QSettings to land under dir.
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QDir(dir).filePath(QStringLiteral("settings")));
    qputenv("QUORVEL_WALLET_DATA_DIR", QDir(dir).filePath(QStringLiteral("data")).toLocal8Bit());
    // An interpreter or source root chosen by the caller is kept, and an empty variable counts as
    // unset. The data directory above is overwritten regardless, so a bench cannot inherit the
    // user's.
    if (qEnvironmentVariableIsEmpty("QUORVEL_WALLET_PYTHON"))
        qputenv("QUORVEL_WALLET_PYTHON", "/usr/bin/python3");
    if (qEnvironmentVariableIsEmpty("QUORVEL_REPO_ROOT"))
        qputenv("QUORVEL_REPO_ROOT", QUORVEL_SOURCE_ROOT);
}

// Looks at direct children only: a process counts if its parent is this one and its command line
// names the bridge module.
bool backendChildRunning()
{
    const QByteArray self = QByteArray::number(QCoreApplication::applicationPid());
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // Entries that are not processes have no readable stat file, and a process may end between
        // the listing and this open. Both are passed over.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // For "4242 (python3) S 4200 ..." the part after the bracket is "S 4200 ...", whose field
        // 1 is the parent's ID. value() gives an empty array where a part is missing, so a short
        // line simply does not match.
        const QList<QByteArray> fields = stat.readAll().split(')').value(1).trimmed().split(' ');
        if (fields.value(1) != self)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("quorvel.qt_wallet_bridge"))
            return true;
    }
    return false;
}

// Takes the list by value, as it sorts it; the caller's order is kept.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    // The values 3, 1, 2 give 2, and 4, 1, 3, 2 give (2 + 3) / 2 = 2.5.
    return n == 0 ? 0.0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0);
}
