/*
 * Runs the scripted HTTP server as a child process and talks to it through two files in a
 * temporary directory. The constructor starts the child and takes its URL from the first line it
 * prints. Setting a scenario rewrites one file, while the request queries parse the other afresh
 * each time, so they show what has been logged up to that call.
 */
#include "PoolApiServer.h"

#include "TestEnv.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

PoolApiServer::PoolApiServer()
{
    m_process.setProgram(TestEnv::python());
    m_process.setArguments({QDir(TestEnv::supportDir()).filePath(QStringLiteral("pool_api_server.py")),
                            QStringLiteral("--scenario"), m_dir.filePath(QStringLiteral("scenario.json")),
                            QStringLiteral("--log"), m_dir.filePath(QStringLiteral("requests.log"))});
    // Only stderr is passed through to the test's own output; stdout stays readable here because
    // the URL arrives on it.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    if (!m_process.waitForStarted(5000))
        return;
    // Waits for a whole line, since one read may bring only part of it. A 5 s silence or the
    // child's exit ends the loop, and the URL then stays empty unless the prefix matches.
    while (!m_process.canReadLine() && m_process.waitForReadyRead(5000)) {
    }
    const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
    if (line.startsWith(QStringLiteral("http://127.0.0.1:")))
        m_url = line;
}

PoolApiServer::~PoolApiServer()
{
    m_process.kill();
    m_process.waitForFinished(3000);
}

void PoolApiServer::setScenario(const QJsonObject& scenario)
{
    m_scenario = scenario;
    // QSaveFile replaces the target only on commit, so a server reading meanwhile gets the old or
    // the new scenario, not half of one.
    QSaveFile file(m_dir.filePath(QStringLiteral("scenario.json")));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(m_scenario).toJson());
        file.commit();
    }
}

void PoolApiServer::setAnswer(const QString& path, const QJsonObject& answer)
{
    // Other paths keep their answers; an earlier one for this path is replaced.
    QJsonObject scenario = m_scenario;
    scenario.insert(path, answer);
    setScenario(scenario);
}

namespace {

QList<QJsonObject> readLog(const QString& path)
{
    QList<QJsonObject> entries;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // Splitting after a final newline leaves an empty piece, which is no request.
        if (!line.trimmed().isEmpty())
            entries << QJsonDocument::fromJson(line).object();
    }
    return entries;
}

} // namespace

QStringList PoolApiServer::requestedPaths() const
{
    QStringList paths;
    for (const QJsonObject& entry : readLog(m_dir.filePath(QStringLiteral("requests.log"))))
        paths << entry.value(QStringLiteral("path")).toString();
    return paths;
}

QStringList PoolApiServer::userAgents() const
{
    QStringList agents;
    for (const QJsonObject& entry : readLog(m_dir.filePath(QStringLiteral("requests.log"))))
        agents << entry.value(QStringLiteral("user_agent")).toString();
    return agents;
}

int PoolApiServer::requestCount(const QString& path) const
{
    return int(requestedPaths().count(path));
}
