/*
 * Runs each wallet operation in a Python child process of its own: one JSON request goes in on
 * standard input, and the JSON reply is read from standard output after the child has ended.
 * call() copies the settings under the mutex, looks for an interpreter, starts the child and
 * blocks the calling thread until the reply or a limit. Failures along that path come back as
 * error objects built by errorResponse(). The searches for the interpreter and the source root
 * work from a DiscoveryInputs snapshot, so the overloads that take one depend on the given
 * directories and environment instead of the live process state.
 */
#include "QuorvelWalletBackend.h"

#include "JsonListText.h"

#include "AppPaths.h"
#include "WalletClosing.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutexLocker>
#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif
#include <QProcess>
#include <QStandardPaths>

namespace {

// No child ran, so no request can have left: a sender may count this failure as final.
QJsonObject notStarted(QJsonObject reply)
{
    // toObject() gives a copy, so the changed error has to be put back into the reply; without the
    // last insert the outcome would be lost.
    QJsonObject error = reply.value(QStringLiteral("error")).toObject();
    error.insert(QStringLiteral("outcome"), QStringLiteral("not_sent"));
    reply.insert(QStringLiteral("error"), error);
    return reply;
}

// A backend child that signs and sends must not finish a send on its own after the
// wallet died: the kernel kills it when the thread that started it goes. That thread
// waits for the child in call(), so it cannot go first while the wallet lives.
void tieChildToThisThread(QProcess& process)
{
#ifdef Q_OS_LINUX
    // Read before the fork, because inside the modifier getpid() would give the child's own id.
    // The modifier runs in the child between fork and exec, where only async-signal-safe calls are
    // allowed: no allocation, no Qt.
    const pid_t parent = getpid();
    process.setChildProcessModifier([parent]() {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The wallet may have died between the fork and the line above.
        if (::getppid() != parent)
            ::_exit(1);
    });
#else
    Q_UNUSED(process);
#endif
}

// These texts are turned into QString with fromLatin1(), so they must stay within Latin-1.
const char kNoInterpreter[] = "No Python interpreter was found for the Quorvel wallet backend.";
const char kStartFailed[] = "Failed to start the Quorvel wallet backend bridge.";
const char kTimedOut[] = "Timed out waiting for the Quorvel wallet backend.";
const char kInvalidResponse[] = "The Quorvel wallet backend returned an invalid response.";
const char kClosing[] = "The wallet is closing.";

// Both waits are in milliseconds and come on top of the caller's limit. With timeoutMs = 30000, a
// child that is slow to start and then has to be killed can hold call() for about 5000 + 30000 +
// 1000 ms, plus the interpreter search.
constexpr int kStartWaitMs = 5000;
constexpr int kKillWaitMs = 1000;
// Counts parents, not directories: the start is level 0, so walkForRoot() looks at up to eight
// directories.
constexpr int kMaxAncestors = 7;

// What a screen reads on a pool thread and the wallet may let go at exit. Sends, contract
// writes and store changes are not here: their outcome is waited for.
bool isRead(const QString& operation)
{
    // The match is exact, and an operation missing from this list is treated like a send, so it is
    // waited for even while the wallet closes. Add a name only if losing its answer does no harm.
    static const QStringList reads{
        QStringLiteral("fetch_history"),      QStringLiteral("transaction_details"),
        QStringLiteral("transaction_status"), QStringLiteral("contract_read"),
        QStringLiteral("raw_contract_read"),  QStringLiteral("preview_contract_call"),
        QStringLiteral("validate_address"),
    };
    return reads.contains(operation);
}

// Guards applicationDirectorySlot(). As a function-local static it is built on first use, and that
// first use may come from several threads at once.
QMutex& applicationDirectoryMutex()
{
    static QMutex mutex;
    return mutex;
}

// Hands out a reference, so the caller must hold applicationDirectoryMutex() for as long as it
// uses it.
QString& applicationDirectorySlot()
{
    static QString dir;
    return dir;
}

// The returned copy is made before the lock is released, so the caller can use it without the
// mutex.
QString recordedApplicationDirectory()
{
    QMutexLocker lock(&applicationDirectoryMutex());
    return applicationDirectorySlot();
}

// Both must be present: the bridge module lies under python and the SDK under sdk/python, the same
// two folders that pythonChildEnvironment() puts on the module path.
bool hasRepoMarkers(const QString& dir)
{
    return QFileInfo::exists(dir + QStringLiteral("/python/quorvel/qt_wallet_bridge.py"))
        && QFileInfo::exists(dir + QStringLiteral("/sdk/python"));
}

// An existing executable regular file (a link to one counts; a directory does not).
bool isUsable(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    return info.exists() && info.isFile() && info.isExecutable();
}

// An empty base means the process's current directory. The result may still hold ".." parts, which
// callers that climb the tree have to clean first.
QString absoluteFrom(const QString& base, const QString& value)
{
    if (QDir::isAbsolutePath(value))
        return value;
    return QDir(base.isEmpty() ? QDir::currentPath() : base).absoluteFilePath(value);
}

QString walkForRoot(const QString& start)
{
    if (start.isEmpty())
        return QString();
    // The climb works on the text of the path, so it must be clean: the parent of "/a/b/.." would
    // come out as "/a/b", which is a step down instead of up.
    QString dir = QDir::cleanPath(absoluteFrom(QString(), start));
    for (int level = 0; level <= kMaxAncestors; ++level) {
        if (hasRepoMarkers(dir))
            return dir;
        const QString parent = QFileInfo(dir).path();
        // The file system root is its own parent. From "/a/b" the loop tries "/a/b", "/a" and "/",
        // then stops here before the level limit.
        if (parent == dir)
            break;
        dir = parent;
    }
    return QString();
}

// Interpreters installed beside the application, in search order. On POSIX each Windows
// layout is followed by its POSIX form at the same step.
QStringList besideApplication()
{
    QStringList out;
    // Two passes over the same two folders: the Scripts and bin layouts of both come before the
    // flat layout of either. Paths are relative to the application directory, and the first usable
    // one wins, so the order is the priority.
    for (const QString& venv : { QStringLiteral("node/venv"), QStringLiteral("../node/venv") }) {
        out << venv + QStringLiteral("/Scripts/python.exe");
#ifndef Q_OS_WIN
        out << venv + QStringLiteral("/bin/python3") << venv + QStringLiteral("/bin/python");
#endif
    }
    for (const QString& venv : { QStringLiteral("node/venv"), QStringLiteral("../node/venv") }) {
        out << venv + QStringLiteral("/python.exe");
#ifndef Q_OS_WIN
        out << venv + QStringLiteral("/python3") << venv + QStringLiteral("/python");
#endif
    }
    return out;
}

// Relative to the source root; the caller puts the root in front.
QStringList sourceTreeVenv()
{
    QStringList out { QStringLiteral(".venv/Scripts/python.exe") };
#ifndef Q_OS_WIN
    out << QStringLiteral(".venv/bin/python3") << QStringLiteral(".venv/bin/python");
#endif
    return out;
}

// Entries need not exist, since findPythonInterpreter() drops the unusable ones. The order matters
// twice: the first that imports the package is taken, and failing that, the first usable one.
QStringList systemPythonCandidates(const QProcessEnvironment& env)
{
    QStringList out {
        QStringLiteral("/opt/homebrew/bin/python3"),
        QStringLiteral("/usr/local/bin/python3"),
        QStringLiteral("/usr/bin/python3"),
    };
    for (const char* version : { "3.13", "3.12", "3.11", "3.10" }) {
        const QString v = QString::fromLatin1(version);
        out << QStringLiteral("/opt/homebrew/bin/python%1").arg(v)
            << QStringLiteral("/usr/local/bin/python%1").arg(v)
            << QStringLiteral("/Library/Frameworks/Python.framework/Versions/%1/bin/python3").arg(v);
    }
    const QString conda = env.value(QStringLiteral("CONDA_PREFIX"));
    // Without this check an unset variable would add the unrelated path "/bin/python". The same
    // holds for VIRTUAL_ENV below.
    if (!conda.isEmpty())
        out << conda + QStringLiteral("/bin/python");
    const QString home = QDir::homePath();
    for (const char* dist : { "miniconda3", "anaconda3", "miniforge3", "mambaforge" })
        out << home + QLatin1Char('/') + QString::fromLatin1(dist) + QStringLiteral("/bin/python");
    out << home + QStringLiteral("/.pyenv/shims/python3");
    const QString venv = env.value(QStringLiteral("VIRTUAL_ENV"));
    if (!venv.isEmpty())
        out << venv + QStringLiteral("/bin/python");
    for (const char* name : { "python3", "python" }) {
        // Searches the PATH of this process, not the one in env. An interpreter listed above under
        // a fixed path may turn up here again.
        const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!found.isEmpty())
            out << found;
    }
    return out;
}

// True when the interpreter can import the wallet's package as installed for it.
bool probeImportsWalletPackage(const QString& python, const QProcessEnvironment& env, const QString& workingDir,
                               int timeoutMs, int killWaitMs)
{
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.setWorkingDirectory(workingDir);
    // With all three streams on the null device the probe can neither wait for input nor stall on
    // output that is not being read.
    probe.setStandardInputFile(QProcess::nullDevice());
    probe.setStandardOutputFile(QProcess::nullDevice());
    probe.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    probe.start(python, { QStringLiteral("-c"), QStringLiteral("import quorvel") });
    bool finished = false;
    if (probe.waitForStarted(timeoutMs)) {
        // Starting and finishing share one budget: with timeoutMs = 3000 and a start that took
        // 1200 ms, 1800 ms are left. The floor of 0 matters because QProcess takes a negative
        // limit as no limit.
        const int left = qMax(0, timeoutMs - int(clock.elapsed()));
        // waitForFinished() also returns false for a process that has already ended, so the state
        // decides in that case.
        finished = probe.waitForFinished(left) || probe.state() == QProcess::NotRunning;
    }
    if (!finished) {
        // A probe that failed to start is not running and needs no kill; one that ran out of time
        // does.
        if (probe.state() != QProcess::NotRunning) {
            probe.kill();
            probe.waitForFinished(killWaitMs);
        }
        return false;
    }
    // The exit code means something only after a normal exit, so a crashed interpreter is ruled
    // out first.
    return probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

// The settings fill only what the caller left out: an explicit argument wins.
QByteArray bridgeRequest(const QString& operation, const QJsonObject& args, const QString& walletFile,
                         const QString& rpcUrl, const QString& explorerUrl)
{
    QJsonObject fullArgs = args;
    // The test is for the key, not its value: an rpc_url that the caller passed as null or as an
    // empty string is kept and not replaced by the setting. An empty setting adds no key.
    const auto addIfMissing = [&fullArgs](const QString& key, const QString& value) {
        if (!value.isEmpty() && !fullArgs.contains(key))
            fullArgs.insert(key, value);
    };
    addIfMissing(QStringLiteral("wallet_file"), walletFile);
    addIfMissing(QStringLiteral("rpc_url"), rpcUrl);
    addIfMissing(QStringLiteral("explorer_url"), explorerUrl);
    const QJsonObject request { { QStringLiteral("op"), operation }, { QStringLiteral("args"), fullArgs } };
    return QJsonDocument(request).toJson(QJsonDocument::Compact);
}

// False, with the reason in details, when the child did not start; a half-started one is ended.
bool startBridge(QProcess& process, const QString& python, const QString& walletFile, QString& details)
{
    const QString root = QuorvelWalletBackend::findRepoRoot();
    // Used as the working directory only when no source root was found; if it is empty too,
    // pythonWorkingDirectory() turns to AppPaths::walletDir().
    const QString walletDir = walletFile.isEmpty() ? QString() : QFileInfo(walletFile).absolutePath();

    process.setProcessEnvironment(
        QuorvelWalletBackend::pythonChildEnvironment(QProcessEnvironment::systemEnvironment(), root));
    process.setWorkingDirectory(QuorvelWalletBackend::pythonWorkingDirectory(root, walletDir));
    // Keeps warnings and tracebacks on standard error out of standard output, which readReply()
    // parses as one JSON text.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // Has to come before start(), as the modifier is run while the child is being launched.
    tieChildToThisThread(process);
    process.start(python, { QStringLiteral("-m"), QStringLiteral("quorvel.qt_wallet_bridge") }, QIODevice::ReadWrite);
    if (process.waitForStarted(kStartWaitMs))
        return true;
    // Taken before the kill below, which can replace it with an error of its own.
    details = process.errorString();
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(kKillWaitMs);
    }
    return false;
}

// A child still running at the limit is killed, so the caller never waits past it.
bool finishedInTime(QProcess& process, int timeoutMs)
{
    // A negative limit would mean "wait forever" to QProcess; never block without bound.
    const int limit = qMax(0, timeoutMs);
    // A false return alone does not prove a time-out, because a child that had already ended gives
    // false as well. With a limit of 0, a child still running is killed at once.
    if (!process.waitForFinished(limit) && process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(kKillWaitMs);
        return false;
    }
    return true;
}

// The exit status is not looked at: a JSON object on standard output counts as the reply even if
// the child ended with a non-zero code.
QJsonObject readReply(QProcess& process, JsonListText* items)
{
    const QByteArray out = process.readAllStandardOutput().trimmed();
    const QByteArray err = process.readAllStandardError().trimmed();

    QJsonParseError parseError;
    QByteArray rest;
    if (items && JsonListText::cutResultItems(out, &rest, items)) {
        const QJsonDocument envelope = QJsonDocument::fromJson(rest, &parseError);
        if (parseError.error == QJsonParseError::NoError && envelope.isObject())
            return envelope.object();
        // The whole text is parsed again below, so items from the refused attempt must not reach
        // the caller beside that reply.
        items->clear();
    }
    const QJsonDocument reply = QJsonDocument::fromJson(out, &parseError);
    if (parseError.error == QJsonParseError::NoError && reply.isObject())
        return reply.object();

    // Also reached by valid JSON that is not an object, such as an array. Standard error is
    // preferred as the details, with standard output as the substitute; when both are empty,
    // errorResponse() leaves the details out.
    return QuorvelWalletBackend::errorResponse(QString::fromLatin1(kInvalidResponse),
                                               QString::fromUtf8(err.isEmpty() ? out : err));
}

// A send's child is waited for up to its limit; a read's is let go once the wallet closes.
QJsonObject awaitReply(QProcess& process, bool read, int timeoutMs, JsonListText* items)
{
    WalletClosing::Wait waited = WalletClosing::Wait::Finished;
    if (!read)
        waited = finishedInTime(process, timeoutMs) ? WalletClosing::Wait::Finished : WalletClosing::Wait::TimedOut;
    else
        waited = WalletClosing::waitForRead(process, timeoutMs, kKillWaitMs);
    switch (waited) {
    case WalletClosing::Wait::Finished:
        break;
    case WalletClosing::Wait::TimedOut:
        // No "not_sent" outcome here, unlike the failures wrapped in notStarted(): the child was
        // running and may have acted on the request before it was killed.
        return QuorvelWalletBackend::errorResponse(QString::fromLatin1(kTimedOut), QString());
    case WalletClosing::Wait::LetGo:
        return QuorvelWalletBackend::errorResponse(QString::fromLatin1(kClosing), QString());
    }
    // A read's answer can be long to take in (History's list), and exit waits for this task.
    if (read && WalletClosing::hasBegun())
        return QuorvelWalletBackend::errorResponse(QString::fromLatin1(kClosing), QString());
    return readReply(process, items);
}

} // namespace

QuorvelWalletBackend::QuorvelWalletBackend(QObject* parent)
    : QObject(parent)
{
}

QuorvelWalletBackend::~QuorvelWalletBackend() = default;

// The setters and getters lock because call() may read the settings on another thread. A change
// reaches later calls only; a call under way keeps its own copies.
void QuorvelWalletBackend::setWalletFile(const QString& path)
{
    QMutexLocker lock(&m_mutex);
    m_walletFile = path;
}

void QuorvelWalletBackend::setRpcUrl(const QString& url)
{
    QMutexLocker lock(&m_mutex);
    m_rpcUrl = url;
}

void QuorvelWalletBackend::setExplorerUrl(const QString& url)
{
    QMutexLocker lock(&m_mutex);
    m_explorerUrl = url;
}

QString QuorvelWalletBackend::currentWalletFile() const
{
    QMutexLocker lock(&m_mutex);
    return m_walletFile;
}

QString QuorvelWalletBackend::currentRpcUrl() const
{
    QMutexLocker lock(&m_mutex);
    return m_rpcUrl;
}

QString QuorvelWalletBackend::currentExplorerUrl() const
{
    QMutexLocker lock(&m_mutex);
    return m_explorerUrl;
}

// Gives {"ok": false, "error": {"message": ...}}, with "details" inside the error only when there
// are some.
QJsonObject QuorvelWalletBackend::errorResponse(const QString& message, const QString& details)
{
    QJsonObject error { { QStringLiteral("message"), message } };
    if (!details.isEmpty())
        error.insert(QStringLiteral("details"), details);
    return QJsonObject { { QStringLiteral("ok"), false }, { QStringLiteral("error"), error } };
}

QJsonObject QuorvelWalletBackend::call(const QString& operation, const QJsonObject& args, int timeoutMs) const
{
    return call(operation, args, timeoutMs, nullptr);
}

QJsonObject QuorvelWalletBackend::call(const QString& operation, const QJsonObject& args, int timeoutMs,
                                       JsonListText* items) const
{
    // Done before any early return, so a failed call cannot leave the items of an earlier one in
    // the list.
    if (items)
        items->clear();
    QString walletFile;
    QString rpcUrl;
    QString explorerUrl;
    {
        // The lock covers only the copying. Held through the search and the wait for the child, it
        // would block the setters for seconds.
        QMutexLocker lock(&m_mutex);
        walletFile = m_walletFile;
        rpcUrl = m_rpcUrl;
        explorerUrl = m_explorerUrl;
    }

    const bool read = isRead(operation);
    // Before the interpreter is looked for: that may start probe children.
    if (read && WalletClosing::hasBegun())
        return notStarted(errorResponse(QString::fromLatin1(kClosing), QString()));

    const QString python = findPythonInterpreter();
    if (python.isEmpty())
        return notStarted(errorResponse(QString::fromLatin1(kNoInterpreter), QString()));

    const QByteArray requestText = bridgeRequest(operation, args, walletFile, rpcUrl, explorerUrl);

    // Local to the call, so it is created, used and destroyed on the calling thread, and parallel
    // calls share no process.
    QProcess process;
    QString details;
    if (!startBridge(process, python, walletFile, details))
        return notStarted(errorResponse(QString::fromLatin1(kStartFailed), details));

    // write() only queues the bytes; they go out while awaitReply() waits. Closing the channel
    // takes effect after they are written and gives the child its end of input.
    process.write(requestText);
    process.closeWriteChannel();

    return awaitReply(process, read, timeoutMs, items);
}

// An empty dir removes the record, and currentDiscoveryInputs() then asks the application object
// again.
void QuorvelWalletBackend::setApplicationDirectory(const QString& dir)
{
    QMutexLocker lock(&applicationDirectoryMutex());
    applicationDirectorySlot() = dir;
}

QuorvelWalletBackend::DiscoveryInputs QuorvelWalletBackend::currentDiscoveryInputs()
{
    DiscoveryInputs inputs;
    inputs.environment = QProcessEnvironment::systemEnvironment();
    inputs.workingDirectory = QDir::currentPath();
    // The recorded directory first: a worker may get here while the main thread is
    // still constructing the application object.
    const QString recorded = recordedApplicationDirectory();
    // applicationDirPath() needs an application object; with neither a record nor an object, the
    // field is left as DiscoveryInputs set it.
    if (!recorded.isEmpty())
        inputs.applicationDirectory = recorded;
    else if (QCoreApplication::instance())
        inputs.applicationDirectory = QCoreApplication::applicationDirPath();
    inputs.systemCandidates = systemPythonCandidates(inputs.environment);
    return inputs;
}

QString QuorvelWalletBackend::findRepoRoot()
{
    return findRepoRoot(currentDiscoveryInputs());
}

// The variable comes first, then the working directory and its parents, then the application
// directory and its parents. The variable must name the root itself: its parents are not tried,
// and a value that does not fit is passed over without an error.
QString QuorvelWalletBackend::findRepoRoot(const DiscoveryInputs& inputs)
{
    const QString fromEnv = inputs.environment.value(QStringLiteral("QUORVEL_REPO_ROOT"));
    if (!fromEnv.isEmpty()) {
        const QString dir = QDir::cleanPath(absoluteFrom(inputs.workingDirectory, fromEnv));
        if (QFileInfo(dir).isDir() && hasRepoMarkers(dir))
            return dir;
    }
    const QString fromCwd = walkForRoot(inputs.workingDirectory);
    if (!fromCwd.isEmpty())
        return fromCwd;
    return walkForRoot(inputs.applicationDirectory);
}

QString QuorvelWalletBackend::findPythonInterpreter()
{
    return findPythonInterpreter(currentDiscoveryInputs());
}

// Interpreters from the variable, beside the application and in the source tree are taken as soon
// as they are usable; only the system candidates are probed for the package. The result is empty
// when nothing usable exists.
QString QuorvelWalletBackend::findPythonInterpreter(const DiscoveryInputs& inputs)
{
    const QString fromEnv = inputs.environment.value(QStringLiteral("QUORVEL_WALLET_PYTHON"));
    if (!fromEnv.isEmpty()) {
        const QString path = absoluteFrom(inputs.workingDirectory, fromEnv);
        if (isUsable(path))
            return path;
    }

    // With an empty directory the joined paths would start at the file system root, as in
    // "/node/venv/...".
    if (!inputs.applicationDirectory.isEmpty()) {
        for (const QString& relative : besideApplication()) {
            const QString path = inputs.applicationDirectory + QLatin1Char('/') + relative;
            if (isUsable(path))
                return path;
        }
    }

    const QString root = findRepoRoot(inputs);
    if (!root.isEmpty()) {
        for (const QString& relative : sourceTreeVenv()) {
            const QString path = root + QLatin1Char('/') + relative;
            if (isUsable(path))
                return path;
        }
    }

    // Not the application directory: a stray "quorvel" folder beside a downloaded binary must not pass the probe.
    const QString probeDir = pythonWorkingDirectory(root, QString());
    QString fallback;
    for (const QString& candidate : inputs.systemCandidates) {
        const QString path = absoluteFrom(inputs.workingDirectory, candidate);
        if (!isUsable(path))
            continue;
        // Remembers the first usable candidate. If A is missing, B runs but lacks the package and
        // C has it, C is returned; if C lacks it too, the answer is B.
        if (fallback.isEmpty())
            fallback = path;
        // The environment is passed as it is, without the source root's module folders. Each
        // failing candidate can cost up to the probe limit plus the kill wait.
        if (probeImportsWalletPackage(path, inputs.environment, probeDir, inputs.probeTimeoutMs,
                                      inputs.probeKillWaitMs))
            return path;
    }
    return fallback;
}

QProcessEnvironment QuorvelWalletBackend::pythonChildEnvironment(const QProcessEnvironment& base,
                                                                 const QString& repoRoot)
{
    QProcessEnvironment env = base;
    if (repoRoot.isEmpty())
        return env;
    const QChar separator = QDir::listSeparator();
    // The root's folders go in front so that its modules win over installed ones. With root "/r"
    // and PYTHONPATH "/x", POSIX gets "/r/python:/r/sdk/python:/x". Empty parts are dropped
    // because Python reads an empty entry as the current directory.
    QStringList entries { repoRoot + QStringLiteral("/python"), repoRoot + QStringLiteral("/sdk/python") };
    entries << base.value(QStringLiteral("PYTHONPATH")).split(separator, Qt::SkipEmptyParts);
    env.insert(QStringLiteral("PYTHONPATH"), entries.join(separator));
    return env;
}

QProcessEnvironment QuorvelWalletBackend::pythonChildEnvironment()
{
    return pythonChildEnvironment(QProcessEnvironment::systemEnvironment(), findRepoRoot());
}

QString QuorvelWalletBackend::pythonWorkingDirectory(const QString& repoRoot, const QString& fallbackDir)
{
    if (!repoRoot.isEmpty())
        return repoRoot;
    // The folder may not exist yet, and a child cannot start in a missing directory, so it is
    // checked before use.
    if (!fallbackDir.isEmpty() && QFileInfo(fallbackDir).isDir())
        return fallbackDir;
    return AppPaths::walletDir();
}
