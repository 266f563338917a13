/*
 * Runs the relay script as a child process and steers it with JSON-RPC calls to the relay's own
 * port, reusing the start and call helpers of LocalChainNode.
 */
#include "FaultRelay.h"

#include "LocalChainNode.h"

#include <QJsonArray>

FaultRelay::FaultRelay(const QUrl& target)
{
    m_url = LocalChainNode::startScript(m_process, {LocalChainNode::supportScript(QStringLiteral("fault_relay.py")),
                                                    QStringLiteral("--target"), target.toString(),
                                                    QStringLiteral("--watch-stdin")});
}

FaultRelay::~FaultRelay()
{
    // Waits after the kill so that the child is gone before QProcess is destroyed.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool FaultRelay::isRunning() const
{
    return m_process.state() == QProcess::Running && m_url.isValid();
}

QUrl FaultRelay::url() const
{
    return m_url;
}

// A failed call yields an undefined value, which reads as false.
bool FaultRelay::setFault(const QString& method, const QString& fault, int count, int delayMs) const
{
    return LocalChainNode::callAt(quint16(m_url.port()), QStringLiteral("relay.setFault"),
                                  QJsonArray{method, fault, count, delayMs}, nullptr)
        .toBool();
}

// A failed call also reads as 0, so check isRunning() when 0 matters.
int FaultRelay::spoiledReplies() const
{
    return LocalChainNode::callAt(quint16(m_url.port()), QStringLiteral("relay.faults"), {}, nullptr).toInt();
}

int FaultRelay::heldReplies(const QString& method) const
{
    return LocalChainNode::callAt(quint16(m_url.port()), QStringLiteral("relay.held"), QJsonArray{method}, nullptr)
        .toInt();
}
