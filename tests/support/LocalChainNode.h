#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

// The local chain node (tests/support/local_chain_node.py) as a child process on an
// ephemeral 127.0.0.1 port, killed when the fixture goes. The helpers talk to it with
// blocking sockets, so they never spin the caller's event loop.
class LocalChainNode
{
public:
    // blockIntervalMs 0: blocks only on mineBlock(). extraArgs go to the script
    // (for example "--finality-depth", "3" or "--base-fee", "5").
    explicit LocalChainNode(int blockIntervalMs = 0, const QStringList& extraArgs = {});
    ~LocalChainNode();
    LocalChainNode(const LocalChainNode&) = delete;
    LocalChainNode& operator=(const LocalChainNode&) = delete;

    bool isRunning() const; // started and printed its URL
    QUrl url() const; // http://127.0.0.1:<port>/rpc
    quint16 port() const;

    // One JSON-RPC call: the "result", or Null with *error set (RPC error text,
    // or a transport failure).
    QJsonValue call(const QString& method, const QJsonArray& params = {}, QString* error = nullptr) const;

    bool fund(const QString& address, quint64 baseUnits) const;
    qint64 mineBlock(int count = 1) const; // new head height, -1 on failure
    bool dropTx(const QString& txHash) const;
    // The node no longer knows a transaction in no block (it restarted, say).
    bool forgetTx(const QString& txHash) const;
    // Replaces the top `depth` blocks; their transactions become "reorged_out", or
    // go back to the mempool (and into the first new block) with requeue.
    bool reorg(int depth, bool requeue = false) const;
    bool setStall(int ms) const; // delay every non-test reply; 0 ends it
    bool setGarbage(const QString& mode) const; // "off", "text", "truncated", "empty"

    qint64 headHeight() const; // -1 on failure
    quint64 balance(const QString& address) const; // confirmed; 0 on failure
    qint64 nonce(const QString& address, bool pending = false) const;
    QJsonObject txStatus(const QString& txHash) const; // the node's "tx.getStatus" answer

    static QString kvContractAddress();
    // A transfer in the signed form the node takes, as compact JSON; the node checks no signature.
    static QByteArray unsignedTransfer(const QString& from, const QString& to, qint64 amount, qint64 nonce);

    // Shared with the other loopback helpers of tests/support: one JSON-RPC call to a
    // port, a script of this folder by name, and starting one that prints its URL.
    static QJsonValue callAt(quint16 port, const QString& method, const QJsonArray& params, QString* error);
    static QString supportScript(const QString& name);
    static QUrl startScript(QProcess& process, const QStringList& args);

private:
    QProcess m_process;
    QUrl m_url;
};
