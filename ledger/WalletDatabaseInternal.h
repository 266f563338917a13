// Helpers shared by the source files of WalletDatabase; not part of its interface.
#pragma once

#include "LedgerLogging.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariantMap>

namespace WalletDatabaseInternal {

inline qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Prepares, binds by name and runs one statement; a failure is logged after `failure`.
inline bool runBound(QSqlQuery& q, const QString& sql, const QVariantMap& values, const char* failure)
{
    q.prepare(sql);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        q.bindValue(it.key(), it.value());
    if (q.exec())
        return true;
    qCWarning(lcLedger) << failure << q.lastError().text();
    return false;
}

} // namespace WalletDatabaseInternal
