/*
 * Shows the contract form, previews the call data as its fields change, and runs calls on the
 * pool. updatePreview() checks the fields and hands a good call to preview, whose text comes back
 * through showPreview(). A press of Read goes through readForm() into a CallForm, through
 * requestOf() into JSON, and through startCall() to the engine, which reports back to a member
 * function. The output field records whether the pane holds a preview or a result, so a late
 * encoding cannot replace a result.
 */
#include "ContractInteractionWidget.h"

#include "AccountChoiceBox.h"
#include "ContractCallInput.h"
#include "Money.h"
#include "Prompt.h"
#include "RecentRecipients.h"
#include "RpcSettings.h"
#include "ScrollPage.h"
#include "SettingsKeys.h"
#include "WalletEngine.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QVBoxLayout>

namespace {

// Room for a read's answer, or the first lines of a write's, without scrolling.
constexpr int kOutputMinimumLines = 12;

const QString kInvalidAbiText = QStringLiteral("Provide a valid ABI and select a method.");
const QString kInvalidArgsText = QStringLiteral("Arguments must be valid JSON.");

// An empty editor stands for a call without arguments. Text made only of blanks is passed on as it
// is and fails to parse.
QByteArray argsJsonInput(const QPlainTextEdit* edit)
{
    const QString text = edit->toPlainText();
    return text.isEmpty() ? QByteArray("[]") : text.toUtf8();
}

QString labelOf(const WalletAccount& account)
{
    return account.label;
}

// Returning W* keeps the concrete type, so a widget can be created, named and assigned in one
// expression.
template <typename W>
W* named(W* widget, const char* name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

QPlainTextEdit* textBox(QWidget* parent, const char* name, int height, const QString& placeholder)
{
    auto* edit = named(new QPlainTextEdit(parent), name);
    edit->setFixedHeight(height);
    edit->setPlaceholderText(placeholder);
    return edit;
}

QLineEdit* lineEdit(QWidget* parent, const char* name, const QString& placeholder, const QString& text = {})
{
    auto* edit = named(new QLineEdit(text, parent), name);
    edit->setPlaceholderText(placeholder);
    return edit;
}

// With no detail to add, the first text stands alone, without trailing blank lines.
QString joinParagraphs(const QString& first, const QString& second)
{
    return second.isEmpty() ? first : first + QStringLiteral("\n\n") + second;
}

} // namespace

ContractInteractionWidget::ContractInteractionWidget(WalletEngine* engine, QWidget* parent)
    : QWidget(parent)
    , engine(engine)
{
    // The widgets have to exist first: statusLabel is handed to the flow below, and the last two
    // calls fill the combo boxes.
    setupUi();
    connect(&preview, &CallDataPreview::textChanged, this, &ContractInteractionWidget::showPreview);
    writeFlow = new SendFlow(this, engine, statusLabel, flowSteps());
    refreshWallets();
    updateMethodList();
}

ContractInteractionWidget::~ContractInteractionWidget()
{
    // A write that may have gone out is recorded even now; nothing is shown.
    destroying = true;
    // Both are finished in the destructor body, while the members and child widgets still exist.
    // The flag above is set first so that code run from here can see it.
    writeFlow->finishNow();
    writeWatcher.finishNow();
}

void ContractInteractionWidget::setSendRoad(QuorvelRpcClient* rpcClient, WalletDatabase* activity,
                                            TransactionMonitor* transactionMonitor)
{
    rpc = rpcClient;
    database = activity;
    monitor = transactionMonitor;
    // writeFlow is made in the constructor, so it exists whenever this can be called. It is given
    // the same three pointers that are kept here.
    writeFlow->setRoad(rpc, database, monitor);
}

void ContractInteractionWidget::setupUi()
{
    // The fixed-height editors make the form taller than a short tab; the page
    // scrolls instead of squeezing the output to a few lines.
    QVBoxLayout* layout = ScrollPage::wrap(this);
    auto* form = new QFormLayout();
    buildForm(form);
    layout->addLayout(form);

    auto* buttons = new QHBoxLayout();
    readButton = named(new QPushButton(QStringLiteral("Read"), this), "readButton");
    writeButton = named(new QPushButton(QStringLiteral("Write"), this), "writeButton");
    buttons->addWidget(readButton);
    buttons->addWidget(writeButton);
    buttons->addStretch();
    layout->addLayout(buttons);
    statusLabel = named(new QLabel(this), "statusLabel");
    statusLabel->setStyleSheet(QStringLiteral("color: #666;"));
    statusLabel->setWordWrap(true);
    layout->addWidget(statusLabel);

    outputView = named(new QPlainTextEdit(this), "outputView");
    outputView->setReadOnly(true);
    // With a line spacing of 17 and a frame width of 1 this gives 17 * 12 + 2 = 206 pixels. The
    // frame is added because it lies inside the widget's height.
    outputView->setMinimumHeight(outputView->fontMetrics().lineSpacing() * kOutputMinimumLines
                                 + 2 * outputView->frameWidth());
    // The stretch factor gives the pane the height left over by the form and the buttons.
    layout->addWidget(outputView, 1);

    // The form is already filled when these connections are made, so its starting values, such as
    // the first recent entry, set off none of these slots.
    connect(recentCombo, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ContractInteractionWidget::chooseRecentContract);
    connect(abiEdit, &QPlainTextEdit::textChanged, this, &ContractInteractionWidget::updateMethodList);
    connect(argsEdit, &QPlainTextEdit::textChanged, this, &ContractInteractionWidget::updatePreview);
    connect(methodCombo, &QComboBox::currentTextChanged, this, &ContractInteractionWidget::updatePreview);
    connect(rawPayloadEdit, &QLineEdit::textChanged, this, &ContractInteractionWidget::updatePreview);
    connect(rawModeCheck, &QCheckBox::toggled, this, &ContractInteractionWidget::updatePreview);
    connect(readButton, &QPushButton::clicked, this, &ContractInteractionWidget::onReadClicked);
    connect(writeButton, &QPushButton::clicked, this, &ContractInteractionWidget::onWriteClicked);
    connect(engine, &WalletEngine::accountAdded, this, [this]() { refreshOnceAList(); });
    connect(engine, &WalletEngine::accountRemoved, this, [this]() { refreshOnceAList(); });
    // The signer list names the store's accounts: it follows renames, opening and the lock too.
    connect(engine, &WalletEngine::accountUpdated, this, [this]() { refreshOnceAList(); });
    // Locking and unlocking rebuild the list directly, without asking accountsSeen whether it is
    // new.
    connect(engine, &WalletEngine::walletLocked, this, &ContractInteractionWidget::refreshWallets);
    connect(engine, &WalletEngine::walletUnlocked, this, &ContractInteractionWidget::refreshWallets);
}

void ContractInteractionWidget::buildForm(QFormLayout* form)
{
    recentCombo = named(new QComboBox(this), "recentCombo");
    // The heading carries an empty address, which is how chooseRecentContract() tells it from a
    // real entry.
    recentCombo->addItem(QStringLiteral("Recent Contracts"), QString());
    const QStringList recent = QSettings().value(SettingsKeys::kRecentContracts).toStringList();
    for (const QString& address : recent)
        recentCombo->addItem(address, address);
    addressEdit = lineEdit(this, "addressEdit", QString());
    abiEdit = textBox(this, "abiEdit", 140, QStringLiteral("{\"abi\": [...]} or [...]"));
    methodCombo = named(new QComboBox(this), "methodCombo");
    argsEdit = textBox(this, "argsEdit", 90, QStringLiteral("[] or {\"arg\": value}"));
    rawModeCheck = named(new QCheckBox(QStringLiteral("Use raw payload mode"), this), "rawModeCheck");
    rawPayloadEdit = lineEdit(this, "rawPayloadEdit", QStringLiteral("0x..."));
    // Items are keyed by address because their data is used as the signer, both in readForm() and
    // when refreshWallets() looks the old choice up again.
    walletCombo = named(new AccountChoiceBox(labelOf, AccountChoiceModel::Key::Address, this), "walletCombo");
    // The canonical chain ID is only the starting text; calls use whatever the field holds when
    // the form is read.
    chainIdEdit = lineEdit(this, "chainIdEdit", QString(), QString::number(RpcSettings::canonicalChainId()));
    maxFeeEdit = lineEdit(this, "maxFeeEdit", QStringLiteral("optional"));

    form->addRow(QStringLiteral("Saved:"), recentCombo);
    form->addRow(QStringLiteral("Contract Address:"), addressEdit);
    form->addRow(QStringLiteral("ABI / Schema:"), abiEdit);
    form->addRow(QStringLiteral("Method:"), methodCombo);
    form->addRow(QStringLiteral("Arguments:"), argsEdit);
    form->addRow(QString(), rawModeCheck);
    form->addRow(QStringLiteral("Raw Payload:"), rawPayloadEdit);
    form->addRow(QStringLiteral("Signing Wallet:"), walletCombo);
    form->addRow(QStringLiteral("Chain ID:"), chainIdEdit);
    form->addRow(QStringLiteral("Max Fee:"), maxFeeEdit);
}

void ContractInteractionWidget::refreshWallets()
{
    // A list emptied by a lock holds no choice: the signer chosen before it is chosen again.
    if (walletCombo->currentIndex() >= 0)
        chosenSigner = walletCombo->currentData().toString();
    // The new choices may move the selection, so the signer is noted before this call and looked
    // up after it.
    walletCombo->setChoices(engine->listAccounts());
    const int index = walletCombo->findData(chosenSigner, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A signer missing from the new list gives -1, and the selection stays as setChoices() left
    // it.
    if (index >= 0)
        walletCombo->setCurrentIndex(index);
}

void ContractInteractionWidget::updateMethodList()
{
    {
        // Each preview is a backend process on this thread: one for the new list,
        // not one more for every change of the current method while it is rebuilt.
        const QSignalBlocker quiet(methodCombo);
        methodCombo->clear();
        const ContractCallInput::AbiParse abi = ContractCallInput::parseAbi(abiEdit->toPlainText().toUtf8());
        // Names are added even if the ABI is refused for bad inputs; updatePreview() reports that
        // error. The first method becomes current again after an ABI edit, because the earlier
        // choice went with clear().
        methodCombo->addItems(abi.methods);
    }
    updatePreview();
}

void ContractInteractionWidget::updatePreview()
{
    using namespace ContractCallInput;
    // Withdrawn before any check, since each early return below asks for no encoding. Without
    // this, an encoding still running for older text could appear over the message shown here.
    preview.showNone();
    if (rawModeCheck->isChecked()) {
        // The payload is shown as typed, with no hex check; checkRawPayload() runs when the form
        // is read. Unlike clearPreview(), this also replaces a read or write result.
        showOutput(QStringLiteral("Raw payload preview:\n%1").arg(rawPayloadEdit->text().trimmed()), Output::Preview);
        return;
    }
    const AbiParse abi = parseAbi(abiEdit->toPlainText().toUtf8());
    if (!abi.ok) {
        // Nothing typed yet is no failure to report.
        clearPreview(abiEdit->toPlainText().trimmed().isEmpty() ? QString() : abi.error);
        return;
    }
    const ArgsParse args = parseArguments(argsJsonInput(argsEdit));
    if (!args.ok) {
        clearPreview(joinParagraphs(kInvalidArgsText, args.error));
        return;
    }
    const QString method = methodCombo->currentText();
    // An ABI can be ok and still have a function without a name, whose entry in the list is empty.
    if (method.isEmpty()) {
        clearPreview(QStringLiteral("Select a method with a name."));
        return;
    }
    // A call that cannot fit the ABI stops here, so no encoding is started for it.
    const QString mismatch = checkArguments(abi.entries, method, args.args);
    if (!mismatch.isEmpty()) {
        clearPreview(mismatch);
        return;
    }
    // New text takes the pane back from a result; the backend child runs on the pool,
    // so the window paints meanwhile.
    output = Output::Preview;
    // show() emits its "Encoding..." text before it returns, and showPreview() drops text unless
    // output is already Preview. That is why output is set first.
    preview.show(ContractCallInput::previewRequest(addressEdit->text().trimmed(), abi.entries, method, args.args));
}

void ContractInteractionWidget::showOutput(const QString& text, Output kind)
{
    outputView->setPlainText(text);
    // Long text then opens at its first line.
    outputView->moveCursor(QTextCursor::Start);
    output = kind;
}

void ContractInteractionWidget::showPreview(const QString& text)
{
    // An encoding can arrive after a result has taken the pane. The result stays until an edit of
    // the form sets output back to Preview.
    if (output == Output::Preview)
        showOutput(text, Output::Preview);
}

void ContractInteractionWidget::clearPreview(const QString& reason)
{
    // A read or write result stays; an earlier encoding must not.
    if (output != Output::Preview)
        return;
    showOutput(reason.isEmpty() ? QString() : QStringLiteral("Calldata preview unavailable:\n%1").arg(reason),
               Output::Preview);
}

// Fills the method, ABI and arguments of the form. On false, one warning has been shown and the
// form may be half filled, so it must not be sent.
bool ContractInteractionWidget::readAbiCall(CallForm* form)
{
    using namespace ContractCallInput;
    // The editors are parsed again here because updatePreview() keeps none of what it parsed.
    const AbiParse abi = parseAbi(abiEdit->toPlainText().toUtf8());
    form->method = methodCombo->currentText();
    if (!abi.ok || form->method.isEmpty()) {
        Prompt::current()->warning(this, QStringLiteral("Invalid ABI"),
                                   joinParagraphs(kInvalidAbiText, abi.ok ? QString() : abi.error));
        return false;
    }
    const ArgsParse args = parseArguments(argsJsonInput(argsEdit));
    // Arguments are compared with the ABI only once they have parsed; otherwise the parse error is
    // the one reported.
    const QString mismatch = args.ok ? checkArguments(abi.entries, form->method, args.args) : QString();
    if (!args.ok || !mismatch.isEmpty()) {
        Prompt::current()->warning(this, QStringLiteral("Invalid Arguments"),
                                   args.ok ? mismatch : joinParagraphs(kInvalidArgsText, args.error));
        return false;
    }
    form->abi = abi.entries;
    form->args = args.args;
    return true;
}

// form->write must be settled before the call, as it decides which fields are required. Checking
// stops at the first bad field, so the user gets one warning at a time.
bool ContractInteractionWidget::readForm(CallForm* form)
{
    using namespace ContractCallInput;
    form->address = addressEdit->text().trimmed();
    if (form->address.isEmpty()) {
        Prompt::current()->warning(this, QStringLiteral("Missing Address"), QStringLiteral("Enter a contract address."));
        return false;
    }
    form->raw = rawModeCheck->isChecked();
    form->payload = rawPayloadEdit->text().trimmed();
    if (form->raw) {
        const QString bad = checkRawPayload(form->payload);
        if (!bad.isEmpty()) {
            Prompt::current()->warning(this, QStringLiteral("Invalid Payload"), bad);
            return false;
        }
    } else if (!readAbiCall(form)) {
        return false;
    }
    // A raw read carries no chain ID.
    if ((form->write || !form->raw) && !parseChainId(chainIdEdit->text(), &form->chainId)) {
        Prompt::current()->warning(this, QStringLiteral("Invalid Chain ID"),
                                   QStringLiteral("Chain ID must be a whole number."));
        return false;
    }
    // A read skips this test, so text in the fee field cannot stop it, and the form's fee members
    // keep their starting values.
    if (form->write && !parseMaxFee(maxFeeEdit->text(), &form->hasMaxFee, &form->maxFee)) {
        Prompt::current()->warning(this, QStringLiteral("Invalid Max Fee"),
                                   QStringLiteral("Max fee must be a whole number of base units, or empty."));
        return false;
    }
    // Filled for reads too, where it may be empty: it goes out as the sender. Only a write insists
    // on a signer.
    form->signer = walletCombo->currentData().toString();
    if (form->write && form->signer.isEmpty()) {
        Prompt::current()->warning(this, QStringLiteral("Missing Signer"), QStringLiteral("Choose a signing wallet."));
        return false;
    }
    return true;
}

void ContractInteractionWidget::onReadClicked()
{
    // Tested before the form is read, so a second press during a read brings up no warnings
    // either.
    if (readWatcher.isRunning())
        return;
    CallForm form;
    if (readForm(&form))
        startCall(readWatcher, form, &ContractInteractionWidget::handleReadFinished);
}

// Builds one of four request shapes. A raw read returns early with three fields; a raw write is an
// ordinary transaction; the two ABI kinds share the contract, method and argument fields and
// differ in how they name the signer.
QJsonObject ContractInteractionWidget::requestOf(const CallForm& f) const
{
    QJsonObject r;
    if (f.raw && !f.write) {
        r.insert(QStringLiteral("contract_address"), f.address);
        r.insert(QStringLiteral("data_hex"), f.payload);
        r.insert(QStringLiteral("sender"), f.signer);
        return r;
    }
    if (f.raw) {
        r.insert(QStringLiteral("from_address"), f.signer);
        r.insert(QStringLiteral("to_address"), f.address);
        // The payload travels as the data of a transaction that moves an amount of zero.
        r.insert(QStringLiteral("amount"), Money::requestText(0));
        r.insert(QStringLiteral("data_hex"), f.payload);
    } else {
        if (f.write) {
            // Among the four shapes, only the ABI write names the wallet file.
            r.insert(QStringLiteral("wallet_file"), engine->walletFilePath());
            r.insert(QStringLiteral("from_address"), f.signer);
        } else {
            r.insert(QStringLiteral("sender"), f.signer);
        }
        r.insert(QStringLiteral("contract_address"), f.address);
        r.insert(QStringLiteral("abi"), f.abi);
        r.insert(QStringLiteral("method"), f.method);
        r.insert(QStringLiteral("args"), f.args);
    }
    r.insert(QStringLiteral("chain_id"), f.chainId);
    // An empty field leaves max_fee out, while a typed 0 is sent as 0, so the two stay distinct.
    if (f.hasMaxFee)
        r.insert(QStringLiteral("max_fee"), f.maxFee);
    return r;
}

// Reads and writes share this path and differ in the task they run on and in the member function
// that takes the outcome. The request and the two flags come from the same form, so the engine
// call matches the request's shape.
void ContractInteractionWidget::startCall(PoolTask<CallOutcome>& task, const CallForm& form, Finished finished)
{
    // The task keeps the address it was started for: that is the contract remembered.
    const QString address = form.address;
    const QJsonObject request = requestOf(form);
    const bool raw = form.raw;
    const bool write = form.write;
    // The worker captures this pointer and copies of the values, not the widget: form fields may
    // only be touched on the GUI thread, and may change while the call runs.
    WalletEngine* e = engine;
    task.run(
        [e, request, raw, write]() {
            CallOutcome outcome;
            if (write)
                outcome.result = raw ? e->submitTransaction(request, &outcome.error)
                                     : e->contractWrite(request, &outcome.error);
            else
                outcome.result = raw ? e->rawContractRead(request, &outcome.error)
                                     : e->contractRead(request, &outcome.error);
            return outcome;
        },
        [this, address, finished](const CallOutcome& outcome) { (this->*finished)(outcome, address); });
}

// Freezes or frees the inputs of the form. The Read button is not among them, so a read can still
// be started while they are locked.
void ContractInteractionWidget::setCallInputsLocked(bool locked)
{
    writeOut = locked;
    // Read-only, so the text can still be copied, and shaded like the disabled choices:
    // a field that looks editable but takes no typing would puzzle.
    QPalette shaded = palette();
    shaded.setColor(QPalette::Base, shaded.color(QPalette::Window));
    shaded.setColor(QPalette::Text, shaded.color(QPalette::Disabled, QPalette::Text));
    for (QLineEdit* edit : {addressEdit, rawPayloadEdit, chainIdEdit, maxFeeEdit}) {
        edit->setReadOnly(locked);
        // An empty palette sets no colours of its own, so unlocking returns the field to the
        // inherited ones and no earlier palette has to be saved.
        edit->setPalette(locked ? shaded : QPalette());
    }
    for (QPlainTextEdit* edit : {abiEdit, argsEdit}) {
        edit->setReadOnly(locked);
        edit->setPalette(locked ? shaded : QPalette());
    }
    // Write too: one press sends one write.
    for (QWidget* choice :
         std::initializer_list<QWidget*>{recentCombo, methodCombo, walletCombo, rawModeCheck, writeButton})
        choice->setEnabled(!locked);
}

bool ContractInteractionWidget::showCallResult(const CallOutcome& outcome, const QString& address,
                                               const QString& failureTitle, const QString& failureText)
{
    // An empty result is what counts as failure, whether or not an error text came with it. False
    // tells the caller that a warning was shown and the pane was left alone.
    if (outcome.result.isEmpty()) {
        Prompt::current()->warning(this, failureTitle, joinParagraphs(failureText, outcome.error));
        return false;
    }
    // Remembered only after a call that gave a result, so a mistyped address that fails does not
    // enter the recent list.
    rememberContract(address);
    showResult(outcome.result);
    return true;
}

void ContractInteractionWidget::showResult(const QJsonObject& result)
{
    showOutput(QString::fromUtf8(QJsonDocument(result).toJson(QJsonDocument::Indented)), Output::Result);
    // The user pressed Read or Write above: bring the whole pane into view, its
    // top first where it is taller than the page (ensureWidgetVisible would only
    // follow the text cursor).
    if (auto* area = findChild<QScrollArea*>(QStringLiteral("pageScrollArea"))) {
        // The pane's position is needed in the coordinates of the scrolled page, not of this
        // widget's visible part, because ensureVisible() works in those.
        const QRect pane(outputView->mapTo(area->widget(), QPoint(0, 0)), outputView->size());
        area->ensureVisible(pane.left(), pane.bottom(), 0, 0);
        // The later call wins when both ends do not fit. For a pane from 400 to 699 in a view 200
        // high, the first call scrolls to 499 and this one back to 400.
        area->ensureVisible(pane.left(), pane.top(), 0, 0);
    }
}

void ContractInteractionWidget::handleReadFinished(const CallOutcome& outcome, const QString& address)
{
    showCallResult(outcome, address, QStringLiteral("Read Failed"), QStringLiteral("Contract read failed."));
}

void ContractInteractionWidget::rememberContract(const QString& address)
{
    if (address.isEmpty())
        return;
    // The helper for recent recipients is used with the contracts' own settings key and limit.
    RecentRecipients::rememberIn(SettingsKeys::kRecentContracts, SettingsKeys::kMaxRecentContracts, address);
}

void ContractInteractionWidget::chooseRecentContract(int index)
{
    // The heading and an index of -1 both give an empty address, so a typed address is not wiped
    // by them.
    const QString address = recentCombo->itemData(index).toString();
    if (!address.isEmpty())
        addressEdit->setText(address);
}

void ContractInteractionWidget::refreshOnceAList()
{
    // Account signals go through this test, so one that brings no new list leaves the signer box
    // as it is.
    if (accountsSeen.isNew(engine))
        refreshWallets();
}
