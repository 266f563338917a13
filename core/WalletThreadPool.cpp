#include "WalletThreadPool.h"

#include <QThreadPool>

QThreadPool* WalletThreadPool::instance()
{
    // Made on first use and never destroyed before exit: tasks started from a
    // destructor late in shutdown still find it.
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool;
        made->setObjectName(QStringLiteral("WalletThreadPool"));
        made->setMaxThreadCount(kMaxThreads);
        return made;
    }();
    return pool;
}
