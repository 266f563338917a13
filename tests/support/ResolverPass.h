#pragma once

#include "IntentResolver.h"

#include <QSignalSpy>
#include <QStringList>
#include <QtTest>

// One pass of the resolver to its end, the event loop running meanwhile; the hashes it
// found on the node. A failed start or a pass that never ends fails the calling test.
inline QStringList runResolverPass(IntentResolver& resolver, int timeoutMs = 60000)
{
    QSignalSpy finished(&resolver, &IntentResolver::passFinished);
    const bool started = resolver.startPass();
    [&] { QVERIFY(started); }();
    if (started && finished.isEmpty())
        [&] { QVERIFY(finished.wait(timeoutMs)); }();
    return finished.isEmpty() ? QStringList() : finished.first().first().toStringList();
}
