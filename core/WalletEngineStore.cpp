// The wallet store: opening it, recovering an unreadable one, lock state, password and auto-lock.
#include "WalletEngine.h"

#include "OwnerOnlyFile.h"
#include "QuorvelWalletBackend.h"
#include "StoreOpening.h"
#include "WalletEngineDetail.h"
#include "WalletSecuritySettings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <limits>

using WalletEngineDetail::kDefaultOpMs;
using WalletEngineDetail::kNotLoadedText;
using WalletEngineDetail::replyOk;

namespace {

constexpr int kMinutesToMs = 60000;
constexpr int kMaxAutoLockMinutes = std::numeric_limits<int>::max() / kMinutesToMs;

// Backend failure texts that mean the store file itself cannot be read.
const char* const kRecoveryTriggers[] = {
    "failed to parse wallet store",
    "failed to parse wallet file",
    "invalid json",
    "unsupported wallets.json",
    "wallets must be a list",
};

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

} // namespace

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
        ++m_accountListVersion;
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
