#pragma once

#include <QObject>
#include <QString>

class DataDirManager;
class QMainWindow;
class WalletEngine;
class WalletWidget;

// The handlers of the main window's menu bar: whole-file import and export
// of wallets.json, showing and changing the data directory, and the About
// box. Holds non-owning pointers; every box and dialog has the main window
// as parent. Main thread, modal throughout.
class MainMenuActions : public QObject
{
    Q_OBJECT
public:
    MainMenuActions(QMainWindow* window, DataDirManager* dataDir, WalletEngine* engine, WalletWidget* wallet,
                    QObject* parent = nullptr);
    ~MainMenuActions() override;

public slots:
    void importWallets();
    void exportWallets();
    void showDataDirectory();
    void changeDataDirectory();
    void showAbout();

private:
    bool refusedWhileLocked(const QString& title) const;
    QString importMessage(int imported, int duplicates, const QString& backupPath) const;

    QMainWindow* window = nullptr;
    DataDirManager* dataDir = nullptr;
    WalletEngine* engine = nullptr;
    WalletWidget* wallet = nullptr;
};
