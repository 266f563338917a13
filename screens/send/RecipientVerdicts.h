#pragma once

#include "PoolTask.h"
#include "WalletEngine.h"

#include <QHash>
#include <QObject>
#include <QString>

// Verdicts on recipient addresses that never hold up the caller. A text that
// is no well-formed address is refused at once; any other is put to the
// backend on a pool thread, once for the owner's life, and verdictReady()
// tells when its answer is in. While a check runs, only the latest text asked
// about waits for the next one. A check that could not run is no verdict: the
// address stays Unchecked, with the reason, until checkAgain() or until
// another address has been asked about.
class RecipientVerdicts : public QObject
{
    Q_OBJECT

public:
    enum class Verdict { Invalid, Checking, Valid, Unchecked };

    explicit RecipientVerdicts(WalletEngine* engine, QObject* parent = nullptr);

    Verdict verdict(const QString& address);
    // Why the last check of `address` could not run; empty unless it is Unchecked.
    QString uncheckedReason(const QString& address) const;
    // The next verdict() on an Unchecked address asks the backend again.
    void checkAgain(const QString& address);

signals:
    void verdictReady(const QString& address);

private:
    struct Outcome
    {
        WalletEngine::Validation validation = WalletEngine::Validation::Failed;
        QString error;
    };

    void startCheck(const QString& address);
    void takeResult(const QString& address, const Outcome& outcome);

    WalletEngine* engine;
    QHash<QString, bool> verdicts;
    QString checking;
    QString next;
    QString failed;
    QString failure;
    PoolTask<Outcome> task{this, PoolTaskKind::Read};
};
