#pragma once

#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Runs one wallet-backend operation per call in a fresh Python child process
// ("-m quorvel.qt_wallet_bridge", one JSON request on stdin, one JSON reply on stdout).
// Every failure comes back in the reply envelope {"ok": false, "error": {"message", "details"}}.
class JsonListText;

class QuorvelWalletBackend : public QObject
{
    Q_OBJECT

public:
    explicit QuorvelWalletBackend(QObject* parent = nullptr);
    ~QuorvelWalletBackend() override;

    void setWalletFile(const QString& path);
    void setRpcUrl(const QString& url);
    void setExplorerUrl(const QString& url);
    QString currentWalletFile() const;
    QString currentRpcUrl() const;
    QString currentExplorerUrl() const;

    // Blocks the calling thread until the child has ended (or was killed). Thread-safe.
    // A read (history, details and status, contract reads, the call-data preview, an
    // address check) is let go once the wallet is closing: see WalletClosing.
    QJsonObject call(const QString& operation, const QJsonObject& args, int timeoutMs) const;
    // The same, but a reply's result.items array is cut out into *items as text
    // and left empty in the envelope, so a long list is never a JSON tree here.
    // A reply of another shape is read as by call, with *items empty.
    QJsonObject call(const QString& operation, const QJsonObject& args, int timeoutMs, JsonListText* items) const;

    static QJsonObject errorResponse(const QString& message, const QString& details);

    // Source tree root (holds "python/quorvel/qt_wallet_bridge.py" and "sdk/python"), or empty.
    static QString findRepoRoot();
    // Absolute path of a usable interpreter, or empty. May start probe processes.
    static QString findPythonInterpreter();

    // Environment for every child that runs the wallet's Python code: the given base with
    // PYTHONPATH led by <root>/python and <root>/sdk/python when a root is given.
    static QProcessEnvironment pythonChildEnvironment(const QProcessEnvironment& base, const QString& repoRoot);
    static QProcessEnvironment pythonChildEnvironment();
    // Working directory for a Python child: the source tree when known, else `fallbackDir`
    // when it exists, else the wallet's data directory. Never the inherited directory, so a
    // stray package there cannot stand in for the wallet's own.
    static QString pythonWorkingDirectory(const QString& repoRoot, const QString& fallbackDir = QString());

    // The discovery inputs, so the search can run against fixture trees.
    struct DiscoveryInputs
    {
        QProcessEnvironment environment;
        QString workingDirectory;     // where relative environment values count from
        QString applicationDirectory; // empty when unknown
        QStringList systemCandidates; // in search order, repeats kept
        int probeTimeoutMs = 4000;
        int probeKillWaitMs = 500;
    };
    // The inputs of the running process (its environment, current and application directory,
    // the fixed system candidate list).
    static DiscoveryInputs currentDiscoveryInputs();
    // The program's directory for a process that calls the backend before its
    // application object exists (start-up does, to open the store early). Set once,
    // on the main thread, before any such call; it then stands for applicationDirPath.
    static void setApplicationDirectory(const QString& dir);
    static QString findRepoRoot(const DiscoveryInputs& inputs);
    static QString findPythonInterpreter(const DiscoveryInputs& inputs);

private:
    mutable QMutex m_mutex; // setters run on the main thread while pool-thread calls read
    QString m_walletFile;
    QString m_rpcUrl;
    QString m_explorerUrl;
};
