/*
 * Encodes contract calls one at a time on the pool and hands each outcome to the pane, to a
 * waiting write, or to both when they ask for the same call. Requests are only stored, in wanted
 * and waiting; start() picks the next one, and finished() calls start() again, so a request made
 * during a run is taken up when that run ends.
 */
#include "CallDataPreview.h"

#include "WalletEngine.h"

#include <QPointer>

#include <utility>

CallDataPreview::CallDataPreview(WalletEngine* engine, QObject* parent)
    : QObject(parent)
    , engine(engine)
{
}

void CallDataPreview::show(const QJsonObject& call)
{
    // No earlier encoding stays shown for text that has changed.
    wanted = call;
    emit textChanged(QStringLiteral("Calldata preview:\nEncoding..."));
    start();
}

void CallDataPreview::showNone()
{
    wanted.reset();
}

void CallDataPreview::whenEncoded(const QJsonObject& call, std::function<void(const QString& callData)> ready)
{
    if (call == encodedCall) {
        ready(encodedPayload);
        return;
    }
    waiting = Waiting{call, std::move(ready)};
    start();
}

void CallDataPreview::start()
{
    if (task.isRunning())
        return;
    QJsonObject call;
    if (waiting)
        call = waiting->call;
    else if (wanted)
        call = *wanted;
    else
        return;
    // The worker gets the engine pointer and a copy of the call, so it reads no member of this
    // object from the pool thread.
    const WalletEngine* e = engine;
    task.run(
        [e, call]() {
            Outcome outcome;
            outcome.call = call;
            outcome.result = e->previewContractCall(call, &outcome.error);
            return outcome;
        },
        [this](const Outcome& outcome) { finished(outcome); });
}

void CallDataPreview::finished(const Outcome& outcome)
{
    encodedCall = outcome.call;
    encodedPayload = outcome.result.value(QStringLiteral("payload")).toString();
    // An outcome for text edited meanwhile differs from wanted, which then stays set for the next
    // start().
    if (wanted && *wanted == outcome.call) {
        wanted.reset();
        if (outcome.result.isEmpty())
            emit textChanged(QStringLiteral("Calldata preview failed:\n%1")
                                 .arg(outcome.error.isEmpty() ? QStringLiteral("The backend returned no preview.")
                                                              : outcome.error));
        else
            emit textChanged(QStringLiteral("Calldata preview:\n%1").arg(encodedPayload));
    }
    if (waiting && waiting->call == outcome.call) {
        // Emptied before the callback runs, so a request the callback makes through whenEncoded()
        // is not wiped afterwards.
        const auto ready = std::exchange(waiting, std::nullopt)->ready;
        // The write asks its questions in local event loops: its screen may be gone after.
        QPointer<CallDataPreview> self(this);
        ready(encodedPayload);
        if (!self)
            return;
    }
    start();
}
