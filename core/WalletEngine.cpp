// Construction, endpoints, error plumbing and the backend operations that pass through.
#include "WalletEngine.h"

#include "QuorvelRpcClient.h"
#include "QuorvelWalletBackend.h"
#include "RpcSettings.h"
#include "UserFileWriter.h"
#include "WalletEngineDetail.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QMutexLocker>
#include <QThread>

using WalletEngineDetail::kDefaultOpMs;
using WalletEngineDetail::replyOk;
using WalletEngineDetail::replyResult;

namespace {

constexpr int kStatusOpMs = 30000;
// Three minutes, six times the status limit: a send given up too early ends as Unknown, which is
// harder to act on than a slow answer.
constexpr int kSendOpMs = 180000;

const QString kLockedText = QStringLiteral("Wallet store is locked.");
const QString kBackendFailedText = QStringLiteral("Wallet backend operation failed.");

} // namespace

WalletEngine::WalletEngine(QuorvelRpcClient* rpc, QObject* parent)
    : QObject(parent)
    , m_rpc(rpc)
{
    // The three helpers are children of the engine and are deleted with it. They must exist before
    // the setRpcEndpoint call below, which uses m_backend.
    m_backend = new QuorvelWalletBackend(this);
    m_addressBook = new AddressBook(this);
    m_balanceTracker = new BalanceTracker(rpc, this);

    connect(&m_autoLockTimer, &QTimer::timeout, this, &WalletEngine::handleAutoLock);
    m_autoLockTimer.setSingleShot(true);

    // Signals are passed straight on, so screens connect to the engine alone and need not know the
    // book or the tracker.
    connect(m_addressBook, &AddressBook::contactAdded, this, &WalletEngine::contactAdded);
    connect(m_addressBook, &AddressBook::contactUpdated, this, &WalletEngine::contactUpdated);
    connect(m_addressBook, &AddressBook::contactRemoved, this, &WalletEngine::contactRemoved);
    connect(m_balanceTracker, &BalanceTracker::balanceUpdated, this, &WalletEngine::balanceUpdated);
    connect(m_balanceTracker, &BalanceTracker::syncStatusChanged, this, &WalletEngine::syncStatusChanged);
    connect(m_balanceTracker, &BalanceTracker::error, this, &WalletEngine::error);

    if (m_rpc) {
        const QString current = m_rpc->endpoint();
        // When the client already has an address, this only copies it to the backend; when its
        // address is blank, both get the default. Without a client the backend is given no address
        // here.
        setRpcEndpoint(current.trimmed().isEmpty() ? RpcSettings::canonicalRpcUrl() : current);
    }
}

WalletEngine::~WalletEngine()
{
    // The tracker is deleted by ~QObject, after the engine's own members have gone, so it is
    // stopped while they still exist.
    m_balanceTracker->stopTracking();
}

// ---------------------------------------------------------------------------
// Endpoints and accessors

void WalletEngine::setRpcEndpoint(const QString& url)
{
    // The client keeps its URL without user info, so a URL carrying credentials
    // never compares equal and is handed on every time.
    if (m_rpc && m_rpc->endpoint() != url)
        m_rpc->setEndpoint(url);
    // Outside the comparison on purpose: the client having this address does not mean the backend
    // has it.
    m_backend->setRpcUrl(url);
}

void WalletEngine::setExplorerUrl(const QString& url)
{
    m_backend->setExplorerUrl(url);
}

bool WalletEngine::isLoaded() const
{
    return m_loaded.load();
}

bool WalletEngine::isLocked() const
{
    return m_locked.load();
}

bool WalletEngine::isOpening() const
{
    return m_opening.load();
}

void WalletEngine::beginOpening()
{
    m_opening = true;
}

QString WalletEngine::walletFilePath() const
{
    // The returned copy is made before the lock is released, so another thread may replace the
    // path straight afterwards.
    QMutexLocker locker(&m_mutex);
    return m_walletFilePath;
}

QString WalletEngine::walletDirPath() const
{
    QMutexLocker locker(&m_mutex);
    return m_walletDirPath;
}

QString WalletEngine::lastError() const
{
    QMutexLocker locker(&m_mutex);
    return m_lastError;
}

// ---------------------------------------------------------------------------
// Error plumbing

bool WalletEngine::onEngineThread() const
{
    return QThread::currentThread() == thread();
}

void WalletEngine::setLastError(const QString& text) const
{
    QMutexLocker locker(&m_mutex);
    m_lastError = text;
}

// Reports one failure up to three ways: to the caller's errorText, to lastError() on the engine's
// thread only, and through error() from whichever thread this is. Callers should not emit error()
// again.
void WalletEngine::fail(const QString& text, QString* errorText) const
{
    if (errorText)
        *errorText = text;
    if (onEngineThread())
        setLastError(text);
    // Emitted with m_mutex released, because a slot that calls lastError() would otherwise
    // deadlock on it. The cast is needed since const operations fail too.
    emit const_cast<WalletEngine*>(this)->error(text);
}

// True means refused and already reported, so callers just return. The lock is looked at once, at
// the start; locking later does not stop an operation under way.
bool WalletEngine::refuseWhileLocked(QString* errorText) const
{
    if (!m_locked.load())
        return false;
    fail(kLockedText, errorText);
    return true;
}

bool WalletEngine::targetsLiveStore(const QString& path) const
{
    // walletFilePath() takes m_mutex, which is not recursive, so this must not be called with it
    // held.
    return UserFileWriter::isProtectedTarget(path, walletFilePath());
}

QJsonObject WalletEngine::callBackend(const QString& op, const QJsonObject& args, int timeoutMs,
                                      QString* errorText) const
{
    // A failed reply is returned whole, not emptied, because sendThroughBackend still reads its
    // outcome and hash.
    return takeReply(m_backend->call(op, args, timeoutMs), errorText);
}

QJsonObject WalletEngine::takeReply(const QJsonObject& reply, QString* errorText) const
{
    if (replyOk(reply)) {
        if (errorText)
            errorText->clear();
        if (onEngineThread())
            setLastError(QString());
        return reply;
    }

    // A reply without an "error" object gives an empty one here, and so ends in the general
    // failure text.
    const QJsonObject error = reply.value(QStringLiteral("error")).toObject();
    const QJsonValue messageValue = error.value(QStringLiteral("message"));
    const QString message = messageValue.isString() ? messageValue.toString() : kBackendFailedText;
    const QString details = error.value(QStringLiteral("details")).toString().trimmed();
    // Details are added only when they say something new: "Bad address: too short" with details
    // "too short" stays as it is. Filling both places in one arg() call keeps a "%2" inside the
    // message literal.
    const QString text = (details.isEmpty() || message.contains(details))
        ? message
        : QStringLiteral("%1\n\nDetails: %2").arg(message, details);
    fail(text, errorText);
    return reply;
}

QJsonObject WalletEngine::passThrough(const QString& op, const QJsonObject& args, int timeoutMs,
                                      QString* errorText) const
{
    const QJsonObject reply = callBackend(op, args, timeoutMs, errorText);
    // An empty object can mean failure or an empty result; errorText tells them apart.
    return replyOk(reply) ? replyResult(reply) : QJsonObject();
}

// ---------------------------------------------------------------------------
// Refused and pass-through operations

WalletAccount WalletEngine::importAccount(const QJsonObject&)
{
    // Reported like any other failure. The account returned is a default one, so its empty
    // accountId is the sign of refusal, not algId, which is 4099.
    fail(QStringLiteral("Single-account import is not supported; import a canonical wallets.json file instead."));
    return WalletAccount();
}

QJsonObject WalletEngine::signTransaction(const QJsonObject&, const QString&)
{
    fail(QStringLiteral("Direct transaction signing is not exposed; use the canonical send flow."));
    return QJsonObject();
}

// An empty result does not say whether the transaction got out. Callers that must know, for
// instance before sending again, need sendThroughBackend.
QJsonObject WalletEngine::submitTransaction(const QJsonObject& request, QString* errorText)
{
    if (refuseWhileLocked(errorText))
        return QJsonObject();
    return passThrough(QStringLiteral("send_transaction"), request, kSendOpMs, errorText);
}

QJsonObject WalletEngine::contractWrite(const QJsonObject& request, QString* errorText)
{
    if (refuseWhileLocked(errorText))
        return QJsonObject();
    return passThrough(QStringLiteral("contract_write"), request, kSendOpMs, errorText);
}

SendAttempt WalletEngine::sendThroughBackend(const QString& op, const QJsonObject& request)
{
    SendAttempt attempt;
    // An attempt starts as NotSent, which is already right for a refusal, so only the error text
    // needs filling in.
    if (refuseWhileLocked(&attempt.error))
        return attempt;
    const QJsonObject reply = callBackend(op, request, kSendOpMs, &attempt.error);
    if (replyOk(reply)) {
        attempt.result = replyResult(reply);
        attempt.txHash = attempt.result.value(QStringLiteral("tx_hash")).toString();
        // An answer without a hash says nothing certain about the node.
        attempt.outcome = attempt.txHash.isEmpty() ? SendAttempt::Outcome::Unknown : SendAttempt::Outcome::Sent;
        // Set on the attempt alone: the backend call itself succeeded, so error() is not emitted
        // and the caller has to show this text.
        if (attempt.txHash.isEmpty())
            attempt.error = QStringLiteral("The node did not return a transaction hash.");
        return attempt;
    }
    const QJsonObject error = reply.value(QStringLiteral("error")).toObject();
    const QString outcome = error.value(QStringLiteral("outcome")).toString();
    // Kept even on failure, so that a send of unknown outcome can still be looked up by its hash.
    attempt.txHash = error.value(QStringLiteral("tx_hash")).toString();
    // A backend that does not say how far it got may have sent.
    attempt.outcome = outcome == QLatin1String("not_sent") || outcome == QLatin1String("refused")
        ? SendAttempt::Outcome::NotSent
        : SendAttempt::Outcome::Unknown;
    return attempt;
}

// Not refused while locked, since it only reads; the same holds for the details, history and
// contract reads below.
QJsonObject WalletEngine::transactionStatus(const QString& txHash, QString* errorText) const
{
    QJsonObject args;
    args.insert(QStringLiteral("tx_hash"), txHash);
    return passThrough(QStringLiteral("transaction_status"), args, kStatusOpMs, errorText);
}

QJsonObject WalletEngine::transactionDetails(const QString& txHash, QString* errorText) const
{
    QJsonObject args;
    args.insert(QStringLiteral("tx_hash"), txHash);
    return passThrough(QStringLiteral("transaction_details"), args, kStatusOpMs, errorText);
}

QJsonObject WalletEngine::fetchTransactionHistory(const QJsonObject& filter, QString* errorText) const
{
    return passThrough(QStringLiteral("fetch_history"), filter, kDefaultOpMs, errorText);
}

QJsonObject WalletEngine::fetchTransactionHistory(const QJsonObject& filter, JsonListText* items,
                                                  QString* errorText) const
{
    const QJsonObject reply =
        takeReply(m_backend->call(QStringLiteral("fetch_history"), filter, kDefaultOpMs, items), errorText);
    if (!replyOk(reply)) {
        // Drops whatever the list held, so a caller that ignores the error does not show old or
        // partial items.
        items->clear();
        return QJsonObject();
    }
    QJsonObject result = replyResult(reply);
    const QJsonArray whole = result.value(QStringLiteral("items")).toArray();
    // Three cases: items already cut as text are kept, two empty lists mean an empty history, and
    // only a filled array beside an empty list needs converting.
    if (items->isEmpty() && !whole.isEmpty()) {
        // A reply the list could not be cut from came as a tree: hand its items on as text too.
        QByteArray rest;
        // cutResultItems takes reply text, so the array is put back under "result" and "items" and
        // serialised first. What it leaves in rest is not used.
        const QJsonObject wrapped{{QStringLiteral("result"), QJsonObject{{QStringLiteral("items"), whole}}}};
        JsonListText::cutResultItems(QJsonDocument(wrapped).toJson(QJsonDocument::Compact), &rest, items);
        // Emptied so that callers find the items in one place, whichever way the reply came.
        result.insert(QStringLiteral("items"), QJsonArray());
    }
    return result;
}

QJsonObject WalletEngine::contractRead(const QJsonObject& request, QString* errorText) const
{
    return passThrough(QStringLiteral("contract_read"), request, kDefaultOpMs, errorText);
}

QJsonObject WalletEngine::rawContractRead(const QJsonObject& request, QString* errorText) const
{
    return passThrough(QStringLiteral("raw_contract_read"), request, kDefaultOpMs, errorText);
}

// Waits only as long as a status request, unlike the two reads above, which use the default limit.
QJsonObject WalletEngine::previewContractCall(const QJsonObject& request, QString* errorText) const
{
    return passThrough(QStringLiteral("preview_contract_call"), request, kStatusOpMs, errorText);
}
