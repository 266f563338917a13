#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The pool web API stand-in (pool_api_server.py) as a child on 127.0.0.1.
// Answers are scripted per path through a scenario file the server re-reads
// on every request; every request is logged.
class PoolApiServer
{
public:
    PoolApiServer();            // running when constructed (check isValid)
    ~PoolApiServer();

    bool isValid() const { return !m_url.isEmpty(); }
    QString url() const { return m_url; }   // http://127.0.0.1:<port>, no trailing slash

    // path -> {"json": ...} | {"raw": "..."} | {"status": N} | {"hang": true}, optional "delay_ms".
    void setScenario(const QJsonObject& scenario);
    void setAnswer(const QString& path, const QJsonObject& answer);

    QStringList requestedPaths() const;
    QStringList userAgents() const;
    int requestCount(const QString& path) const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_url;
    QJsonObject m_scenario;
};
