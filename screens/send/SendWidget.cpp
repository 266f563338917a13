#include "SendWidget.h"

#include "AmountSpinBox.h"
#include "FeeEstimator.h"
#include "Money.h"
#include "Prompt.h"
#include "RecentRecipients.h"
#include "SafeNumbers.h"
#include "ScreensLogging.h"
#include "ScrollPage.h"
#include "SendIntents.h"
#include "SettingsKeys.h"
#include "TransactionMonitor.h"
#include "TransactionStates.h"
#include "TransferPasswordCheck.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"
#include "WalletSecuritySettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDateTime>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QShowEvent>
#include <QPushButton>
#include <QSettings>
#include <QStringListModel>
#include <QVBoxLayout>

#include <limits>

namespace {

constexpr qint64 kMaxSigned = std::numeric_limits<qint64>::max();
const QString kAsset = QStringLiteral("QVL");
const QString kValidStyle = QStringLiteral("color: #15803d; font-weight: bold;");
const QString kInvalidStyle = QStringLiteral("color: #b91c1c; font-weight: bold;");
const QString kPendingStyle = QStringLiteral("color: #666;");

// Every QVL spin box of this screen is an AmountSpinBox.
AmountSpinBox* qvl(QDoubleSpinBox* spin)
{
    return static_cast<AmountSpinBox*>(spin);
}

template <typename T>
T* named(T* widget, const char* name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

QLabel* styledLabel(QWidget* parent, const char* name, const QString& text, const QString& style)
{
    auto* label = named(new QLabel(text, parent), name);
    label->setStyleSheet(style);
    return label;
}

QLineEdit* lineEdit(QWidget* parent, const char* name, const QString& placeholder)
{
    auto* edit = named(new QLineEdit(parent), name);
    edit->setPlaceholderText(placeholder);
    return edit;
}

QDoubleSpinBox* qvlSpin(QWidget* parent, const char* name, int minimumWidth)
{
    auto* spin = named(new AmountSpinBox(parent), name);
    spin->setMinimumWidth(minimumWidth);
    return spin;
}

QHBoxLayout* row(std::initializer_list<QWidget*> widgets)
{
    auto* layout = new QHBoxLayout;
    for (QWidget* widget : widgets)
        layout->addWidget(widget);
    layout->addStretch();
    return layout;
}

qint64 toSigned(quint64 amount)
{
    return amount > static_cast<quint64>(kMaxSigned) ? kMaxSigned : static_cast<qint64>(amount);
}

} // namespace

SendWidget::SendWidget(WalletEngine* engine, QuorvelRpcClient* rpc, WalletDatabase* database,
                       TransactionMonitor* monitor, QWidget* parent)
    : QWidget(parent)
    , engine(engine)
    , rpc(rpc)
    , database(database)
    , monitor(monitor)
{
    feeEstimator = named(new FeeEstimator(rpc, this), "feeEstimator");
    setupUI();

    if (engine) {
        connect(engine, &WalletEngine::balanceUpdated, this, &SendWidget::onBalanceUpdated);
        connect(engine, &WalletEngine::accountAdded, this, &SendWidget::refreshAccounts);
        connect(engine, &WalletEngine::accountRemoved, this, &SendWidget::refreshAccounts);
        connect(engine, &WalletEngine::accountUpdated, this, &SendWidget::refreshAccounts);
        // Opening and unlocking reload the accounts without account signals.
        connect(engine, &WalletEngine::walletLocked, this, &SendWidget::refreshAccounts);
        connect(engine, &WalletEngine::walletUnlocked, this, &SendWidget::refreshAccounts);
        connect(engine, &WalletEngine::contactAdded, this, &SendWidget::updateRecipientCompleter);
        connect(engine, &WalletEngine::contactUpdated, this, &SendWidget::updateRecipientCompleter);
        connect(engine, &WalletEngine::contactRemoved, this, &SendWidget::updateRecipientCompleter);
    }
    if (database) {
        // The database emits while it holds its mutex: queued, so the handler may call back.
        connect(database, &WalletDatabase::ledgerUpdated, this, [this](const QString& accountId) {
            if (accountId != getCurrentAccountId())
                return;
            updateBalanceLabel();
            validateInputs();
        }, Qt::QueuedConnection);
    }
    // The fee line may wait for the node: the first one waits until the form is shown.
    firstCheckPending = !isVisible();
    refreshAccounts();
}

SendWidget::~SendWidget()
{
    // A transfer the node accepted is recorded even now; nothing is shown.
    destroying = true;
    sendTask.finishNow();
}

void SendWidget::setupUI()
{
    // Taller than a short tab: the form scrolls rather than being squeezed.
    QVBoxLayout* layout = ScrollPage::wrap(this);
    auto* title = named(new QLabel(QStringLiteral("Send Transaction"), this), "title");
    title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 16px;"));
    layout->addWidget(title);

    auto* details = named(new QGroupBox(QStringLiteral("Transaction Details"), this), "detailsGroup");
    auto* form = new QFormLayout(details);
    accountCombo = named(new QComboBox(details), "accountCombo");
    accountCombo->setMinimumWidth(320);
    form->addRow(QStringLiteral("From Wallet:"), accountCombo);
    balanceLabel = styledLabel(details, "balanceLabel", QStringLiteral("Balance: 0.000000000 QVL"),
                               QStringLiteral("color: #666; font-size: 12px;"));
    form->addRow(QString(), balanceLabel);

    recipientEdit = lineEdit(details, "recipientEdit", QStringLiteral("quor1..."));
    recipientEdit->setMinimumWidth(420);
    addressStatusLabel = named(new QLabel(details), "addressStatusLabel");
    form->addRow(QStringLiteral("Recipient:"), row({recipientEdit, addressStatusLabel}));

    amountSpin = qvlSpin(details, "amountSpin", 200);
    maxButton = named(new QPushButton(QStringLiteral("Max"), details), "maxButton");
    form->addRow(QStringLiteral("Amount:"), row({amountSpin, maxButton}));
    errorLabel = styledLabel(details, "errorLabel", QString(), QStringLiteral("color: #b91c1c; font-size: 11px;"));
    form->addRow(QString(), errorLabel);

    addFeeRows(form, details);
    form->addRow(buildAdvancedGroup(details));
    layout->addWidget(details);

    statusLabel = styledLabel(this, "statusLabel", QString(), QStringLiteral("color: #666;"));
    layout->addWidget(statusLabel);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    sendButton = named(new QPushButton(QStringLiteral("Send Transaction"), this), "sendButton");
    buttons->addWidget(sendButton);
    layout->addLayout(buttons);
    layout->addStretch();

    connectInputs();
    applyStoredFeeSettings();
}

void SendWidget::addFeeRows(QFormLayout* form, QWidget* box)
{
    feeTierCombo = named(new QComboBox(box), "feeTierCombo");
    feeTierCombo->addItem(QStringLiteral("Slow"), int(FeeEstimator::Slow));
    feeTierCombo->addItem(QStringLiteral("Normal"), int(FeeEstimator::Normal));
    feeTierCombo->addItem(QStringLiteral("Fast"), int(FeeEstimator::Fast));
    form->addRow(QStringLiteral("Fee Tier:"), feeTierCombo);
    customFeeCheck = named(new QCheckBox(QStringLiteral("Use custom max fee"), box), "customFeeCheck");
    customFeeSpin = qvlSpin(box, "customFeeSpin", 180);
    form->addRow(QStringLiteral("Custom Fee:"), row({customFeeCheck, customFeeSpin}));
    feeLabel = styledLabel(box, "feeLabel", QStringLiteral("Max Fee/Gas: --"), QStringLiteral("color: #666;"));
    feeErrorLabel = styledLabel(box, "feeErrorLabel", QString(), QStringLiteral("color: #b45309;"));
    // The reason a fetch failed can be long: it wraps within the form's width.
    feeErrorLabel->setWordWrap(true);
    form->addRow(QString(), row({feeLabel, feeErrorLabel}));
    feeWarningLabel = styledLabel(box, "feeWarningLabel", QString(),
                                  QStringLiteral("color: #b45309; font-size: 11px;"));
    form->addRow(QString(), feeWarningLabel);

}

QGroupBox* SendWidget::buildAdvancedGroup(QWidget* box)
{
    auto* advanced = named(new QGroupBox(QStringLiteral("Advanced"), box), "advancedGroup");
    auto* advancedForm = new QFormLayout(advanced);
    nonceEdit = lineEdit(advanced, "nonceEdit", QStringLiteral("auto"));
    validAfterEdit = lineEdit(advanced, "validAfterEdit", QStringLiteral("head height"));
    validUntilEdit = lineEdit(advanced, "validUntilEdit", QStringLiteral("head + ttl"));
    rawPayloadEdit = lineEdit(advanced, "rawPayloadEdit", QStringLiteral("0x... raw call data / payload"));
    localNoteEdit = lineEdit(advanced, "localNoteEdit", QStringLiteral("Local note only"));
    advancedForm->addRow(QStringLiteral("Nonce Override:"), nonceEdit);
    advancedForm->addRow(QStringLiteral("Valid After:"), validAfterEdit);
    advancedForm->addRow(QStringLiteral("Valid Until:"), validUntilEdit);
    advancedForm->addRow(QStringLiteral("Raw Payload:"), rawPayloadEdit);
    advancedForm->addRow(QStringLiteral("Local Note:"), localNoteEdit);
    return advanced;
}

void SendWidget::connectInputs()
{
    connect(accountCombo, qOverload<int>(&QComboBox::currentIndexChanged), this, &SendWidget::onAccountChanged);
    connect(recipientEdit, &QLineEdit::textChanged, this, &SendWidget::onAddressChanged);
    // The text is the amount: every change counts, typed, set (Max) or stepped,
    // also text the parser will refuse.
    connect(qvl(amountSpin), &AmountSpinBox::amountTextChanged, this, &SendWidget::onAmountChanged);
    connect(feeTierCombo, qOverload<int>(&QComboBox::currentIndexChanged), this, &SendWidget::onFeeTierChanged);
    connect(customFeeCheck, &QCheckBox::toggled, this, [this](bool checked) {
        QSettings().setValue(SettingsKeys::kSendCustomFeeEnabled, checked);
        updateFeeControls();
        updateFeeDisplay();
        validateInputs();
    });
    connect(qvl(customFeeSpin), &AmountSpinBox::amountTextChanged, this, [this]() {
        QSettings().setValue(SettingsKeys::kSendCustomFeeQvl, customFeeSpin->value());
        updateFeeDisplay();
        validateInputs();
    });
    connect(maxButton, &QPushButton::clicked, this, &SendWidget::onMaxClicked);
    connect(sendButton, &QPushButton::clicked, this, &SendWidget::onSendClicked);
    // Queued: the line is redrawn after the estimator has finished its own work.
    connect(feeEstimator, &FeeEstimator::baseFeeUpdated, this, &SendWidget::onBaseFeeFetched, Qt::QueuedConnection);
    connect(feeEstimator, &FeeEstimator::error, this, &SendWidget::onBaseFeeFetched, Qt::QueuedConnection);
    connect(&verdicts, &RecipientVerdicts::verdictReady, this, [this](const QString& address) {
        if (address == normalizedRecipientAddress())
            onAddressChanged();
    });
    for (QLineEdit* edit : {nonceEdit, validAfterEdit, validUntilEdit, rawPayloadEdit})
        connect(edit, &QLineEdit::textChanged, this, &SendWidget::validateInputs);
}

void SendWidget::applyStoredFeeSettings()
{
    QSettings settings;
    double fee = settings.value(SettingsKeys::kSendCustomFeeQvl, SettingsKeys::kDefaultSendCustomFeeQvl).toDouble();
    if (fee <= 0)
        fee = SettingsKeys::kDefaultSendCustomFeeQvl;
    customFeeSpin->setValue(fee);
    customFeeCheck->setChecked(settings.value(SettingsKeys::kSendCustomFeeEnabled, false).toBool());
    updateFeeControls();
    updateRecipientCompleter();
}

void SendWidget::updateFeeControls()
{
    feeTierCombo->setEnabled(!customFeeCheck->isChecked());
    customFeeSpin->setEnabled(customFeeCheck->isChecked());
}

// ---- Accounts, balance, suggestions ----

void SendWidget::refreshAccounts()
{
    const QString remembered = getCurrentAccountId();
    const bool blocked = accountCombo->blockSignals(true);
    accountCombo->clear();
    if (!engine || engine->isLocked()) {
        accountCombo->blockSignals(blocked);
        balanceLabel->setText(QStringLiteral("Balance: unavailable"));
        sendButton->setEnabled(false);
        return;
    }
    int defaultIndex = -1;
    for (const WalletAccount& account : engine->listAccounts()) {
        const QString name = account.isDefault ? QStringLiteral("%1 (Default)").arg(account.label) : account.label;
        accountCombo->addItem(QStringLiteral("%1 | %2").arg(name, account.address), account.accountId);
        if (account.isDefault)
            defaultIndex = accountCombo->count() - 1;
    }
    const int rememberedIndex = remembered.isEmpty() ? -1 : accountCombo->findData(remembered);
    if (rememberedIndex >= 0)
        accountCombo->setCurrentIndex(rememberedIndex);
    else if (defaultIndex >= 0)
        accountCombo->setCurrentIndex(defaultIndex);
    else if (accountCombo->count() > 0)
        accountCombo->setCurrentIndex(0);
    accountCombo->blockSignals(blocked);
    onAccountChanged(accountCombo->currentIndex());
}

void SendWidget::onAccountChanged(int index)
{
    Q_UNUSED(index);
    if (!engine || engine->isLocked() || getCurrentAccountId().isEmpty()) {
        balanceLabel->setText(QStringLiteral("Balance: unavailable"));
        sendButton->setEnabled(false);
        return;
    }
    engine->refreshBalances();
    updateBalanceLabel();
    if (firstCheckPending)
        return;
    updateFeeDisplay();
    validateInputs();
}

void SendWidget::onBalanceUpdated(QString address, Balance balance)
{
    Q_UNUSED(balance);
    if (address != getCurrentAccountAddress())
        return;
    updateBalanceLabel();
    validateInputs();
}

void SendWidget::updateBalanceLabel()
{
    if (!engine || engine->isLocked() || getCurrentAccountId().isEmpty()) {
        balanceLabel->setText(QStringLiteral("Balance: unavailable"));
        return;
    }
    const quint64 confirmed = engine->getBalance(getCurrentAccountAddress()).amount;
    balanceLabel->setText(QStringLiteral("Confirmed: %1 QVL | Available: %2 QVL")
                              .arg(Money::format(confirmed), Money::format(quint64(getAvailableBalance()))));
}

void SendWidget::updateRecipientCompleter()
{
    const QStringList suggestions = RecentRecipients::suggestions(engine ? engine->listContacts(QString())
                                                                         : QList<Contact>());
    QCompleter* completer = recipientEdit->completer();
    auto* model = completer ? qobject_cast<QStringListModel*>(completer->model()) : nullptr;
    if (!model) {
        completer = named(new QCompleter(this), "recipientCompleter");
        completer->setCaseSensitivity(Qt::CaseInsensitive);
        completer->setFilterMode(Qt::MatchContains);
        model = new QStringListModel(completer);
        completer->setModel(model);
        recipientEdit->setCompleter(completer);
    }
    model->setStringList(suggestions);
}

QString SendWidget::getCurrentAccountId() const
{
    return accountCombo->currentData().toString();
}

QString SendWidget::getCurrentAccountAddress() const
{
    const QString id = getCurrentAccountId();
    return engine && !id.isEmpty() ? engine->getAccount(id).address : QString();
}

qint64 SendWidget::getAvailableBalance() const
{
    if (!engine)
        return 0;
    const qint64 balance = toSigned(engine->getBalance(getCurrentAccountAddress()).amount);
    const QString accountId = getCurrentAccountId();
    // Transfers still pending hold their amount and fee back, so a second send
    // cannot spend them again.
    const qint64 reserved = database && !accountId.isEmpty() ? database->getReservedBalance(accountId, kAsset) : 0;
    return qMax<qint64>(0, SafeNumbers::saturatingAdd(balance, qMin<qint64>(reserved, 0)));
}

// ---- Recipient ----

QString SendWidget::normalizedRecipientAddress() const
{
    const QString text = recipientEdit->text().trimmed();
    const int open = text.indexOf(QLatin1Char('<'));
    const int close = text.indexOf(QLatin1Char('>'));
    if (open >= 0 && close >= 0 && open < close)
        return text.mid(open + 1, close - open - 1).trimmed();
    return text;
}

void SendWidget::onAddressChanged()
{
    const QString address = normalizedRecipientAddress();
    if (address.isEmpty()) {
        addressStatusLabel->clear();
    } else {
        switch (verdicts.verdict(address)) {
        case RecipientVerdicts::Verdict::Valid:
            addressStatusLabel->setText(QStringLiteral("Valid"));
            addressStatusLabel->setStyleSheet(kValidStyle);
            break;
        case RecipientVerdicts::Verdict::Invalid:
            addressStatusLabel->setText(QStringLiteral("Invalid"));
            addressStatusLabel->setStyleSheet(kInvalidStyle);
            break;
        case RecipientVerdicts::Verdict::Checking:
            addressStatusLabel->setText(QStringLiteral("Checking\u2026"));
            addressStatusLabel->setStyleSheet(kPendingStyle);
            break;
        }
    }
    validateInputs();
}

bool SendWidget::validateAddress(const QString& address)
{
    return engine && engine->validateAddress(address);
}

void SendWidget::setRecipientAddress(const QString& address)
{
    recipientEdit->setText(address);
}

void SendWidget::setAmount(double amount)
{
    amountSpin->setValue(amount);
}

// ---- Fees and amount ----

qint64 SendWidget::selectedMaxFee() const
{
    if (customFeeCheck->isChecked()) {
        const Money::ParseResult custom = Money::parse(customFeeSpin->cleanText());
        if (!custom.ok)
            return 0;
        return custom.units > 0 ? custom.units : 1;
    }
    // The price in hand, never a wait for the node: 0 only while the first fetch is out.
    return feeEstimator->gasPriceAtHand(selectedTier()).value_or(0);
}

FeeEstimator::FeeTier SendWidget::selectedTier() const
{
    return static_cast<FeeEstimator::FeeTier>(feeTierCombo->currentData().toInt());
}

bool SendWidget::feePending() const
{
    return !customFeeCheck->isChecked()
        && (feeEstimator->isFetching() || !feeEstimator->gasPriceAtHand(selectedTier()));
}

int SendWidget::currentFeeTier() const
{
    return feeTierCombo->currentData().toInt();
}

void SendWidget::onFeeTierChanged(int index)
{
    Q_UNUSED(index);
    updateFeeDisplay();
    validateInputs();
}

void SendWidget::onAmountChanged()
{
    updateFeeDisplay();
    validateInputs();
}

void SendWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Back on the tab after the base fee went stale: fetch it again in the background
    // (and hold Send until it is in), as an edit would.
    const bool staleFee = !customFeeCheck->isChecked() && !feeEstimator->isCacheValid();
    if (!firstCheckPending && !staleFee)
        return;
    firstCheckPending = false;
    updateFeeDisplay();
    validateInputs();
}

void SendWidget::updateFeeDisplay()
{
    // A stale base fee is fetched in the background; the line follows its end.
    if (!customFeeCheck->isChecked() && !feeEstimator->isCacheValid() && !feeEstimator->isFetching())
        feeEstimator->requestBaseFee();
    showFeeLine();
}

void SendWidget::onBaseFeeFetched()
{
    showFeeLine();
    validateInputs();
}

void SendWidget::showFeeLine()
{
    if (feePending()) {
        feeLabel->setText(QStringLiteral("Fetching base fee\u2026"));
        feeErrorLabel->clear();
        feeWarningLabel->clear();
        return;
    }
    const qint64 maxFee = selectedMaxFee();
    const qint64 reserve = SendTransfer::reserveFor(maxFee);
    const bool custom = customFeeCheck->isChecked();
    feeLabel->setText(QStringLiteral("%1%2 | Reserve: %3")
                          .arg(custom ? QStringLiteral("Custom Max Fee/Gas: ") : QStringLiteral("Max Fee/Gas: "),
                               FeeEstimator::formatFeeQVL(maxFee), FeeEstimator::formatFeeQVL(reserve)));
    const QString fetchError = custom ? QString() : feeEstimator->lastFetchError();
    feeErrorLabel->setText(fetchError.isEmpty()
                               ? QString()
                               : QStringLiteral("Base fee unavailable (%1); using the minimum.").arg(fetchError));

    feeWarningLabel->setText(SendFormChecks::reserveWarning(amountSpin->cleanText(), reserve));
}

void SendWidget::onMaxClicked()
{
    if (feePending())
        return;   // no reserve to leave yet
    const qint64 maxFee = selectedMaxFee();
    qint64 amount = getAvailableBalance();
    if (maxFee > 0) {
        const qint64 reserve = SendTransfer::reserveFor(maxFee);
        if (reserve == kMaxSigned) {
            qvl(amountSpin)->setUnits(0);
            return;
        }
        amount -= reserve;
    }
    qvl(amountSpin)->setUnits(qMax<qint64>(amount, 0));
}

// ---- Checks ----

void SendWidget::showValidationError(const QString& field, const QString& message)
{
    if (field == QLatin1String("address")) {
        addressStatusLabel->setText(message);
        addressStatusLabel->setStyleSheet(QStringLiteral("color: #b91c1c; font-size: 11px;"));
        return;
    }
    errorLabel->setText(message);
}

void SendWidget::clearValidationErrors()
{
    errorLabel->clear();
}

bool SendWidget::validateInputs()
{
    return runChecks(selectedMaxFee());
}

bool SendWidget::runChecks(qint64 maxFee)
{
    errorLabel->clear();
    sendButton->setEnabled(false);
    const SendFormChecks::Result result = formChecks(maxFee).run();
    if (!result.addressError.isEmpty())
        showValidationError(QStringLiteral("address"), result.addressError);
    for (const QString& message : result.amountErrors)
        showValidationError(QStringLiteral("amount"), message);
    if (result.waitsForFee) {
        // The fee line says "Fetching base fee…"; the fetch's end re-runs the checks.
        if (!feeEstimator->isFetching())
            feeEstimator->requestBaseFee();
        return false;
    }
    sendButton->setEnabled(result.sendEnabled);
    return result.sendEnabled;
}

SendFormChecks SendWidget::formChecks(qint64 maxFee)
{
    SendFormChecks checks;
    checks.formOpen = engine && !engine->isLocked() && !sendBusy && !sendTask.isRunning()
        && !getCurrentAccountId().isEmpty();
    checks.recipient = normalizedRecipientAddress();
    checks.senderAddress = getCurrentAccountAddress();
    checks.amountText = amountSpin->cleanText();
    checks.feePending = feePending();
    checks.maxFee = maxFee;
    checks.customFee = customFeeCheck->isChecked();
    checks.customFeeText = customFeeSpin->cleanText();
    checks.nonce = nonceEdit->text();
    checks.validAfter = validAfterEdit->text();
    checks.validUntil = validUntilEdit->text();
    checks.payload = rawPayloadEdit->text();
    const QString recipient = checks.recipient;
    checks.verdict = [this, recipient]() { return verdicts.verdict(recipient); };
    checks.funds = [this, maxFee]() { return availableFunds(maxFee); };
    return checks;
}

SendFormChecks::Funds SendWidget::availableFunds(qint64 maxFee) const
{
    SendFormChecks::Funds funds;
    // A re-send of an unresolved transfer spends what that transfer already holds back.
    funds.available = getAvailableBalance();
    if (const std::optional<SendIntent> retry = retryCandidate(maxFee)) {
        qint64 held = 0;
        for (const LedgerEntry& entry : database->getLedgerEntries(retry->txid)) {
            if (entry.type == LedgerType::kPendingOut || entry.type == LedgerType::kFeeReserved)
                held = SafeNumbers::saturatingAdd(held, -entry.delta);
        }
        const qint64 chain = toSigned(engine->getBalance(getCurrentAccountAddress()).amount);
        funds.available = qMin(chain, SafeNumbers::saturatingAdd(funds.available, held));
        funds.heldReserve = database->getTransaction(retry->txid).fee;
    }
    return funds;
}

// ---- Submission ----

std::optional<SendTransfer> SendWidget::transferFromForm(qint64 maxFee) const
{
    const Money::ParseResult amount = Money::parse(amountSpin->cleanText());
    if (!amount.ok)
        return std::nullopt;
    SendTransfer transfer;
    transfer.accountId = getCurrentAccountId();
    transfer.fromAddress = getCurrentAccountAddress();
    transfer.toAddress = normalizedRecipientAddress();
    transfer.amount = amount.units;
    transfer.maxFee = maxFee;
    transfer.feeReserve = SendTransfer::reserveFor(maxFee);
    auto optionalNumber = [](const QLineEdit* edit) { return SendTransfer::wholeNumber(edit->text().trimmed()); };
    transfer.nonce = optionalNumber(nonceEdit);
    transfer.validAfter = optionalNumber(validAfterEdit);
    transfer.validUntil = optionalNumber(validUntilEdit);
    transfer.dataHex = rawPayloadEdit->text().trimmed();
    return transfer;
}

bool SendWidget::authorizeTransferWithPassword()
{
    if (!WalletSecuritySettings::sendRequiresTransferPassword())
        return true;
    QPointer<SendWidget> self(this);
    const auto answer = TransferPasswordCheck::ask(this, QStringLiteral("Enter transfer password to send QVL:"));
    if (!self || answer == TransferPasswordCheck::Answer::Cancelled)
        return false;
    if (answer == TransferPasswordCheck::Answer::Accepted)
        return true;
    showError(QStringLiteral("Authorization Failed"), QStringLiteral("Transfer password is incorrect."));
    return false;
}

std::optional<SendIntent> SendWidget::retryCandidate(qint64 maxFee) const
{
    const std::optional<SendTransfer> transfer = database ? transferFromForm(maxFee) : std::nullopt;
    if (!transfer)
        return std::nullopt;
    return SendRoad::retryOf(database, transfer->accountId, QStringLiteral("send_transaction"), transfer->request(),
                             uncertainKeys);
}

bool SendWidget::confirmTransfer(const SendTransfer& transfer, bool retry)
{
    QPointer<SendWidget> self(this);
    if (!authorizeTransferWithPassword() || !self)
        return false;
    // A new transfer beside one that may have gone out pays twice if both did: ask first.
    if (!retry && !SendRoad::unresolved(database, transfer.accountId).isEmpty()
        && Prompt::current()->question(this, SendRoad::unresolvedTitle(), SendRoad::unresolvedText(),
                                       QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            != QMessageBox::Yes)
        return false;
    return self
        && Prompt::current()->question(this, QStringLiteral("Confirm Transaction"), transfer.confirmationText(),
                                       QMessageBox::Yes | QMessageBox::No)
            == QMessageBox::Yes;
}

void SendWidget::onSendClicked()
{
    if (sendBusy || sendTask.isRunning())
        return;
    QPointer<SendWidget> self(this);
    // One fee for the checks, the question, the request and the reservation:
    // the one the fee line shows.
    const qint64 maxFee = selectedMaxFee();
    if (!runChecks(maxFee))
        return;
    std::optional<SendTransfer> transfer = transferFromForm(maxFee);
    if (!transfer)
        return;
    const std::optional<SendIntent> retry = retryCandidate(maxFee);
    if (retry && SendRoad::isOnNode(database, *retry)) {
        reportAlreadySent(*retry);
        return;
    }
    if (retry) {
        // The same transfer again: its own fee, as first confirmed and reserved.
        const QJsonObject stored = SendRoad::requestOf(*retry);
        transfer->maxFee = SafeNumbers::jsonToInt64(stored.value(QStringLiteral("max_fee")), false).value_or(0);
        transfer->feeReserve = SendTransfer::reserveFor(transfer->maxFee);
    }
    sendBusy = true;
    sendButton->setEnabled(false);
    const bool go = confirmTransfer(*transfer, retry.has_value());
    if (!self)
        return;
    if (!go) {
        sendBusy = false;
        validateInputs();
        return;
    }
    startSend(*transfer, retry);
}

void SendWidget::startSend(const SendTransfer& transfer, std::optional<SendIntent> retry)
{
    QJsonObject request = transfer.request();
    std::optional<SendIntent> intent = retry;
    // The questions waited in a local event loop: the monitor may have settled it meanwhile.
    if (intent && SendRoad::isOnNode(database, *intent)) {
        sendBusy = false;
        reportAlreadySent(*intent);
        return;
    }
    if (intent && !SendIntents::isUnresolvedState(database->getTransaction(intent->txid).state))
        intent.reset();   // settled as never sent: this is a new transfer
    if (intent) {
        SendRoad::beginAttempt(database, *intent);
        request = SendRoad::requestOf(*intent);
    } else if (database) {
        // Durable before it leaves: the nonce fixed, the row and its reservation written.
        QString error;
        QPointer<SendWidget> self(this);
        intent = SendRoad::writeNew(database, rpc, transfer.figures(), transfer.fromAddress,
                                    QStringLiteral("send_transaction"), request, transfer.nonce, &error);
        if (!self)
            return;
        if (!intent) {
            reportSendFailure(error);
            finishSend();
            return;
        }
        request = SendRoad::requestOf(*intent);
    }
    statusLabel->setText(QStringLiteral("Submitting transaction..."));
    WalletEngine* const task = engine;
    sendTask.run([task, request]() { return task->sendThroughBackend(QStringLiteral("send_transaction"), request); },
                 [this, transfer, intent](SendAttempt attempt) { handleSendFinished(transfer, intent, attempt); });
}

void SendWidget::reportSendFailure(const QString& message)
{
    showError(QStringLiteral("Send Failed"), message);
    statusLabel->setText(QStringLiteral("Transaction failed."));
}

void SendWidget::reportAlreadySent(const SendIntent& intent)
{
    // The earlier attempt reached the node after all: nothing is sent again.
    uncertainKeys.remove(intent.key);
    const QString hash = database->getTransaction(intent.txid).txid;
    QPointer<SendWidget> self(this);
    showSuccess(QStringLiteral("Transaction Sent"), hash);
    if (!self)
        return;
    emit transactionSent(hash);
    if (!self)
        return;
    clearForm();
    statusLabel->setText(QStringLiteral("Submitted: %1").arg(hash));
    updateBalanceLabel();
    validateInputs();
}

void SendWidget::reportUnknownOutcome(const QString& details)
{
    QPointer<SendWidget> self(this);
    Prompt::current()->warning(this, SendRoad::unknownTitle(), SendRoad::unknownText(details), QMessageBox::Ok);
    if (!self)
        return;
    // The form keeps the transfer, so Send re-sends this same one.
    statusLabel->setText(SendRoad::unknownStatus());
    finishSend();
}

void SendWidget::handleSendFinished(const SendTransfer& transfer, const std::optional<SendIntent>& intent,
                                    const SendAttempt& attempt)
{
    SendRoad::Recorded done;
    if (intent) {
        done = SendRoad::record(database, *intent, attempt);
    } else {
        done.verdict = attempt.outcome == SendAttempt::Outcome::Sent      ? SendRoad::Verdict::Sent
            : attempt.outcome == SendAttempt::Outcome::Unknown ? SendRoad::Verdict::Unknown
                                                               : SendRoad::Verdict::NotSent;
        done.hash = attempt.txHash;
        done.message = attempt.error.trimmed().isEmpty() ? QStringLiteral("The transaction was not admitted by the node.")
                                                         : attempt.error.trimmed();
    }
    if (done.verdict != SendRoad::Verdict::NotSent)
        RecentRecipients::remember(transfer.toAddress);
    if (intent && done.verdict == SendRoad::Verdict::Unknown)
        uncertainKeys.insert(intent->key);
    else if (intent)
        uncertainKeys.remove(intent->key);
    // While the screen is going away nothing is shown and no local loop runs; the
    // monitor takes the recorded row up when it next starts.
    if (destroying)
        return;
    if (done.verdict == SendRoad::Verdict::NotSent) {
        qCWarning(lcScreens) << "Send failed:" << done.message;
        reportSendFailure(done.message);
        finishSend();
        return;
    }
    updateRecipientCompleter();
    if (done.verdict == SendRoad::Verdict::Unknown) {
        qCWarning(lcScreens) << "Send outcome unknown:" << attempt.txHash << done.message;
        reportUnknownOutcome(done.message);
        return;
    }

    const QString hash = done.hash;
    QPointer<SendWidget> self(this);
    if (monitor && done.recorded) {
        monitor->trackTransaction(hash, TxDirection::kOut);
        if (!self)
            return;
    }
    if (!done.recorded) {
        reportRecordingFailure(hash, done.message);
        return;
    }

    statusLabel->setText(QStringLiteral("Submitted: %1").arg(hash));
    showSuccess(QStringLiteral("Transaction Sent"), hash);
    if (!self)
        return;
    emit transactionSent(hash);
    if (!self)
        return;
    clearForm();
    updateBalanceLabel();
    finishSend();
}

void SendWidget::reportRecordingFailure(const QString& hash, const QString& reason)
{
    QPointer<SendWidget> self(this);
    showError(QStringLiteral("Recording Failed"),
              QStringLiteral("The transaction %1 was sent, but recording it in the activity database failed: %2")
                  .arg(hash, reason));
    if (!self)
        return;
    // The transfer went out: the form is cleared so it is not sent twice by mistake.
    clearForm();
    statusLabel->setText(QStringLiteral("Sent but not recorded: %1").arg(hash));
    finishSend();
}

void SendWidget::finishSend()
{
    sendBusy = false;
    validateInputs();
}

void SendWidget::clearForm()
{
    recipientEdit->clear();
    amountSpin->setValue(amountSpin->minimum());
    for (QLineEdit* edit : {localNoteEdit, nonceEdit, validAfterEdit, validUntilEdit, rawPayloadEdit})
        edit->clear();
    feeTierCombo->setCurrentIndex(0);
    errorLabel->clear();
    statusLabel->clear();
}

void SendWidget::showError(const QString& title, const QString& message)
{
    QPointer<SendWidget> self(this);
    Prompt::current()->critical(this, title, message, QMessageBox::Ok);
    if (self)
        emit error(message);
}

void SendWidget::showSuccess(const QString& title, const QString& message)
{
    Prompt::current()->information(this, title, message, QMessageBox::Ok);
}
