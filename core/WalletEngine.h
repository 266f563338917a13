#pragma once

#include "AddressBook.h"
#include "BalanceTracker.h"
#include "Contact.h"
#include "JsonListText.h"
#include "StoreOpening.h"
#include "WalletAccount.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>

class QuorvelRpcClient;
class QuorvelWalletBackend;

// The one object through which start-up and the screens reach the wallet:
// it owns the backend bridge, the address book and the balance tracker, keeps
// the account list and the loaded/locked state of the canonical wallets.json.
//
// The lock encrypts nothing: while locked the engine holds no accounts, polls
// no balances and refuses every operation that changes accounts or signs.
//
// Threads: everything runs on the engine's (main) thread except the
// transaction, history and contract operations, which screens may run on pool
// threads. Those take an optional `errorText` that receives their own failure
// text (empty on success); when called off the engine's thread they leave
// lastError() alone, so a main-thread caller's text is never replaced by a
// task that happened to finish in between. listAccounts(), getAccount(),
// isLocked(), isLoaded(), the path accessors and lastError() may be called
// from any thread.
// How one send through the backend ended: Sent (the node took it; `result` is the
// backend's answer), NotSent (it certainly never reached the node) or Unknown (it may
// have: a transport failure, a time-out, an unreadable answer, a child that died).
struct SendAttempt
{
    enum class Outcome { Sent, NotSent, Unknown };
    Outcome outcome = Outcome::NotSent;
    QJsonObject result;
    QString error;
    QString txHash;   // the hash the backend signed, also with a failure when it has one
};

class WalletEngine : public QObject
{
    Q_OBJECT
public:
    explicit WalletEngine(QuorvelRpcClient* rpc, QObject* parent = nullptr);
    ~WalletEngine() override;

    // Endpoints handed to every backend request.
    void setRpcEndpoint(const QString& url);
    void setExplorerUrl(const QString& url);

    bool isLoaded() const;
    bool isLocked() const;
    // True from beginOpening() until the next openWallet has ended: start-up shows the
    // window while the store's backend children run, and the screens say so meanwhile.
    bool isOpening() const;
    void beginOpening();
    BalanceTracker* balanceTracker() const { return m_balanceTracker; }
    QString walletFilePath() const;
    QString walletDirPath() const;
    QString lastError() const;

    // Store and lock state.
    bool openWallet(const QString& walletsPath);
    // The same, taking the replies of an opening started ahead for this store (see
    // StoreOpening) in place of its own backend calls; `prepared` may be null.
    bool openWallet(const QString& walletsPath, StoreOpening* prepared);
    bool createWallet(const QString& name, const QString& directory);
    void lockWallet();
    bool unlockWallet(const QString& password);
    bool changePassword(const QString& currentPassword, const QString& newPassword);
    void setAutoLockTimeout(int minutes);
    void resetAutoLock();

    // The backend's address check, telling a refused address from a check that
    // could not run; on failure lastError is set and error() emitted once. A
    // text that is no well-formed address is refused without the backend. Safe
    // on a pool thread; `errorText` receives why a check could not run.
    enum class Validation { Valid, Invalid, Failed };
    Validation checkAddress(const QString& address, QString* errorText = nullptr) const;
    static WalletAccount walletFromJson(const QJsonObject& entry);
    // The accounts of a successful "list_wallets" reply.
    static QList<WalletAccount> accountsFromListing(const QJsonObject& reply);

    // Account list.
    bool reloadAccounts(bool emitSignals);
    QList<WalletAccount> listAccounts() const;
    // Counts the account lists the engine has held: it changes whenever the list is
    // replaced or emptied, before any account signal of a reload. A reload says
    // accountUpdated for every account, so a screen that rebuilds from the whole list
    // needs to do so once a version, not once a signal.
    quint64 accountListVersion() const;
    WalletAccount getAccount(const QString& accountId) const;
    QString algorithmNameForId(int algId) const;
    WalletAccount createAccount(const QString& label, int algId);
    bool importWalletsFile(const QString& sourcePath, bool merge);
    bool removeAccount(const QString& accountId);
    bool renameAccount(const QString& accountId, const QString& label);
    WalletAccount setDefaultAccount(const QString& accountId);
    QJsonArray supportedAlgorithms() const;
    QJsonObject exportPublicInfo(const QString& accountId) const;
    bool exportSecretMaterial(const QString& accountId, const QString& destinationPath);
    bool validateAddress(const QString& address) const;

    // Balance tracking follows the account list.
    void startBalanceTracking();
    void stopBalanceTracking();
    void refreshBalances();

    // Always refused.
    WalletAccount importAccount(const QJsonObject& entry);
    QJsonObject signTransaction(const QJsonObject& request, const QString& password);

    // Pass-through operations; the result object on success, else empty.
    // submitTransaction and contractWrite refuse while locked.
    QJsonObject submitTransaction(const QJsonObject& request, QString* errorText = nullptr);
    QJsonObject contractWrite(const QJsonObject& request, QString* errorText = nullptr);
    // "send_transaction" or "contract_write" with the failure told apart by how far the
    // send got; refused while locked (NotSent). Safe on pool threads.
    SendAttempt sendThroughBackend(const QString& op, const QJsonObject& request);
    QJsonObject transactionStatus(const QString& txHash, QString* errorText = nullptr) const;
    QJsonObject transactionDetails(const QString& txHash, QString* errorText = nullptr) const;
    QJsonObject fetchTransactionHistory(const QJsonObject& filter, QString* errorText = nullptr) const;
    // The same, with the listed items as text in *items and an empty "items"
    // array in the result: a long history is never held as a JSON tree.
    QJsonObject fetchTransactionHistory(const QJsonObject& filter, JsonListText* items,
                                        QString* errorText = nullptr) const;
    QJsonObject contractRead(const QJsonObject& request, QString* errorText = nullptr) const;
    QJsonObject rawContractRead(const QJsonObject& request, QString* errorText = nullptr) const;
    QJsonObject previewContractCall(const QJsonObject& request, QString* errorText = nullptr) const;

    // Contacts: the backend checks the address before the book's own rules.
    bool addContact(const QString& label, const QString& address, const QString& note);
    bool updateContact(const QString& address, const QString& label, const QString& note);
    bool removeContact(const QString& address);
    QList<Contact> listContacts(const QString& filter) const;
    ContactImportResult importContactsFile(const QString& path, bool replace);
    ContactExportResult exportContactsFile(const QString& path) const;

    // Balances as the tracker last read them.
    QMap<QString, Balance> getBalances() const;
    Balance getBalance(const QString& address) const;

signals:
    void walletLocked();
    void walletUnlocked();
    // The open that beginOpening() announced has ended, opened or not (after the lock
    // signal of a successful open).
    void openingFinished(bool opened);
    void accountAdded(WalletAccount account);
    void accountUpdated(WalletAccount account);
    void accountRemoved(QString accountId);
    void contactAdded(Contact contact);
    void contactUpdated(Contact contact);
    void contactRemoved(QString address);
    void balanceUpdated(QString address, Balance balance);
    void syncStatusChanged(bool syncing);
    void error(QString message);

private slots:
    void handleAutoLock();

private:
    // The call rule with the failure text handed back to the caller.
    QJsonObject callBackend(const QString& op, const QJsonObject& args, int timeoutMs,
                            QString* errorText) const;
    // The call rule applied to a reply already in hand.
    QJsonObject takeReply(const QJsonObject& reply, QString* errorText) const;
    QJsonObject passThrough(const QString& op, const QJsonObject& args, int timeoutMs,
                            QString* errorText) const;
    // True for a valid address; otherwise false with lastError saying why.
    bool acceptContactAddress(const QString& address) const;
    // A store change refused while locked; the account list is re-read, with signals, after it.
    bool changeAccounts(const QString& op, const QJsonObject& args, int timeoutMs);
    // "list_wallets" (or its reply in hand) into *list; false (lastError set) when the backend fails.
    bool fetchAccountList(QList<WalletAccount>* list, const StoreOpening::Outcome* ready = nullptr);
    // Replaces the list, emits the account signals when asked, re-targets the tracker.
    void installAccountList(const QList<WalletAccount>& list, bool emitSignals);
    bool onEngineThread() const;
    void setLastError(const QString& text) const;
    void fail(const QString& text, QString* errorText = nullptr) const;
    bool refuseWhileLocked(QString* errorText = nullptr) const;
    bool targetsLiveStore(const QString& path) const;
    void applyLock();

    // The store the engine is bound to, kept across an open that fails.
    struct StoreBinding
    {
        QString backendFile;
        bool loaded = false;
        bool locked = true;
        QString walletFile;
        QString walletDir;
        QString addressBook;
    };
    // The steps of openWallet.
    bool openStore(const QString& walletsPath, StoreOpening* prepared);
    bool prepareStoreFile(const QString& walletFile, const StoreOpening::Outcome* ahead);
    StoreBinding currentBinding() const;
    void restoreBinding(const StoreBinding& binding);
    QJsonObject recoverUnreadableStore(const QString& walletFile, const QString& firstFailure,
                                       const QJsonObject& failedReply);
    bool installOpenedStore(const QString& walletFile, const StoreOpening::Outcome* listed);

    QuorvelRpcClient* m_rpc = nullptr;
    QuorvelWalletBackend* m_backend = nullptr;
    AddressBook* m_addressBook = nullptr;
    BalanceTracker* m_balanceTracker = nullptr;
    QList<WalletAccount> m_accounts;
    quint64 m_accountListVersion = 0;
    QTimer m_autoLockTimer;
    int m_autoLockMinutes = 0;
    std::atomic<bool> m_loaded{false};
    std::atomic<bool> m_locked{true};
    std::atomic<bool> m_opening{false};
    QString m_walletFilePath;
    QString m_walletDirPath;
    QString m_addressBookPath;
    mutable QString m_lastError;
    // Guards the account list, the paths and the last-error text, which
    // other threads may read.
    mutable QMutex m_mutex;
};
