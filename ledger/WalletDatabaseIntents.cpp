// The activity database's send intents: a send's row from before the backend is asked until it is settled.
#include "WalletDatabase.h"

#include "LedgerLogging.h"
#include "WalletDatabaseInternal.h"

#include <QSqlQuery>
#include <QVariant>

using namespace WalletDatabaseInternal;

namespace {

const char kIntentColumns[] =
    "txid, idem_key, account_id, from_address, operation, request, nonce, attempts, created_at, outcome_unknown, "
    "signed_hashes, call_data, node_lost, taken_by";

SendIntent readIntent(const QSqlQuery& q)
{
    SendIntent intent;
    intent.txid = q.value(0).toString();
    intent.key = q.value(1).toString();
    intent.accountId = q.value(2).toString();
    intent.fromAddress = q.value(3).toString();
    intent.operation = q.value(4).toString();
    intent.request = q.value(5).toString().toUtf8();
    intent.nonce = q.value(6).toLongLong();
    intent.attempts = q.value(7).toInt();
    intent.createdAt = q.value(8).toLongLong();
    intent.outcomeUnknown = q.value(9).toInt() != 0;
    intent.signedHashes = q.value(10).toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    intent.callData = q.value(11).toString();
    intent.nodeLost = q.value(12).toInt() != 0;
    intent.takenBy = q.value(13).toString();
    return intent;
}

// A null text binds as SQL NULL; these columns hold "" for none.
QString notNull(const QString& text)
{
    return text.isNull() ? QString(QLatin1String("")) : text;
}

} // namespace

// ---- Send intents ----

bool WalletDatabase::addSendIntent(const SendIntent& intent)
{
    return lockedThenEmit([&](std::vector<Emission>& out) {
        QSqlQuery q(db);
        const QVariantMap values{{QStringLiteral(":txid"), intent.txid},
                                 {QStringLiteral(":idem_key"), intent.key},
                                 {QStringLiteral(":account_id"), intent.accountId},
                                 {QStringLiteral(":from_address"), intent.fromAddress},
                                 {QStringLiteral(":operation"), intent.operation},
                                 {QStringLiteral(":request"), QString::fromUtf8(intent.request)},
                                 {QStringLiteral(":nonce"), QVariant::fromValue<qint64>(intent.nonce)},
                                 {QStringLiteral(":attempts"), intent.attempts},
                                 {QStringLiteral(":created_at"), QVariant::fromValue<qint64>(intent.createdAt)},
                                 {QStringLiteral(":outcome_unknown"), intent.outcomeUnknown ? 1 : 0},
                                 {QStringLiteral(":signed_hashes"), notNull(intent.signedHashes.join(QLatin1Char(' ')))},
                                 {QStringLiteral(":call_data"), notNull(intent.callData)},
                                 {QStringLiteral(":node_lost"), intent.nodeLost ? 1 : 0},
                                 {QStringLiteral(":taken_by"), notNull(intent.takenBy)}};
        if (runBound(q, QStringLiteral("INSERT INTO send_intent (%1) VALUES (:txid, :idem_key, :account_id, "
                                       ":from_address, :operation, :request, :nonce, :attempts, :created_at, "
                                       ":outcome_unknown, :signed_hashes, :call_data, :node_lost, :taken_by)")
                            .arg(QLatin1String(kIntentColumns)),
                     values, "Failed to add send intent:"))
            return true;
        reportError(out, QStringLiteral("Failed to add send intent %1: %2").arg(intent.txid, q.lastError().text()));
        return false;
    });
}

SendIntent WalletDatabase::getSendIntent(const QString& txid)
{
    QMutexLocker locker(&mutex);
    waitForTurn();
    QSqlQuery q(db);
    if (runBound(q, QStringLiteral("SELECT %1 FROM send_intent WHERE txid = :txid").arg(QLatin1String(kIntentColumns)),
                 {{QStringLiteral(":txid"), txid}}, "Failed to get send intent:")
        && q.next())
        return readIntent(q);
    return SendIntent();
}

QList<SendIntent> WalletDatabase::listSendIntents(const QString& accountId)
{
    QMutexLocker locker(&mutex);
    waitForTurn();
    QSqlQuery q(db);
    const QString where = accountId.isEmpty() ? QString() : QStringLiteral("WHERE account_id = :account_id");
    QVariantMap values;
    if (!accountId.isEmpty())
        values.insert(QStringLiteral(":account_id"), accountId);
    QList<SendIntent> intents;
    if (!runBound(q, QStringLiteral("SELECT %1 FROM send_intent %2 ORDER BY created_at ASC, rowid ASC")
                         .arg(QLatin1String(kIntentColumns), where),
                  values, "Failed to list send intents:"))
        return intents;
    while (q.next())
        intents.append(readIntent(q));
    return intents;
}

bool WalletDatabase::setSendIntentAttempts(const QString& txid, int attempts)
{
    return updateSendIntent(txid, "attempts", attempts);
}

bool WalletDatabase::setSendIntentOutcomeUnknown(const QString& txid, bool unknown)
{
    return updateSendIntent(txid, "outcome_unknown", unknown ? 1 : 0);
}

bool WalletDatabase::setSendIntentNodeLost(const QString& txid, bool lost)
{
    return updateSendIntent(txid, "node_lost", lost ? 1 : 0);
}

bool WalletDatabase::setSendIntentTakenBy(const QString& txid, const QString& hash)
{
    return updateSendIntent(txid, "taken_by", notNull(hash));
}

bool WalletDatabase::addSendIntentSignedHash(const QString& txid, const QString& hash)
{
    return lockedThenEmit([&](std::vector<Emission>& out) {
        QSqlQuery q(db);
        return awaitIntegrity()
            && runWrite(out, q,
                        QStringLiteral("UPDATE send_intent SET signed_hashes = CASE WHEN signed_hashes = '' "
                                       "THEN :hash ELSE signed_hashes || ' ' || :hash END WHERE txid = :txid"),
                        {{QStringLiteral(":hash"), hash}, {QStringLiteral(":txid"), txid}},
                        "Failed to update send intent:");
    });
}

bool WalletDatabase::updateSendIntent(const QString& txid, const char* column, const QVariant& value)
{
    return lockedThenEmit([&](std::vector<Emission>& out) {
        QSqlQuery q(db);
        return awaitIntegrity()
            && runWrite(out, q,
                        QStringLiteral("UPDATE send_intent SET %1 = :value WHERE txid = :txid").arg(QLatin1String(column)),
                        {{QStringLiteral(":value"), value}, {QStringLiteral(":txid"), txid}},
                        "Failed to update send intent:");
    });
}

bool WalletDatabase::deleteSendIntent(const QString& txid)
{
    return lockedThenEmit([&](std::vector<Emission>& out) {
        QSqlQuery q(db);
        return awaitIntegrity()
            && runWrite(out, q, QStringLiteral("DELETE FROM send_intent WHERE txid = :txid"),
                        {{QStringLiteral(":txid"), txid}}, "Failed to delete send intent:");
    });
}
