#pragma once

#include "ScopedEnv.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

// The fake interpreter in front of the real stand-in backend: scripted ops
// answer from a reply file, every other op runs the real backend, and each
// request is logged. Replies can be changed while the test runs; the delay
// applies to the children started after it was set.
class ScriptedBackend
{
public:
    explicit ScriptedBackend(const QString& dir);
    ~ScriptedBackend();

    void reply(const QString& op, const QJsonObject& envelope);
    void succeed(const QString& op, const QJsonObject& result);
    void fail(const QString& op, const QString& message);
    void unscript(const QString& op);
    void setDelayMs(int ms);

    // The "args" of every logged request for `op`, oldest first.
    QList<QJsonObject> requests(const QString& op) const;
    int count(const QString& op) const { return requests(op).size(); }

private:
    void save() const;

    QString m_repliesPath;
    QString m_requestsPath;
    QJsonObject m_replies;
    std::unique_ptr<ScopedEnv> m_python;
    std::unique_ptr<ScopedEnv> m_mode;
    std::unique_ptr<ScopedEnv> m_repliesEnv;
    std::unique_ptr<ScopedEnv> m_requestsEnv;
    std::unique_ptr<ScopedEnv> m_delay;
};
