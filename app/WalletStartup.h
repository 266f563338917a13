#pragma once

class DataDirManager;
class QMainWindow;
class QuorvelRpcClient;
class TransactionMonitor;
class WalletDatabase;
class WalletEngine;
class WalletWidget;

// Application name, version, organisation and the window icon; set before
// anything reads settings.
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

    // Prepares the data directory and builds the services, the main window and
    // its wallet widget and menus. False when the data directory cannot be
    // prepared: the "Startup Error" box has been shown and nothing is built.
    bool build();
    void show();
    void shutdown();

    DataDirManager* dataDirManager() const { return dataDir; }
    QMainWindow* mainWindow() const { return window; }
    QuorvelRpcClient* rpcClient() const { return rpc; }
    WalletEngine* walletEngine() const { return engine; }
    WalletDatabase* walletDatabase() const { return database; }
    TransactionMonitor* transactionMonitor() const { return monitor; }
    WalletWidget* walletWidget() const { return wallet; }

private:
    void buildMenuBar();

    DataDirManager* dataDir = nullptr;
    QMainWindow* window = nullptr;
    QuorvelRpcClient* rpc = nullptr;
    WalletEngine* engine = nullptr;
    WalletDatabase* database = nullptr;
    TransactionMonitor* monitor = nullptr;
    WalletWidget* wallet = nullptr;
};

// The program: 1 when the data directory cannot be prepared, else the event
// loop's exit code.
int qMain(int argc, char** argv);
