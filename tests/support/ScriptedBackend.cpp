/*
 * Redirects the wallet's Python calls to a fake interpreter by setting environment variables, and
 * exchanges data with it through two files in the given directory. The scripting methods edit an
 * in-memory map of replies keyed by op, and save() writes the whole map out after each change.
 * Requests travel the other way, read from a log with one JSON object per line. The ScopedEnv
 * members hold the variables for the object's lifetime, so a child must be started within it to
 * see them.
 */
#include "ScriptedBackend.h"

#include "TestEnv.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

ScriptedBackend::ScriptedBackend(const QString& dir)
    : m_repliesPath(QDir(dir).filePath(QStringLiteral("replies.json")))
    , m_requestsPath(QDir(dir).filePath(QStringLiteral("requests.jsonl")))
{
    const QString python = TestEnv::fakePython();
    m_python = std::make_unique<ScopedEnv>("QUORVEL_WALLET_PYTHON", python.toLocal8Bit());
    m_mode = std::make_unique<ScopedEnv>("FAKE_PY_MODE", QByteArray("passthrough"));
    m_repliesEnv = std::make_unique<ScopedEnv>("FAKE_PY_REPLIES_FILE", m_repliesPath.toLocal8Bit());
    m_requestsEnv = std::make_unique<ScopedEnv>("FAKE_PY_REQUESTS", m_requestsPath.toLocal8Bit());
    m_delay = std::make_unique<ScopedEnv>("FAKE_PY_DELAY_MS", QByteArray("0"));
    // Writes an empty map at once, so replies left in the directory by an earlier instance do not
    // apply.
    save();
}

ScriptedBackend::~ScriptedBackend() = default;

// The envelope is stored as given, so a test can script any shape; succeed() and fail() build the
// usual two on top of it. A second reply for the same op replaces the first.
void ScriptedBackend::reply(const QString& op, const QJsonObject& envelope)
{
    m_replies.insert(op, envelope);
    save();
}

void ScriptedBackend::succeed(const QString& op, const QJsonObject& result)
{
    reply(op, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("result"), result}});
}

void ScriptedBackend::fail(const QString& op, const QString& message)
{
    reply(op, QJsonObject{{QStringLiteral("ok"), false},
                          {QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), message}}}});
}

void ScriptedBackend::unscript(const QString& op)
{
    m_replies.remove(op);
    save();
}

void ScriptedBackend::setDelayMs(int ms)
{
    // Overwrites the variable directly; m_delay still holds the value from before construction and
    // restores that one at the end.
    qputenv("FAKE_PY_DELAY_MS", QByteArray::number(ms));
}

QList<QJsonObject> ScriptedBackend::requests(const QString& op) const
{
    QList<QJsonObject> found;
    QFile file(m_requestsPath);
    if (!file.open(QIODevice::ReadOnly))
        return found;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // A blank or unparsable line becomes an empty object, whose op is the empty string, so it
        // matches no named op.
        const QJsonObject request = QJsonDocument::fromJson(line).object();
        if (request.value(QStringLiteral("op")).toString() == op)
            found.append(request.value(QStringLiteral("args")).toObject());
    }
    return found;
}

void ScriptedBackend::save() const
{
    QFile file(m_repliesPath);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QJsonDocument(m_replies).toJson(QJsonDocument::Compact));
}
