#pragma once

#include <QMutex>
#include <QSet>
#include <QString>

// The sends of this process, by idempotency key: begun before the backend child starts,
// ended when its answer has been recorded. The resolver leaves a running one alone, and a
// re-send is remembered as one (its refusal proves nothing). One object is handed to the
// send road and to the resolver that must not take its sends for lost ones.
class SendAttempts
{
public:
    void begin(const QString& key, bool resend = false);
    void end(const QString& key);
    bool isRunning(const QString& key) const;
    bool wasResent(const QString& key) const;

private:
    mutable QMutex mutex;
    QSet<QString> running;
    QSet<QString> resent;
};
