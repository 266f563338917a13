/*
 * Runs the menu commands as straight series of modal steps, in which a cancelled or failed step
 * returns before the later ones run. Import and export first ask refusedWhileLocked, then take the
 * user's consent, a path and a check of the source file before anything is written. The file work
 * itself is left to WalletImporter and WalletExporter, whose result structs carry the outcome back
 * for the closing message. An import then has the engine open the new file before the wallet
 * screens refresh, while a changed data directory ends the program.
 */
#include "MainMenuActions.h"

#include "DataDirManager.h"
#include "Prompt.h"
#include "RpcSettings.h"
#include "UserFileWriter.h"
#include "WalletEngine.h"
#include "WalletExporter.h"
#include "WalletImporter.h"
#include "WalletWidget.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QMainWindow>
#include <QUrl>

namespace {

// Two groups separated by ";;", shared by the import and export dialogs; the second lets the user
// pick a store saved under another extension.
const QString kWalletFileFilter = QStringLiteral("Wallet Files (wallets.json *.json);;All Files (*)");
const QString kImportFailedTitle = QStringLiteral("Import Failed");
const QString kExportFailedTitle = QStringLiteral("Export Failed");

// The order of the custom buttons is a contract with importWallets, which reads customIndex 0 as
// Replace and 1 as Merge. Reordering them here without changing the test there would swap the two
// outcomes. Cancel is the default, so pressing Enter changes nothing.
PromptBox conflictBox(QWidget* parent)
{
    PromptBox box;
    box.parent = parent;
    box.title = QStringLiteral("Wallets Already Exist");
    box.text = QStringLiteral("A wallets.json file already exists in your wallet data directory.");
    box.informativeText = QStringLiteral("How would you like to proceed?");
    box.buttons = {{QStringLiteral("Replace (backup created)"), QMessageBox::DestructiveRole},
                   {QStringLiteral("Merge (no duplicates)"), QMessageBox::AcceptRole}};
    box.standardButtons = QMessageBox::Cancel;
    box.defaultButton = QMessageBox::Cancel;
    return box;
}

QString aboutText()
{
    // The box shows rich text, so both values are escaped before they go in. The two-argument
    // arg() fills %1 and %2 in one pass, so a percent sign inside the first value is not taken for
    // a place marker.
    return QStringLiteral("<h2>Quorvel Wallet v%1</h2>"
                          "<p>A remote Quorvel desktop wallet for mainnet accounts.</p>"
                          "<p><b>Default endpoint:</b> %2</p>"
                          "<p><b>Features:</b></p>"
                          "<ul>"
                          "<li>Canonical wallets.json account management</li>"
                          "<li>Balances, send, receive, history, and contracts over hosted RPC</li>"
                          "<li>Fast startup without running a local node</li>"
                          "</ul>")
        .arg(QCoreApplication::applicationVersion().toHtmlEscaped(),
             RpcSettings::canonicalRpcUrl().toHtmlEscaped());
}

} // namespace

// The importing, exporting and directory handlers use dataDir without a null check, so it must be
// set and must outlive this object. The engine and wallet pointers are tested before use and may
// be null.
MainMenuActions::MainMenuActions(QMainWindow* window, DataDirManager* dataDir, WalletEngine* engine,
                                 WalletWidget* wallet, QObject* parent)
    : QObject(parent)
    , window(window)
    , dataDir(dataDir)
    , engine(engine)
    , wallet(wallet)
{
}

MainMenuActions::~MainMenuActions() = default;

// The whole-file paths bypass the engine, so they keep its lock as the
// accounts screen does. A store that never opened is not locked against this:
// importing a good file is how it is repaired.
bool MainMenuActions::refusedWhileLocked(const QString& title) const
{
    if (!engine || !engine->isLoaded() || !engine->isLocked())
        return false;
    // The warning is shown here, so a caller that gets true has only to return; the title tells
    // the user which command was refused.
    Prompt::current()->warning(window, title,
                               QStringLiteral("Wallet store is locked.\n\nUnlock the wallet, then try again."));
    return true;
}

QString MainMenuActions::importMessage(int imported, int duplicates, const QString& backupPath) const
{
    // With 3 imported, 1 duplicate and a backup, the text is the success line, the duplicate line
    // directly under it, then a blank line and the backup's path. A count of zero or an empty path
    // leaves its part out.
    QString message = QStringLiteral("Successfully imported %1 wallet(s).").arg(imported);
    if (duplicates > 0)
        message += QStringLiteral("\n%1 duplicate(s) skipped.").arg(duplicates);
    if (!backupPath.isEmpty())
        message += QStringLiteral("\n\nBackup created:\n%1").arg(backupPath);
    return message;
}

void MainMenuActions::importWallets()
{
    if (refusedWhileLocked(kImportFailedTitle))
        return;
    // No is the default button, and an answer other than Yes ends the import before a file is even
    // chosen.
    if (Prompt::current()->warning(
            window, QStringLiteral("Import Wallets"),
            QStringLiteral("wallets.json contains private keys.\n\nImporting will add or replace wallet data in your "
                           "Quorvel Wallet data directory.\nAn automatic backup is created when wallets already "
                           "exist.\n\nContinue?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        != QMessageBox::Yes)
        return;
    const QString path = Prompt::current()->getOpenFileName(window, QStringLiteral("Select wallets.json to import"),
                                                           QDir::homePath(), kWalletFileFilter);
    if (path.isEmpty())
        return;

    // The chosen file is validated before the conflict question, so an invalid one is reported
    // without asking the user to decide between replacing and merging.
    WalletImporter importer;
    const WalletFileValidation validation = importer.validateWalletFile(path);
    if (!validation.valid) {
        Prompt::current()->critical(window, kImportFailedTitle,
                                    QStringLiteral("Invalid wallet file:\n%1").arg(validation.error));
        return;
    }

    const QString target = dataDir->getWalletsFilePath();
    // Replace stands when the target does not exist yet, since there is then nothing to merge with
    // and no question is asked.
    WalletImporter::ConflictResolution choice = WalletImporter::Replace;
    if (WalletImporter::walletFileExists(target)) {
        const PromptBoxResult answer = Prompt::current()->messageBox(conflictBox(window));
        // Index 1 is Merge and index 0 keeps the preset Replace. Any other value, as for Cancel,
        // leaves before the target is touched.
        if (answer.customIndex == 1)
            choice = WalletImporter::Merge;
        else if (answer.customIndex != 0)
            return;
    }

    // The step that writes the target. On failure the function returns without reopening the store
    // or refreshing the screens.
    const WalletImportResult result = importer.importWallets(path, target, choice);
    if (!result.ok) {
        Prompt::current()->critical(window, kImportFailedTitle, result.error);
        return;
    }
    // Built before the store is reopened, so that a failure to open can be added to the same text
    // instead of needing a second box.
    QString message = importMessage(result.imported, result.duplicates, result.backupPath);
    // The file is in place either way; a store that then fails to open must not pass for a good import.
    if (engine && !engine->openWallet(target)) {
        // An error that is empty or only white space would leave the message without a reason,
        // hence the fallback text.
        QString reason = engine->lastError().trimmed();
        if (reason.isEmpty())
            reason = QStringLiteral("Failed to initialize the canonical wallets.json store.");
        message += QStringLiteral("\n\nThe wallet store could not be opened:\n%1").arg(reason);
    }
    // Runs whether or not the store opened, so the screens are refreshed after the file on disk
    // has changed in either case.
    if (wallet)
        wallet->refresh();
    Prompt::current()->information(window, QStringLiteral("Import Successful"), message);
}

void MainMenuActions::exportWallets()
{
    if (refusedWhileLocked(kExportFailedTitle))
        return;
    if (Prompt::current()->warning(
            window, QStringLiteral("Export Wallets"),
            QStringLiteral("wallets.json contains private keys that control your funds.\n\nOnly export it to secure "
                           "storage that you control.\nNever share it or upload it to cloud services.\n\nContinue?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        != QMessageBox::Yes)
        return;

    const QString source = dataDir->getWalletsFilePath();
    WalletExporter exporter;
    QString reason;
    // Asked before the save dialog, so the user does not choose a destination for a store that
    // cannot be exported; reason is filled in by the call.
    if (!exporter.canExport(source, reason)) {
        Prompt::current()->warning(window, kExportFailedTitle, reason);
        return;
    }
    const QString destination = Prompt::current()->getSaveFileName(
        window, QStringLiteral("Export wallets.json"), QDir::homePath() + QStringLiteral("/wallets.json"),
        kWalletFileFilter);
    if (destination.isEmpty())
        return;
    // Overwriting is on, so the store's own backups need guarding as much as the store.
    const QString liveStore = engine && !engine->walletFilePath().isEmpty() ? engine->walletFilePath() : source;
    // Both paths are checked because the engine may have a different file open from the one the
    // data directory names. Without an engine path, liveStore equals source and the second test
    // repeats the first.
    if (UserFileWriter::isProtectedTarget(destination, source)
        || UserFileWriter::isProtectedTarget(destination, liveStore)) {
        Prompt::current()->critical(window, kExportFailedTitle, UserFileWriter::protectedTargetText(destination));
        return;
    }

    // The export is made from source, the data directory's file, even when liveStore differs.
    const WalletExportResult result = exporter.exportWallets(source, destination, true);
    if (!result.ok) {
        Prompt::current()->critical(window, kExportFailedTitle, result.error);
        return;
    }
    // Shows the path the exporter reports in its result, not the one typed into the dialog.
    Prompt::current()->information(
        window, QStringLiteral("Export Successful"),
        QStringLiteral("Wallet exported to:\n%1\n\nKeep this file secure.").arg(result.exportedPath));
}

void MainMenuActions::showDataDirectory()
{
    const QString directory = dataDir->getDataDir();
    const QString text = QStringLiteral("Current data directory:\n\n%1\n\n").arg(directory)
        + QStringLiteral("This directory contains your wallet store, local wallet database, address book, and "
                         "logs.\n\nOpen this folder in the file manager?");
    // The order of the two conditions matters: openUrl runs only after the user chose Open.
    // Declining and a successful opening both return here, so only a failed opening goes on to the
    // box below.
    if (Prompt::current()->information(window, QStringLiteral("Data Directory"), text,
                                       QMessageBox::Open | QMessageBox::Cancel)
            != QMessageBox::Open
        || QDesktopServices::openUrl(QUrl::fromLocalFile(directory)))
        return;
    // Without a file manager the user still needs the path: show it to copy.
    PromptBox box;
    box.parent = window;
    box.icon = QMessageBox::Warning;
    box.title = QStringLiteral("Data Directory");
    box.text = QStringLiteral("The folder could not be opened on this desktop.\n\n%1").arg(directory);
    box.standardButtons = QMessageBox::Ok;
    box.selectableText = true;
    Prompt::current()->messageBox(box);
}

void MainMenuActions::changeDataDirectory()
{
    const QString current = dataDir->getDataDir();
    // Links are not resolved, so choice stays as the user picked it. The test below compares plain
    // text: a link that leads to the current directory counts as a different choice and goes on to
    // validation.
    const QString choice = Prompt::current()->getExistingDirectory(
        window, QStringLiteral("Choose Data Directory"), current,
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (choice.isEmpty() || choice == current)
        return;

    QString reason;
    if (!dataDir->validateDataDir(choice, reason)) {
        Prompt::current()->critical(window, QStringLiteral("Invalid Directory"), reason);
        return;
    }
    // Both paths are filled in by one arg() call, so a folder name containing "%2" is shown as it
    // is and not replaced by the current directory.
    const QString question =
        QStringLiteral("Change wallet data directory to:\n%1\n\nThis changes where the wallet stores wallets.json, "
                       "address book data, wallet.db, and logs.\nRestart the wallet after saving the new path.\n\n"
                       "Current directory:\n%2\n")
            .arg(choice, current);
    if (Prompt::current()->question(window, QStringLiteral("Change Data Directory"), question,
                                    QMessageBox::Yes | QMessageBox::No)
        != QMessageBox::Yes)
        return;

    // Nothing is saved until the directory has passed validation and the user has agreed. If
    // saving fails, the wallet keeps running and does not quit.
    if (!dataDir->setDataDir(choice, true)) {
        Prompt::current()->critical(window, QStringLiteral("Error"),
                                    QStringLiteral("Failed to update the wallet data directory."));
        return;
    }
    Prompt::current()->information(window, QStringLiteral("Restart Required"),
                                   QStringLiteral("Data directory changed.\n\nRestart Quorvel Wallet to use the new "
                                                  "location."));
    // WalletStartup opened the database and took the instance lock under the old directory, and
    // nothing here moves them, so the process ends instead of running on with two locations. The
    // box above is modal, so the user has dismissed it before the exit begins.
    QCoreApplication::quit();
}

void MainMenuActions::showAbout()
{
    Prompt::current()->about(window, QStringLiteral("About Quorvel Wallet"), aboutText());
}
