/*
 * Keeps the wallet's accounts in one in-memory list and makes their keys and addresses by running
 * short Python scripts in child processes. A new account passes through generateKeypair and
 * deriveAddress, and joins the list only when both have given a result; an import runs a script
 * only if its address is missing. Both scripts go through runPythonInline, which blocks the
 * calling thread until the child ends or its time is up. Loading and saving move the whole list to
 * and from a pair of JSON values and emit no signal, whereas adding or changing a single account
 * does.
 */
#include "AccountManager.h"

#include "CoreLogging.h"
#include "QuorvelWalletBackend.h"

#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QJsonValue>
#include <QProcess>
#include <QRegularExpression>
#include <QUuid>

#include <openssl/crypto.h>

namespace {

// All in milliseconds, and all spent blocking the caller. At worst createAccount waits 5 + 15
// seconds for the keys and 5 + 10 for the address, plus half a second for a kill.
constexpr int kStartTimeoutMs = 5000;
constexpr int kKillWaitMs = 500;
constexpr int kKeygenTimeoutMs = 15000;
constexpr int kAddressTimeoutMs = 10000;

// OPENSSL_cleanse is used because a compiler may drop a plain overwrite of memory about to be
// freed. The array must be the sole holder of its buffer: data() detaches a shared one, and the
// wipe would then reach just the new copy.
void wipeBytes(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

// Overwrites the characters before letting go of them, as clear() by itself releases the buffer
// with its contents in place.
void wipeText(QString& text)
{
    if (!text.isEmpty())
        text.fill(QChar(u'\0'));
    text.clear();
}

QString newAccountId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Key material from the script must be whole hexadecimal bytes; anything else
// would be decoded silently into different bytes.
bool decodeKeyHex(const QString& text, QByteArray& out)
{
    // "0aff" passes and gives two bytes; "0af" (odd length) and "zz" are refused. Empty text
    // passes as zero bytes, so generateKeypair checks for empty keys itself.
    static const QRegularExpression hexPairs(QStringLiteral("^(?:[0-9a-fA-F]{2})*$"));
    if (!hexPairs.match(text).hasMatch())
        return false;
    QByteArray latin = text.toLatin1();
    out = QByteArray::fromHex(latin);
    wipeBytes(latin);
    return true;
}

// Runs the code with "python -c" and hands back its standard output. On false, output is left as
// the caller passed it.
bool runPythonInline(const QString& code, int timeoutMs, QByteArray& output)
{
    const QString python = QuorvelWalletBackend::findPythonInterpreter();
    if (python.isEmpty()) {
        qCWarning(lcCore) << "No Python interpreter found for the Quorvel wallet backend";
        return false;
    }
    const QString root = QuorvelWalletBackend::findRepoRoot();

    QProcess process;
    process.setProcessEnvironment(
        QuorvelWalletBackend::pythonChildEnvironment(QProcessEnvironment::systemEnvironment(), root));
    process.setWorkingDirectory(QuorvelWalletBackend::pythonWorkingDirectory(root));
    // Keeps warnings that Python writes to standard error out of the text the callers parse.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(python, { QStringLiteral("-c"), code });
    if (!process.waitForStarted(kStartTimeoutMs)) {
        qCWarning(lcCore) << "Failed to start Python process:" << python << process.errorString();
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(kKillWaitMs);
        }
        return false;
    }
    // Ends the child's standard input, so a script that reads from it gets end of file instead of
    // hanging until the timeout.
    process.closeWriteChannel();

    // A negative limit would make waitForFinished() wait forever, hence qMax. It also returns
    // false for a process that has already ended, so the state tells a real timeout from a quick
    // exit.
    if (!process.waitForFinished(qMax(0, timeoutMs)) && process.state() != QProcess::NotRunning) {
        qCWarning(lcCore) << "Python process timeout";
        process.kill();
        process.waitForFinished(kKillWaitMs);
        return false;
    }
    // Covers a crash as well as an uncaught Python exception, which ends the interpreter with exit
    // code 1.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qCWarning(lcCore) << "Python process failed:" << process.readAllStandardError();
        return false;
    }
    output = process.readAllStandardOutput();
    return true;
}

} // namespace

AccountManager::AccountManager(QObject* parent)
    : QObject(parent)
{
}

AccountManager::~AccountManager()
{
    for (WalletAccount& account : accounts)
        account.clearSecrets();
}

// Returns a copy, so changing it does not touch the list. An unknown id gives a
// default-constructed account.
WalletAccount AccountManager::getAccount(const QString& accountId) const
{
    for (const WalletAccount& account : accounts) {
        if (account.accountId == accountId)
            return account;
    }
    return WalletAccount();
}

QList<WalletAccount> AccountManager::listAccounts() const
{
    return accounts;
}

// The name generateKeypair puts into its script, for example 4099 gives ml_dsa_65. An unknown id
// gives an empty string, which stops key generation before a process is started. A new name must
// use just a-z, 0-9 and underscore to pass the check there.
QString AccountManager::algIdToName(int algId) const
{
    switch (algId) {
    case 4097:
        return QStringLiteral("dilithium3");
    case 4098:
        return QStringLiteral("sphincs_shake_128s");
    case 4099:
        return QStringLiteral("ml_dsa_65");
    default:
        return QString();
    }
}

bool AccountManager::renameAccount(const QString& accountId, const QString& label)
{
    for (WalletAccount& account : accounts) {
        if (account.accountId == accountId) {
            account.label = label;
            emit accountUpdated(account);
            return true;
        }
    }
    return false;
}

void AccountManager::updateLastUsed(const QString& accountId)
{
    for (WalletAccount& account : accounts) {
        if (account.accountId == accountId) {
            account.lastUsedAt = QDateTime::currentDateTimeUtc();
            emit accountUpdated(account);
            return;
        }
    }
}

// Signals go out in list order while the loop is still walking the list, so a directly connected
// slot must not add or remove accounts. If the new default stands before the old one, the first
// signal comes while both are marked.
WalletAccount AccountManager::setDefault(const QString& accountId)
{
    WalletAccount chosen;
    for (WalletAccount& account : accounts) {
        if (account.accountId == accountId) {
            account.isDefault = true;
            chosen = account;
            emit accountUpdated(account);
        } else if (account.isDefault) {
            account.isDefault = false;
            emit accountUpdated(account);
        }
    }
    return chosen;
}

// Secrets are cleared while the elements still exist; afterwards the list no longer leads to them.
void AccountManager::clearAccounts()
{
    for (WalletAccount& account : accounts)
        account.clearSecrets();
    accounts.clear();
}

// Gives each account in two forms, in list order: one inside the document that fromSecretJson can
// read back, one in the public array. loadAccounts needs both and pairs them by account_id.
void AccountManager::saveAccounts(QByteArray& accountsDocument, QJsonArray& publicAccounts)
{
    publicAccounts = QJsonArray();
    QJsonArray secretForms;
    for (const WalletAccount& account : accounts) {
        secretForms.append(account.toSecretJson());
        publicAccounts.append(account.toPublicJson());
    }
    QJsonObject document;
    document.insert(QStringLiteral("accounts"), secretForms);
    document.insert(QStringLiteral("master_seed"), QJsonValue(QJsonValue::Null));
    document.insert(QStringLiteral("address_book_notes"), QJsonObject());
    accountsDocument = QJsonDocument(document).toJson(QJsonDocument::Compact);
}

void AccountManager::loadAccounts(const QByteArray& accountsDocument, const QJsonArray& publicAccounts)
{
    // Done before parsing, so a document that is not a JSON object leaves an empty list, not the
    // previous accounts.
    clearAccounts();
    const QJsonDocument parsed = QJsonDocument::fromJson(accountsDocument);
    if (!parsed.isObject())
        return;

    // An index by id, so the two inputs may be in different orders. If an id occurs twice, the
    // later entry replaces the earlier one.
    QHash<QString, QJsonObject> publicById;
    for (const QJsonValue& value : publicAccounts) {
        const QJsonObject entry = value.toObject();
        publicById.insert(entry.value(QStringLiteral("account_id")).toString(), entry);
    }

    // This array decides which accounts exist and in what order: a public entry without a partner
    // here is ignored, and a missing "accounts" key gives no accounts.
    const QJsonArray secretForms = parsed.object().value(QStringLiteral("accounts")).toArray();
    for (const QJsonValue& value : secretForms) {
        const QJsonObject secretForm = value.toObject();
        WalletAccount account = WalletAccount::fromSecretJson(secretForm);
        const auto it = publicById.constFind(secretForm.value(QStringLiteral("account_id")).toString());
        // For an account with a public entry, these five fields come from that entry and override
        // the secret form; without one, the secret form's values stand.
        if (it != publicById.constEnd()) {
            account.accountId = it->value(QStringLiteral("account_id")).toString();
            account.label = it->value(QStringLiteral("label")).toString();
            account.address = it->value(QStringLiteral("address")).toString();
            account.createdAt = QDateTime::fromString(it->value(QStringLiteral("created_at")).toString(), Qt::ISODate);
            account.lastUsedAt =
                QDateTime::fromString(it->value(QStringLiteral("last_used_at")).toString(), Qt::ISODate);
        }
        accounts.append(account);
    }
}

QString AccountManager::deriveAddress(const QByteArray& publicKey, int algId)
{
    // The hex text goes inside a quoted literal of the script, so nothing but 0-9 and a-f may get
    // through.
    static const QRegularExpression lowerHex(QStringLiteral("^[0-9a-f]*$"));
    const QString hex = QString::fromLatin1(publicKey.toHex());
    if (!lowerHex.match(hex).hasMatch()) {
        qCWarning(lcCore) << "Invalid public key hex encoding";
        return QString();
    }
    // Key bytes 0a ff with id 4099 become bytes.fromhex('0aff'), 4099. Chaining arg() works here
    // because the hex text cannot contain a % that the second call would take for a placeholder.
    const QString code =
        QStringLiteral("from pq.py.address import address_from_pubkey; print(address_from_pubkey(bytes.fromhex('%1'), %2))")
            .arg(hex)
            .arg(algId);
    QByteArray output;
    if (!runPythonInline(code, kAddressTimeoutMs, output)) {
        qCWarning(lcCore) << "Python address derivation failed";
        return QString();
    }
    // trimmed() removes the newline that print adds. An empty result means failure to
    // createAccount.
    return QString::fromUtf8(output).trimmed();
}

// Fills in what the JSON lacks, and creation time has to come first because last use falls back to
// it. If deriving the address fails, the account is still added, with an empty address.
WalletAccount AccountManager::importAccount(const QJsonObject& json)
{
    WalletAccount account = WalletAccount::fromSecretJson(json);
    if (account.accountId.isEmpty())
        account.accountId = newAccountId();
    if (account.createdAt.isNull())
        account.createdAt = QDateTime::currentDateTimeUtc();
    if (account.lastUsedAt.isNull())
        account.lastUsedAt = account.createdAt;
    if (account.address.isEmpty() && !account.publicKey.isEmpty())
        account.address = deriveAddress(account.publicKey, account.algId);
    // Tested before the append, so the first account in an empty list becomes the default,
    // whatever the JSON said.
    account.isDefault = accounts.isEmpty();
    accounts.append(account);
    emit accountAdded(account);
    return account;
}

// Returns true only with both keys decoded and non-empty. Failures up to the parsing of the output
// leave the caller's arrays untouched; later ones empty them or leave at least one empty.
bool AccountManager::generateKeypair(int algId, QByteArray& publicKey, QByteArray& secretKey)
{
    static const QRegularExpression safeName(QStringLiteral("^[a-z0-9_]+$"));
    const QString name = algIdToName(algId);
    if (name.isEmpty())
        return false;
    // The name goes inside a quoted literal of the script.
    if (!safeName.match(name).hasMatch()) {
        qCWarning(lcCore) << "Invalid algorithm name:" << name;
        return false;
    }
    const QString code = QStringLiteral(
                             "from pq.py.keygen import keygen_sig; import json; kp = keygen_sig('%1'); "
                             "print(json.dumps({'public_key': kp.public_key.hex(), 'secret_key': kp.secret_key.hex()}))")
                             .arg(name);
    QByteArray output;
    if (!runPythonInline(code, kKeygenTimeoutMs, output)) {
        qCWarning(lcCore) << "Python keygen failed";
        return false;
    }

    const QJsonDocument parsed = QJsonDocument::fromJson(output);
    // The output holds the secret key as text, so it is wiped as soon as it is parsed, ahead of
    // the early return below.
    wipeBytes(output);
    if (!parsed.isObject()) {
        qCWarning(lcCore) << "Invalid keygen output:";
        return false;
    }
    const QJsonObject keys = parsed.object();
    QString publicHex = keys.value(QStringLiteral("public_key")).toString();
    QString secretHex = keys.value(QStringLiteral("secret_key")).toString();
    publicKey.clear();
    wipeBytes(secretKey);
    // A bad public key skips decoding the secret one. The hex text of the secret is wiped on the
    // next line in either case, before the result is looked at.
    const bool readable = decodeKeyHex(publicHex, publicKey) && decodeKeyHex(secretHex, secretKey);
    wipeText(secretHex);
    publicHex.clear();
    if (!readable) {
        qCWarning(lcCore) << "Invalid keygen output:";
        publicKey.clear();
        wipeBytes(secretKey);
        return false;
    }
    return !publicKey.isEmpty() && !secretKey.isEmpty();
}

// The account stays local until it has keys and an address. On failure its secrets are cleared, a
// default-constructed account is returned, the list is unchanged and no signal is sent.
WalletAccount AccountManager::createAccount(const QString& label, int algId)
{
    WalletAccount account;
    account.accountId = newAccountId();
    account.label = label;
    account.algId = algId;
    account.algName = algIdToName(algId);
    account.createdAt = QDateTime::currentDateTimeUtc();
    account.lastUsedAt = account.createdAt;
    account.isDefault = accounts.isEmpty();

    if (!generateKeypair(algId, account.publicKey, account.secretKey)) {
        qCWarning(lcCore) << "Failed to generate keypair for algorithm" << algId;
        account.clearSecrets();
        return WalletAccount();
    }
    account.address = deriveAddress(account.publicKey, algId);
    if (account.address.isEmpty()) {
        qCWarning(lcCore) << "Failed to derive address";
        account.clearSecrets();
        return WalletAccount();
    }
    accounts.append(account);
    emit accountAdded(account);
    return account;
}
