/*
 * Runs a scripted JSON-RPC server on a worker thread and records what clients send. The setters
 * store a Script per method under the mutex. On the worker thread, readyRead fills a connection's
 * buffer, serve() cuts one whole HTTP request from it, and decide() records the request and turns
 * the scripts into an Action. The Action is a copy, so a script changed later does not alter a
 * reply still waiting on its delay. Each connection handles one request at a time; after a reply,
 * serve() runs again on what was buffered meanwhile.
 */
#include "TestRpcNode.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <optional>

namespace {

enum class AnswerKind { None, Results, Error, HttpStatus, RawBody, Handler };

// An unset optional falls back to "*", while a stored false overrides it: with hang true on "*"
// and false on "ping", "ping" is still answered. Changing the kind does not clear the other answer
// fields, so kind alone says which of them count.
struct Script
{
    AnswerKind kind = AnswerKind::None;
    QList<QJsonValue> results;
    int nextResult = 0;
    int errorCode = 0;
    QString errorMessage;
    int httpStatus = 200;
    QByteArray httpReason;
    QByteArray body;
    std::function<QJsonValue(const QJsonValue&)> handler;
    std::optional<int> delayMs;
    std::optional<bool> hang;
    std::optional<bool> close;
};

// What the worker does with one request, decided under the node's lock.
struct Action
{
    bool hang = false;
    bool close = false;
    int delayMs = 0;
    int status = 200;
    QByteArray reason = "OK";
    QByteArray contentType = "application/json";
    QByteArray body;
    std::function<QJsonValue(const QJsonValue&)> handler;   // run outside the lock
};

// Used on the worker thread alone, so it needs no lock. busy holds from the moment a request is
// cut from the buffer until its reply is written.
struct Connection
{
    QByteArray buffer;
    bool busy = false;
};

// A request without an id gives an undefined value here, and inserting undefined adds no key, so
// the reply has no id either.
QByteArray jsonRpcBody(const QJsonValue& id, const char* key, const QJsonValue& value)
{
    QJsonObject object;
    object.insert(QStringLiteral("jsonrpc"), QStringLiteral("2.0"));
    object.insert(QStringLiteral("id"), id);
    object.insert(QLatin1String(key), value);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray errorBody(const QJsonValue& id, int code, const QString& message)
{
    QJsonObject error;
    error.insert(QStringLiteral("code"), code);
    error.insert(QStringLiteral("message"), message);
    return jsonRpcBody(id, "error", error);
}

} // namespace

// The mutex guards scripts and requests, which callers share with the worker thread. The clock and
// port are set during construction and only read afterwards, so they are used without it.
struct TestRpcNode::Private
{
    mutable QMutex mutex;
    QHash<QString, Script> scripts;
    QList<Request> requests;
    quint16 port = 0;
    QElapsedTimer clock;
    QThread thread;
    QObject* worker = nullptr;   // lives on `thread`

    Action decide(const Request& request);
    void serve(QTcpSocket* socket, Connection* state);
};

Action TestRpcNode::Private::decide(const Request& request)
{
    QMutexLocker lock(&mutex);
    requests.append(request);

    // contains() comes first because operator[] would insert an empty script for an unscripted
    // name, and an insertion by the second lookup could move the entry that `own` points to.
    Script* own = scripts.contains(request.method) ? &scripts[request.method] : nullptr;
    Script* any = scripts.contains(QStringLiteral("*")) ? &scripts[QStringLiteral("*")] : nullptr;
    auto pick = [&](auto member) -> Script* {
        if (own && (own->*member))
            return own;
        if (any && (any->*member))
            return any;
        return nullptr;
    };

    Action action;
    if (Script* s = pick(&Script::delayMs))
        action.delayMs = *s->delayMs;
    if (Script* s = pick(&Script::hang))
        action.hang = *s->hang;
    if (Script* s = pick(&Script::close))
        action.close = *s->close;

    // A script made by setDelay(), setHang() or setCloseConnection() alone has kind None, so it is
    // passed over here and the answer can still come from "*".
    Script* answer = (own && own->kind != AnswerKind::None) ? own
        : (any && any->kind != AnswerKind::None)            ? any
                                                            : nullptr;
    if (!answer) {
        action.body = errorBody(request.id, -32601, QStringLiteral("Method not found"));
        return action;
    }
    switch (answer->kind) {
    case AnswerKind::None:
        break;
    case AnswerKind::Results: {
        QJsonValue value = QJsonValue::Null;
        if (!answer->results.isEmpty()) {
            // With results A and B, nextResult goes 0, 1, 2 and the replies are A, B, B: the index
            // is capped at the last result and the counter stops at the list's size. An empty list
            // answers null.
            value = answer->results.at(qMin(answer->nextResult, int(answer->results.size()) - 1));
            if (answer->nextResult < answer->results.size())
                ++answer->nextResult;
        }
        action.body = jsonRpcBody(request.id, "result", value);
        break;
    }
    case AnswerKind::Error:
        action.body = errorBody(request.id, answer->errorCode, answer->errorMessage);
        break;
    case AnswerKind::HttpStatus:
        action.status = answer->httpStatus;
        action.reason = answer->httpReason;
        action.contentType = "text/plain";
        action.body = answer->body;
        break;
    case AnswerKind::RawBody:
        action.body = answer->body;
        break;
    case AnswerKind::Handler:
        action.handler = answer->handler;
        break;
    }
    return action;
}

namespace {

QByteArray httpResponse(const Action& action)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(action.status) + ' ' + action.reason + "\r\n";
    out += "Content-Type: " + action.contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(action.body.size()) + "\r\n";
    out += "Connection: keep-alive\r\n\r\n";
    out += action.body;
    return out;
}

} // namespace

void TestRpcNode::Private::serve(QTcpSocket* socket, Connection* state)
{
    // Data can arrive while a delayed or hung request holds the connection. It stays in the buffer
    // until respond() calls serve() again.
    if (state->busy)
        return;

    const int headerEnd = state->buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    // The loop skips the request line, so neither verb nor path is checked. Trimming removes the
    // '\r' that the split leaves, and a repeated header keeps its last value.
    const QList<QByteArray> lines = state->buffer.left(headerEnd).split('\n');
    QMap<QByteArray, QByteArray> headers;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0)
            headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    const qsizetype length = headers.value("content-length", "0").toLongLong();
    // TCP may deliver a request in pieces. With the blank line at offset 100 and a length of 20,
    // 124 bytes are needed; until then the buffer is left untouched for the next readyRead.
    if (state->buffer.size() < headerEnd + 4 + length)
        return;
    const QByteArray body = state->buffer.mid(headerEnd + 4, length);
    state->buffer.remove(0, headerEnd + 4 + length);
    state->busy = true;

    Request request;
    request.headers = headers;
    request.body = body;
    request.receivedMs = clock.elapsed();
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    const QJsonObject object = document.object();
    request.method = object.value(QStringLiteral("method")).toString();
    request.params = object.value(QStringLiteral("params"));
    request.id = object.value(QStringLiteral("id"));

    Action action;
    // Requests refused here are recorded with an empty method and bypass the scripts, "*"
    // included. A batch is valid JSON but an array, so it gets -32600. The locks stay inside these
    // branches because decide() takes the same non-recursive mutex.
    if (parseError.error != QJsonParseError::NoError) {
        QMutexLocker lock(&mutex);
        requests.append(request);
        action.body = errorBody(QJsonValue::Null, -32700, QStringLiteral("Parse error"));
    } else if (!document.isObject() || request.method.isEmpty()) {
        QMutexLocker lock(&mutex);
        requests.append(request);
        action.body = errorBody(request.id, -32600, QStringLiteral("Invalid Request"));
    } else {
        action = decide(request);
    }
    // The lock is free by now, so a slow handler does not block the setters, but it holds up every
    // connection of this node. It runs before the delay begins.
    if (action.handler)
        action.body = jsonRpcBody(request.id, "result", action.handler(request.params));

    QPointer<QTcpSocket> guarded(socket);
    // `state` lives as long as the socket, which `guarded` checks.
    auto respond = [this, guarded, state, action] {
        if (!guarded)
            return;
        // Close is tested before hang and so wins when both are set; both take effect after the
        // delay. busy stays true either way, so requests left in the buffer are not served.
        if (action.close) {
            guarded->disconnectFromHost();
            return;
        }
        if (action.hang)
            return;   // stays busy: nothing more is answered on this connection
        guarded->write(httpResponse(action));
        state->busy = false;
        serve(guarded, state);
    };
    if (action.delayMs > 0)
        QTimer::singleShot(action.delayMs, socket, respond);
    else
        respond();
}

quint16 TestRpcNode::closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    // Read before close(), since serverPort() gives 0 once the server stops listening.
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

QString TestRpcNode::closedUrl()
{
    return QStringLiteral("http://127.0.0.1:%1/rpc").arg(closedPort());
}

TestRpcNode::TestRpcNode(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    // The thread has to be running before the blocking call below, which waits for its event loop
    // to run the lambda.
    d->clock.start();
    d->thread.setObjectName(QStringLiteral("TestRpcNode"));
    d->thread.start();
    d->worker = new QObject;
    d->worker->moveToThread(&d->thread);

    Private* p = d.get();
    QMetaObject::invokeMethod(d->worker, [p] {
        auto* server = new QTcpServer(p->worker);
        QObject::connect(server, &QTcpServer::newConnection, server, [p, server] {
            while (QTcpSocket* socket = server->nextPendingConnection()) {
                auto* state = new Connection;
                // Freed when the socket is destroyed, not when it disconnects, because respond()
                // may still use the state until then.
                QObject::connect(socket, &QObject::destroyed, [state] { delete state; });
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [p, socket, state] {
                    state->buffer += socket->readAll();
                    p->serve(socket, state);
                });
                // Deletion is deferred because disconnectFromHost() in respond() can emit this
                // signal while the socket is still in use further up the stack.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        // The system picks the port, so it is known only after listen(). The blocking call ensures
        // port() has it once the constructor returns.
        server->listen(QHostAddress::LocalHost, 0);
        p->port = server->serverPort();
    }, Qt::BlockingQueuedConnection);
}

TestRpcNode::~TestRpcNode()
{
    Private* p = d.get();
    // Sockets and the server are children of the worker and go with it, on its thread.
    QMetaObject::invokeMethod(d->worker, [p] {
        delete p->worker;
        p->worker = nullptr;
    }, Qt::BlockingQueuedConnection);
    // The thread must finish before `d` is released, as destroying a running QThread aborts the
    // program.
    d->thread.quit();
    d->thread.wait();
}

quint16 TestRpcNode::port() const
{
    return d->port;
}

QUrl TestRpcNode::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/rpc").arg(d->port));
}

void TestRpcNode::setResult(const QString& method, const QJsonValue& result)
{
    setResults(method, {result});
}

void TestRpcNode::setResults(const QString& method, const QList<QJsonValue>& results)
{
    QMutexLocker lock(&d->mutex);
    Script& script = d->scripts[method];
    script.kind = AnswerKind::Results;
    script.results = results;
    // Without this, a new list would be entered at the position the previous one had reached.
    script.nextResult = 0;
}

void TestRpcNode::setError(const QString& method, int code, const QString& message)
{
    QMutexLocker lock(&d->mutex);
    Script& script = d->scripts[method];
    script.kind = AnswerKind::Error;
    script.errorCode = code;
    script.errorMessage = message;
}

void TestRpcNode::setHttpStatus(const QString& method, int status, const QByteArray& reason, const QByteArray& body)
{
    QMutexLocker lock(&d->mutex);
    Script& script = d->scripts[method];
    script.kind = AnswerKind::HttpStatus;
    script.httpStatus = status;
    script.httpReason = reason;
    script.body = body;
}

void TestRpcNode::setRawBody(const QString& method, const QByteArray& body)
{
    QMutexLocker lock(&d->mutex);
    Script& script = d->scripts[method];
    script.kind = AnswerKind::RawBody;
    script.body = body;
}

void TestRpcNode::setDelay(const QString& method, int ms)
{
    QMutexLocker lock(&d->mutex);
    d->scripts[method].delayMs = ms;
}

void TestRpcNode::setHang(const QString& method, bool hang)
{
    QMutexLocker lock(&d->mutex);
    d->scripts[method].hang = hang;
}

void TestRpcNode::setCloseConnection(const QString& method, bool close)
{
    QMutexLocker lock(&d->mutex);
    d->scripts[method].close = close;
}

void TestRpcNode::setHandler(const QString& method, std::function<QJsonValue(const QJsonValue& params)> handler)
{
    QMutexLocker lock(&d->mutex);
    Script& script = d->scripts[method];
    script.kind = AnswerKind::Handler;
    // An empty function is not called; the reply is then status 200 with an empty body.
    script.handler = std::move(handler);
}

void TestRpcNode::reset()
{
    // Connections that are already hanging stay so, and replies waiting on a delay still go out.
    QMutexLocker lock(&d->mutex);
    d->scripts.clear();
    d->requests.clear();
}

QList<TestRpcNode::Request> TestRpcNode::requests() const
{
    QMutexLocker lock(&d->mutex);
    return d->requests;
}

int TestRpcNode::requestCount(const QString& method) const
{
    QMutexLocker lock(&d->mutex);
    // The total includes requests that failed to parse or named no method, which no count by name
    // finds.
    if (method.isEmpty())
        return int(d->requests.size());
    int count = 0;
    for (const Request& request : d->requests)
        count += request.method == method ? 1 : 0;
    return count;
}

void TestRpcNode::clearRequests()
{
    QMutexLocker lock(&d->mutex);
    d->requests.clear();
}
