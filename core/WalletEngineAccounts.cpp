// The account records and the account list: create, import, rename, remove, exports, address checks.
#include "WalletEngine.h"

#include "QuorvelAddress.h"
#include "WalletEngineDetail.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonValue>
#include <QMutexLocker>
#include <QSet>

#include <cmath>
#include <limits>

using WalletEngineDetail::kDefaultOpMs;
using WalletEngineDetail::kLiveStoreTargetText;
using WalletEngineDetail::kNotLoadedText;
using WalletEngineDetail::replyOk;
using WalletEngineDetail::replyResult;

namespace {

// Turns the backend's JSON answers into account records and keeps the engine's in-memory list in
// step with the store. A change goes to the backend first; once it is accepted, the whole listing
// is fetched again, swapped in under m_mutex, announced by signals and handed to balance tracking.
// Account lookups read only that list, so they answer from the last installed listing. The calls
// that change accounts refuse while the engine is locked.
constexpr int kLongOpMs = 120000;

// A whole JSON number that fits an int, else 0.
int jsonInt(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // A fraction is refused, not rounded: 4097.5 truncates to 4097, which differs, so the answer
    // is 0.
    if (!std::isfinite(number) || std::trunc(number) != number)
        return 0;
    // Checked before the cast, because converting a double outside int's range is undefined
    // behaviour; 2147483648 gives 0.
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(number);
}

} // namespace

// ---------------------------------------------------------------------------
// Account records and the account list

WalletAccount WalletEngine::walletFromJson(const QJsonObject& entry)
{
    WalletAccount account;
    const QJsonValue id = entry.value(QStringLiteral("wallet_id"));
    // Without a string id the address serves as the id, so the record can still be looked up. An
    // id that is an empty string is kept as it is.
    account.accountId = id.isString() ? id.toString() : entry.value(QStringLiteral("address")).toString();
    account.label = entry.value(QStringLiteral("label")).toString();
    account.address = entry.value(QStringLiteral("address")).toString();
    account.algId = jsonInt(entry.value(QStringLiteral("algorithm_id")));
    account.algName = entry.value(QStringLiteral("algorithm")).toString();
    account.publicKey = QByteArray::fromHex(entry.value(QStringLiteral("public_key_hex")).toString().toLatin1());
    QDateTime created = QDateTime::fromString(entry.value(QStringLiteral("created_at")).toString(), Qt::ISODate);
    // A missing or unparsable date becomes the current time, so such a record gets a new creation
    // time on each reload.
    if (!created.isValid())
        created = QDateTime::currentDateTimeUtc();
    account.createdAt = created;
    // No last-use time is read from the entry; it starts out equal to the creation time.
    account.lastUsedAt = created;
    account.isDefault = entry.value(QStringLiteral("is_default")).toBool(false);
    return account;
}

QList<WalletAccount> WalletEngine::accountsFromListing(const QJsonObject& reply)
{
    // Keeps the backend's order and skips entries that are not objects. A reply without a wallets
    // array gives an empty list, not an error.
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
    // A prepared reply still goes through takeReply, so both sources meet the same success check
    // below. On failure the caller's list is left untouched.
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
    // Accounts are matched by id alone. With A and B before and B and C now, A is removed, B
    // updated and C added; B is announced even if nothing in it changed.
    QMap<QString, bool> oldIds;
    {
        // Held only for the swap. The signals below go out after its release, so a listener can
        // call listAccounts without meeting a mutex still held here.
        QMutexLocker locker(&m_mutex);
        for (const WalletAccount& account : std::as_const(m_accounts))
            oldIds.insert(account.accountId, true);
        // Replaced before any signal, so listeners that list see the new accounts.
        m_accounts = list;
        // Raised on every install, even of an identical list, so a changed number means
        // "replaced", not "different".
        ++m_accountListVersion;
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
    // Runs with or without signals, and after the mutex is released because it takes m_mutex
    // itself. An empty list stops the polling.
    startBalanceTracking();
}

bool WalletEngine::reloadAccounts(bool emitSignals)
{
    // While locked the engine holds no accounts.
    if (refuseWhileLocked())
        return false;
    QList<WalletAccount> list;
    // A failed fetch leaves the previous accounts in place.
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

quint64 WalletEngine::accountListVersion() const
{
    QMutexLocker locker(&m_mutex);
    return m_accountListVersion;
}

WalletAccount WalletEngine::getAccount(const QString& accountId) const
{
    QMutexLocker locker(&m_mutex);
    // The first match wins; an unknown id, or any id while locked, gives a default-constructed
    // record.
    for (const WalletAccount& account : m_accounts) {
        if (account.accountId == accountId)
            return account;
    }
    return WalletAccount();
}

QString WalletEngine::algorithmNameForId(int algId) const
{
    // Any other number, including the 0 that jsonInt gives for an unusable value, selects
    // ml_dsa_65.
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

    // The result is not checked: the backend has already created the account, and the record
    // returned below comes from its reply, not from the reloaded list.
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
    // The reload runs only after the backend accepted the change. False can therefore also mean
    // that the change was made but the new listing could not be read.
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
    // Does not go through changeAccounts, because the reply's wallet object is needed for the
    // returned record.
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
    // An empty array stands for a failed call as well as for an empty answer.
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
    // Checked before the backend is called, since an export written to the store's own path would
    // replace the wallets with the export.
    if (targetsLiveStore(destinationPath)) {
        fail(kLiveStoreTargetText.arg(QFileInfo(destinationPath).absoluteFilePath()));
        return false;
    }
    QJsonObject args;
    args.insert(QStringLiteral("wallet_id"), accountId);
    args.insert(QStringLiteral("destination"), destinationPath);
    return replyOk(callBackend(QStringLiteral("export_secret"), args, kDefaultOpMs, nullptr));
}

WalletEngine::Validation WalletEngine::checkAddress(const QString& address, QString* errorText) const
{
    // A text that is not even shaped like an address needs no backend process.
    if (!QuorvelAddress::isWellFormed(address))
        return Validation::Invalid;
    QJsonObject args;
    args.insert(QStringLiteral("address"), address);
    const QJsonObject reply = callBackend(QStringLiteral("validate_address"), args, kDefaultOpMs, errorText);
    if (!replyOk(reply))
        return Validation::Failed;
    // A successful reply without a boolean "valid" counts as Invalid. Failed is kept for a backend
    // that gave no successful answer.
    return replyResult(reply).value(QStringLiteral("valid")).toBool(false) ? Validation::Valid
                                                                          : Validation::Invalid;
}

bool WalletEngine::validateAddress(const QString& address) const
{
    // Folds Failed into false, so a caller that must tell a bad address from an unanswered check
    // uses checkAddress.
    return checkAddress(address) == Validation::Valid;
}
