#pragma once

#include "QuorvelWalletBackend.h"
#include "WalletAccount.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>

class QObject;
class QThread;

// The backend half of opening a store, started ahead of WalletEngine::openWallet so
// that its children run while start-up builds the window: the empty store is written
// when missing, the interpreter looked for, and "init_store" and "list_wallets" run
// side by side on a worker thread. Nothing here touches the engine; openWallet takes
// the replies in place of its own calls, once, and only for the same store. The listing counts only if the store file stayed the same from before the
// listing began until both children had ended.
class StoreOpening
{
public:
    // As the engine waits for its own store operations.
    static constexpr int kOperationMs = 60000;

    StoreOpening(const QString& walletsPath, const QString& rpcUrl, const QString& explorerUrl);
    ~StoreOpening(); // waits for the worker
    StoreOpening(const StoreOpening&) = delete;
    StoreOpening& operator=(const StoreOpening&) = delete;

    void start();
    // Calls `done` once on `context`'s thread when the work has ended (at once, queued,
    // when it already has); nothing when it was never started.
    void notifyWhenDone(QObject* context, std::function<void()> done);

    struct Outcome
    {
        QString writeError;      // non-empty when the empty store could not be written
        bool interpreterFound = false;
        QJsonObject initReply;   // empty when not run
        QJsonObject listReply;
        QList<WalletAccount> accounts;  // listReply's accounts when it succeeded, read on the worker
        bool listUsable = false; // "init_store" succeeded and the store did not change around the listing
    };

    // Waits for the work; null unless it was started for this store file and has not
    // been taken before.
    const Outcome* take(const QString& walletFile);
    // Lets go of what the work read on the wallet's pool rather than here: the listing
    // of a store of thousands of accounts takes milliseconds to free.
    void releaseOutcome();

    // The empty store at `path`; with overwrite false an existing file is left as it is.
    static bool writeEmptyStore(const QString& path, bool overwrite, QString* errorText);

private:
    void run();

    const QString m_walletFile;
    QuorvelWalletBackend m_backend;
    QThread* m_worker = nullptr;
    bool m_taken = false;
    Outcome m_outcome;
};
