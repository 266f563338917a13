// Helpers shared by the source files of TransactionMonitor; not part of its interface.
#pragma once

#include "TransactionMonitor.h"
#include "TransactionStates.h"
#include "TransactionStatusVocabulary.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QMutexLocker>
#include <QString>

namespace TransactionMonitorInternal {

// The state words as strings, made once rather than at every call.
inline const QString kMempool = TxState::kMempool;
inline const QString kBroadcast = TxState::kBroadcast;
inline const QString kConfirmed = TxState::kConfirmed;
inline const QString kFinal = TxState::kFinal;
inline const QString kDropped = TxState::kDropped;
inline const QString kReorged = TxState::kReorged;

inline qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

inline QString textOf(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

} // namespace TransactionMonitorInternal

// Marks a hash as being worked on; a second check or reorganisation handling of the same
// hash that starts while the first waits for the node is skipped.
class TransactionMonitor::HashGuard
{
public:
    HashGuard(TransactionMonitor* monitor, const QString& txHash)
        : m_monitor(monitor)
        , m_hash(txHash)
    {
        QMutexLocker locker(&m_monitor->mutex);
        m_acquired = !m_monitor->busyTxids.contains(txHash);
        if (m_acquired)
            m_monitor->busyTxids.insert(txHash);
    }
    ~HashGuard()
    {
        if (!m_acquired)
            return;
        QMutexLocker locker(&m_monitor->mutex);
        m_monitor->busyTxids.remove(m_hash);
    }
    HashGuard(const HashGuard&) = delete;
    HashGuard& operator=(const HashGuard&) = delete;

    bool acquired() const { return m_acquired; }

private:
    TransactionMonitor* m_monitor;
    QString m_hash;
    bool m_acquired = false;
};
