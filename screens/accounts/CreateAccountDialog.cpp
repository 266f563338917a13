/*
 * Asks for a label and an algorithm and has the engine create the account. Create checks the
 * store, the lock and the label in that order, then disables the inputs and starts a short timer;
 * the timer's slot makes the account and shows its address or the error. Rejecting the dialog
 * stops the timer, so nothing is created after a Cancel during the delay. After a success the
 * dialog accepts itself a moment later, while a failure enables the inputs for another try.
 */
#include "CreateAccountDialog.h"

#include "Prompt.h"
#include "WalletEngine.h"
#include "WalletPasswordPrompt.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace {

constexpr int kDefaultAlgId = 4099;
// Returns to the event loop before the keys are made, so the status text and the progress bar can
// be painted; the engine's call then holds the GUI thread.
constexpr int kCreateDelayMs = 100;
constexpr int kCloseDelayMs = 1500;

const QString kUnavailableText =
    QStringLiteral("The wallet store is unavailable. The application could not open or create wallets.json.");

// The ids of the schemes the wallet can create, for entries that name a
// scheme without giving its id.
int algIdForName(const QString& name)
{
    if (name == QLatin1String("ml_dsa_65"))
        return 4099;
    if (name == QLatin1String("dilithium3"))
        return 4097;
    if (name == QLatin1String("sphincs_shake_128s"))
        return 4098;
    return 0;
}

// Accepts a JSON number only if it is whole and fits an int, since casting a larger double would
// be undefined. 4099.0 gives 4099, while 4099.5, 3000000000 and the string "4099" are refused. On
// refusal the output is left untouched.
bool wholeInt(const QJsonValue& value, int* out)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    if (std::floor(number) != number || number < std::numeric_limits<int>::min()
        || number > std::numeric_limits<int>::max())
        return false;
    *out = static_cast<int>(number);
    return true;
}

struct AlgorithmItem
{
    QString text;
    QString name;
    int id = 0;
};

// Fills gaps in an entry: a missing display name falls back to the name, and a missing or unusable
// id to the known id of that name, or 0. An entry with only the name "dilithium3" becomes id 4097
// with the text "dilithium3 (deprecated)".
AlgorithmItem algorithmFromJson(const QJsonObject& entry)
{
    AlgorithmItem item;
    item.name = entry.value(QLatin1String("name")).toString();
    const QJsonValue display = entry.value(QLatin1String("display_name"));
    item.text = display.isString() ? display.toString() : item.name;
    if (!wholeInt(entry.value(QLatin1String("alg_id")), &item.id))
        item.id = algIdForName(item.name);
    if (item.name == QLatin1String("ml_dsa_65"))
        item.text += QStringLiteral(" (Recommended \u2014 FIPS 204)");
    else if (item.name == QLatin1String("dilithium3") || item.name == QLatin1String("sphincs_shake_128s"))
        item.text += QStringLiteral(" (deprecated)");
    return item;
}

QString trimmedOr(const QString& text, const QString& fallback)
{
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

QString withDetails(const QString& lead, const QString& details)
{
    const QString trimmed = details.trimmed();
    return trimmed.isEmpty() ? lead : lead + QStringLiteral("\n\n") + trimmed;
}

// The comparison is exact and minds case, so "Savings" and "savings" count as two labels.
bool labelTaken(const QList<WalletAccount>& accounts, const QString& label)
{
    for (const WalletAccount& account : accounts) {
        if (account.label == label)
            return true;
    }
    return false;
}

} // namespace

CreateAccountDialog::CreateAccountDialog(WalletEngine* engine, QWidget* parent)
    : QDialog(parent)
    , engine(engine)
{
    setupUi();
    setWindowTitle(QStringLiteral("Create New Account"));
    setMinimumWidth(450);
}

CreateAccountDialog::~CreateAccountDialog() = default;

void CreateAccountDialog::setupUi()
{
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    labelEdit = new QLineEdit(suggestLabel(), this);
    labelEdit->setObjectName(QStringLiteral("labelEdit"));
    labelEdit->setPlaceholderText(QStringLiteral("e.g., Main Account, Savings, ..."));
    algorithmCombo = new QComboBox(this);
    algorithmCombo->setObjectName(QStringLiteral("algorithmCombo"));
    form->addRow(QStringLiteral("Account Label:"), labelEdit);
    form->addRow(QStringLiteral("Algorithm:"), algorithmCombo);
    layout->addLayout(form);
    fillAlgorithms();

    statusLabel = new QLabel(QStringLiteral("Ready to create account"), this);
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    layout->addWidget(statusLabel);
    progressBar = new QProgressBar(this);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    // Equal limits make Qt show a busy indicator with no percentage, as the engine's call reports
    // no progress.
    progressBar->setRange(0, 0);
    progressBar->hide();
    layout->addWidget(progressBar);
    addressLabel = new QLabel(this);
    addressLabel->setObjectName(QStringLiteral("addressLabel"));
    addressLabel->setWordWrap(true);
    addressLabel->setTextFormat(Qt::RichText);
    addressLabel->setStyleSheet(
        QStringLiteral("QLabel { background-color: #f0f0f0; padding: 8px; border-radius: 4px; }"));
    addressLabel->hide();
    layout->addWidget(addressLabel);
    layout->addSpacing(10);

    auto* buttons = new QDialogButtonBox(this);
    createButton = buttons->addButton(QStringLiteral("Create"), QDialogButtonBox::AcceptRole);
    createButton->setObjectName(QStringLiteral("createButton"));
    cancelButton = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    // The button box's accepted signal is not connected, so Create does not close the dialog; it
    // stays open to show errors or the new address.
    connect(createButton, &QPushButton::clicked, this, &CreateAccountDialog::onCreateClicked);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    layout->addWidget(buttons);

    createTimer = new QTimer(this);
    createTimer->setObjectName(QStringLiteral("createTimer"));
    createTimer->setSingleShot(true);
    createTimer->setInterval(kCreateDelayMs);
    connect(createTimer, &QTimer::timeout, this, &CreateAccountDialog::onAccountCreated);
    // Covers every way of rejecting the dialog, so a pending creation does not start afterwards.
    connect(this, &QDialog::rejected, createTimer, &QTimer::stop);
}

void CreateAccountDialog::fillAlgorithms()
{
    // Without a store nothing can be created; asking the backend anyway would
    // also clear the engine's reason, which the Create refusal shows.
    const QJsonArray algorithms = engine && engine->isLoaded() ? engine->supportedAlgorithms() : QJsonArray();
    for (const QJsonValue& value : algorithms) {
        const AlgorithmItem item = algorithmFromJson(value.toObject());
        // The engine creates by id; an entry it would create as another scheme is not offered.
        if (!engine || engine->algorithmNameForId(item.id) != item.name)
            continue;
        algorithmCombo->addItem(item.text, item.id);
    }
    // Keeps the list from being empty, so algorithmId finds a valid id to return even when the
    // engine offered nothing usable.
    if (algorithmCombo->count() == 0)
        algorithmCombo->addItem(QStringLiteral("ml_dsa_65 (Recommended \u2014 FIPS 204)"), kDefaultAlgId);
    algorithmCombo->setCurrentIndex(0);
}

// Starts at the number of accounts plus one and counts up past labels in use. With "Account 1" and
// "Account 3" there are two accounts, so it tries "Account 3", finds it taken and returns "Account
// 4"; the gap at 2 is not filled.
QString CreateAccountDialog::suggestLabel() const
{
    if (!engine)
        return QStringLiteral("Account 1");
    const QList<WalletAccount> accounts = engine->listAccounts();
    int n = accounts.size() + 1;
    QString candidate = QStringLiteral("Account %1").arg(n);
    while (labelTaken(accounts, candidate))
        candidate = QStringLiteral("Account %1").arg(++n);
    return candidate;
}

int CreateAccountDialog::algorithmId() const
{
    return algorithmCombo->currentData().toInt();
}

QString CreateAccountDialog::accountLabel() const
{
    return labelEdit->text().trimmed();
}

// True means the wallet is unlocked and creation may go on. A cancelled password prompt returns
// false without a message, because the user chose it.
bool CreateAccountDialog::unlockIfLocked()
{
    if (!engine->isLocked())
        return true;
    QString password;
    if (!WalletPasswordPrompt::request(this, password))
        return false;
    // The lock is tested again because the wallet may have been unlocked while the prompt was
    // open; the password is then not needed.
    if (engine->isLocked() && !engine->unlockWallet(password)) {
        Prompt::current()->warning(this, QStringLiteral("Unlock Failed"),
                                   withDetails(QStringLiteral("The wallet store could not be unlocked."),
                                               engine->lastError()));
        return false;
    }
    return true;
}

void CreateAccountDialog::onCreateClicked()
{
    if (!engine || !engine->isLoaded()) {
        Prompt::current()->warning(this, QStringLiteral("Wallet Unavailable"),
                                   trimmedOr(engine ? engine->lastError() : QString(), kUnavailableText));
        return;
    }
    // Unlocking comes before the label check, so the label is compared with the accounts of the
    // unlocked wallet.
    if (!unlockIfLocked())
        return;
    const QString label = accountLabel();
    if (label.isEmpty()) {
        Prompt::current()->warning(this, QStringLiteral("Error"), QStringLiteral("Account label cannot be empty"));
        return;
    }
    if (labelTaken(engine->listAccounts(), label)) {
        Prompt::current()->warning(this, QStringLiteral("Error"),
                                   QStringLiteral("An account with this label already exists"));
        return;
    }
    // The timer's slot reads the label and algorithm from the inputs again. Disabling them keeps
    // the values that were just checked from changing in between. Cancel stays enabled.
    setBusy(true);
    statusLabel->setText(QStringLiteral("Generating cryptographic keys..."));
    progressBar->show();
    createTimer->start();
}

void CreateAccountDialog::setBusy(bool busy)
{
    labelEdit->setEnabled(!busy);
    algorithmCombo->setEnabled(!busy);
    createButton->setEnabled(!busy);
}

void CreateAccountDialog::onAccountCreated()
{
    // Rejected during the delay (Cancel, Escape, closed): create nothing.
    if (!isVisible())
        return;
    const int id = algorithmId();
    const QString label = accountLabel();
    const WalletAccount account = engine->createAccount(label, id);
    progressBar->hide();

    // An empty address is how a failed creation shows itself.
    if (!account.address.isEmpty()) {
        m_createdAddress = account.address;
        statusLabel->setText(QStringLiteral("Account created successfully!"));
        // The label renders rich text, so the address is escaped to be shown as plain characters
        // and not read as markup.
        addressLabel->setText(QStringLiteral("<b>Address:</b><br>%1").arg(account.address.toHtmlEscaped()));
        addressLabel->show();
        createButton->hide();
        // The button is still connected to reject, so it closes the dialog at once, without
        // waiting for the timer below.
        cancelButton->setText(QStringLiteral("Close"));
        // Close pressed in between has already rejected the dialog; keep that answer.
        QTimer::singleShot(kCloseDelayMs, this, [this]() {
            if (isVisible())
                accept();
        });
        return;
    }
    statusLabel->setText(QStringLiteral("Failed to create account"));
    // The inputs come back with their contents, so the user can correct them and press Create
    // again.
    setBusy(false);
    Prompt::current()->critical(this, QStringLiteral("Error"),
                                withDetails(QStringLiteral("Failed to create account."), engine->lastError()));
}
