/*
 * Builds a wallet store as JSON in memory, then replaces the file at the given path in one step.
 */
#include "TestStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

// The key fields and date are the same short fixed texts for each account, so entries differ only
// in id, label and address.
QJsonObject entry(const QString& id, const QString& label, const QString& address)
{
    return QJsonObject {
        {QStringLiteral("wallet_id"), id},
        {QStringLiteral("label"), label},
        {QStringLiteral("address"), address},
        {QStringLiteral("algorithm_id"), 4099},
        {QStringLiteral("algorithm"), QStringLiteral("ml_dsa_65")},
        {QStringLiteral("public_key_hex"), QStringLiteral("00ff")},
        {QStringLiteral("secret_key_hex"), QStringLiteral("aa55")},
        {QStringLiteral("created_at"), QStringLiteral("2025-01-31T09:30:00Z")},
    };
}

} // namespace

bool writeTestStore(const QString& path, const QStringList& labels, const QStringList& addresses)
{
    QJsonArray wallets;
    // Labels decide the count: three labels with one address give id-0 its own and the fallback to
    // id-1 and id-2. Surplus addresses are ignored.
    for (int i = 0; i < labels.size(); ++i)
        wallets.append(entry(QStringLiteral("id-%1").arg(i), labels.at(i),
                             i < addresses.size() ? addresses.at(i)
                                                  : QStringLiteral("quor1r6m64l2s4y52vh6ctlwduuyr9sms5gk570l9fp")));
    const QJsonObject root {
        {QStringLiteral("format"), QStringLiteral("quorvel.wallets")},
        {QStringLiteral("version"), 2},
        {QStringLiteral("default"), QJsonValue::Null},
        {QStringLiteral("wallets"), wallets},
    };
    // QSaveFile writes to a temporary file and renames it on commit(), so a failed open or write
    // leaves an existing store as it was.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(root).toJson()) > 0 && file.commit();
}
