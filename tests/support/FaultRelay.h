#pragma once

#include <QProcess>
#include <QString>
#include <QUrl>

// tests/support/fault_relay.py as a child on a 127.0.0.1 port, in front of a local
// chain node: the wallet talks to the relay, which can lose or spoil the reply of a
// method after the node has handled the request.
class FaultRelay
{
public:
    explicit FaultRelay(const QUrl& target);
    ~FaultRelay();
    FaultRelay(const FaultRelay&) = delete;
    FaultRelay& operator=(const FaultRelay&) = delete;

    bool isRunning() const;
    QUrl url() const;

    // "off", "close", "junk", "delay", "http500", "hold", "rpcerror", "late", "otherhash" or
    // "included", for the next `count` calls of `method`; each method keeps its own.
    bool setFault(const QString& method, const QString& fault, int count = 1, int delayMs = 0) const;
    int spoiledReplies() const;
    // Replies to `method` that a "delay" or "hold" keeps back right now: the callers still wait.
    int heldReplies(const QString& method) const;

private:
    QProcess m_process;
    QUrl m_url;
};
