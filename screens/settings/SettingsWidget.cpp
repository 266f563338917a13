/*
 * Moves the wallet preferences and the transfer password switches between three places: the form's
 * widgets, the QSettings store and a JSON file. Free functions build the group boxes and read
 * stored or imported values; the constructor creates the widgets first and then loads the store
 * into them. Edits, Restore Defaults and Import change only the form, which is mirrored as JSON in
 * a read-only view, and Export writes that view out. Save checks the form, asks for the password
 * when a stored switch goes off, writes the store and emits settingsApplied. Setting or clearing
 * the transfer password takes effect at once, without Save.
 */
#include "SettingsWidget.h"

#include "Prompt.h"
#include "RpcSettings.h"
#include "SafeNumbers.h"
#include "ScrollPage.h"
#include "SettingsKeys.h"
#include "UserFileWriter.h"
#include "WalletSecuritySettings.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace {

// Milliseconds. These bounds set the spin boxes' ranges and also limit what an import accepts.
// Keep both uses on the same constants: a spin box clamps silently, so a wider import check would
// let a file's value change on its way into the form.
constexpr int kPollMin = 1000;
constexpr int kPollMax = 600000;
constexpr int kTimeoutMin = 1000;
constexpr int kTimeoutMax = 120000;
constexpr int kSpinStep = 1000;
constexpr int kMinPasswordLength = WalletSecuritySettings::kMinimumPasswordLength;

// Key names of the JSON form, shared by updateEffectiveConfig(), which writes them, and
// readImportedSettings(), which looks them up. That is what lets an exported file be imported
// again. After a rename, files with the old name would still load, but the value would count as
// absent and fall back to its default. The store has its own names in SettingsKeys.
const QLatin1String kKeyExplorer("explorerUrl");
const QLatin1String kKeyPoll("pollIntervalMs");
const QLatin1String kKeyTimeout("timeoutMs");
const QLatin1String kKeyRequire("requireTransferPasswordForSend");
const QLatin1String kKeyEncryption("walletEncryptionEnabled");

// The step only governs the arrows and the wheel; values in between, such as 1500, can still be
// typed. The object name is what findChild() looks up, as the layout test does with
// "pollIntervalSpin", so renaming it breaks such lookups.
QSpinBox* makeSpin(QWidget* parent, const char* name, int minimum, int maximum)
{
    auto* spin = new QSpinBox(parent);
    spin->setObjectName(QLatin1String(name));
    spin->setRange(minimum, maximum);
    spin->setSingleStep(kSpinStep);
    return spin;
}

// Mouse selection is switched on so that a path or endpoint can be copied although it cannot be
// edited.
QLabel* makeSelectableLabel(QWidget* parent, const char* name, const QString& text = QString())
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QPushButton* makeButton(QWidget* parent, const char* name, const QString& text)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    return button;
}

// Like the two builders below, it hands its widgets back through references to the caller's
// pointers, while Qt's parent chain (widget, box, parent) owns and deletes them. The network name
// shown is a literal of its own, separate from canonicalNetwork(), which goes into the JSON and
// the store.
QGroupBox* buildNetworkBox(QWidget* parent, QLabel*& network, QLabel*& endpoint)
{
    auto* box = new QGroupBox(QStringLiteral("Hosted Network"), parent);
    auto* form = new QFormLayout(box);
    network = makeSelectableLabel(box, "networkLabel", QStringLiteral("Quorvel Mainnet"));
    endpoint = makeSelectableLabel(box, "rpcEndpointLabel", RpcSettings::canonicalRpcUrl());
    form->addRow(QStringLiteral("Network:"), network);
    form->addRow(QStringLiteral("RPC Endpoint:"), endpoint);
    return box;
}

// Creates the fields without their values; load() fills them in, and setStorePaths() replaces the
// two path labels later.
QGroupBox* buildPreferencesBox(QWidget* parent, QLineEdit*& explorer, QSpinBox*& poll, QSpinBox*& timeout,
                               QLabel*& walletFile, QLabel*& dataDir)
{
    auto* box = new QGroupBox(QStringLiteral("Wallet Preferences"), parent);
    auto* form = new QFormLayout(box);
    explorer = new QLineEdit(box);
    explorer->setObjectName(QStringLiteral("explorerUrlEdit"));
    explorer->setPlaceholderText(QStringLiteral("Optional explorer base URL"));
    poll = makeSpin(box, "pollIntervalSpin", kPollMin, kPollMax);
    timeout = makeSpin(box, "timeoutSpin", kTimeoutMin, kTimeoutMax);
    walletFile = makeSelectableLabel(box, "walletFileLabel");
    dataDir = makeSelectableLabel(box, "dataDirLabel");
    form->addRow(QStringLiteral("Explorer URL:"), explorer);
    form->addRow(QStringLiteral("Balance Polling (ms):"), poll);
    form->addRow(QStringLiteral("RPC Timeout (ms):"), timeout);
    form->addRow(QStringLiteral("Wallet File:"), walletFile);
    form->addRow(QStringLiteral("Data Directory:"), dataDir);
    return box;
}

// Leaves the status line empty and both switches off. What they show depends on whether a transfer
// password exists, which load() and refreshSecurityState() find out.
QGroupBox* buildSecurityBox(QWidget* parent, QLabel*& status, QPushButton*& setPassword, QPushButton*& clearPassword,
                            QCheckBox*& require, QCheckBox*& encryption)
{
    auto* box = new QGroupBox(QStringLiteral("Security"), parent);
    auto* layout = new QVBoxLayout(box);
    status = new QLabel(box);
    status->setObjectName(QStringLiteral("securityStatusLabel"));
    status->setStyleSheet(QStringLiteral("color: #555;"));
    layout->addWidget(status);
    auto* passwordRow = new QHBoxLayout;
    setPassword = makeButton(box, "setPasswordButton", QStringLiteral("Set Transfer Password"));
    clearPassword = makeButton(box, "clearPasswordButton", QStringLiteral("Clear Transfer Password"));
    passwordRow->addWidget(setPassword);
    passwordRow->addWidget(clearPassword);
    passwordRow->addStretch();
    layout->addLayout(passwordRow);
    require = new QCheckBox(QStringLiteral("Require transfer password for sending QVL"), box);
    require->setObjectName(QStringLiteral("requirePasswordCheck"));
    encryption = new QCheckBox(QStringLiteral("Encrypt wallet setting (lock wallet access with transfer password)"), box);
    encryption->setObjectName(QStringLiteral("encryptionCheck"));
    layout->addWidget(require);
    layout->addWidget(encryption);
    auto* note = new QLabel(QStringLiteral("This setting protects wallet access in the app and keeps the canonical "
                                           "wallets.json format unchanged."),
                            box);
    note->setObjectName(QStringLiteral("securityNote"));
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color: #666; font-size: 11px;"));
    layout->addWidget(note);
    return box;
}

// Opens the store anew on each call, so the answer is the saved state and not what the form shows;
// authorizeSwitchOff() depends on that difference. A missing key reads as off. For a value held as
// text, QVariant takes "false", "0" and empty text as off and other text as on.
bool storedBool(const QLatin1String& key)
{
    return QSettings().value(key, false).toBool();
}

// A stored int, `defaultValue` when absent. Text that is not a whole int reads
// as 0, also text that Qt's conversion would cut at an embedded NUL.
int storedInt(const QSettings& settings, const QLatin1String& key, int defaultValue)
{
    if (!settings.contains(key))
        return defaultValue;
    const std::optional<qint64> value = SafeNumbers::textToInt64(settings.value(key).toString(), false);
    // The range is tested before the cast, so 3000000000, which fits qint64 but not int, gives 0
    // and not a wrapped number. In load() the spin box then raises that 0 to its minimum, 1000.
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(*value);
}

// The values a settings file brings; a key that is present must have the
// right type and range, or the whole file is refused.
struct ImportedSettings
{
    // The initial values stand for keys the file lacks, and they are the defaults, not what the
    // form holds. Importing an empty object {} therefore clears the explorer URL, puts both
    // intervals back to their defaults and unticks both switches.
    QString explorerUrl;
    int pollIntervalMs = SettingsKeys::kDefaultPollIntervalMs;
    int timeoutMs = SettingsKeys::kDefaultTimeoutMs;
    bool requirePassword = false;
    bool encryption = false;
};

// Returns true for an absent key and leaves *out as it was, so the caller must fill in the default
// beforehand. On false, *error holds a message fit to show the user.
bool readWhole(const QJsonObject& object, QLatin1String key, int minimum, int maximum, int* out, QString* error)
{
    if (!object.contains(key))
        return true;
    const QJsonValue value = object.value(key);
    const double number = value.toDouble();
    if (!value.isDouble() || std::floor(number) != number || number < minimum || number > maximum) {
        *error = QStringLiteral("The setting \"%1\" must be a whole number from %2 to %3.")
                     .arg(key).arg(minimum).arg(maximum);
        return false;
    }
    *out = static_cast<int>(number);
    return true;
}

// Strict about the type: 1 or "true" is refused, not converted. An absent key leaves *out
// unchanged.
bool readBool(const QJsonObject& object, QLatin1String key, bool* out, QString* error)
{
    if (!object.contains(key))
        return true;
    if (!object.value(key).isBool()) {
        *error = QStringLiteral("The setting \"%1\" must be true or false.").arg(key);
        return false;
    }
    *out = object.value(key).toBool();
    return true;
}

// Stops at the first bad setting, so *error names just that one, and *out may then be partly
// filled; the caller must not use it after false. Other keys, such as the network or walletFile
// that an export contains, are ignored. The explorer text is only checked to be a string here;
// validate() judges it as a URL on Save.
bool readImportedSettings(const QJsonObject& object, ImportedSettings* out, QString* error)
{
    if (object.contains(kKeyExplorer)) {
        if (!object.value(kKeyExplorer).isString()) {
            *error = QStringLiteral("The setting \"%1\" must be text.").arg(kKeyExplorer);
            return false;
        }
        out->explorerUrl = object.value(kKeyExplorer).toString();
    }
    return readWhole(object, kKeyPoll, kPollMin, kPollMax, &out->pollIntervalMs, error)
        && readWhole(object, kKeyTimeout, kTimeoutMin, kTimeoutMax, &out->timeoutMs, error)
        && readBool(object, kKeyRequire, &out->requirePassword, error)
        && readBool(object, kKeyEncryption, &out->encryption, error);
}

void warn(QWidget* parent, const QString& title, const QString& text)
{
    Prompt::current()->warning(parent, title, text, QMessageBox::Ok);
}

} // namespace

SettingsWidget::SettingsWidget(const QString& walletFile, const QString& dataDir, QWidget* parent)
    : QWidget(parent)
    , walletFile(walletFile)
    , dataDir(dataDir)
{
    // The order matters: load() writes into widgets that setupUi() creates, and its changes
    // already reach updateEffectiveConfig() through the connections made there.
    setupUi();
    load();
}

SettingsWidget::~SettingsWidget() = default;

void SettingsWidget::setStorePaths(const QString& walletFile, const QString& dataDir)
{
    this->walletFile = walletFile;
    this->dataDir = dataDir;
    walletFileLabel->setText(walletFile);
    dataDirLabel->setText(dataDir);
    // Changing a label or a member emits no signal the JSON view listens to, so it has to be
    // rebuilt by hand.
    updateEffectiveConfig();
}

void SettingsWidget::setupUi()
{
    // The groups scroll when the tab is short (the connection banner takes its
    // share of the window); the button row below them stays in view.
    QVBoxLayout* layout = ScrollPage::wrap(this);
    layout->addWidget(buildNetworkBox(this, networkLabel, rpcEndpointLabel));
    layout->addWidget(buildPreferencesBox(this, explorerUrlEdit, pollIntervalSpin, timeoutSpin, walletFileLabel,
                                          dataDirLabel));
    layout->addWidget(buildSecurityBox(this, securityStatusLabel, setPasswordButton, clearPasswordButton,
                                       requirePasswordCheck, encryptionCheck));
    auto* configBox = new QGroupBox(QStringLiteral("Effective Config"), this);
    auto* configLayout = new QVBoxLayout(configBox);
    configView = new QPlainTextEdit(configBox);
    configView->setObjectName(QStringLiteral("configView"));
    configView->setReadOnly(true);
    configLayout->addWidget(configView);
    // The stretch factor of 1 gives spare height to the JSON view, while the other groups keep the
    // height they need.
    layout->addWidget(configBox, 1);

    auto* buttons = new QHBoxLayout;
    importButton = makeButton(this, "importButton", QStringLiteral("Import Settings"));
    exportButton = makeButton(this, "exportButton", QStringLiteral("Export Settings"));
    defaultsButton = makeButton(this, "defaultsButton", QStringLiteral("Restore Defaults"));
    saveButton = makeButton(this, "saveButton", QStringLiteral("Save"));
    buttons->addWidget(importButton);
    buttons->addWidget(exportButton);
    buttons->addStretch();
    buttons->addWidget(defaultsButton);
    buttons->addWidget(saveButton);
    // Added to the widget's own outer layout, not to the scrolled one that wrap() returned. The
    // cast is unchecked, so it relies on wrap() having installed a QVBoxLayout on this widget.
    static_cast<QVBoxLayout*>(this->layout())->addLayout(buttons);

    connect(saveButton, &QPushButton::clicked, this, &SettingsWidget::onSaveClicked);
    connect(defaultsButton, &QPushButton::clicked, this, &SettingsWidget::onDefaultsClicked);
    connect(exportButton, &QPushButton::clicked, this, &SettingsWidget::onExportClicked);
    connect(importButton, &QPushButton::clicked, this, &SettingsWidget::onImportClicked);
    connect(setPasswordButton, &QPushButton::clicked, this, &SettingsWidget::onSetTransferPasswordClicked);
    connect(clearPasswordButton, &QPushButton::clicked, this, &SettingsWidget::onClearTransferPasswordClicked);
    // From here on each change of a field rebuilds the JSON view. The slot reads all the fields
    // and configView, so these connections belong after every widget has been created. It takes no
    // arguments; Qt drops the ones the signals carry.
    connect(explorerUrlEdit, &QLineEdit::textChanged, this, &SettingsWidget::updateEffectiveConfig);
    connect(pollIntervalSpin, qOverload<int>(&QSpinBox::valueChanged), this, &SettingsWidget::updateEffectiveConfig);
    connect(timeoutSpin, qOverload<int>(&QSpinBox::valueChanged), this, &SettingsWidget::updateEffectiveConfig);
    connect(requirePasswordCheck, &QCheckBox::toggled, this, &SettingsWidget::updateEffectiveConfig);
    connect(encryptionCheck, &QCheckBox::toggled, this, &SettingsWidget::updateEffectiveConfig);
}

// Fills the form from the store. Numbers outside a spin box's range are clamped by setValue(): a
// stored 700000 for polling shows as 600000. The store itself is not corrected until the next
// Save.
void SettingsWidget::load()
{
    const QSettings settings;
    explorerUrlEdit->setText(settings.value(SettingsKeys::kExplorerUrl).toString());
    pollIntervalSpin->setValue(storedInt(settings, SettingsKeys::kPollIntervalMs, SettingsKeys::kDefaultPollIntervalMs));
    timeoutSpin->setValue(storedInt(settings, SettingsKeys::kTimeoutMs, SettingsKeys::kDefaultTimeoutMs));
    walletFileLabel->setText(walletFile);
    dataDirLabel->setText(dataDir);
    const bool configured = WalletSecuritySettings::hasTransferPassword();
    // A switch means nothing without a password to ask for, so one stored as on is shown as off
    // when no password is configured.
    requirePasswordCheck->setChecked(configured && storedBool(SettingsKeys::kRequireTransferPassword));
    encryptionCheck->setChecked(configured && storedBool(SettingsKeys::kWalletEncryptionEnabled));
    refreshSecurityState();
    updateEffectiveConfig();
}

// Brings the status line, the Clear button and the switches into line with whether a password
// exists. It can untick switches but never ticks one, and it writes nothing to the store. Call it
// after anything that may have changed the password or ticked a switch.
void SettingsWidget::refreshSecurityState()
{
    const bool configured = WalletSecuritySettings::hasTransferPassword();
    securityStatusLabel->setText(configured ? QStringLiteral("Transfer password: configured")
                                            : QStringLiteral("Transfer password: not configured"));
    clearPasswordButton->setEnabled(configured);
    setPasswordButton->setEnabled(true);
    if (!configured) {
        requirePasswordCheck->setChecked(false);
        encryptionCheck->setChecked(false);
    }
}

// Builds the JSON from the form, not from the store, so edits appear before they are saved. The
// explorer text is trimmed just as Save trims it. No password goes in, which matters because
// Export writes this text to a file.
void SettingsWidget::updateEffectiveConfig()
{
    QJsonObject config;
    config.insert(QStringLiteral("network"), RpcSettings::canonicalNetwork());
    config.insert(QStringLiteral("chainId"), RpcSettings::canonicalChainId());
    config.insert(QStringLiteral("rpcUrl"), RpcSettings::canonicalRpcUrl());
    config.insert(kKeyExplorer, explorerUrlEdit->text().trimmed());
    config.insert(kKeyPoll, pollIntervalSpin->value());
    config.insert(kKeyTimeout, timeoutSpin->value());
    config.insert(kKeyRequire, requirePasswordCheck->isChecked());
    config.insert(kKeyEncryption, encryptionCheck->isChecked());
    config.insert(QStringLiteral("walletFile"), walletFile);
    config.insert(QStringLiteral("dataDir"), dataDir);
    configView->setPlainText(QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Indented)));
}

// Checks the form without changing it; error is set only when the result is false. The spin boxes
// need no check, since they cannot hold a value out of range.
bool SettingsWidget::validate(QString& error) const
{
    const QString explorer = explorerUrlEdit->text().trimmed();
    if (!explorer.isEmpty()) {
        const QUrl url = QUrl::fromUserInput(explorer, QString());
        if (!url.isValid() || url.scheme().isEmpty() || url.host(QUrl::FullyDecoded).isEmpty()) {
            error = QStringLiteral("Explorer URL is invalid.");
            return false;
        }
    }
    if ((requirePasswordCheck->isChecked() || encryptionCheck->isChecked())
        && !WalletSecuritySettings::hasTransferPassword()) {
        error = QStringLiteral("Set a transfer password before enabling send protection or wallet encryption.");
        return false;
    }
    return true;
}

QString SettingsWidget::askPassword(const QString& title, const QString& label, bool* ok)
{
    return Prompt::current()->getText(this, title, label, QLineEdit::Password, QString(), ok);
}

// The current transfer password, asked for and checked; false when cancelled
// or wrong (the refusal is shown here).
bool SettingsWidget::checkCurrentPassword(const QString& title)
{
    bool ok = false;
    const QString entry = askPassword(title, QStringLiteral("Enter current transfer password:"), &ok);
    // Cancelling ends quietly, without a warning. It is told by ok and not by an empty entry, so
    // an empty entry that was confirmed still goes through the password check.
    if (!ok)
        return false;
    if (!WalletSecuritySettings::verifyTransferPassword(entry)) {
        warn(this, QStringLiteral("Authorization Failed"), QStringLiteral("Current transfer password is incorrect."));
        return false;
    }
    return true;
}

// A stored switch is turned off only by someone who knows the password;
// otherwise Restore Defaults or an imported file would undo protection.
bool SettingsWidget::authorizeSwitchOff()
{
    // With no password there is nothing to compare an entry with, so the change goes through.
    if (!WalletSecuritySettings::hasTransferPassword())
        return true;
    // Compares the store with the form, so it makes no difference whether the user, Restore
    // Defaults or an import cleared the box. Stored on and now unticked asks for the password;
    // stored off and now ticked does not. When both switches go off, one prompt covers them.
    const bool requireOff = storedBool(SettingsKeys::kRequireTransferPassword) && !requirePasswordCheck->isChecked();
    const bool encryptionOff = storedBool(SettingsKeys::kWalletEncryptionEnabled) && !encryptionCheck->isChecked();
    if (!requireOff && !encryptionOff)
        return true;
    return checkCurrentPassword(QStringLiteral("Turn Off Protection"));
}

void SettingsWidget::onSaveClicked()
{
    QString error;
    // Validation comes first, so nobody is asked for a password for a form that would then be
    // refused. Nothing has been written at this point, and either early return leaves the store as
    // it was.
    if (!validate(error)) {
        warn(this, QStringLiteral("Invalid Settings"), error);
        return;
    }
    if (!authorizeSwitchOff())
        return;

    const QString explorer = explorerUrlEdit->text().trimmed();
    QSettings settings;
    settings.setValue(SettingsKeys::kNetwork, RpcSettings::canonicalNetwork());
    settings.setValue(SettingsKeys::kChainId, RpcSettings::canonicalChainId());
    settings.setValue(SettingsKeys::kExplorerUrl, explorer);
    settings.setValue(SettingsKeys::kPollIntervalMs, pollIntervalSpin->value());
    settings.setValue(SettingsKeys::kTimeoutMs, timeoutSpin->value());
    // Pending changes are flushed in stages: the preferences first, then the send switch, then the
    // encryption switch.
    settings.sync();
    settings.setValue(SettingsKeys::kRequireTransferPassword, requirePasswordCheck->isChecked());
    settings.sync();
    settings.setValue(SettingsKeys::kWalletEncryptionEnabled, encryptionCheck->isChecked());
    settings.sync();

    // Emitted after the store has been written, so a receiver that reads the settings finds the
    // new values. It carries the trimmed explorer text and the two intervals; the switches are not
    // part of it.
    emit settingsApplied(explorer, pollIntervalSpin->value(), timeoutSpin->value());
    refreshSecurityState();
    updateEffectiveConfig();
}

// Resets the form only. The store keeps its values until Save, and there authorizeSwitchOff() asks
// for the password if a stored switch would go off.
void SettingsWidget::onDefaultsClicked()
{
    explorerUrlEdit->clear();
    pollIntervalSpin->setValue(SettingsKeys::kDefaultPollIntervalMs);
    timeoutSpin->setValue(SettingsKeys::kDefaultTimeoutMs);
    requirePasswordCheck->setChecked(false);
    encryptionCheck->setChecked(false);
    // Setting a field to the value it already has emits no signal, so the view is rebuilt here
    // whatever changed.
    updateEffectiveConfig();
}

void SettingsWidget::onExportClicked()
{
    const QString path = Prompt::current()->getSaveFileName(
        this, QStringLiteral("Export Settings"), QDir::home().filePath(QStringLiteral("quorvel-wallet-settings.json")),
        QStringLiteral("JSON Files (*.json)"));
    if (path.isEmpty())
        return;
    // The export is taken from the view's text, so the file matches what is on screen, including
    // unsaved edits and the wallet and data paths.
    const QJsonDocument config = QJsonDocument::fromJson(configView->toPlainText().toUtf8());
    QString error;
    if (!UserFileWriter::write(path, config.toJson(QJsonDocument::Indented), walletFile, UserFileWriter::Kind::Plain,
                               &error)) {
        warn(this, QStringLiteral("Export Failed"),
             QStringLiteral("Unable to write the selected settings file.\n\n%1").arg(error));
        return;
    }
    Prompt::current()->information(this, QStringLiteral("Export Successful"),
                                   QStringLiteral("Settings exported to:\n%1").arg(UserFileWriter::writtenPath(path)));
}

// Loads a file into the form for the user to look over; nothing is stored until Save, where
// validate() and authorizeSwitchOff() apply as for edits by hand.
void SettingsWidget::onImportClicked()
{
    const QString path = Prompt::current()->getOpenFileName(this, QStringLiteral("Import Settings"), QDir::homePath(),
                                                            QStringLiteral("JSON Files (*.json)"));
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        warn(this, QStringLiteral("Import Failed"), QStringLiteral("Unable to read the selected settings file."));
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // Valid JSON whose top level is not an object, such as [1, 2], is refused with the same
    // message, since settings are looked up by key.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        warn(this, QStringLiteral("Import Failed"), QStringLiteral("The selected file is not valid JSON."));
        return;
    }
    ImportedSettings imported;
    QString error;
    if (!readImportedSettings(document.object(), &imported, &error)) {
        warn(this, QStringLiteral("Import Failed"), error);
        return;
    }
    // Reached only once every setting in the file has been accepted, so a refused file leaves the
    // form untouched.
    explorerUrlEdit->setText(imported.explorerUrl);
    pollIntervalSpin->setValue(imported.pollIntervalMs);
    timeoutSpin->setValue(imported.timeoutMs);
    requirePasswordCheck->setChecked(imported.requirePassword);
    encryptionCheck->setChecked(imported.encryption);
    // Must follow the two setChecked() calls: if the file turns a switch on but no transfer
    // password is configured, this unticks it again.
    refreshSecurityState();
    updateEffectiveConfig();
}

// Sets a first password or replaces the present one. The store is touched only after the current
// password, the length and the confirmation have all passed, so leaving at an earlier step keeps
// the old password. The switches are not turned on by it; they still need a tick and Save.
void SettingsWidget::onSetTransferPasswordClicked()
{
    const QString title = QStringLiteral("Set Transfer Password");
    if (WalletSecuritySettings::hasTransferPassword() && !checkCurrentPassword(title))
        return;
    bool ok = false;
    const QString password =
        askPassword(title, QStringLiteral("Enter a transfer password (%1+ characters):").arg(kMinPasswordLength), &ok);
    if (!ok)
        return;
    // size() counts UTF-16 units, so a character outside the basic plane, such as many emoji,
    // counts as two. The entry is not trimmed: spaces count and become part of the password.
    if (password.size() < kMinPasswordLength) {
        warn(this, QStringLiteral("Weak Password"),
             QStringLiteral("Transfer password must be at least %1 characters.").arg(kMinPasswordLength));
        return;
    }
    const QString confirmation = askPassword(QStringLiteral("Confirm Transfer Password"),
                                             QStringLiteral("Re-enter the transfer password:"), &ok);
    if (!ok)
        return;
    if (confirmation != password) {
        warn(this, QStringLiteral("Password Mismatch"), QStringLiteral("The two password entries do not match."));
        return;
    }
    if (!WalletSecuritySettings::storeTransferPassword(password)) {
        warn(this, QStringLiteral("Password Error"), QStringLiteral("Failed to save transfer password."));
        return;
    }
    Prompt::current()->information(this, QStringLiteral("Password Saved"),
                                   QStringLiteral("Transfer password has been updated."), QMessageBox::Ok);
    refreshSecurityState();
    updateEffectiveConfig();
}

void SettingsWidget::onClearTransferPasswordClicked()
{
    if (!WalletSecuritySettings::hasTransferPassword()) {
        // The button is normally disabled in this state. Being here means the form is out of date,
        // so it is refreshed and nobody is asked for a password that does not exist.
        refreshSecurityState();
        return;
    }
    if (!checkCurrentPassword(QStringLiteral("Clear Transfer Password")))
        return;
    {
        // Both switches are stored as off before the password is removed, so the store never holds
        // a switch that demands a password already gone. The block ends the life of this QSettings
        // object before the password is cleared.
        QSettings settings;
        settings.setValue(SettingsKeys::kRequireTransferPassword, false);
        settings.setValue(SettingsKeys::kWalletEncryptionEnabled, false);
        settings.sync();
    }
    if (!WalletSecuritySettings::clearTransferPassword()) {
        warn(this, QStringLiteral("Password Error"), QStringLiteral("Failed to clear transfer password."));
        return;
    }
    // Brings the form into line with what was just stored, so a later Save does not meet ticked
    // switches without a password, which validate() refuses.
    requirePasswordCheck->setChecked(false);
    encryptionCheck->setChecked(false);
    Prompt::current()->information(this, QStringLiteral("Password Cleared"),
                                   QStringLiteral("Transfer password and security locks were removed."),
                                   QMessageBox::Ok);
    refreshSecurityState();
    updateEffectiveConfig();
}
