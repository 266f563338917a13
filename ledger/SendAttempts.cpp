/*
 * Two sets under one mutex: ending a send takes its key out of the running set only, so wasResent
 * still answers true after the send ended.
 */
#include "SendAttempts.h"

#include <QMutexLocker>

void SendAttempts::begin(const QString& key, bool resend)
{
    QMutexLocker locker(&mutex);
    running.insert(key);
    if (resend)
        resent.insert(key);
}

void SendAttempts::end(const QString& key)
{
    QMutexLocker locker(&mutex);
    running.remove(key);
}

bool SendAttempts::isRunning(const QString& key) const
{
    QMutexLocker locker(&mutex);
    return running.contains(key);
}

bool SendAttempts::wasResent(const QString& key) const
{
    QMutexLocker locker(&mutex);
    return resent.contains(key);
}
