// The page check of the activity database, run inside initialize() or after start-up
// on a thread of its own, and the gate that keeps writes off a file until it passed.
#include "WalletDatabase.h"

#include "LedgerLogging.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

bool WalletDatabase::quickCheck(const QSqlDatabase& connection, QString* problem)
{
    QSqlQuery q(connection);
    if (!q.exec(QStringLiteral("PRAGMA quick_check"))) {
        *problem = q.lastError().text();
        return false;
    }
    if (!q.next() || q.value(0).toString() != QLatin1String("ok")) {
        *problem = QStringLiteral("integrity check failed: %1").arg(q.value(0).toString());
        return false;
    }
    return true;
}

void WalletDatabase::startIntegrityCheck()
{
    QMutexLocker locker(&mutex);
    if (integrity != Integrity::Pending || integrityThread)
        return;
    integrity = Integrity::Checking;
    integrityThread = QThread::create([this]() { runDeferredCheck(); });
    integrityThread->start(QThread::LowPriority);
}

// On the check's own thread, with a read-only connection of its own.
void WalletDatabase::runDeferredCheck()
{
    const QString name = connectionName + QStringLiteral("-check");
    QString problem;
    bool intact = false;
    {
        QSqlDatabase check = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        check.setDatabaseName(dbPath);
        check.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        if (check.open())
            intact = quickCheck(check, &problem);
        else
            problem = check.lastError().text();
        check.close();
    }
    QSqlDatabase::removeDatabase(name);

    {
        QMutexLocker locker(&mutex);
        integrity = intact ? Integrity::Verified : Integrity::Damaged;
        integrityKnown.wakeAll();
    }
    QMetaObject::invokeMethod(
        this,
        [this, intact, problem]() {
            if (intact)
                emit integrityChecked(true);
            else
                refuseDamagedFile(problem);
        },
        Qt::QueuedConnection);
}

// On this object's thread, which owns the connection.
void WalletDatabase::refuseDamagedFile(const QString& problem)
{
    {
        QMutexLocker locker(&mutex);
        if (db.isOpen())
            db.close();
    }
    const QString message = QStringLiteral("Failed to open database: %1").arg(problem);
    qCCritical(lcLedger).noquote() << message;
    emit error(message);
    emit integrityChecked(false);
}

bool WalletDatabase::awaitIntegrity()
{
    if (integrity == Integrity::Pending) {
        // Nobody started the check: the write runs it here, before it writes.
        QString problem;
        const bool intact = quickCheck(db, &problem);
        integrity = intact ? Integrity::Verified : Integrity::Damaged;
        integrityKnown.wakeAll();
        if (!intact)
            QMetaObject::invokeMethod(this, [this, problem]() { refuseDamagedFile(problem); }, Qt::QueuedConnection);
    }
    bool waited = false;
    while (integrity == Integrity::Checking) {
        integrityKnown.wait(&mutex);
        waited = true;
    }
    // The mutex was let go meanwhile: another thread may have opened a SQL transaction.
    if (waited)
        waitForTurn();
    if (integrity == Integrity::Damaged) {
        qCWarning(lcLedger) << "Write refused: the wallet database failed its integrity check";
        return false;
    }
    return true;
}
