#include "WalletEngine.h"

#include "OwnerOnlyFile.h"
#include "QuorvelAddress.h"
#include "QuorvelRpcClient.h"
#include "QuorvelWalletBackend.h"
#include "RpcSettings.h"
#include "StoreOpening.h"
#include "UserFileWriter.h"
#include "WalletSecuritySettings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMutexLocker>
#include <QSaveFile>
#include <QSet>
#include <QThread>

#include <cmath>
#include <limits>

namespace {

constexpr int kStatusOpMs = 30000;
constexpr int kDefaultOpMs = 60000;
constexpr int kLongOpMs = 120000;
constexpr int kSendOpMs = 180000;
constexpr int kMinutesToMs = 60000;
constexpr int kMaxAutoLockMinutes = std::numeric_limits<int>::max() / kMinutesToMs;

const QString kLockedText = QStringLiteral("Wallet store is locked.");
const QString kNotLoadedText = QStringLiteral("No wallet store is loaded.");
const QString kBackendFailedText = QStringLiteral("Wallet backend operation failed.");
const QString kInvalidAddressText = QStringLiteral("Invalid Quorvel address.");
const QString kLiveStoreTargetText =
    QStringLiteral("Refusing to write onto the live wallet store: %1\n\nChoose another destination file.");

// Backend failure texts that mean the store file itself cannot be read.
const char* const kRecoveryTriggers[] = {
    "failed to parse wallet store",
    "failed to parse wallet file",
    "invalid json",
    "unsupported wallets.json",
    "wallets must be a list",
};

bool replyOk(const QJsonObject& reply)
{
    return reply.value(QStringLiteral("ok")).toBool(false);
}

QJsonObject replyResult(const QJsonObject& reply)
{
    return reply.value(QStringLiteral("result")).toObject();
}

// A copy that never overwrites and is owner-only from its first byte (the store
// holds secret keys, so its backup must not be readable by others even briefly).
bool copyOwnerOnly(const QString& source, const QString& target, QString* errorText)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        *errorText = in.errorString();
        return false;
    }
    const QByteArray content = in.readAll();
    if (in.error() != QFileDevice::NoError) {
        *errorText = in.errorString();
        return false;
    }
    // The store is replaced right after this copy: it must be on disk, and owner-only, first.
    return OwnerOnlyFile::writeNew(target, content, errorText);
}

// Beside the store, named by the time; a second recovery within the same second
// adds the milliseconds.
QString corruptStoreBackupPath(const QString& walletFile)
{
    const QFileInfo store(walletFile);
    const QDir storeDir = store.absoluteDir();
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    const QString backup = storeDir.filePath(QStringLiteral("%1.corrupt.%2.bak").arg(store.fileName(), stamp));
    if (!QFileInfo::exists(backup))
        return backup;
    const QString millis = QDateTime::currentDateTimeUtc().toString(QStringLiteral("zzz"));
    return storeDir.filePath(QStringLiteral("%1.corrupt.%2-%3.bak").arg(store.fileName(), stamp, millis));
}

bool matchesRecoveryTrigger(const QString& failureText)
{
    const QString lower = failureText.toLower();
    for (const char* trigger : kRecoveryTriggers) {
        if (lower.contains(QLatin1String(trigger)))
            return true;
    }
    return false;
}

// A whole JSON number that fits an int, else 0.
int jsonInt(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number)
        return 0;
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(number);
}

} // namespace

WalletEngine::WalletEngine(QuorvelRpcClient* rpc, QObject* parent)
    : QObject(parent)
    , m_rpc(rpc)
{
    m_backend = new QuorvelWalletBackend(this);
    m_addressBook = new AddressBook(this);
    m_balanceTracker = new BalanceTracker(rpc, this);

    connect(&m_autoLockTimer, &QTimer::timeout, this, &WalletEngine::handleAutoLock);
    m_autoLockTimer.setSingleShot(true);

    connect(m_addressBook, &AddressBook::contactAdded, this, &WalletEngine::contactAdded);
    connect(m_addressBook, &AddressBook::contactUpdated, this, &WalletEngine::contactUpdated);
    connect(m_addressBook, &AddressBook::contactRemoved, this, &WalletEngine::contactRemoved);
    connect(m_balanceTracker, &BalanceTracker::balanceUpdated, this, &WalletEngine::balanceUpdated);
    connect(m_balanceTracker, &BalanceTracker::syncStatusChanged, this, &WalletEngine::syncStatusChanged);
    connect(m_balanceTracker, &BalanceTracker::error, this, &WalletEngine::error);

    if (m_rpc) {
        const QString current = m_rpc->endpoint();
        setRpcEndpoint(current.trimmed().isEmpty() ? RpcSettings::canonicalRpcUrl() : current);
    }
}

WalletEngine::~WalletEngine()
{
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

void WalletEngine::fail(const QString& text, QString* errorText) const
{
    if (errorText)
        *errorText = text;
    if (onEngineThread())
        setLastError(text);
    emit const_cast<WalletEngine*>(this)->error(text);
}

bool WalletEngine::refuseWhileLocked(QString* errorText) const
{
    if (!m_locked.load())
        return false;
    fail(kLockedText, errorText);
    return true;
}

bool WalletEngine::targetsLiveStore(const QString& path) const
{
    return UserFileWriter::isProtectedTarget(path, walletFilePath());
}

QJsonObject WalletEngine::callBackend(const QString& op, const QJsonObject& args, int timeoutMs,
                                      QString* errorText) const
{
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

    const QJsonObject error = reply.value(QStringLiteral("error")).toObject();
    const QJsonValue messageValue = error.value(QStringLiteral("message"));
    const QString message = messageValue.isString() ? messageValue.toString() : kBackendFailedText;
    const QString details = error.value(QStringLiteral("details")).toString().trimmed();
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
    return replyOk(reply) ? replyResult(reply) : QJsonObject();
}

// ---------------------------------------------------------------------------
// Account records and the account list

WalletAccount WalletEngine::walletFromJson(const QJsonObject& entry)
{
    WalletAccount account;
    const QJsonValue id = entry.value(QStringLiteral("wallet_id"));
    account.accountId = id.isString() ? id.toString() : entry.value(QStringLiteral("address")).toString();
    account.label = entry.value(QStringLiteral("label")).toString();
    account.address = entry.value(QStringLiteral("address")).toString();
    account.algId = jsonInt(entry.value(QStringLiteral("algorithm_id")));
    account.algName = entry.value(QStringLiteral("algorithm")).toString();
    account.publicKey = QByteArray::fromHex(entry.value(QStringLiteral("public_key_hex")).toString().toLatin1());
    QDateTime created = QDateTime::fromString(entry.value(QStringLiteral("created_at")).toString(), Qt::ISODate);
    if (!created.isValid())
        created = QDateTime::currentDateTimeUtc();
    account.createdAt = created;
    account.lastUsedAt = created;
    account.isDefault = entry.value(QStringLiteral("is_default")).toBool(false);
    return account;
}

QList<WalletAccount> WalletEngine::accountsFromListing(const QJsonObject& reply)
{
    QList<WalletAccount> list;
    const QJsonArray wallets = replyResult(reply).value(QStringLiteral("wallets")).toArray();
    for (const QJsonValue& value : wallets) {
        if (value.isObject())
            list.append(walletFromJson(value.toObject()));
    }
    return list;
}

bool WalletEngine::fetchAccountList(QList<WalletAccount>* list, const StoreOpening::Outcome* ready)
{
    const QJsonObject reply = ready
        ? takeReply(ready->listReply, nullptr)
        : callBackend(QStringLiteral("list_wallets"), QJsonObject(), kDefaultOpMs, nullptr);
    if (!replyOk(reply))
        return false;
    // A listing made ahead was read on the opening's worker, not here.
    *list = ready ? ready->accounts : accountsFromListing(reply);
    return true;
}

void WalletEngine::installAccountList(const QList<WalletAccount>& list, bool emitSignals)
{
    QMap<QString, bool> oldIds;
    {
        QMutexLocker locker(&m_mutex);
        for (const WalletAccount& account : std::as_const(m_accounts))
            oldIds.insert(account.accountId, true);
        // Replaced before any signal, so listeners that list see the new accounts.
        m_accounts = list;
    }

    if (emitSignals) {
        QSet<QString> newIds;
        for (const WalletAccount& account : list)
            newIds.insert(account.accountId);
        for (auto it = oldIds.constBegin(); it != oldIds.constEnd(); ++it) {
            if (!newIds.contains(it.key()))
                emit accountRemoved(it.key());
        }
        for (const WalletAccount& account : list) {
            if (oldIds.contains(account.accountId))
                emit accountUpdated(account);
            else
                emit accountAdded(account);
        }
    }
    startBalanceTracking();
}

bool WalletEngine::reloadAccounts(bool emitSignals)
{
    // While locked the engine holds no accounts.
    if (refuseWhileLocked())
        return false;
    QList<WalletAccount> list;
    if (!fetchAccountList(&list))
        return false;
    installAccountList(list, emitSignals);
    return true;
}

QList<WalletAccount> WalletEngine::listAccounts() const
{
    QMutexLocker locker(&m_mutex);
    return m_accounts;
}

WalletAccount WalletEngine::getAccount(const QString& accountId) const
{
    QMutexLocker locker(&m_mutex);
    for (const WalletAccount& account : m_accounts) {
        if (account.accountId == accountId)
            return account;
    }
    return WalletAccount();
}

QString WalletEngine::algorithmNameForId(int algId) const
{
    switch (algId) {
    case 4097:
        return QStringLiteral("dilithium3");
    case 4098:
        return QStringLiteral("sphincs_shake_128s");
    default:
        return QStringLiteral("ml_dsa_65");
    }
}

WalletAccount WalletEngine::createAccount(const QString& label, int algId)
{
    if (!m_loaded.load()) {
        fail(kNotLoadedText);
        return WalletAccount();
    }
    if (refuseWhileLocked())
        return WalletAccount();

    QJsonObject args;
    args.insert(QStringLiteral("label"), label);
    args.insert(QStringLiteral("algorithm"), algorithmNameForId(algId));
    const QJsonObject reply = callBackend(QStringLiteral("create_wallet"), args, kLongOpMs, nullptr);
    if (!replyOk(reply))
        return WalletAccount();

    reloadAccounts(true);
    const QJsonValue wallet = replyResult(reply).value(QStringLiteral("wallet"));
    if (!wallet.isObject()) {
        // An empty record here would read as a created account without an address.
        fail(QStringLiteral("The Quorvel wallet backend reported success but returned no account."));
        return WalletAccount();
    }
    return walletFromJson(wallet.toObject());
}

bool WalletEngine::changeAccounts(const QString& op, const QJsonObject& args, int timeoutMs)
{
    if (refuseWhileLocked())
        return false;
    return replyOk(callBackend(op, args, timeoutMs, nullptr)) && reloadAccounts(true);
}

bool WalletEngine::importWalletsFile(const QString& sourcePath, bool merge)
{
    QJsonObject args;
    args.insert(QStringLiteral("source_file"), sourcePath);
    args.insert(QStringLiteral("mode"), merge ? QStringLiteral("merge") : QStringLiteral("replace"));
    return changeAccounts(QStringLiteral("import_wallets"), args, kLongOpMs);
}

bool WalletEngine::removeAccount(const QString& accountId)
{
    QJsonObject args;
    args.insert(QStringLiteral("wallet_id"), accountId);
    return changeAccounts(QStringLiteral("remove_wallet"), args, kDefaultOpMs);
}

bool WalletEngine::renameAccount(const QString& accountId, const QString& label)
{
    QJsonObject args;
    args.insert(QStringLiteral("wallet_id"), accountId);
    args.insert(QStringLiteral("label"), label);
    return changeAccounts(QStringLiteral("rename_wallet"), args, kDefaultOpMs);
}

WalletAccount WalletEngine::setDefaultAccount(const QString& accountId)
{
    if (refuseWhileLocked())
        return WalletAccount();
    QJsonObject args;
    args.insert(QStringLiteral("wallet_id"), accountId);
    const QJsonObject reply = callBackend(QStringLiteral("set_default"), args, kDefaultOpMs, nullptr);
    if (!replyOk(reply))
        return WalletAccount();
    reloadAccounts(true);
    return walletFromJson(replyResult(reply).value(QStringLiteral("wallet")).toObject());
}

QJsonArray WalletEngine::supportedAlgorithms() const
{
    const QJsonObject reply =
        callBackend(QStringLiteral("supported_algorithms"), QJsonObject(), kDefaultOpMs, nullptr);
    if (!replyOk(reply))
        return QJsonArray();
    return replyResult(reply).value(QStringLiteral("algorithms")).toArray();
}

QJsonObject WalletEngine::exportPublicInfo(const QString& accountId) const
{
    QJsonObject args;
    args.insert(QStringLiteral("wallet_id"), accountId);
    const QJsonObject reply = callBackend(QStringLiteral("export_public"), args, kDefaultOpMs, nullptr);
    if (!replyOk(reply))
        return QJsonObject();
    return replyResult(reply).value(QStringLiteral("wallet")).toObject();
}

bool WalletEngine::exportSecretMaterial(const QString& accountId, const QString& destinationPath)
{
    if (refuseWhileLocked())
        return false;
    if (targetsLiveStore(destinationPath)) {
        fail(kLiveStoreTargetText.arg(QFileInfo(destinationPath).absoluteFilePath()));
        return false;
    }
    QJsonObject args;
    args.insert(QStringLiteral("wallet_id"), accountId);
    args.insert(QStringLiteral("destination"), destinationPath);
    return replyOk(callBackend(QStringLiteral("export_secret"), args, kDefaultOpMs, nullptr));
}

WalletEngine::Validation WalletEngine::checkAddress(const QString& address) const
{
    // A text that is not even shaped like an address needs no backend process.
    if (!QuorvelAddress::isWellFormed(address))
        return Validation::Invalid;
    QJsonObject args;
    args.insert(QStringLiteral("address"), address);
    const QJsonObject reply = callBackend(QStringLiteral("validate_address"), args, kDefaultOpMs, nullptr);
    if (!replyOk(reply))
        return Validation::Failed;
    return replyResult(reply).value(QStringLiteral("valid")).toBool(false) ? Validation::Valid
                                                                          : Validation::Invalid;
}

bool WalletEngine::validateAddress(const QString& address) const
{
    return checkAddress(address) == Validation::Valid;
}

// ---------------------------------------------------------------------------
// Balance tracking

void WalletEngine::startBalanceTracking()
{
    QList<QString> addresses;
    {
        QMutexLocker locker(&m_mutex);
        for (const WalletAccount& account : std::as_const(m_accounts)) {
            if (!account.address.isEmpty())
                addresses.append(account.address);
        }
    }
    if (addresses.isEmpty())
        m_balanceTracker->stopTracking();
    else
        m_balanceTracker->startTracking(addresses);
}

void WalletEngine::stopBalanceTracking()
{
    m_balanceTracker->stopTracking();
}

void WalletEngine::refreshBalances()
{
    if (m_locked.load())
        return;
    startBalanceTracking();
    m_balanceTracker->refresh();
}

// ---------------------------------------------------------------------------
// Refused and pass-through operations

WalletAccount WalletEngine::importAccount(const QJsonObject&)
{
    fail(QStringLiteral("Single-account import is not supported; import a canonical wallets.json file instead."));
    return WalletAccount();
}

QJsonObject WalletEngine::signTransaction(const QJsonObject&, const QString&)
{
    fail(QStringLiteral("Direct transaction signing is not exposed; use the canonical send flow."));
    return QJsonObject();
}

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
        items->clear();
        return QJsonObject();
    }
    QJsonObject result = replyResult(reply);
    const QJsonArray whole = result.value(QStringLiteral("items")).toArray();
    if (items->isEmpty() && !whole.isEmpty()) {
        // A reply the list could not be cut from came as a tree: hand its items on as text too.
        QByteArray rest;
        const QJsonObject wrapped{{QStringLiteral("result"), QJsonObject{{QStringLiteral("items"), whole}}}};
        JsonListText::cutResultItems(QJsonDocument(wrapped).toJson(QJsonDocument::Compact), &rest, items);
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

QJsonObject WalletEngine::previewContractCall(const QJsonObject& request, QString* errorText) const
{
    return passThrough(QStringLiteral("preview_contract_call"), request, kStatusOpMs, errorText);
}

// ---------------------------------------------------------------------------
// Contacts and balances

bool WalletEngine::acceptContactAddress(const QString& address) const
{
    switch (checkAddress(address)) {
    case Validation::Failed:
        // The backend could not answer: its own failure stays the reported one.
        return false;
    case Validation::Invalid:
        fail(kInvalidAddressText);
        return false;
    case Validation::Valid:
        break;
    }
    return true;
}

bool WalletEngine::addContact(const QString& label, const QString& address, const QString& note)
{
    return acceptContactAddress(address) && m_addressBook->addContact(label, address, note);
}

bool WalletEngine::updateContact(const QString& address, const QString& label, const QString& note)
{
    return acceptContactAddress(address) && m_addressBook->updateContact(address, label, note);
}

bool WalletEngine::removeContact(const QString& address)
{
    return m_addressBook->removeContact(address);
}

QList<Contact> WalletEngine::listContacts(const QString& filter) const
{
    return m_addressBook->listContacts(filter);
}

ContactImportResult WalletEngine::importContactsFile(const QString& path, bool replace)
{
    // The addresses are checked before the book is touched: a backend that cannot
    // answer would otherwise make every row count as refused, and a replacing
    // import would then empty the book.
    QList<Contact> rows;
    QString readError;
    if (!AddressBook::readContactsFile(path, &rows, &readError)) {
        ContactImportResult result;
        result.error = readError;
        return result;
    }
    QHash<QString, bool> verdicts;
    for (const Contact& row : std::as_const(rows)) {
        const QString label = row.label.trimmed();
        const QString address = row.address.trimmed();
        if (label.isEmpty() || address.isEmpty() || verdicts.contains(address))
            continue;
        const Validation verdict = checkAddress(address);
        if (verdict == Validation::Failed) {
            ContactImportResult result;
            result.error = lastError();
            return result;
        }
        verdicts.insert(address, verdict == Validation::Valid);
    }

    return m_addressBook->importFromFile(path, replace, [this, &verdicts](const QString& address) {
        const auto it = verdicts.constFind(address);
        return it != verdicts.constEnd() ? it.value() : validateAddress(address);
    });
}

ContactExportResult WalletEngine::exportContactsFile(const QString& path) const
{
    if (targetsLiveStore(path)) {
        ContactExportResult result;
        result.error = kLiveStoreTargetText.arg(QFileInfo(path).absoluteFilePath());
        return result;
    }
    return m_addressBook->exportToFile(path);
}

QMap<QString, Balance> WalletEngine::getBalances() const
{
    return m_balanceTracker->getBalances();
}

Balance WalletEngine::getBalance(const QString& address) const
{
    return m_balanceTracker->getBalance(address);
}

// ---------------------------------------------------------------------------
// Store, lock state and recovery

bool WalletEngine::openWallet(const QString& walletsPath)
{
    return openWallet(walletsPath, nullptr);
}

bool WalletEngine::openWallet(const QString& walletsPath, StoreOpening* prepared)
{
    // Cleared before the lock signals of the open, so their listeners see the outcome.
    const bool announced = m_opening.exchange(false);
    const bool opened = openStore(walletsPath, prepared);
    if (announced)
        emit openingFinished(opened);
    return opened;
}

bool WalletEngine::openStore(const QString& walletsPath, StoreOpening* prepared)
{
    const QString walletFile = QFileInfo(walletsPath).absoluteFilePath();
    // The same steps, with the work already done where it was done for this very request.
    const StoreOpening::Outcome* ahead = prepared ? prepared->take(walletFile) : nullptr;
    if (!prepareStoreFile(walletFile, ahead))
        return false;

    // Restored unless the store opens: a failed open leaves the engine as it was.
    const StoreBinding saved = currentBinding();
    m_backend->setWalletFile(walletFile);
    QString firstFailure;
    QJsonObject reply = ahead ? takeReply(ahead->initReply, &firstFailure)
                              : callBackend(QStringLiteral("init_store"), QJsonObject(), kDefaultOpMs, &firstFailure);
    // Only a listing of the store as it still is, made beside a first-time success.
    const StoreOpening::Outcome* listed = (ahead && ahead->listUsable && replyOk(ahead->initReply)) ? ahead : nullptr;
    if (!replyOk(reply) && matchesRecoveryTrigger(firstFailure))
        reply = recoverUnreadableStore(walletFile, firstFailure, reply);
    if (replyOk(reply) && installOpenedStore(walletFile, listed))
        return true;
    restoreBinding(saved);
    return false;
}

bool WalletEngine::prepareStoreFile(const QString& walletFile, const StoreOpening::Outcome* ahead)
{
    QString writeError;
    const bool written =
        ahead ? ahead->writeError.isEmpty() : StoreOpening::writeEmptyStore(walletFile, false, &writeError);
    if (!written) {
        fail(ahead ? ahead->writeError : writeError);
        return false;
    }
    const bool interpreterFound =
        ahead ? ahead->interpreterFound : !QuorvelWalletBackend::findPythonInterpreter().trimmed().isEmpty();
    if (!interpreterFound) {
        fail(QStringLiteral("Bundled Python runtime was not found for the Quorvel wallet backend.\n\n"
                            "The canonical wallets.json store exists at:\n%1\n\n"
                            "Reinstall the wallet package, or set QUORVEL_WALLET_PYTHON to a valid "
                            "Python 3.10+ interpreter.")
                 .arg(walletFile));
        return false;
    }
    return true;
}

WalletEngine::StoreBinding WalletEngine::currentBinding() const
{
    StoreBinding binding;
    binding.backendFile = m_backend->currentWalletFile();
    binding.loaded = m_loaded.load();
    binding.locked = m_locked.load();
    QMutexLocker locker(&m_mutex);
    binding.walletFile = m_walletFilePath;
    binding.walletDir = m_walletDirPath;
    binding.addressBook = m_addressBookPath;
    return binding;
}

void WalletEngine::restoreBinding(const StoreBinding& binding)
{
    m_backend->setWalletFile(binding.backendFile);
    {
        QMutexLocker locker(&m_mutex);
        m_walletFilePath = binding.walletFile;
        m_walletDirPath = binding.walletDir;
        m_addressBookPath = binding.addressBook;
    }
    m_loaded = binding.loaded;
    m_locked = binding.locked;
}

// The store cannot be read: keep a copy of it aside, write a fresh empty store and
// initialise again. Answers the reply that decides the open.
QJsonObject WalletEngine::recoverUnreadableStore(const QString& walletFile, const QString& firstFailure,
                                                 const QJsonObject& failedReply)
{
    QJsonObject reply = failedReply;
    QString recoveryError;
    if (!QFileInfo::exists(walletFile)) {
        recoveryError = QStringLiteral("Wallet store does not exist: %1").arg(walletFile);
    } else {
        const QString backup = corruptStoreBackupPath(walletFile);
        QString copyError;
        if (!copyOwnerOnly(walletFile, backup, &copyError)) {
            recoveryError = QStringLiteral("Failed to back up wallet store to %1: %2").arg(backup, copyError);
        } else if (StoreOpening::writeEmptyStore(walletFile, true, &recoveryError)) {
            QString secondFailure;
            reply = callBackend(QStringLiteral("init_store"), QJsonObject(), kDefaultOpMs, &secondFailure);
            if (!replyOk(reply)) {
                setLastError(QStringLiteral("Recovered unreadable wallets.json to a fresh store, but backend "
                                            "initialization still failed.\nBackup saved at: %1\n\n%2")
                                 .arg(backup, secondFailure));
            }
        }
    }
    if (!recoveryError.isEmpty())
        setLastError(QStringLiteral("%1\n\nAutomatic recovery failed: %2").arg(firstFailure, recoveryError));
    return reply;
}

// The backend took the store: bind the engine to it, read the accounts and the
// address book. False when the account list cannot be read.
bool WalletEngine::installOpenedStore(const QString& walletFile, const StoreOpening::Outcome* listed)
{
    const QString dir = QFileInfo(walletFile).absolutePath();
    const QString book = QDir(dir).filePath(QStringLiteral("address_book.json"));
    // With the lock switch on the store opens locked, and the accounts are
    // never handed to the tracker, so no balance is polled for them.
    const bool startLocked = WalletSecuritySettings::walletEncryptionEnabled();
    {
        QMutexLocker locker(&m_mutex);
        m_walletFilePath = walletFile;
        m_walletDirPath = dir;
        m_addressBookPath = book;
    }
    m_loaded = true;
    m_locked = startLocked;

    QList<WalletAccount> list;
    if (!fetchAccountList(&list, listed))
        return false;
    if (!startLocked)
        installAccountList(list, false);
    if (!m_addressBook->load(book))
        fail(QStringLiteral("Failed to load address book."));
    setLastError(QString());
    if (startLocked) {
        applyLock();
    } else {
        emit walletUnlocked();
        resetAutoLock();
    }
    return true;
}

bool WalletEngine::createWallet(const QString&, const QString& directory)
{
    if (!QDir(directory).exists() && !OwnerOnlyFile::makeDirectory(directory)) {
        fail(QStringLiteral("Failed to create wallet data directory."));
        return false;
    }
    return openWallet(QDir(directory).filePath(QStringLiteral("wallets.json")));
}

void WalletEngine::applyLock()
{
    m_balanceTracker->stopTracking();
    // Locked before the list is cleared, so a pool-thread send sees the lock first.
    m_locked = true;
    {
        QMutexLocker locker(&m_mutex);
        m_accounts.clear();
    }
    emit walletLocked();
}

void WalletEngine::lockWallet()
{
    if (m_locked.load())
        return;
    applyLock();
}

void WalletEngine::handleAutoLock()
{
    lockWallet();
}

bool WalletEngine::unlockWallet(const QString& password)
{
    if (!m_loaded.load()) {
        fail(kNotLoadedText);
        return false;
    }
    if (!m_locked.load()) {
        setLastError(QString());
        return true;
    }
    if (WalletSecuritySettings::walletEncryptionEnabled()
        && !WalletSecuritySettings::verifyTransferPassword(password)) {
        fail(QStringLiteral("Wallet password is incorrect."));
        return false;
    }

    QList<WalletAccount> list;
    if (!fetchAccountList(&list))
        return false;
    m_locked = false;
    installAccountList(list, false);
    setLastError(QString());
    emit walletUnlocked();
    resetAutoLock();
    return true;
}

bool WalletEngine::changePassword(const QString& currentPassword, const QString& newPassword)
{
    if (newPassword.size() < WalletSecuritySettings::kMinimumPasswordLength) {
        fail(QStringLiteral("Password must be at least %1 characters.")
                 .arg(WalletSecuritySettings::kMinimumPasswordLength));
        return false;
    }
    if (WalletSecuritySettings::hasTransferPassword()
        && !WalletSecuritySettings::verifyTransferPassword(currentPassword)) {
        fail(QStringLiteral("Current password is incorrect."));
        return false;
    }
    if (!WalletSecuritySettings::storeTransferPassword(newPassword)) {
        fail(QStringLiteral("Failed to update wallet password."));
        return false;
    }
    setLastError(QString());
    return true;
}

void WalletEngine::setAutoLockTimeout(int minutes)
{
    if (minutes <= 0) {
        m_autoLockMinutes = 0;
        m_autoLockTimer.stop();
        return;
    }
    // Longer delays would overflow the timer's int milliseconds.
    m_autoLockMinutes = qMin(minutes, kMaxAutoLockMinutes);
    if (m_locked.load())
        m_autoLockTimer.stop();
    else
        m_autoLockTimer.start(m_autoLockMinutes * kMinutesToMs);
}

void WalletEngine::resetAutoLock()
{
    if (!m_locked.load() && m_autoLockMinutes > 0)
        m_autoLockTimer.start(m_autoLockMinutes * kMinutesToMs);
    else
        m_autoLockTimer.stop();
}
