/*
 * Lets the user pick an account and shows its address, its balance and a payment QR that follows
 * the amount and message fields. Changes to the address or the fields go through
 * scheduleQrGeneration(), which raises a generation number and marks a render as pending. After a
 * short pause startQrGeneration() copies the inputs and runs the service on a worker, one render
 * at a time. A result is shown only if the generation number has not moved since; otherwise it is
 * dropped and the pending render follows. While the screen is hidden the render stays pending
 * until it is shown.
 */
#include "ReceiveWidget.h"

#include "AccountChoiceBox.h"
#include "Money.h"
#include "Prompt.h"
#include "UserFileWriter.h"
#include "WalletEngine.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Each change restarts this pause, so typing "1.25" with shorter gaps between the keys causes one
// render, not four.
constexpr int kDebounceMs = 150;
constexpr int kFeedbackMs = 2000;
// Size asked of the renderer. The label shows a scaled copy, while saving writes the image as it
// was received.
constexpr int kQrPixels = 512;
constexpr int kQrLabelSize = 220;
// Characters of the address that go into the suggested file name.
constexpr int kFilePrefixLength = 12;

const QString kCopyText = QStringLiteral("Copy to Clipboard");
const QString kSaveText = QStringLiteral("Save QR as PNG");
const QString kCopyStyle = QStringLiteral(
    "QPushButton { background-color: #1976D2; color: white; border: none; border-radius: 4px;"
    " padding: 8px 16px; font-weight: bold; }"
    "QPushButton:hover { background-color: #1565C0; }"
    "QPushButton:pressed { background-color: #0D47A1; }");
const QString kCopiedStyle = QStringLiteral(
    "QPushButton { background-color: #2E7D32; color: white; border: none; border-radius: 4px;"
    " padding: 8px 16px; font-weight: bold; }");

// A pointSize of 0 keeps the default size; QFont does not accept a point size of zero.
QLabel* boldLabel(const QString& text, QWidget* parent, int pointSize = 0)
{
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    if (pointSize > 0)
        font.setPointSize(pointSize);
    font.setWeight(QFont::Bold);
    label->setFont(font);
    return label;
}

// The row has no parent yet: the caller must add it to a layout, which then owns it.
QHBoxLayout* centredRow(QWidget* widget)
{
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(widget);
    row->addStretch();
    return row;
}

QFrame* separatorLine(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Returns the widget with its own type, so that it can be created, named and assigned in one
// expression. The names matter to code too: the address box's style sheet selects by one.
template <typename W>
W* named(W* widget, const char* objectName)
{
    widget->setObjectName(QLatin1String(objectName));
    return widget;
}

// Handed to the choice box as the function that makes each entry's text.
QString accountText(const WalletAccount& account)
{
    return account.isDefault ? account.label + QStringLiteral(" (Default)") : account.label;
}

// Sets combo for the caller, as the other builders do with their reference parameters. The entries
// are keyed by account id, which is what currentAccountId() reads back.
QHBoxLayout* buildAccountRow(QWidget* parent, AccountChoiceBox*& combo)
{
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Account:"), parent));
    combo = named(new AccountChoiceBox(accountText, AccountChoiceModel::Key::AccountId, parent), "receiveAccountCombo");
    combo->setMinimumWidth(300);
    row->addWidget(combo, 1);
    return row;
}

QLabel* buildBalanceLabel(QWidget* parent)
{
    auto* label = named(new QLabel(parent), "receiveBalanceLabel");
    label->setStyleSheet(QStringLiteral("QLabel { color: #2E7D32; font-weight: bold; padding-left: 60px; }"));
    return label;
}

QFrame* buildAddressBox(QWidget* parent, QLabel*& address, QPushButton*& copy)
{
    // Selected by name: the labels inside are frames too and must not get the box's border.
    auto* box = named(new QFrame(parent), "addressBox");
    box->setFrameStyle(QFrame::Box | QFrame::Sunken);
    box->setStyleSheet(QStringLiteral(
        "QFrame#addressBox { background-color: #F5F5F5; border: 1px solid #CCCCCC; border-radius: 4px; }"));
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(10, 10, 10, 10);
    address = named(new QLabel(box), "receiveAddressLabel");
    address->setWordWrap(true);
    address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    address->setFont(QFont(QStringLiteral("Courier"), 10));
    address->setStyleSheet(QStringLiteral("QLabel { background-color: transparent; }"));
    copy = named(new QPushButton(kCopyText, box), "receiveCopyButton");
    copy->setStyleSheet(kCopyStyle);
    boxLayout->addWidget(address);
    boxLayout->addWidget(copy);
    return box;
}

// The size is fixed so the page does not jump when the label changes between a code, a progress
// text and an error. Wrapping is for the texts.
QLabel* buildQrCodeLabel(QWidget* parent)
{
    auto* label = named(new QLabel(parent), "receiveQrCodeLabel");
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setFixedSize(kQrLabelSize, kQrLabelSize);
    label->setStyleSheet(
        QStringLiteral("QLabel { border: 1px solid #CCCCCC; background-color: white; padding: 12px; }"));
    return label;
}

QLabel* buildQrStatusLabel(QWidget* parent)
{
    auto* label = named(new QLabel(parent), "receiveQrStatusLabel");
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("QLabel { color: #555555; }"));
    return label;
}

QFormLayout* buildRequestForm(QWidget* parent, QLineEdit*& amount, QLineEdit*& message)
{
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    amount = named(new QLineEdit(parent), "receiveAmountEdit");
    amount->setPlaceholderText(QStringLiteral("Optional QVL amount"));
    // No validator: a refused text stays as typed and the QR says why, rather
    // than keystrokes being dropped ("1,5" read as 15).
    message = named(new QLineEdit(parent), "receiveMessageEdit");
    message->setPlaceholderText(QStringLiteral("Optional memo included in QR"));
    form->addRow(QStringLiteral("Amount (QVL):"), amount);
    form->addRow(QStringLiteral("Message:"), message);
    return form;
}

// Trailing zeros and then a bare point go; "1.500000" -> "1.5", "2.000000" -> "2".
QString trimFraction(QString text)
{
    // The test for a point protects the zeros of a whole number: "10.00" loses "00" and the point,
    // and "10" is then left alone.
    while (text.contains(QLatin1Char('.'))
           && (text.endsWith(QLatin1Char('0')) || text.endsWith(QLatin1Char('.')))) {
        const bool point = text.endsWith(QLatin1Char('.'));
        text.chop(1);
        if (point)
            break;
    }
    return text;
}

} // namespace

// engine must not be null, since it is used at once. Without a service the widget makes its own; a
// caller can pass another one to change how codes are made.
ReceiveWidget::ReceiveWidget(WalletEngine* engine, QWidget* parent, std::shared_ptr<ReceiveQrService> service)
    : QWidget(parent)
    , engine(engine)
    , qrService(service ? std::move(service) : std::make_shared<ReceiveQrService>())
    , qrWatcher(this, PoolTaskKind::Read)
{
    // Created before setupUi(), which already reaches scheduleQrGeneration() by filling the
    // account list.
    qrDebounceTimer = new QTimer(this);
    qrDebounceTimer->setObjectName(QStringLiteral("qrDebounceTimer"));
    qrDebounceTimer->setSingleShot(true);
    qrDebounceTimer->setInterval(kDebounceMs);
    connect(qrDebounceTimer, &QTimer::timeout, this, &ReceiveWidget::startQrGeneration);

    setupUi();

    // The engine may have no tracker; updateBalance() then shows "N/A".
    if (BalanceTracker* tracker = engine->balanceTracker())
        connect(tracker, &BalanceTracker::balanceUpdated, this, &ReceiveWidget::onBalanceUpdated);
    // Account signals go through refreshOnceAList(). Locking and unlocking refresh directly,
    // because they change what may be shown even when the list is the same.
    connect(engine, &WalletEngine::accountAdded, this, [this]() { refreshOnceAList(); });
    connect(engine, &WalletEngine::accountUpdated, this, [this]() { refreshOnceAList(); });
    connect(engine, &WalletEngine::accountRemoved, this, [this]() { refreshOnceAList(); });
    connect(engine, &WalletEngine::walletLocked, this, &ReceiveWidget::refresh);
    connect(engine, &WalletEngine::walletUnlocked, this, &ReceiveWidget::refresh);
    // A failed opening needs a refresh of its own to replace the "(Wallet Opening)" placeholder.
    connect(engine, &WalletEngine::openingFinished, this, [this](bool opened) {
        if (!opened)
            refresh();
    });
}

ReceiveWidget::~ReceiveWidget()
{
    // With nothing pending, a result that still arrives cannot start the timer again.
    qrPending = false;
    qrDebounceTimer->stop();
    // qrWatcher waits for a running render when it goes; the task holds its own service share.
}

void ReceiveWidget::setupUi()
{
    // The screen is taller than the tab area of a default-sized window; scroll
    // rather than let the rows overlap.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = named(new QScrollArea(this), "scrollArea");
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the page take the width of the view, so that only what does not fit has to be scrolled.
    scroll->setWidgetResizable(true);
    auto* page = named(new QWidget(scroll), "page");
    scroll->setWidget(page);
    outer->addWidget(scroll);
    buildContents(page);

    // Connected after buildContents(), which is what sets these pointers.
    connect(accountCombo, qOverload<int>(&QComboBox::currentIndexChanged), this, &ReceiveWidget::onAccountChanged);
    connect(copyButton, &QPushButton::clicked, this, &ReceiveWidget::onCopyClicked);
    connect(saveQrButton, &QPushButton::clicked, this, &ReceiveWidget::onSaveQrClicked);
    connect(amountEdit, &QLineEdit::textChanged, this, &ReceiveWidget::scheduleQrGeneration);
    connect(messageEdit, &QLineEdit::textChanged, this, &ReceiveWidget::scheduleQrGeneration);

    // Comes last because it writes to the combo box, the labels and the save button, and marks the
    // first render as pending.
    updateAccounts();
}

// Builds the rows from top to bottom. The widgets are children of page and go with it, and their
// order of creation is also the default tab order.
void ReceiveWidget::buildContents(QWidget* page)
{
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(15);

    layout->addWidget(boldLabel(QStringLiteral("Receive Funds"), page, 16));
    layout->addWidget(separatorLine(page));

    layout->addLayout(buildAccountRow(page, accountCombo));
    balanceLabel = buildBalanceLabel(page);
    layout->addWidget(balanceLabel);
    layout->addSpacing(10);

    layout->addWidget(boldLabel(QStringLiteral("Your Address:"), page));
    layout->addWidget(buildAddressBox(page, addressLabel, copyButton));
    layout->addSpacing(10);

    layout->addWidget(boldLabel(QStringLiteral("QR Code:"), page));
    qrCodeLabel = buildQrCodeLabel(page);
    layout->addLayout(centredRow(qrCodeLabel));
    saveQrButton = named(new QPushButton(kSaveText, page), "receiveSaveQrButton");
    // Stays off until applyQrResult() has an image to save.
    saveQrButton->setEnabled(false);
    layout->addLayout(centredRow(saveQrButton));
    qrStatusLabel = buildQrStatusLabel(page);
    layout->addWidget(qrStatusLabel);
    layout->addSpacing(10);

    layout->addLayout(buildRequestForm(page, amountEdit, messageEdit));
    // Takes up spare height, so the rows stay together at the top.
    layout->addStretch();
}

void ReceiveWidget::refresh()
{
    updateAccounts();
}

// Fills the list, or shows one disabled placeholder that says why there is none. Opening is asked
// about first, so a wallet being opened is not reported as locked or unavailable.
void ReceiveWidget::updateAccounts()
{
    // A placeholder holds no choice: the account chosen before a lock is chosen again.
    if (!currentAccountId().isEmpty())
        chosenAccountId = currentAccountId();
    // Filling the list and setting the index would each call onAccountChanged() with a half-built
    // state. Both ways out have to unblock the signals again.
    accountCombo->blockSignals(true);

    QString placeholder = QStringLiteral("(Wallet Unavailable)");
    if (engine->isOpening()) {
        placeholder = QStringLiteral("(Wallet Opening)");
    } else if (engine->isLoaded() && !engine->isLocked()) {
        const QList<WalletAccount> accounts = engine->listAccounts();
        if (!accounts.isEmpty()) {
            // An account that is gone falls back to the first one: with B chosen, the list A, B, C
            // selects index 1, and A, C selects 0.
            int selected = 0;
            for (int i = 0; i < accounts.size(); ++i) {
                if (accounts.at(i).accountId == chosenAccountId)
                    selected = i;
            }
            accountCombo->setChoices(accounts);
            // Must come before updateAddress(): hasSelectableAccount() takes a disabled box for a
            // placeholder, and the address would stay blank.
            accountCombo->setEnabled(true);
            accountCombo->setCurrentIndex(selected);
            accountCombo->blockSignals(false);
            // Called by hand, since the blocked signals did not report the new selection.
            updateAddress();
            updateBalance();
            return;
        }
        placeholder = QStringLiteral("(No Accounts)");
    } else if (engine->isLoaded()) {
        placeholder = QStringLiteral("(Wallet Locked)");
    }
    // The placeholder's data is an invalid QVariant, so currentAccountId() is empty and the next
    // update leaves chosenAccountId as it was.
    accountCombo->setChoices({}, {{placeholder, QVariant()}});
    accountCombo->setEnabled(false);
    addressLabel->clear();
    balanceLabel->clear();
    accountCombo->blockSignals(false);
    // Needed although there is no address: the service answers with a missing address, and that
    // result removes the previous account's code.
    scheduleQrGeneration();
}

// Index -1 means that nothing is selected, as after the list was emptied.
void ReceiveWidget::onAccountChanged(int index)
{
    if (index < 0 || accountCombo->count() == 0)
        return;
    updateAddress();
    updateBalance();
}

// Empty for a placeholder and for a box without a selection, so callers need a single test for
// both.
QString ReceiveWidget::currentAccountId() const
{
    return accountCombo->currentData().toString();
}

// The enabled state is what marks a real list. The lock is asked of the engine as well, because
// the box may not have been refreshed yet.
bool ReceiveWidget::hasSelectableAccount() const
{
    return !engine->isLocked() && accountCombo->isEnabled() && accountCombo->count() > 0;
}

// Schedules a render even when the address ends up blank, so that the code never stays behind for
// an address no longer shown.
void ReceiveWidget::updateAddress()
{
    QString address;
    const QString id = currentAccountId();
    if (hasSelectableAccount() && !id.isEmpty()) {
        const WalletAccount account = engine->getAccount(id);
        // Takes the address only if the engine returned the account asked for; otherwise the label
        // is left blank.
        if (account.accountId == id)
            address = account.address;
    }
    addressLabel->setText(address);
    scheduleQrGeneration();
}

void ReceiveWidget::updateBalance()
{
    const QString id = currentAccountId();
    const WalletAccount account = hasSelectableAccount() && !id.isEmpty() ? engine->getAccount(id) : WalletAccount();
    // An empty id is ruled out separately, because it could match the id of the blank account used
    // when nothing is selectable.
    if (id.isEmpty() || account.accountId != id) {
        balanceLabel->clear();
        return;
    }
    BalanceTracker* tracker = engine->balanceTracker();
    if (!tracker) {
        balanceLabel->setText(QStringLiteral("Balance: N/A"));
        return;
    }
    balanceLabel->setText(QStringLiteral("Balance: ") + formatBalance(tracker->getBalance(account.address).amount));
}

// Updates for other addresses are ignored. The balance in the signal is not used either:
// updateBalance() reads it from the tracker, so the text is made in one place.
void ReceiveWidget::onBalanceUpdated(const QString& address, const Balance& balance)
{
    Q_UNUSED(balance);
    const QString id = currentAccountId();
    if (!hasSelectableAccount() || id.isEmpty())
        return;
    const WalletAccount account = engine->getAccount(id);
    if (account.accountId == id && account.address == address)
        updateBalance();
}

QString ReceiveWidget::formatBalance(quint64 amount) const
{
    // Zero is written out because trimFraction() would shorten it to a bare "0".
    if (amount == 0)
        return QStringLiteral("0.0 QVL");
    // Cut toward zero, never rounded: 999999999 units must not read as 1 QVL.
    const int decimals = amount >= static_cast<quint64>(Money::kBaseUnitsPerQvl) ? 6 : 8;
    // 1500000000 units are formatted as "1.500000" and shown as "1.5 QVL"; 999999999 units get
    // eight decimals and show as "0.99999999 QVL".
    return trimFraction(Money::format(amount, decimals)) + QStringLiteral(" QVL");
}

// The number rises even when no timer is started, which makes the result of a running render out
// of date. The save button goes off because the image at hand may not match the fields any more. A
// hidden screen is picked up by showEvent(), a running render by onQrGenerationFinished().
void ReceiveWidget::scheduleQrGeneration()
{
    ++qrGeneration;
    qrPending = true;
    saveQrButton->setEnabled(false);
    if (isVisible() && !qrWatcher.isRunning())
        qrDebounceTimer->start();
}

// Starts the render that changes made while hidden left pending. If one is still running, its
// completion starts the timer instead.
void ReceiveWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (qrPending && !qrWatcher.isRunning())
        qrDebounceTimer->start();
}

void ReceiveWidget::startQrGeneration()
{
    // Tested again because the screen may have been hidden during the pause; qrPending then stays
    // set for showEvent().
    if (qrWatcher.isRunning() || !qrPending || !isVisible())
        return;
    // The fields are copied here, on the GUI thread, because the worker must not touch widgets.
    ReceiveQrRequest request;
    request.address = addressLabel->text();
    request.amount = amountEdit->text();
    request.memo = messageEdit->text();
    request.pixelSize = kQrPixels;
    // Cleared before the run, so that a change made during the render sets it again and is not
    // lost.
    qrPending = false;
    qrRequestedGeneration = qrGeneration;
    // Without an address nothing is drawn, so no progress text appears before the service's
    // refusal.
    if (!request.address.trimmed().isEmpty()) {
        qrCodeLabel->setPixmap(QPixmap());
        qrCodeLabel->setText(QStringLiteral("Generating QR..."));
        qrStatusLabel->setText(QStringLiteral("Rendering an quorvel payment QR for the selected wallet."));
    }
    // The task captures this share and not the widget, so the service stays alive for as long as
    // the render needs it.
    std::shared_ptr<ReceiveQrService> service = qrService;
    qrWatcher.run([service, request]() { return service->generate(request); },
                  [this](const ReceiveQrResult& result) { onQrGenerationFinished(result); });
}

// If generation 4 was requested and a key press raised the number to 5, the result for 4 is
// dropped and the timer starts the render for 5.
void ReceiveWidget::onQrGenerationFinished(const ReceiveQrResult& result)
{
    if (qrRequestedGeneration == qrGeneration)
        applyQrResult(result);
    if (qrPending)
        qrDebounceTimer->start();
}

void ReceiveWidget::applyQrResult(const ReceiveQrResult& result)
{
    // The old image goes first, so after a failure there is nothing left that onSaveQrClicked()
    // could write.
    qrImage = QImage();
    qrPayload.clear();
    saveQrButton->setEnabled(false);
    if (result.status == ReceiveQrResult::Ready && !result.image.isNull()) {
        qrImage = result.image;
        qrPayload = result.payload;
        // A QLabel holds either text or a pixmap, so the text is cleared before the code is set;
        // the other way round it would wipe the code. The fast transformation keeps the edges of
        // the modules sharp.
        qrCodeLabel->setText(QString());
        // Inside the padding: scaled to the whole label the code would be cut off at the edges.
        qrCodeLabel->setPixmap(QPixmap::fromImage(qrImage).scaled(qrCodeLabel->contentsRect().size(),
                                                                  Qt::KeepAspectRatio, Qt::FastTransformation));
        qrCodeLabel->setToolTip(qrPayload);
        qrStatusLabel->setText(QStringLiteral("QR ready. Scan it or save it as a PNG from this screen."));
        qrStatusLabel->setToolTip(qrPayload);
        saveQrButton->setEnabled(true);
        return;
    }
    // The same rule applies here: the summary is set last and takes the place of the pixmap.
    qrCodeLabel->setPixmap(QPixmap());
    qrCodeLabel->setText(result.summary);
    qrCodeLabel->setToolTip(QString());
    qrStatusLabel->setToolTip(QString());
    // The longer text is preferred, and the summary stands in when a failure carries no details.
    qrStatusLabel->setText(result.details.isEmpty() ? result.summary : result.details);
}

void ReceiveWidget::onCopyClicked()
{
    const QString address = addressLabel->text();
    if (address.isEmpty())
        return;
    QApplication::clipboard()->setText(address);
    copyButton->setText(QStringLiteral("\u2713 Copied!"));
    copyButton->setStyleSheet(kCopiedStyle);
    // Tied to this widget, so the callback is dropped if the screen goes before the time is up.
    QTimer::singleShot(kFeedbackMs, this, [this]() {
        copyButton->setText(kCopyText);
        copyButton->setStyleSheet(kCopyStyle);
    });
}

void ReceiveWidget::onSaveQrClicked()
{
    if (qrImage.isNull())
        return;
    const QString address = addressLabel->text();
    // The name carries the start of the address so that files of different accounts can be told
    // apart; the fixed name serves when there is no address.
    const QString name = address.isEmpty()
        ? QStringLiteral("quorvel-receive-qr.png")
        : UserFileWriter::safeFileName(QStringLiteral("quorvel-%1.png").arg(address.left(kFilePrefixLength)),
                                       QStringLiteral("quorvel-receive-qr.png"));
    const QString path = Prompt::current()->getSaveFileName(this, QStringLiteral("Save Receive QR"),
                                                            QDir::home().filePath(name),
                                                            QStringLiteral("PNG Images (*.png)"));
    // An empty path means the dialog was cancelled, which is not an error.
    if (path.isEmpty())
        return;
    QString error;
    // The wallet's own file path goes along so that the writer can refuse to replace it.
    if (!ReceiveQrService::savePng(qrImage, path, &error, engine->walletFilePath())) {
        Prompt::current()->warning(this, QStringLiteral("Save QR Failed"), error, QMessageBox::Ok);
        return;
    }
    saveQrButton->setText(QStringLiteral("\u2713 Saved!"));
    QTimer::singleShot(kFeedbackMs, this, [this]() { saveQrButton->setText(kSaveText); });
    Prompt::current()->information(this, QStringLiteral("Export Successful"),
                                   QStringLiteral("Receive QR saved to:\n%1").arg(UserFileWriter::writtenPath(path)));
}

// A rebuild also schedules a new render, so a signal about a list already seen is not allowed to
// cause one.
void ReceiveWidget::refreshOnceAList()
{
    if (accountsSeen.isNew(engine))
        refresh();
}
