/*
 * Posts one request body, repeats it while attempts fail and retries remain, then stores the
 * result in the public fields and emits finished() once. start() leads to issueRequest(), whose
 * reply comes back to handleReplyFinished(); that either arms a timer for issueRequest() or fills
 * the fields and ends in emitFinished(). currentReply marks the attempt in flight, while done and
 * m_finishQueued turn late timers and signals into no-ops.
 */
#include "RpcReply.h"

#include <QMetaObject>
#include <QTimer>

RpcReply::RpcReply(QNetworkAccessManager* manager, const QNetworkRequest& request, const QByteArray& body,
                   int timeoutMs, int maxRetries, int retryDelayMs, QObject* parent)
    : QObject(parent)
    , manager(manager)
    , request(request)
    , body(body)
    , timeoutMs(timeoutMs)
    , maxRetries(maxRetries)
    , retryDelayMs(retryDelayMs)
{
}

RpcReply::~RpcReply()
{
    // Nothing of an attempt still in flight may reach anyone once we are gone.
    releaseCurrentReply(true);
}

void RpcReply::start()
{
    issueRequest();
}

void RpcReply::issueRequest()
{
    if (done || m_finishQueued || currentReply)
        return;
    if (!manager) {
        finishMissing(QStringLiteral("Network manager unavailable"));
        return;
    }
    // Counted before the post, so the first attempt is number 1 when handleReplyFinished()
    // compares it with maxRetries and scales the delay by it.
    ++attempt;
    QNetworkReply* reply = manager->post(request, body);
    currentReply = reply;
    connect(reply, &QNetworkReply::finished, this, &RpcReply::handleReplyFinished);
    // A network reply destroyed by someone else (its manager going away) would
    // otherwise leave the exchange open for ever.
    connect(reply, &QObject::destroyed, this, [this] {
        QMetaObject::invokeMethod(this, &RpcReply::handleReplyFinished, Qt::QueuedConnection);
    });
}

void RpcReply::handleReplyFinished()
{
    if (done || m_finishQueued)
        return;
    QNetworkReply* reply = currentReply;
    // A reply destroyed elsewhere has cleared the QPointer by now. The exchange then ends with
    // kMissingError, without a retry.
    if (!reply) {
        finishMissing(QStringLiteral("RPC reply missing"));
        return;
    }
    // Without this, the destroyed signal after deleteLater() would queue another call here, which
    // would end the exchange as missing while a retry is still waiting.
    disconnect(reply, nullptr, this, nullptr);
    currentReply = nullptr;

    QNetworkReply::NetworkError code = reply->error();
    // Our own aborts are disconnected first, so a cancel seen here is the
    // transfer timeout giving up on the attempt.
    if (code == QNetworkReply::OperationCanceledError)
        code = QNetworkReply::TimeoutError;

    // maxRetries counts the extra attempts: with 2 there are at most three posts, and a
    // retryDelayMs of 500 gives waits of 500 ms and then 1000 ms. HTTP error statuses are retried
    // too, since Qt reports them as network errors.
    if (code != QNetworkReply::NoError && attempt <= maxRetries) {
        reply->deleteLater();
        QTimer::singleShot(attempt * retryDelayMs, this, &RpcReply::issueRequest);
        return;
    }

    networkError = int(code);
    httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    httpReason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    responseBody = reply->isReadable() ? reply->readAll() : QByteArray();
    // Set after a successful attempt as well, so networkError alone tells whether the exchange
    // failed.
    errorString = describeNetworkError(code, reply->errorString(), httpStatus, httpReason);
    reply->deleteLater();
    emitFinished();
}

QString RpcReply::describeNetworkError(QNetworkReply::NetworkError error, const QString& errorText,
                                       int httpStatus, const QString& httpReason)
{
    // A status means a server answered, so it takes precedence over the error code: 429 with an
    // empty reason gives "Hosted RPC rate limited the request (HTTP 429)."
    if (httpStatus > 0) {
        const QString reason = httpReason.trimmed();
        const QString status = reason.isEmpty() ? QStringLiteral("HTTP %1").arg(httpStatus)
                                                : QStringLiteral("HTTP %1 %2").arg(httpStatus).arg(reason);
        if (httpStatus >= 500)
            return QStringLiteral("Hosted RPC unavailable (%1).").arg(status);
        if (httpStatus == 429)
            return QStringLiteral("Hosted RPC rate limited the request (%1).").arg(status);
        return QStringLiteral("Hosted RPC request failed (%1).").arg(status);
    }
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("Hosted RPC connection was refused.");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("Could not resolve the hosted RPC hostname.");
    case QNetworkReply::TimeoutError:
        return QStringLiteral("Hosted RPC request timed out.");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("TLS handshake with the hosted RPC failed.");
    default:
        break;
    }
    const QString text = errorText.trimmed();
    return text.isEmpty() ? QStringLiteral("Hosted RPC request failed.") : text;
}

void RpcReply::finishMissing(const QString& text)
{
    networkError = kMissingError;
    errorString = text;
    // Delivered queued: this can happen inside start(), before the caller
    // had a chance to connect to finished().
    m_finishQueued = true;
    // Until this runs, m_finishQueued holds off new attempts and a second missing result.
    // Destroying the object first drops the call.
    QMetaObject::invokeMethod(this, [this] {
        m_finishQueued = false;
        emitFinished();
    }, Qt::QueuedConnection);
}

void RpcReply::emitFinished()
{
    if (done)
        return;
    // Set before the signal, so a slot that calls back into this object finds the exchange closed.
    done = true;
    emit finished();
}

void RpcReply::releaseCurrentReply(bool abortIt)
{
    QNetworkReply* reply = currentReply;
    currentReply = nullptr;
    if (!reply)
        return;
    // abort() emits finished(), so the connections go first; otherwise the destructor would
    // re-enter handleReplyFinished().
    disconnect(reply, nullptr, this, nullptr);
    if (abortIt)
        reply->abort();
    reply->deleteLater();
}
