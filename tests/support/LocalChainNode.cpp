/*
 * Starts the Python chain node as a child process, learns its URL from the first line it prints,
 * and talks to it over blocking HTTP. The test helpers go through call(), which checks that the
 * process runs and then hands over to callAt(); callAt() wraps the method in JSON-RPC, has post()
 * carry it, and unpacks the result or the error. FaultRelay uses the static startScript() and
 * callAt() for its own child. Failures come back as an undefined value with an error text, which
 * the helpers turn into false, -1, 0 or an empty object.
 */
#include "LocalChainNode.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

namespace {

constexpr int kStartMs = 10000;
constexpr int kCallMs = 30000;
const char kListening[] = "listening ";

// The environment variable wins over the compiled-in source root, so a built test can run against
// a source tree in another place.
QString scriptPath(const QString& name = QStringLiteral("local_chain_node.py"))
{
    QString root = qEnvironmentVariable("QUORVEL_TEST_SOURCE_ROOT");
    if (root.isEmpty())
        root = QStringLiteral(QUORVEL_TEST_SOURCE_ROOT);
    return QDir(root).filePath(QStringLiteral("tests/support/") + name);
}

// One HTTP/1.1 exchange on a blocking socket; the body of a 200 answer, else empty
// with *error set.
QByteArray post(quint16 port, const QByteArray& body, QString* error)
{
    // Blocking waits let this work without a running event loop.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(kCallMs)) {
        *error = socket.errorString();
        return {};
    }
    socket.write("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Connection: close\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray answer;
    // Starts after the connection is made, so connecting and reading may each take up to kCallMs.
    const QDeadlineTimer deadline(kCallMs);
    // The request asks for Connection: close, so the end of the answer is the disconnect and no
    // length header is parsed.
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        if (socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            answer += socket.readAll();
    }
    // Picks up bytes that arrived together with the disconnect, when the loop ends without another
    // read.
    answer += socket.readAll();
    const int split = answer.indexOf("\r\n\r\n");
    // A status other than 200 is an error even if it has a body.
    if (split < 0 || !answer.startsWith("HTTP/1.1 200")) {
        *error = QStringLiteral("no HTTP answer from the local chain node");
        return {};
    }
    return answer.mid(split + 4);
}

} // namespace

// The port argument is 0 and the real port is taken from the URL the script prints, so several
// nodes can run side by side.
LocalChainNode::LocalChainNode(int blockIntervalMs, const QStringList& extraArgs)
{
    QStringList args { scriptPath(), QStringLiteral("--port"), QStringLiteral("0"),
        QStringLiteral("--watch-stdin") };
    if (blockIntervalMs > 0)
        args << QStringLiteral("--block-interval-ms") << QString::number(blockIntervalMs);
    args << extraArgs;
    m_url = startScript(m_process, args);
}

// Returns an invalid URL when the script does not start, ends early, or prints something else
// within the time limit; isRunning() then reports false.
QUrl LocalChainNode::startScript(QProcess& process, const QStringList& args)
{
    // Passes the script's error output through to the test log, while standard output stays
    // readable here for the listening line.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("/usr/bin/python3"), args);
    if (!process.waitForStarted(kStartMs))
        return QUrl();
    const QDeadlineTimer deadline(kStartMs);
    while (!process.canReadLine() && !deadline.hasExpired() && process.state() == QProcess::Running)
        process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    const QByteArray line = process.readLine().trimmed();
    // sizeof counts the closing NUL, so 11 less 1 skips the ten characters of "listening " and
    // leaves the URL.
    if (line.startsWith(kListening))
        return QUrl(QString::fromLatin1(line.mid(int(sizeof(kListening)) - 1)));
    return QUrl();
}

// The key and signature are the filler "00", so this has the shape of a signed transfer without
// being validly signed.
QByteArray LocalChainNode::unsignedTransfer(const QString& from, const QString& to, qint64 amount, qint64 nonce)
{
    const QJsonObject tx{{QStringLiteral("chain_id"), 1},    {QStringLiteral("from"), from},
                         {QStringLiteral("to"), to},         {QStringLiteral("amount"), QString::number(amount)},
                         {QStringLiteral("nonce"), nonce},   {QStringLiteral("gas_limit"), 21000},
                         {QStringLiteral("max_fee"), 1}};
    const QJsonObject signedTx{{QStringLiteral("tx"), tx},
                               {QStringLiteral("public_key"), QStringLiteral("00")},
                               {QStringLiteral("algorithm_id"), 0},
                               {QStringLiteral("signature"), QStringLiteral("00")}};
    return QJsonDocument(signedTx).toJson(QJsonDocument::Compact);
}

QString LocalChainNode::supportScript(const QString& name)
{
    return scriptPath(name);
}

LocalChainNode::~LocalChainNode()
{
    // Killing without waiting would destroy QProcess while its child still runs.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool LocalChainNode::isRunning() const
{
    return m_process.state() == QProcess::Running && m_url.isValid();
}

QUrl LocalChainNode::url() const
{
    return m_url;
}
quint16 LocalChainNode::port() const
{
    return quint16(m_url.port());
}

QJsonValue LocalChainNode::call(const QString& method, const QJsonArray& params, QString* error) const
{
    // Gives the code below a string to write to when the caller passed null.
    QString sink;
    QString* err = error ? error : &sink;
    err->clear();
    if (!isRunning()) {
        *err = QStringLiteral("the local chain node is not running");
        return QJsonValue();
    }
    return callAt(port(), method, params, err);
}

QJsonValue LocalChainNode::callAt(quint16 port, const QString& method, const QJsonArray& params, QString* error)
{
    QString sink;
    QString* err = error ? error : &sink;
    // Must be emptied first: post() sets the text on failure only, and the check after it takes
    // any text as a failure.
    err->clear();
    const QJsonObject request { { "jsonrpc", "2.0" }, { "id", 1 }, { "method", method },
        { "params", params } };
    const QByteArray body = post(port, QJsonDocument(request).toJson(QJsonDocument::Compact), err);
    if (!err->isEmpty())
        return QJsonValue();
    const QJsonObject reply = QJsonDocument::fromJson(body).object();
    if (reply.contains(QStringLiteral("error"))) {
        *err = reply.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString();
        // An error without a message still needs some text, since callers detect failure by a
        // non-empty string.
        if (err->isEmpty())
            *err = QStringLiteral("unreadable error answer");
        return QJsonValue();
    }
    // Also reached when the body is not JSON or was cut off, because that parses to an empty
    // object.
    if (!reply.contains(QStringLiteral("result"))) {
        *err = QStringLiteral("the local chain node's answer is not JSON-RPC");
        return QJsonValue();
    }
    return reply.value(QStringLiteral("result"));
}

// The amount travels as a decimal string, which holds the full quint64 range.
bool LocalChainNode::fund(const QString& address, quint64 baseUnits) const
{
    QString error;
    call(QStringLiteral("test.fund"), { address, QString::number(baseUnits) }, &error);
    return error.isEmpty();
}

// Returns the head height after mining, or -1 when the call failed or gave no height.
qint64 LocalChainNode::mineBlock(int count) const
{
    QString error;
    const QJsonValue head = call(QStringLiteral("test.mine"), { count }, &error);
    return error.isEmpty() ? head.toObject().value(QStringLiteral("height")).toInteger(-1) : -1;
}

bool LocalChainNode::dropTx(const QString& txHash) const
{
    QString error;
    call(QStringLiteral("test.dropTx"), { txHash }, &error);
    return error.isEmpty();
}

bool LocalChainNode::forgetTx(const QString& txHash) const
{
    QString error;
    call(QStringLiteral("test.forgetTx"), { txHash }, &error);
    return error.isEmpty();
}

bool LocalChainNode::reorg(int depth, bool requeue) const
{
    QString error;
    // requeue goes in an options object as the second parameter, not as a bare boolean.
    call(QStringLiteral("test.reorg"), { depth, QJsonObject { { "requeue", requeue } } }, &error);
    return error.isEmpty();
}

bool LocalChainNode::setStall(int ms) const
{
    QString error;
    call(QStringLiteral("test.setStall"), { ms }, &error);
    return error.isEmpty();
}

bool LocalChainNode::setGarbage(const QString& mode) const
{
    QString error;
    call(QStringLiteral("test.setGarbage"), { mode }, &error);
    return error.isEmpty();
}

qint64 LocalChainNode::headHeight() const
{
    return call(QStringLiteral("chain.getHead")).toObject().value(QStringLiteral("height")).toInteger(-1);
}

// Reads 0 on a failed call too, so 0 alone does not prove an empty account.
quint64 LocalChainNode::balance(const QString& address) const
{
    return call(QStringLiteral("state.getBalance"), { address, QStringLiteral("latest") })
        .toString()
        .toULongLong();
}

qint64 LocalChainNode::nonce(const QString& address, bool pending) const
{
    const QJsonValue value = call(QStringLiteral("state.getNonce"),
        { address, pending ? QStringLiteral("pending") : QStringLiteral("latest") });
    // -1 keeps a failed call apart from a new account, whose nonce is 0.
    return value.isDouble() ? value.toInteger(-1) : -1;
}

// An empty object means that the call failed or its result was not an object.
QJsonObject LocalChainNode::txStatus(const QString& txHash) const
{
    return call(QStringLiteral("tx.getStatus"), { txHash }).toObject();
}

QString LocalChainNode::kvContractAddress()
{
    return QStringLiteral("quor13l8y5n9gqn4r9dkff42sezq0jpmrmp66d0zwwy");
}
