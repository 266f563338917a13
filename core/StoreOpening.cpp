/*
 * Opens the wallet store on a worker thread: it writes an empty store if there is none, looks for
 * a Python interpreter, then runs init_store and list_wallets side by side and keeps their
 * replies. start() must come first, since notifyWhenDone() and take() do nothing without a worker.
 * run() fills m_outcome without a lock, so take() and releaseOutcome() wait for the worker before
 * touching it. take() hands the result out once, and releaseOutcome() moves it to a pool thread to
 * be freed.
 */
#include "StoreOpening.h"

#include "OwnerOnlyFile.h"
#include "WalletEngine.h"
#include "WalletThreadPool.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QThread>
#include <QUuid>

#include <memory>
#include <utility>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

QByteArray emptyStoreText()
{
    // One reading serves both time fields, so a new store has equal created_at and updated_at.
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    QJsonObject skeleton;
    skeleton.insert(QStringLiteral("created_at"), now);
    skeleton.insert(QStringLiteral("default"), QJsonValue::Null);
    skeleton.insert(QStringLiteral("format"), QStringLiteral("quorvel.wallets"));
    skeleton.insert(QStringLiteral("updated_at"), now);
    skeleton.insert(QStringLiteral("version"), 2);
    skeleton.insert(QStringLiteral("wallets"), QJsonArray());
    QByteArray text = QJsonDocument(skeleton).toJson(QJsonDocument::Indented);
    if (!text.endsWith('\n'))
        text.append('\n');
    return text;
}

// Which file the path names and its size and change times, to the nanosecond: every
// writer of the store replaces it with a new file, and an in-place write moves the times.
struct Fingerprint
{
    bool valid = false;
    qint64 device = 0;
    qint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;

    // Two invalid prints compare unequal, so a failed stat never passes for an unchanged store.
    bool operator==(const Fingerprint& other) const
    {
        return valid && other.valid && device == other.device && inode == other.inode && size == other.size
            && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
    }
};

Fingerprint fingerprintOf(const QString& path)
{
    Fingerprint print;
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return print;
    print.valid = true;
    print.device = qint64(info.st_dev);
    print.inode = qint64(info.st_ino);
    print.size = qint64(info.st_size);
    print.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    print.changedNs = qint64(info.st_ctim.tv_sec) * 1000000000LL + info.st_ctim.tv_nsec;
#else
    Q_UNUSED(path);  // no such identity here: the listing is always taken again
#endif
    return print;
}

bool replySucceeded(const QJsonObject& reply)
{
    return reply.value(QStringLiteral("ok")).toBool();
}

} // namespace

StoreOpening::StoreOpening(const QString& walletsPath, const QString& rpcUrl, const QString& explorerUrl)
    : m_walletFile(QFileInfo(walletsPath).absoluteFilePath())
{
    m_backend.setWalletFile(m_walletFile);
    m_backend.setRpcUrl(rpcUrl);
    m_backend.setExplorerUrl(explorerUrl);
}

StoreOpening::~StoreOpening()
{
    // The worker uses this object through its captured pointer, so it must end before the members
    // go. This can block for as long as the store operations run.
    if (m_worker) {
        m_worker->wait();
        delete m_worker;
    }
}

void StoreOpening::start()
{
    // The worker is kept after it ends, so one object runs the opening only once.
    if (m_worker)
        return;
    m_worker = QThread::create([this]() { run(); });
    m_worker->start();
}

void StoreOpening::notifyWhenDone(QObject* context, std::function<void()> done)
{
    if (!m_worker || !context)
        return;
    // The thread may end between the connection and the check: whichever comes second is dropped.
    auto once = std::make_shared<std::function<void()>>(std::move(done));
    auto fire = [once]() {
        if (*once) {
            // Moved out and cleared before the call, so a callback that spins an event loop cannot
            // be entered again by the second delivery. Both deliveries run on the context's
            // thread, so no lock is needed.
            const std::function<void()> call = std::move(*once);
            *once = nullptr;
            call();
        }
    };
    QObject::connect(m_worker, &QThread::finished, context, fire, Qt::QueuedConnection);
    if (m_worker->isFinished())
        QMetaObject::invokeMethod(context, fire, Qt::QueuedConnection);
}

void StoreOpening::run()
{
    // An existing store is kept. On failure only writeError is filled and the later steps are
    // skipped.
    if (!writeEmptyStore(m_walletFile, false, &m_outcome.writeError))
        return;
    m_outcome.interpreterFound = !QuorvelWalletBackend::findPythonInterpreter().trimmed().isEmpty();
    if (!m_outcome.interpreterFound)
        return;

    // Taken before either child starts, so a change made while the listing runs shows as a
    // different print at the end.
    const Fingerprint before = fingerprintOf(m_walletFile);
    // Both backend calls block, so running them together takes about as long as the slower one.
    // Each thread writes its own member of m_outcome, and listReply is read only after wait().
    QThread* lister = QThread::create([this]() {
        m_outcome.listReply = m_backend.call(QStringLiteral("list_wallets"), QJsonObject(), kOperationMs);
    });
    lister->start();
    m_outcome.initReply = m_backend.call(QStringLiteral("init_store"), QJsonObject(), kOperationMs);
    lister->wait();
    delete lister;
    if (replySucceeded(m_outcome.listReply))
        m_outcome.accounts = WalletEngine::accountsFromListing(m_outcome.listReply);
    // The listing may have read the store before init_store changed it, so it counts only if the
    // file is still the same. A rewrite by rename, for example, gives a new inode and makes this
    // false. The accounts stay filled even then, and the listing's own success is told by
    // listReply, not here.
    m_outcome.listUsable = replySucceeded(m_outcome.initReply) && before == fingerprintOf(m_walletFile);
}

const StoreOpening::Outcome* StoreOpening::take(const QString& walletFile)
{
    if (!m_worker || m_taken)
        return nullptr;
    m_worker->wait();
    // Set before the path check, so a mismatch uses up the single take as well. The comparison is
    // textual against an absolute path: a relative spelling of the same file does not match.
    m_taken = true;
    // The two store operations read the store only, never an endpoint: an endpoint
    // set since they started does not make their replies stale.
    if (walletFile != m_walletFile)
        return nullptr;
    // The pointer leads into this object: releaseOutcome() empties what it shows, and it dies with
    // the object.
    return &m_outcome;
}

void StoreOpening::releaseOutcome()
{
    if (m_worker)
        m_worker->wait();
    // The exchange leaves an empty Outcome behind and moves the replies into the task, so large
    // JSON trees are freed off the calling thread.
    WalletThreadPool::start([outcome = std::exchange(m_outcome, Outcome())]() mutable { outcome = Outcome(); });
}

// errorText must not be null; it is written only on failure.
bool StoreOpening::writeEmptyStore(const QString& path, bool overwrite, QString* errorText)
{
    const QString filePath = QFileInfo(path).absoluteFilePath();
    const QString dirPath = QFileInfo(filePath).absolutePath();
    if (!QDir(dirPath).exists() && !OwnerOnlyFile::makeDirectory(dirPath)) {
        *errorText = QStringLiteral("Failed to create wallet data directory: %1").arg(dirPath);
        return false;
    }
    // exists() follows links, so a link whose target is missing counts as no store and is replaced
    // below.
    if (!overwrite && QFileInfo::exists(filePath))
        return true;

    // A new owner-only file renamed over the name, never a write through it: a link
    // planted at the store's name is itself replaced, and what it names stays as it was.
    const QString temp = filePath + QStringLiteral(".tmp.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QFile file(temp);
    // NewOnly makes the open fail if the name is taken, and the permissions apply from creation,
    // so the file is never readable by others.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        *errorText = QStringLiteral("Failed to create wallets.json: %1").arg(file.errorString());
        return false;
    }
    QString reason;
    const bool written = OwnerOnlyFile::writeAll(file, emptyStoreText(), &reason);
    file.close();
    if (!written) {
        *errorText = QStringLiteral("Failed to write wallets.json: %1").arg(reason);
        file.remove();
        return false;
    }
    // Until this rename the store's name keeps its old contents, so a failure in any earlier step
    // leaves an existing store unchanged.
    if (!OwnerOnlyFile::renameOver(temp, filePath, &reason)) {
        *errorText = QStringLiteral("Failed to finalize wallets.json: %1").arg(reason);
        file.remove();
        return false;
    }
    return true;
}
