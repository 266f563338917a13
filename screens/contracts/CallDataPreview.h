#pragma once

#include "PoolTask.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class WalletEngine;

// The Contracts tab's calldata preview, and the call data an ABI write carries: the
// backend encodes one call at a time on the pool, the one a write waits for first,
// then the one the text now asks for.
class CallDataPreview : public QObject
{
    Q_OBJECT
public:
    explicit CallDataPreview(WalletEngine* engine, QObject* parent = nullptr);

    // The text now asks for the encoding of `call`; its text follows through textChanged.
    void show(const QJsonObject& call);
    // The text asks for none: an encoding still out for earlier text is not shown.
    void showNone();
    // `ready` gets the call data of `call`: at once when it is the call last encoded, else
    // once its encoding has come. One write waits at a time.
    void whenEncoded(const QJsonObject& call, std::function<void(const QString& callData)> ready);
    bool isWaiting() const { return waiting.has_value(); }

signals:
    // What the output pane is to show for the call the text asks for.
    void textChanged(const QString& text);

private:
    struct Outcome
    {
        QJsonObject call;
        QJsonObject result;
        QString error;
    };
    struct Waiting
    {
        QJsonObject call;
        std::function<void(const QString& callData)> ready;
    };

    void start();
    void finished(const Outcome& outcome);

    WalletEngine* engine = nullptr;
    // The call last encoded, and what it gave.
    QJsonObject encodedCall;
    QString encodedPayload;
    // The call whose encoding the pane is to show, while it is being encoded.
    std::optional<QJsonObject> wanted;
    std::optional<Waiting> waiting;
    PoolTask<Outcome> task{this, PoolTaskKind::Read};
};
