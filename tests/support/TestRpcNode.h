#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

// A small HTTP/1.1 JSON-RPC 2.0 node on 127.0.0.1 (ephemeral port) for tests.
// It runs on a thread of its own, so a scripted hang or delay does not depend
// on the client's event loop. Every method is thread-safe.
//
// Scripts are kept per method name; "*" scripts every method that has no
// script of that kind of its own. The answer (result(s), error, HTTP status,
// raw body or handler: the last one set wins) and the delay, hang and close
// settings fall back to "*" independently. A method with no answer script
// gets the JSON-RPC error -32601 "Method not found".
class TestRpcNode : public QObject
{
    Q_OBJECT
public:
    // A loopback port nothing listens on (taken from the system, then let go), and an
    // RPC URL on it: a node that refuses every connection.
    static quint16 closedPort();
    static QString closedUrl();

    struct Request
    {
        QString method;
        QJsonValue params;
        QJsonValue id;
        QMap<QByteArray, QByteArray> headers;   // names in lower case
        QByteArray body;
        qint64 receivedMs = 0;                  // ms since the node started
    };

    explicit TestRpcNode(QObject* parent = nullptr);   // listening when constructed
    ~TestRpcNode() override;

    quint16 port() const;
    QUrl url() const;                                  // http://127.0.0.1:<port>/rpc

    void setResult(const QString& method, const QJsonValue& result);
    void setResults(const QString& method, const QList<QJsonValue>& results);   // in turn, repeating the last
    void setError(const QString& method, int code, const QString& message);
    void setHttpStatus(const QString& method, int status, const QByteArray& reason, const QByteArray& body = {});
    void setRawBody(const QString& method, const QByteArray& body);             // 200 with exactly this body
    void setDelay(const QString& method, int ms);
    void setHang(const QString& method, bool hang = true);
    void setCloseConnection(const QString& method, bool close = true);
    // Computed result; runs on the node's thread and must not call back into the node.
    void setHandler(const QString& method, std::function<QJsonValue(const QJsonValue& params)> handler);

    void reset();
    QList<Request> requests() const;
    int requestCount(const QString& method = QString()) const;   // empty = all
    void clearRequests();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
