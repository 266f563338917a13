#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>

// One JSON-RPC exchange over HTTP POST, retried after a growing delay while the
// network layer reports an error. Readers connect finished(), test
// networkError, then read errorString (failure) or responseBody (success) and
// delete the object with deleteLater().
class RpcReply : public QObject
{
    Q_OBJECT
public:
    RpcReply(QNetworkAccessManager* manager, const QNetworkRequest& request, const QByteArray& body,
             int timeoutMs, int maxRetries, int retryDelayMs, QObject* parent);
    ~RpcReply() override;

    void start();
    void issueRequest();
    void handleReplyFinished();

    static QString describeNetworkError(QNetworkReply::NetworkError error, const QString& errorText,
                                        int httpStatus, const QString& httpReason);

    // Code used when the manager or an attempt's network reply is gone.
    static constexpr int kMissingError = 99;

    QPointer<QNetworkAccessManager> manager;
    QNetworkRequest request;
    QByteArray body;
    int timeoutMs = 0;
    int maxRetries = 0;
    int retryDelayMs = 0;
    int attempt = 0;
    int networkError = 0;
    QString errorString;
    QByteArray responseBody;
    bool done = false;
    int httpStatus = 0;
    QString httpReason;
    QPointer<QNetworkReply> currentReply;

signals:
    void finished();

private:
    void finishMissing(const QString& text);
    void emitFinished();
    void releaseCurrentReply(bool abortIt);

    bool m_finishQueued = false;
};
