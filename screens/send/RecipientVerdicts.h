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
// about waits for the next one. A check that could not run is not remembered,
// but it is not retried until another address has been asked about.
class RecipientVerdicts : public QObject
{
    Q_OBJECT

public:
    enum class Verdict { Invalid, Checking, Valid };

    explicit RecipientVerdicts(WalletEngine* engine, QObject* parent = nullptr);

    Verdict verdict(const QString& address);

signals:
    void verdictReady(const QString& address);

private:
    void startCheck(const QString& address);
    void takeResult(const QString& address, WalletEngine::Validation result);

    WalletEngine* engine;
    QHash<QString, bool> verdicts;
    QString checking;
    QString next;
    QString failed;
    PoolTask<WalletEngine::Validation> task{this};
};
