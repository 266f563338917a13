// Contacts and balances: the address book and its files, and tracking the accounts' balances.
#include "WalletEngine.h"

#include "WalletEngineDetail.h"

#include <QFileInfo>
#include <QHash>
#include <QMutexLocker>

using WalletEngineDetail::kLiveStoreTargetText;

namespace {

// Connects the engine's accounts to the balance tracker and guards what enters the address book.
// Tracking follows the current account list, so it is restarted whenever that list is replaced.
// Contact addresses pass checkAddress before the book is changed, and a backend that cannot answer
// is kept apart from an address it rejects.
const QString kInvalidAddressText = QStringLiteral("Invalid Quorvel address.");

} // namespace

// ---------------------------------------------------------------------------
// Balance tracking

void WalletEngine::startBalanceTracking()
{
    QList<QString> addresses;
    {
        // The addresses are copied under the mutex and the tracker is called after its release, so
        // the lock is not held during the tracker's work.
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
    // Returns before tracking is touched, so a refresh cannot restart the polling that locking
    // stopped.
    if (m_locked.load())
        return;
    startBalanceTracking();
    m_balanceTracker->refresh();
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
    // The book is reached only after the address is accepted; a refusal leaves it unchanged.
    return acceptContactAddress(address) && m_addressBook->addContact(label, address, note);
}

bool WalletEngine::updateContact(const QString& address, const QString& label, const QString& note)
{
    return acceptContactAddress(address) && m_addressBook->updateContact(address, label, note);
}

bool WalletEngine::removeContact(const QString& address)
{
    // Needs no address check, so a contact can be removed even when the backend cannot answer.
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
    // One verdict per trimmed address, as each check may cost a backend call: rows " X " and "X"
    // lead to a single check.
    QHash<QString, bool> verdicts;
    for (const Contact& row : std::as_const(rows)) {
        const QString label = row.label.trimmed();
        const QString address = row.address.trimmed();
        // Rows without a label or address are not worth a check here; they are left for the import
        // itself to judge.
        if (label.isEmpty() || address.isEmpty() || verdicts.contains(address))
            continue;
        const Validation verdict = checkAddress(address);
        // One unanswered check ends the whole import with the book untouched. An Invalid verdict
        // is only recorded, and the loop goes on.
        if (verdict == Validation::Failed) {
            ContactImportResult result;
            result.error = lastError();
            return result;
        }
        verdicts.insert(address, verdict == Validation::Valid);
    }

    return m_addressBook->importFromFile(path, replace, [this, &verdicts](const QString& address) {
        const auto it = verdicts.constFind(address);
        // Addresses the first pass did not record are checked now; here an unanswered check counts
        // as a refusal.
        return it != verdicts.constEnd() ? it.value() : validateAddress(address);
    });
}

ContactExportResult WalletEngine::exportContactsFile(const QString& path) const
{
    // Refused before anything is written, as the contacts would otherwise replace the wallet
    // store. The reason travels in the result's error field.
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
