// The activity database's send intents: a send's row from before the backend is asked until it is settled.
#include "WalletDatabase.h"

#include "LedgerLogging.h"
#include "WalletDatabaseInternal.h"

#include <QSqlQuery>
#include <QVariant>

using namespace WalletDatabaseInternal;

namespace {

// The order here is a contract. The VALUES list in addSendIntent follows it name by name, and
// kJoinedColumns repeats it so that readIntent can fetch by position. A new column has to go into
// all four places, and it also moves the row state and the numbered ORDER BY terms of the
// listings.
const char kIntentColumns[] =
    "txid, idem_key, account_id, from_address, operation, request, nonce, attempts, created_at, outcome_unknown, "
    "signed_hashes, call_data, node_lost, taken_by, nonce_used, behind_nonce";

// The same columns read through a join (i: send_intent, t: its row), then the row's state.
const char kJoinedColumns[] =
    "i.txid, i.idem_key, i.account_id, i.from_address, i.operation, i.request, i.nonce, i.attempts, i.created_at, "
    "i.outcome_unknown, i.signed_hashes, i.call_data, i.node_lost, i.taken_by, i.nonce_used, i.behind_nonce, "
    "COALESCE(t.state, '')";

// Named rather than NOT IN, so the state index serves them: the rows of ended sends,
// which grow with the years, are never read.
const char kLiveStates[] = "('CREATED', 'SIGNED', 'BROADCAST', 'MEMPOOL', 'CONFIRMED', 'REORGED')";

// Reads by position, so the query must select kJoinedColumns first and already stand on a row.
// Columns after index 16, such as the i.rowid the listings add for sorting, are ignored.
SendIntent readIntent(const QSqlQuery& q)
{
    SendIntent intent;
    intent.txid = q.value(0).toString();
    intent.key = q.value(1).toString();
    intent.accountId = q.value(2).toString();
    intent.fromAddress = q.value(3).toString();
    intent.operation = q.value(4).toString();
    // The request is kept as text and converted through UTF-8 in both directions, so it comes back
    // byte for byte only if it was valid UTF-8 when stored.
    intent.request = q.value(5).toString().toUtf8();
    intent.nonce = q.value(6).toLongLong();
    intent.attempts = q.value(7).toInt();
    intent.createdAt = q.value(8).toLongLong();
    intent.outcomeUnknown = q.value(9).toInt() != 0;
    // Skipping empty parts turns the stored "" into an empty list; a plain split would give a list
    // holding one empty hash. "h1 h2" gives two entries.
    intent.signedHashes = q.value(10).toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    intent.callData = q.value(11).toString();
    intent.nodeLost = q.value(12).toInt() != 0;
    intent.takenBy = q.value(13).toString();
    intent.nonceUsed = q.value(14).toInt() != 0;
    intent.behindNonce = q.value(15).toLongLong();
    // Empty when the intent has no wallet_tx row: the LEFT JOIN then yields NULL and COALESCE
    // makes it "".
    intent.rowState = q.value(16).toString();
    return intent;
}

// Gives " AND i.account_id = :a1" for a named account and nothing for an empty one, which widens
// the query to all accounts. The placeholder must be one that readIntents binds.
QString accountTerm(const QString& accountId, const char* name)
{
    return accountId.isEmpty() ? QString() : QStringLiteral(" AND i.account_id = %1").arg(QLatin1String(name));
}

// A null text binds as SQL NULL; these columns hold "" for none.
QString notNull(const QString& text)
{
    // A NULL would do harm in signed_hashes: the append in addSendIntentSignedHash tests for ''
    // and otherwise concatenates, and NULL joined with text stays NULL, so the new hash would be
    // lost.
    return text.isNull() ? QString(QLatin1String("")) : text;
}

} // namespace

// ---- Send intents ----

bool WalletDatabase::addSendIntent(const SendIntent& intent)
{
    return lockedThenEmit([&](std::vector<Emission>& out) {
        QSqlQuery q(db);
        // Bound by name, so the order in this map is free. Flags are stored as 0 or 1 because the
        // queries compare them with = 1.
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
                                 {QStringLiteral(":taken_by"), notNull(intent.takenBy)},
                                 {QStringLiteral(":nonce_used"), intent.nonceUsed ? 1 : 0},
                                 {QStringLiteral(":behind_nonce"), QVariant::fromValue<qint64>(intent.behindNonce)}};
        // Here order does matter: each placeholder in VALUES must stand at the same position as
        // its column in kIntentColumns, or values land in the wrong columns.
        if (runBound(q, QStringLiteral("INSERT INTO send_intent (%1) VALUES (:txid, :idem_key, :account_id, "
                                       ":from_address, :operation, :request, :nonce, :attempts, :created_at, "
                                       ":outcome_unknown, :signed_hashes, :call_data, :node_lost, :taken_by, :nonce_used, "
                                       ":behind_nonce)")
                            .arg(QLatin1String(kIntentColumns)),
                     values, "Failed to add send intent:"))
            return true;
        // runBound has already logged the SQL error; this report adds the txid so the failure can
        // be tied to one send.
        reportError(out, QStringLiteral("Failed to add send intent %1: %2").arg(intent.txid, q.lastError().text()));
        return false;
    });
}

// Returns a default SendIntent both when no intent has this txid and when the query fails, so
// callers have to recognise the empty result.
SendIntent WalletDatabase::getSendIntent(const QString& txid)
{
    return readOneIntent(QStringLiteral("i.txid = :value"), txid);
}

// Finds the intent by its idempotency key, with the same default result as getSendIntent when
// nothing is found.
SendIntent WalletDatabase::getSendIntentByKey(const QString& key)
{
    return readOneIntent(QStringLiteral("i.idem_key = :value"), key);
}

// The condition is spliced into the SQL and must be fixed text containing :value; only the value
// itself is bound. The LEFT JOIN keeps an intent findable even when its wallet_tx row does not
// exist.
SendIntent WalletDatabase::readOneIntent(const QString& where, const QString& value)
{
    QMutexLocker locker(&mutex);
    // Called with the mutex held and before the connection is used, so the read does not land in
    // the middle of another thread's SQL transaction.
    waitForTurn();
    QSqlQuery q(db);
    if (runBound(q, QStringLiteral("SELECT %1 FROM send_intent i LEFT JOIN wallet_tx t ON t.txid = i.txid WHERE %2")
                        .arg(QLatin1String(kJoinedColumns), where),
                 {{QStringLiteral(":value"), value}}, "Failed to get send intent:")
        && q.next())
        return readIntent(q);
    return SendIntent();
}

// Includes intents of ended sends, unlike listLiveSendIntents. An empty account lists all
// accounts: the WHERE is then left out, and readIntents binds nothing to match.
QList<SendIntent> WalletDatabase::listSendIntents(const QString& accountId)
{
    const QString where = accountId.isEmpty() ? QString() : QStringLiteral("WHERE i.account_id = :a1 ");
    // The ORDER BY numbers count from 1: 9 is created_at and 18 is the rowid after the 17 joined
    // columns. The rowid breaks ties between intents created in the same millisecond.
    return readIntents(QStringLiteral("SELECT %1, i.rowid FROM send_intent i LEFT JOIN wallet_tx t ON t.txid = i.txid "
                                      "%2ORDER BY 9, 18")
                           .arg(QLatin1String(kJoinedColumns), where),
                       accountId, "Failed to list send intents:");
}

// Joins two sets that cannot overlap: sends whose row is in a live state, and outcome-unknown
// intents whose row is in some other state or absent. A BROADCAST send with an unknown outcome
// comes from the first half only, a FAILED one from the second only, so UNION ALL needs no
// duplicate removal. COALESCE matters in the second half, since NULL NOT IN (...) is not true and
// would drop intents without a row.
QList<SendIntent> WalletDatabase::listLiveSendIntents(const QString& accountId)
{
    // CROSS JOIN keeps the row table outside: its state index, not the account's
    // intents, decides what is read. Outcome-unknown intents are few and indexed.
    return readIntents(QStringLiteral("SELECT %1, i.rowid FROM wallet_tx t CROSS JOIN send_intent i ON i.txid = t.txid "
                                      "WHERE t.state IN %2%3 "
                                      "UNION ALL "
                                      "SELECT %1, i.rowid FROM send_intent i LEFT JOIN wallet_tx t ON t.txid = i.txid "
                                      "WHERE i.outcome_unknown = 1%4 AND COALESCE(t.state, '') NOT IN %2 "
                                      "ORDER BY 9, 18")
                           .arg(QLatin1String(kJoinedColumns), QLatin1String(kLiveStates),
                                accountTerm(accountId, ":a1"), accountTerm(accountId, ":a2")),
                       accountId, "Failed to list live send intents:");
}

// Lists ended sends at the nonce too, oldest first. The account is a plain match here: an empty
// one does not mean all accounts as it does in the other listings.
QList<SendIntent> WalletDatabase::listSendIntentsAtNonce(const QString& accountId, qint64 nonce)
{
    QMutexLocker locker(&mutex);
    waitForTurn();
    QSqlQuery q(db);
    QList<SendIntent> intents;
    if (!runBound(q, QStringLiteral("SELECT %1 FROM send_intent i LEFT JOIN wallet_tx t ON t.txid = i.txid "
                                    "WHERE i.account_id = :a1 AND i.nonce = :nonce ORDER BY i.created_at, i.rowid")
                         .arg(QLatin1String(kJoinedColumns)),
                  {{QStringLiteral(":a1"), accountId}, {QStringLiteral(":nonce"), QVariant::fromValue<qint64>(nonce)}},
                  "Failed to list send intents at a nonce:"))
        return intents;
    while (q.next())
        intents.append(readIntent(q));
    return intents;
}

// Skips FAILED and DROPPED sends, while an intent without a wallet_tx row still counts. With
// nonces 5 CONFIRMED, 6 BROADCAST and 7 FAILED the result is 6.
std::optional<qint64> WalletDatabase::highestSendIntentNonce(const QString& accountId)
{
    QMutexLocker locker(&mutex);
    waitForTurn();
    QSqlQuery q(db);
    // From the top of the account's nonce index down to the first send not ended.
    if (runBound(q, QStringLiteral("SELECT i.nonce FROM send_intent i LEFT JOIN wallet_tx t ON t.txid = i.txid "
                                   "WHERE i.account_id = :a1 AND COALESCE(t.state, '') NOT IN ('FAILED', 'DROPPED') "
                                   "ORDER BY i.nonce DESC LIMIT 1"),
                 {{QStringLiteral(":a1"), accountId}}, "Failed to read the highest send nonce:")
        && q.next())
        return q.value(0).toLongLong();
    // Means either that no send qualifies or that the query failed; only the log tells the two
    // apart.
    return std::nullopt;
}

// Runs the listings' SQL and returns an empty list on failure. The account condition in the SQL
// and the binding here must both depend on the account being non-empty, or a placeholder is left
// without a value.
QList<SendIntent> WalletDatabase::readIntents(const QString& sql, const QString& accountId, const char* failure)
{
    QMutexLocker locker(&mutex);
    waitForTurn();
    QSqlQuery q(db);
    QVariantMap values;
    if (!accountId.isEmpty()) {
        values.insert(QStringLiteral(":a1"), accountId);
        // Only the two-part live listing carries a second account placeholder; the plain listing
        // has :a1 alone.
        if (sql.contains(QLatin1String(":a2")))
            values.insert(QStringLiteral(":a2"), accountId);
    }
    QList<SendIntent> intents;
    if (!runBound(q, sql, values, failure))
        return intents;
    while (q.next())
        intents.append(readIntent(q));
    return intents;
}

// Keeps an ended send's intent only while outcome_unknown and nonce_used are both set; with just
// one of them it is deleted. Intents without a wallet_tx row stay, because the subquery cannot
// name them.
bool WalletDatabase::deleteEndedSendIntents()
{
    return lockedThenEmit([&](std::vector<Emission>& out) {
        QSqlQuery q(db);
        // The gate comes first in the && chain, so a damaged file stops the DELETE from running.
        // It may wait on the mutex, which is why it is called inside the locked section.
        return awaitIntegrity()
            && runWrite(out, q,
                        QStringLiteral("DELETE FROM send_intent WHERE NOT (outcome_unknown = 1 AND nonce_used = 1) "
                                       "AND txid IN (SELECT txid FROM wallet_tx WHERE state IN ('FAILED', 'DROPPED'))"),
                        {}, "Failed to delete the intents of ended sends:");
    });
}

// Stores the given number as it is; counting up is left to the caller.
bool WalletDatabase::setSendIntentAttempts(const QString& txid, int attempts)
{
    return updateSendIntent(txid, "attempts", attempts);
}

// While set, the intent stays in listLiveSendIntents even after its row has reached an ended
// state.
bool WalletDatabase::setSendIntentOutcomeUnknown(const QString& txid, bool unknown)
{
    return updateSendIntent(txid, "outcome_unknown", unknown ? 1 : 0);
}

bool WalletDatabase::setSendIntentNodeLost(const QString& txid, bool lost)
{
    return updateSendIntent(txid, "node_lost", lost ? 1 : 0);
}

// An empty or null hash clears the mark, stored as "" in both cases.
bool WalletDatabase::setSendIntentTakenBy(const QString& txid, const QString& hash)
{
    return updateSendIntent(txid, "taken_by", notNull(hash));
}

// Together with outcome_unknown this keeps the intent from deleteEndedSendIntents, so clearing
// either flag makes an ended send's intent deletable.
bool WalletDatabase::setSendIntentNonceUsed(const QString& txid, bool used)
{
    return updateSendIntent(txid, "nonce_used", used ? 1 : 0);
}

bool WalletDatabase::setSendIntentBehindNonce(const QString& txid, qint64 nonce)
{
    return updateSendIntent(txid, "behind_nonce", QVariant::fromValue<qint64>(nonce));
}

// Appends inside one UPDATE, so no hash is lost between a read and a write back. '' becomes "h1",
// then "h1 h2". A hash must not contain a space, since readIntent splits there, and a repeated
// hash is stored twice.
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

// A column name cannot be bound in SQL, so it is spliced in and must be a fixed literal, as in the
// setters above. The value and the txid are bound.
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

// Deletes whatever the send's state or flags are, without the exception deleteEndedSendIntents
// makes. The statement names only send_intent, not the wallet_tx row.
bool WalletDatabase::deleteSendIntent(const QString& txid)
{
    return lockedThenEmit([&](std::vector<Emission>& out) {
        QSqlQuery q(db);
        return awaitIntegrity()
            && runWrite(out, q, QStringLiteral("DELETE FROM send_intent WHERE txid = :txid"),
                        {{QStringLiteral(":txid"), txid}}, "Failed to delete send intent:");
    });
}
