// The Send tab's construction and form: layout, wiring, accounts, balance, recipient, reset, messages.
#include "SendWidget.h"

#include "AccountChoiceBox.h"
#include "AmountSpinBox.h"
#include "FeeEstimator.h"
#include "HeldFundsLine.h"
#include "Money.h"
#include "Prompt.h"
#include "QuorvelRpcClient.h"
#include "RecentRecipients.h"
#include "SafeNumbers.h"
#include "ScrollPage.h"
#include "SendWidgetShared.h"
#include "SettingsKeys.h"
#include "TransactionMonitor.h"
#include "TransactionStates.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QStringListModel>
#include <QVBoxLayout>

using SendWidgetShared::qvl;
using SendWidgetShared::toSigned;

namespace {

const QString kAsset = QStringLiteral("QVL");
const QString kValidStyle = QStringLiteral("color: #15803d; font-weight: bold;");
const QString kInvalidStyle = QStringLiteral("color: #b91c1c; font-weight: bold;");
const QString kPendingStyle = QStringLiteral("color: #666;");

QString fromWalletText(const WalletAccount& account)
{
    const QString name = account.isDefault ? QStringLiteral("%1 (Default)").arg(account.label) : account.label;
    return QStringLiteral("%1 | %2").arg(name, account.address);
}

// Returns the widget with its own type, so it can be created, named and assigned in one
// expression.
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

// The object behind the returned pointer is an AmountSpinBox; callers reach its unit and text
// members through qvl(), so another kind of spin box must not be built here.
QDoubleSpinBox* qvlSpin(QWidget* parent, const char* name, int minimumWidth)
{
    auto* spin = named(new AmountSpinBox(parent), name);
    spin->setMinimumWidth(minimumWidth);
    return spin;
}

// The closing stretch takes the spare width, so the widgets keep together at the left. The layout
// has no parent until the caller adds it to the form.
QHBoxLayout* row(std::initializer_list<QWidget*> widgets)
{
    auto* layout = new QHBoxLayout;
    for (QWidget* widget : widgets)
        layout->addWidget(widget);
    layout->addStretch();
    return layout;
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
    // The order here matters: connectInputs(), run by setupUI(), connects to the estimator, and
    // SendFlow is handed the status label that setupUI() creates. Until setupUI() has returned,
    // sendFlow is not yet assigned.
    feeEstimator = named(new FeeEstimator(rpc, this), "feeEstimator");
    setupUI();
    sendFlow = new SendFlow(this, engine, statusLabel, flowSteps());
    sendFlow->setRoad(rpc, database, monitor);

    if (engine) {
        connect(engine, &WalletEngine::balanceUpdated, this, &SendWidget::onBalanceUpdated);
        connect(engine, &WalletEngine::accountAdded, this, [this]() { refreshOnceAList(); });
        connect(engine, &WalletEngine::accountRemoved, this, [this]() { refreshOnceAList(); });
        connect(engine, &WalletEngine::accountUpdated, this, [this]() { refreshOnceAList(); });
        // Opening and unlocking reload the accounts without account signals.
        connect(engine, &WalletEngine::walletLocked, this, &SendWidget::refreshAccounts);
        connect(engine, &WalletEngine::walletUnlocked, this, &SendWidget::refreshAccounts);
        // Opening the store loads the address book without contact signals; it ends in one of these.
        connect(engine, &WalletEngine::walletLocked, this, &SendWidget::updateRecipientCompleter);
        connect(engine, &WalletEngine::walletUnlocked, this, &SendWidget::updateRecipientCompleter);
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
        // Not queued: on this thread the cap stands before the release's ledgerUpdated, or any
        // other redraw, can raise Available.
        connect(database, &WalletDatabase::transactionUpdated, this, &SendWidget::noteInclusion);
        // Queued for the same reason as ledgerUpdated above. A changed transaction can alter what
        // the held line says without any balance moving, so the checks run again only if the line
        // did change.
        connect(database, &WalletDatabase::transactionUpdated, this, [this](const WalletTx& changed) {
            if (changed.fromAccountId == getCurrentAccountId() && updateHeldLine())
                validateInputs();
        }, Qt::QueuedConnection);
        // Rows already in a block at start-up are noted as seen. Otherwise the next signal about
        // one of them would look like a fresh inclusion to noteInclusion() and cap the balance for
        // a transfer it may long since have taken into account.
        for (const WalletTx& row : database->listTransactionsInState(TxState::kConfirmed))
            inBlock.insert(row.txid);
    }
    if (engine && engine->balanceTracker())
        connect(engine->balanceTracker(), &BalanceTracker::balanceRead, this, &SendWidget::onBalanceRead);
    if (rpc) {
        // The estimator fetches a failed base fee again on reconnection: the line and Max say so meanwhile.
        connect(rpc, &QuorvelRpcClient::connected, this, [this]() {
            if (!firstCheckPending && feePending())
                onBaseFeeFetched();
        });
    }
    // The fee line may wait for the node: the first one waits until the form is shown.
    firstCheckPending = !isVisible();
    // firstCheckPending has to be set before this call: with an account chosen it ends in
    // onAccountChanged(), which reads the flag and stops after the balance label.
    refreshAccounts();
}

SendWidget::~SendWidget()
{
    // A transfer the node accepted is recorded even now; nothing is shown.
    destroying = true;
    sendFlow->finishNow();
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
    accountCombo = named(new AccountChoiceBox(fromWalletText, AccountChoiceModel::Key::AccountId, details),
                         "accountCombo");
    accountCombo->setMinimumWidth(320);
    form->addRow(QStringLiteral("From Wallet:"), accountCombo);
    balanceLabel = styledLabel(details, "balanceLabel", QStringLiteral("Balance: 0.000000000 QVL"),
                               QStringLiteral("color: #666; font-size: 12px;"));
    form->addRow(QString(), balanceLabel);
    heldLabel = named(new HeldFundsLine(details), "heldLabel");
    heldLabel->setStyleSheet(QStringLiteral("color: #b45309; font-size: 12px;"));
    form->addRow(QString(), heldLabel);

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
    layout->addStretch();

    // Below the scrolling form, at the foot of the page: no line of the form that comes or
    // goes moves the button, and a longer status line takes its room from the form above.
    auto* foot = static_cast<QVBoxLayout*>(this->layout());
    statusLabel = styledLabel(this, "statusLabel", QString(), QStringLiteral("color: #666;"));
    // It can name an earlier transfer and how it ended: wrapped, it never widens the page.
    statusLabel->setWordWrap(true);
    foot->addWidget(statusLabel);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    sendButton = named(new QPushButton(QStringLiteral("Send Transaction"), this), "sendButton");
    buttons->addWidget(sendButton);
    foot->addLayout(buttons);

    // Connected before the stored settings are applied, so a stored value that changes a control
    // runs that control's handler as a user's edit would. The handlers can therefore run while the
    // constructor is still inside setupUI().
    connectInputs();
    applyStoredFeeSettings();
}

void SendWidget::addFeeRows(QFormLayout* form, QWidget* box)
{
    feeTierCombo = named(new QComboBox(box), "feeTierCombo");
    // Each row carries its estimator tier as item data, apart from its position. The position
    // matters too: clearSent() goes back to row 0, which is Slow.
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
    // checkAgain() must come first, or verdict() would answer Unchecked from memory. A space typed
    // after a failed address shows the effect: the normalised address is the same, yet the edit
    // leads to a new check.
    connect(recipientEdit, &QLineEdit::textChanged, this, [this]() {
        // An edit asks again about an address whose check could not run.
        verdicts.checkAgain(normalizedRecipientAddress());
        onAddressChanged();
    });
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
        // Only a figure is kept; a refused text stays in the field with its message.
        if (!qvl(customFeeSpin)->holdsRefusedText())
            QSettings().setValue(SettingsKeys::kSendCustomFeeQvl, customFeeSpin->value());
        updateFeeDisplay();
        validateInputs();
    });
    connect(maxButton, &QPushButton::clicked, this, &SendWidget::onMaxClicked);
    connect(sendButton, &QPushButton::clicked, this, &SendWidget::onSendClicked);
    // Queued: the line is redrawn after the estimator has finished its own work.
    connect(feeEstimator, &FeeEstimator::baseFeeUpdated, this, &SendWidget::onBaseFeeFetched, Qt::QueuedConnection);
    connect(feeEstimator, &FeeEstimator::error, this, &SendWidget::onBaseFeeFetched, Qt::QueuedConnection);
    // An answer for a text the user has since replaced redraws nothing. It is still kept in the
    // verdicts, so typing that address again gets it without another check.
    connect(&verdicts, &RecipientVerdicts::verdictReady, this, [this](const QString& address) {
        if (address == normalizedRecipientAddress())
            onAddressChanged();
    });
    // The local note is left out because none of the form's checks reads it.
    for (QLineEdit* edit : {nonceEdit, validAfterEdit, validUntilEdit, rawPayloadEdit})
        connect(edit, &QLineEdit::textChanged, this, &SendWidget::validateInputs);
}

void SendWidget::applyStoredFeeSettings()
{
    QSettings settings;
    double fee = settings.value(SettingsKeys::kSendCustomFeeQvl, SettingsKeys::kDefaultSendCustomFeeQvl).toDouble();
    // A stored text that is no number reads as 0, so this replaces it along with zero and negative
    // figures.
    if (fee <= 0)
        fee = SettingsKeys::kDefaultSendCustomFeeQvl;
    // The figure goes in before the box is ticked, so the toggled handler already finds the stored
    // fee in the field.
    customFeeSpin->setValue(fee);
    customFeeCheck->setChecked(settings.value(SettingsKeys::kSendCustomFeeEnabled, false).toBool());
    // Called directly because setChecked(false) on a box that is already unticked emits no toggled
    // signal, and the custom fee field would stay enabled.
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
    // An empty list (locked) holds no choice: the account chosen before the lock is chosen again.
    if (!getCurrentAccountId().isEmpty())
        chosenAccountId = getCurrentAccountId();
    // Replacing the rows moves the current index, and each move would run onAccountChanged() for
    // an account nobody chose. The former blocking state is kept and put back on both ways out.
    const bool blocked = accountCombo->blockSignals(true);
    if (!engine || engine->isLocked()) {
        accountCombo->setChoices({});
        accountCombo->blockSignals(blocked);
        balanceLabel->setText(QStringLiteral("Balance: unavailable"));
        updateHeldLine();
        sendButton->setEnabled(false);
        return;
    }
    const QList<WalletAccount> accounts = engine->listAccounts();
    accountCombo->setChoices(accounts);
    int defaultIndex = -1;
    for (int i = 0; i < accounts.size(); ++i) {
        if (accounts.at(i).isDefault)
            defaultIndex = i;
    }
    // The choice falls to the remembered account, then the default one, then the first row.
    // findData() gives -1 for an account that has been removed, which leads on to the default.
    const int rememberedIndex = chosenAccountId.isEmpty() ? -1 : accountCombo->findData(chosenAccountId);
    if (rememberedIndex >= 0)
        accountCombo->setCurrentIndex(rememberedIndex);
    else if (defaultIndex >= 0)
        accountCombo->setCurrentIndex(defaultIndex);
    else if (accountCombo->count() > 0)
        accountCombo->setCurrentIndex(0);
    accountCombo->blockSignals(blocked);
    // Called by hand because the signals were blocked, and also needed when the index is the same
    // as before, since the account behind it or the lock state may have changed.
    onAccountChanged(accountCombo->currentIndex());
}

void SendWidget::onAccountChanged(int index)
{
    Q_UNUSED(index);
    if (!engine || engine->isLocked() || getCurrentAccountId().isEmpty()) {
        balanceLabel->setText(QStringLiteral("Balance: unavailable"));
        updateHeldLine();
        sendButton->setEnabled(false);
        return;
    }
    engine->refreshBalances();
    updateBalanceLabel();
    // Before the form is first shown only the balance is drawn; the fee line and the checks, which
    // may need the node, are left for later.
    if (firstCheckPending)
        return;
    updateFeeDisplay();
    validateInputs();
}

// The figure in the signal is not used: the label is built again from the engine's balance, less
// the reservations and under any cap.
void SendWidget::onBalanceUpdated(QString address, Balance balance)
{
    Q_UNUSED(balance);
    if (address != getCurrentAccountAddress())
        return;
    updateBalanceLabel();
    validateInputs();
}

void SendWidget::onBalanceRead(const QString& address)
{
    // Removed before the address is compared: a cap on an account that is not on show must end
    // with its own read too, or Available would still be held down when the user switches to it.
    const bool capped = capUntilRead.remove(address);
    if (address != getCurrentAccountAddress())
        return;
    // Every read looks again: the node's mark on a transfer it no longer holds sends no signal.
    const bool heldChanged = updateHeldLine();
    if (heldChanged && sendFlow)
        sendFlow->refreshLine();
    if (capped)
        updateBalanceLabel();
    // The checks depend on Available, so they run again once a cap has gone or the held line has
    // changed. An ordinary read with neither leaves the form alone.
    if (capped || heldChanged)
        validateInputs();
}

// An outgoing row enters a block in the same write that releases its reservation, on the
// send's own answer or the monitor's: until the tracker reads the address again, its
// amount may still be the one from before the transfer.
void SendWidget::noteInclusion(const WalletTx& changed)
{
    if (changed.direction != TxDirection::kOut)
        return;
    if (changed.state != TxState::kConfirmed) {
        // Out of its block (a reorganisation) or past it: a later inclusion counts again.
        inBlock.remove(changed.txid);
        return;
    }
    // The same confirmed row can be signalled more than once; only its first signal since it
    // entered the block counts.
    if (inBlock.contains(changed.txid))
        return;
    inBlock.insert(changed.txid);
    const QString address = engine ? engine->getAccount(changed.fromAccountId).address : QString();
    if (address.isEmpty() || !engine->balanceTracker())
        return;
    // Taken from what is spendable now, not from an earlier cap: a row that comes back into a
    // block is not counted twice.
    const qint64 released = SafeNumbers::saturatingAdd(qMax<qint64>(0, changed.amount), qMax<qint64>(0, changed.fee));
    // For example, with a last read balance of 100 and a transfer of 30 with a reserve of 2, the
    // reservation is gone by now, so spendable() gives 100 and the cap becomes 68. If the balance
    // had already been read after the transfer, the cap is too low until the next read, never too
    // high.
    const qint64 before =
        qMax<qint64>(0, SafeNumbers::saturatingAdd(spendable(changed.fromAccountId, address), -released));
    const auto cap = capUntilRead.constFind(address);
    // The smaller cap wins when several transfers are included before one read. Say the balance
    // reads 100 and transfers of 32 and 10 are pending. The first inclusion finds 90 spendable and
    // caps at 58; the second finds 100 and works out 90. Keeping 58 matches 100 less both, where
    // 90 would forget the first.
    capUntilRead.insert(address, cap == capUntilRead.cend() ? before : qMin(*cap, before));
    // Asked for only once the cap is in place, so that however soon the read comes in,
    // onBalanceRead() finds the cap and removes it.
    engine->balanceTracker()->readNow(address);
    if (address == getCurrentAccountAddress())
        updateBalanceLabel();
}

void SendWidget::updateBalanceLabel()
{
    // Done ahead of the early return, so the held line follows a lock or a missing account as
    // well.
    updateHeldLine();
    if (!engine || engine->isLocked() || getCurrentAccountId().isEmpty()) {
        balanceLabel->setText(QStringLiteral("Balance: unavailable"));
        return;
    }
    const quint64 confirmed = engine->getBalance(getCurrentAccountAddress()).amount;
    // Confirmed is the engine's figure as it stands; Available has reservations and caps taken
    // off. Both spendable() and the caps stop at zero, so the cast to unsigned cannot turn a
    // negative figure into a huge one.
    balanceLabel->setText(QStringLiteral("Confirmed: %1 QVL | Available: %2 QVL")
                              .arg(Money::format(confirmed), Money::format(quint64(getAvailableBalance()))));
}

bool SendWidget::updateHeldLine()
{
    const bool open = engine && !engine->isLocked();
    // While the wallet is locked the line is still called, with a null database, instead of being
    // left with its last text. Without a monitor to give the threshold, a depth of 10 is used.
    return heldLabel->showFor(open ? database : nullptr, getCurrentAccountId(),
                              monitor ? monitor->confirmationThreshold() : 10);
}

void SendWidget::updateRecipientCompleter()
{
    const QStringList suggestions = RecentRecipients::suggestions(engine ? engine->listContacts(QString())
                                                                         : QList<Contact>());
    QCompleter* completer = recipientEdit->completer();
    auto* model = completer ? qobject_cast<QStringListModel*>(completer->model()) : nullptr;
    // The completer is built on the first call only; later calls replace the strings in its model.
    // The model belongs to the completer and the completer to this widget, so neither needs
    // deleting by hand.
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
    // The engine is tested here because availableOf() and spendable() use it without a test of
    // their own.
    return engine ? availableOf(getCurrentAccountId(), getCurrentAccountAddress()) : 0;
}

qint64 SendWidget::availableOf(const QString& accountId, const QString& address) const
{
    const qint64 available = spendable(accountId, address);
    const auto cap = capUntilRead.constFind(address);
    // The cap can only lower the figure. A new reservation made while it stands still counts,
    // because the smaller of the two is taken.
    return cap == capUntilRead.cend() ? available : qMin(available, *cap);
}

qint64 SendWidget::spendable(const QString& accountId, const QString& address) const
{
    const qint64 balance = toSigned(engine->getBalance(address).amount);
    // Transfers still pending hold their amount and fee back, so a second send
    // cannot spend them again.
    const qint64 reserved = database && !accountId.isEmpty() ? database->getReservedBalance(accountId, kAsset) : 0;
    // Reservations are negative sums: a balance of 100 with -30 reserved leaves 70, and with -130
    // it stops at 0. A positive sum is treated as 0, so the ledger can never raise the figure
    // above the balance.
    return qMax<qint64>(0, SafeNumbers::saturatingAdd(balance, qMin<qint64>(reserved, 0)));
}

// ---- Recipient ----

QString SendWidget::normalizedRecipientAddress() const
{
    const QString text = recipientEdit->text().trimmed();
    const int open = text.indexOf(QLatin1Char('<'));
    const int close = text.indexOf(QLatin1Char('>'));
    // "Anna <quor1abc>" gives "quor1abc". With one bracket missing, or the two in the wrong order,
    // the whole trimmed text is taken, and "<>" gives an empty address, which counts as none
    // entered.
    if (open >= 0 && close >= 0 && open < close)
        return text.mid(open + 1, close - open - 1).trimmed();
    return text;
}

void SendWidget::onAddressChanged()
{
    validateInputs();
}

void SendWidget::showRecipientStatus()
{
    const QString address = normalizedRecipientAddress();
    if (address.isEmpty()) {
        addressStatusLabel->clear();
        return;
    }
    QString text;
    QString style = kInvalidStyle;
    // This call may itself start a backend check. It then returns Checking, and verdictReady()
    // brings the form back here for the answer. Invalid and Unchecked share the style set above.
    switch (verdicts.verdict(address)) {
    case RecipientVerdicts::Verdict::Valid:
        text = QStringLiteral("Valid");
        style = kValidStyle;
        break;
    case RecipientVerdicts::Verdict::Invalid:
        text = QStringLiteral("Invalid");
        break;
    case RecipientVerdicts::Verdict::Unchecked:
        text = SendFormChecks::uncheckedText(verdicts.uncheckedReason(address));
        break;
    case RecipientVerdicts::Verdict::Checking:
        text = QStringLiteral("Checking\u2026");
        style = kPendingStyle;
        break;
    }
    // Run at every keystroke: a style sheet set again restyles the label for nothing.
    if (addressStatusLabel->text() != text)
        addressStatusLabel->setText(text);
    if (addressStatusLabel->styleSheet() != style)
        addressStatusLabel->setStyleSheet(style);
}

bool SendWidget::recheckRecipient()
{
    const QString address = normalizedRecipientAddress();
    if (verdicts.verdict(address) != RecipientVerdicts::Verdict::Unchecked)
        return false;
    // This only forgets the failure; the backend is asked by the next verdict() call for the
    // address. The true returned tells the caller that the address had no verdict and is being
    // looked at again, so it cannot be relied on yet.
    verdicts.checkAgain(address);
    onAddressChanged();
    return true;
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
    // Goes through fixed-point text so that the amount meets the same parser as a typed one, and
    // binary noise is rounded off: 0.1 + 0.2 arrives as 0.300000000. A figure the parser refuses
    // sets the field to zero.
    const Money::ParseResult figure = Money::parse(QString::number(amount, 'f', Money::kMaxDecimals));
    qvl(amountSpin)->setUnits(figure.ok ? figure.units : 0);
}

void SendWidget::clearForm()
{
    // Comparing the form with its own present texts makes every field match, so all of them are
    // cleared.
    clearSent(pressedTexts());
}

SendWidget::PressedTexts SendWidget::pressedTexts() const
{
    PressedTexts texts;
    texts.recipient = recipientEdit->text();
    texts.amount = amountSpin->text();
    // clearSent() matches these texts by position, so its list of fields must keep this same
    // order.
    for (const QLineEdit* edit : {localNoteEdit, nonceEdit, validAfterEdit, validUntilEdit, rawPayloadEdit})
        texts.optional << edit->text();
    texts.feeTier = feeTierCombo->currentIndex();
    return texts;
}

void SendWidget::clearSent(const PressedTexts& sent)
{
    // Each field is cleared only if it still holds what was sent. A recipient or amount typed for
    // the next transfer while this one was under way is kept.
    if (recipientEdit->text() == sent.recipient)
        recipientEdit->clear();
    // A refused text is replaced too (a plain setValue of the same figure would keep it).
    if (amountSpin->text() == sent.amount)
        qvl(amountSpin)->setUnits(0);
    const QList<QLineEdit*> optional{localNoteEdit, nonceEdit, validAfterEdit, validUntilEdit, rawPayloadEdit};
    for (int i = 0; i < optional.size() && i < sent.optional.size(); ++i) {
        if (optional.at(i)->text() == sent.optional.at(i))
            optional.at(i)->clear();
    }
    // A tier changed since the press stays; otherwise it returns to the first row. The custom fee
    // and its tick box are not touched, as they are stored settings.
    if (feeTierCombo->currentIndex() == sent.feeTier)
        feeTierCombo->setCurrentIndex(0);
    errorLabel->clear();
}

void SendWidget::showError(const QString& title, const QString& message)
{
    // The prompt can run its own event loop, in which this widget may be deleted. The guarded
    // pointer then turns null, and the signal is not emitted from a dead object.
    QPointer<SendWidget> self(this);
    Prompt::current()->critical(this, title, message, QMessageBox::Ok);
    if (self)
        emit error(message);
}

void SendWidget::showSuccess(const QString& title, const QString& message)
{
    // No guard is needed as in showError(), because nothing of this widget is used after the
    // prompt returns.
    Prompt::current()->information(this, title, message, QMessageBox::Ok);
}

void SendWidget::refreshOnceAList()
{
    // Account signals pass through this test, so the rows are rebuilt only when accountsSeen finds
    // the list new. Locking and unlocking call refreshAccounts() directly and are not filtered.
    if (accountsSeen.isNew(engine))
        refreshAccounts();
}
