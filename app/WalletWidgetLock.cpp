// Lock and unlock, the store's opening, account creation and applied settings.
#include "WalletWidget.h"

#include "AccountsWidget.h"
#include "CreateAccountDialog.h"
#include "Prompt.h"
#include "QuorvelRpcClient.h"
#include "RpcSettings.h"
#include "SettingsWidget.h"
#include "WalletEngine.h"
#include "WalletPasswordPrompt.h"
#include "WalletSecuritySettings.h"

#include <QTimer>

#include <memory>

namespace {

// Text of nothing but white space counts as empty. The fallback is returned as given, without
// trimming.
QString trimmedOr(const QString& text, const QString& fallback)
{
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

} // namespace

// Locks an open store when the encryption setting asks for it, and does nothing if the store is
// not loaded or is locked already. It runs when the opening ends and whenever settings are
// applied, so a repeated call has to be harmless.
void WalletWidget::applyLockRule()
{
    if (WalletSecuritySettings::walletEncryptionEnabled() && engine->isLoaded() && !engine->isLocked())
        engine->lockWallet();
}

bool WalletWidget::requestWalletPassword(QString& password)
{
    return WalletPasswordPrompt::request(this, password);
}

void WalletWidget::onUnlockWalletAction()
{
    // Tested before the password is asked for, as no password helps a store that did not load.
    if (!engine->isLoaded()) {
        Prompt::current()->warning(this, QStringLiteral("Wallet Unavailable"),
                                   trimmedOr(engine->lastError(),
                                             QStringLiteral("The wallet store is unavailable.")));
        return;
    }
    QString password;
    // A false result ends the action without a message; only a password that was tried and failed
    // is reported.
    if (!requestWalletPassword(password))
        return;
    if (!engine->unlockWallet(password)) {
        const QString lead = QStringLiteral("The wallet store could not be unlocked.");
        // The engine's reason goes below the lead after a blank line, and is left out when it is
        // blank.
        const QString error = engine->lastError().trimmed();
        Prompt::current()->warning(this, QStringLiteral("Unlock Failed"),
                                   error.isEmpty() ? lead : lead + QStringLiteral("\n\n") + error);
    }
    // Success: walletUnlocked() has already run handleWalletUnlocked.
}

void WalletWidget::onLockWalletAction()
{
    if (engine->isLoaded() && !engine->isLocked())
        engine->lockWallet();
}

// Updates only what shows the lock state and the account list. The full refresh() is left to the
// unlock side.
void WalletWidget::handleWalletLocked()
{
    updateToolbarState();
    updateStatus();
    // The accounts screen may not exist, so its pointer is tested here and after an account is
    // created.
    if (accountsWidget)
        accountsWidget->refreshAccounts();
}

void WalletWidget::handleWalletUnlocked()
{
    updateToolbarState();
    updateStatus();
    // At the next turn: the screens have just filled their own lists from this very
    // signal, and a thousand accounts filled twice in one go hold the window too long.
    QTimer::singleShot(0, this, &WalletWidget::refresh);
}

// Either refreshes now or leaves a note in refreshWhenOpened, which handleOpeningFinished acts on
// and clears.
void WalletWidget::firstRefresh()
{
    // While the store opens there is nothing to refresh yet: the open's end does it.
    if (engine->isOpening())
        refreshWhenOpened = true;
    else
        refresh();
}

void WalletWidget::handleOpeningFinished()
{
    // Built while the store was opening: the paths and the lock rule come now.
    if (settingsWidget)
        settingsWidget->setStorePaths(engine->walletFilePath(), engine->walletDirPath());
    // Has to run before the refresh is decided, because it may lock the store that has just
    // opened. With encryption on, the test below then finds a locked store and refreshes directly;
    // with an unlocked store it leaves that to the queued refresh.
    applyLockRule();
    updateToolbarState();
    updateStatus();
    // An unlocked store has its refresh queued by handleWalletUnlocked.
    if (refreshWhenOpened && !(engine->isLoaded() && !engine->isLocked()))
        refresh();
    // Cleared whether or not the refresh ran here, so one request is not served twice.
    refreshWhenOpened = false;
}

void WalletWidget::onCreateAccountAction()
{
    handleCreateAccountRequested();
}

// Goes through three gates in order: the store must be loaded, then unlocked, then the dialog
// accepted. A refusal at any gate ends the request, with a warning if the store is at fault and
// silently if the user backed out.
void WalletWidget::handleCreateAccountRequested()
{
    if (!engine->isLoaded()) {
        Prompt::current()->warning(this, QStringLiteral("Wallet Unavailable"),
                                   trimmedOr(engine->lastError(),
                                             QStringLiteral("The wallet store is unavailable. The application could "
                                                            "not open or create wallets.json.")));
        return;
    }
    // A store unlocked here stays unlocked when the dialog is cancelled; nothing in this method
    // locks it again.
    if (engine->isLocked()) {
        QString password;
        if (!requestWalletPassword(password))
            return;
        if (!engine->unlockWallet(password)) {
            const QString lead = QStringLiteral("The wallet store could not be unlocked for account creation.");
            const QString error = engine->lastError().trimmed();
            Prompt::current()->warning(this, QStringLiteral("Unlock Failed"),
                                       error.isEmpty() ? lead : lead + QStringLiteral("\n\n") + error);
            return;
        }
    }
    // The unique_ptr destroys the dialog on every return, so closed dialogs do not pile up under
    // their parent. It also keeps the dialog alive after exec(), when the new address is read from
    // it.
    const auto dialog = std::make_unique<CreateAccountDialog>(engine, this);
    if (dialog->exec() != QDialog::Accepted)
        return;
    if (accountsWidget)
        accountsWidget->refreshAccounts();
    if (!dialog->createdAddress().isEmpty()) {
        Prompt::current()->information(this, QStringLiteral("Success"),
                                       QStringLiteral("Account created.\n\nAddress:\n%1").arg(dialog->createdAddress()));
    }
}

// Only the explorer address, the polling interval and the timeout come from the caller. The
// endpoint is set to the canonical one each time, in the client, the engine and this widget alike,
// so the three agree.
void WalletWidget::handleSettingsApplied(const QString& explorerUrl, int pollIntervalMs, int timeoutMs)
{
    if (rpc) {
        rpc->setEndpoint(RpcSettings::canonicalRpcUrl());
        rpc->setTimeoutMs(timeoutMs);
    }
    engine->setRpcEndpoint(RpcSettings::canonicalRpcUrl());
    engine->setExplorerUrl(explorerUrl);
    // The tracker can be null, in which case the new interval is not passed on.
    if (engine->balanceTracker())
        engine->balanceTracker()->setPollingInterval(pollIntervalMs);
    setRpcEndpoint(RpcSettings::canonicalRpcUrl());
    // Comes before refresh(), so that a store which the new settings lock is already locked when
    // the screens reload.
    applyLockRule();
    refresh();
}
