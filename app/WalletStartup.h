#pragma once

#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

class ClosingMarker;
class DataDirManager;
class QLockFile;
class QMainWindow;
class StoreOpening;
class QuorvelRpcClient;
class SendFlow;
class TransactionMonitor;
class WalletDatabase;
class WalletEngine;
class WalletWidget;

// Application name, version and organisation; set before anything reads
// settings. Needs no application object.
void applyApplicationNames();
// The names and the window icon.
void applyApplicationIdentity();

// The program's long-lived objects, built on an existing application object
// in start-up order and destroyed in the reverse dependency order: the wallet
// widget with its screens first, then the services that the screens point to.
class WalletStartup
{
public:
    WalletStartup();
    ~WalletStartup();
    WalletStartup(const WalletStartup&) = delete;
    WalletStartup& operator=(const WalletStartup&) = delete;

    // Before the application object exists: the owner-only file-creation mask (077),
    // the names, the data directory and its lock, and the store's backend children,
    // which then run while the toolkit starts. Shows nothing (build() reports what
    // failed). False, having set only the mask, where the program's directory cannot
    // be known yet.
    bool prepareBeforeApplication();

    // Prepares and locks the data directory unless done before, and builds the
    // services, the main window and its wallet widget and menus. False when the
    // data directory cannot be prepared, another running wallet holds it or its
    // lock file is a link: a "Startup Error" box has been shown and nothing is built.
    bool build();
    // Shows the window; once it has been painted the database's page check starts on a
    // thread of its own, and the store opens when its children have ended too.
    void show();
    // Opens the store now unless done (waiting for its children): what the event loop
    // does after the first paint. A failure shows the "Wallet Error" box. True when the
    // store is open.
    bool finishOpening();
    // Waits only for a send or contract write still out (see waitForSendsOut), then
    // destroys the screens before the services they point to.
    void shutdown();

    DataDirManager* dataDirManager() const { return dataDir; }
    QMainWindow* mainWindow() const { return window; }
    QuorvelRpcClient* rpcClient() const { return rpc; }
    WalletEngine* walletEngine() const { return engine; }
    WalletDatabase* walletDatabase() const { return database; }
    TransactionMonitor* transactionMonitor() const { return monitor; }
    WalletWidget* walletWidget() const { return wallet; }

private:
    enum class Preparation { NotDone, Ready, DataDirFailed, DataDirInUse, DataDirClosing, LockIsLink };

    void prepare();
    Preparation lockDataDir();
    // The "Startup Error" text of a failed preparation; empty when it went well.
    QString startupError() const;
    void buildMenuBar();
    void afterFirstPaint();
    void openWhenReady();
    void handleIntegrityChecked(bool intact);
    // The screens' send flows from the moment the wallet closes: no new step starts, and the
    // user is told of a confirmed send dropped before anything of it was written. Returns them.
    QList<QPointer<SendFlow>> closeFlows();
    // At the window's close: false keeps it while a confirmation's answer is still on its way.
    bool windowMayClose();
    // A send or contract write still out is waited for, its outcome recorded with nothing
    // shown, while a notice says so in place of the window.
    void waitForSendsOut();

    DataDirManager* dataDir = nullptr;
    QMainWindow* window = nullptr;
    QuorvelRpcClient* rpc = nullptr;
    WalletEngine* engine = nullptr;
    WalletDatabase* database = nullptr;
    TransactionMonitor* monitor = nullptr;
    WalletWidget* wallet = nullptr;
    // Held while the services live: two wallets on one data directory would each
    // save their own address book over the other's.
    std::unique_ptr<QLockFile> instanceLock;
    Preparation preparation = Preparation::NotDone;
    QString busyDataDir;                  // the directory another wallet holds, or whose lock is a link
    QStringList busyOut;                  // what a closing wallet there is sending, as its marker says
    std::unique_ptr<ClosingMarker> closingMarker;   // while a send out is waited for at exit
    std::unique_ptr<StoreOpening> opening; // until the engine has taken its replies
    bool openingAttempted = false;
    bool childrenDone = false;
    bool windowPainted = false;
    QSet<const SendFlow*> toldNotSent;   // confirmed sends the close dropped, the user told
};

// The program: 1 when the data directory cannot be prepared or is in use by
// another running wallet, else the event loop's exit code.
int qMain(int argc, char** argv);
