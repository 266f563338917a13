/*
 * Finds the miner program and the Python interpreter, and prepares the arguments, working
 * directory and environment for child processes. Bundled copies near the application win over the
 * search path. The runtime directory ties the pieces together: pip installs into it, PYTHONPATH
 * lists it first so that imports find those packages, and its parent becomes the working
 * directory. Nothing here starts a process; the two setters must run before the start, since a
 * running child keeps what it was given.
 */
#include "MiningTools.h"

#include "OwnerOnlyFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>

namespace MiningTools {

namespace {

bool usable(const QString& path)
{
    // QFileInfo follows links, so a link to an executable file counts, as the interpreter in a
    // POSIX venv often is.
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// The first usable candidate, each relative to the application directory.
QString firstUsable(const QStringList& relative)
{
    // Candidates begin with a slash and are appended as text. From /opt/w/bin,
    // "/../node/venv/bin/quorvel" cleans to /opt/w/node/venv/bin/quorvel.
    const QString appDir = QCoreApplication::applicationDirPath();
    for (const QString& candidate : relative) {
        const QString path = QDir::cleanPath(appDir + candidate);
        if (usable(path))
            return path;
    }
    return QString();
}

// A Windows venv layout, plus its POSIX equivalents on other platforms.
QStringList withPosix(const QString& windowsPath, const QStringList& posixPaths)
{
    QStringList paths{windowsPath};
#ifndef Q_OS_WIN
    paths << posixPaths;
#else
    Q_UNUSED(posixPaths);
#endif
    return paths;
}

QString runtimeBaseDir()
{
    const QString fromEnv = qEnvironmentVariable("QUORVEL_WALLET_DATA_DIR");
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

} // namespace

QString locateQuorvelCli()
{
    QStringList candidates;
    candidates << withPosix(QStringLiteral("/node/venv/Scripts/quorvel.exe"), {QStringLiteral("/node/venv/bin/quorvel")})
               << withPosix(QStringLiteral("/../node/venv/Scripts/quorvel.exe"),
                            {QStringLiteral("/../node/venv/bin/quorvel")});
    const QString bundled = firstUsable(candidates);
    if (!bundled.isEmpty())
        return bundled;
    return QStandardPaths::findExecutable(QStringLiteral("quorvel"));
}

QString locatePython()
{
    const QStringList posix{QStringLiteral("/node/venv/bin/python3"), QStringLiteral("/node/venv/bin/python")};
    QStringList candidates;
    candidates << withPosix(QStringLiteral("/node/venv/python.exe"), posix)
               << withPosix(QStringLiteral("/node/venv/Scripts/python.exe"), posix)
               << withPosix(QStringLiteral("/../node/venv/python.exe"),
                            {QStringLiteral("/../node/venv/bin/python3"), QStringLiteral("/../node/venv/bin/python")});
    const QString bundled = firstUsable(candidates);
    if (!bundled.isEmpty())
        return bundled;
    const QString python3 = QStandardPaths::findExecutable(QStringLiteral("python3"));
    // python3 is tried first because plain python can still mean Python 2 on some systems.
    return python3.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("python")) : python3;
}

QString vyxRuntimeDir()
{
    const QString dir = QDir(runtimeBaseDir()).filePath(QStringLiteral("vyx-runtime"));
    // Its packages are imported by the miner: no one else may write or read there.
    OwnerOnlyFile::makeDirectory(dir);
    // setPermissions follows links, so for a symlink it would change the mode of the target
    // directory. A real directory gets its owner-only mode again on each call.
    if (!QFileInfo(dir).isSymLink())
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return dir;
}

void setWalletWorkingDir(QProcess* process)
{
    // The runtime's base is the wallet's data directory or its per-user location.
    process->setWorkingDirectory(QFileInfo(vyxRuntimeDir()).absolutePath());
}

// setProcessEnvironment replaces the child's whole environment, hence the start from the system's.
// An empty old PYTHONPATH adds no separator, because an empty entry can stand for the working
// directory.
void injectRuntimeEnv(QProcess* process)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString runtime = vyxRuntimeDir();
    const QString old = env.value(QStringLiteral("PYTHONPATH"));
    env.insert(QStringLiteral("PYTHONPATH"), old.isEmpty() ? runtime : runtime + QDir::listSeparator() + old);
    process->setProcessEnvironment(env);
}

QStringList vyxPipArgs()
{
    // No shell is involved, so "<1.0" reaches pip as a version bound and not as a redirection.
    // With --target, pip leaves existing package folders alone unless --upgrade is given;
    // --no-input keeps it from waiting for an answer.
    return {QStringLiteral("-m"), QStringLiteral("pip"), QStringLiteral("install"), QStringLiteral("--no-input"),
            QStringLiteral("--upgrade"), QStringLiteral("--no-cache-dir"), QStringLiteral("--target"),
            vyxRuntimeDir(), QStringLiteral("torch"), QStringLiteral("accelerate"), QStringLiteral("transformers"),
            QStringLiteral("datasets"), QStringLiteral("sentence-transformers"), QStringLiteral("peft"),
            QStringLiteral("trl"), QStringLiteral("sentencepiece"), QStringLiteral("safetensors"),
            QStringLiteral("protobuf"), QStringLiteral("scipy"), QStringLiteral("einops"), QStringLiteral("numpy"),
            QStringLiteral("huggingface_hub<1.0")};
}

// Python exits with a nonzero code when one of these imports fails. These are module names, which
// can differ from the pip names: sentence-transformers is imported as sentence_transformers.
QStringList probeArgs()
{
    return {QStringLiteral("-c"),
            QStringLiteral("import torch, transformers, peft, trl, accelerate, datasets, sentence_transformers")};
}

// The address is passed twice, as worker id and as address. Nothing is checked here: a pool id
// from the network has to pass isSafePoolId first, because it stands as a bare argument.
QStringList trainArgs(const QString& poolId, const QString& address, const QString& endpoint)
{
    return {QStringLiteral("vyx"), QStringLiteral("pool"), QStringLiteral("train-loop"), poolId,
            QStringLiteral("--worker-id"), address, QStringLiteral("--address"), address,
            QStringLiteral("--endpoint"), endpoint};
}

bool isSafePoolId(const QString& poolId)
{
    // \z, not $: $ would also accept a trailing newline. A leading dash would
    // read as an option of the training loop.
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_.-]{1,64}\\z"));
    return pattern.match(poolId).hasMatch() && !poolId.startsWith(QLatin1Char('-'));
}

} // namespace MiningTools
