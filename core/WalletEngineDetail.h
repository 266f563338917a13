// What the wallet engine's source files share: the usual backend time limit, two refusal
// texts and reading a backend reply.
#pragma once

#include <QJsonObject>
#include <QString>

namespace WalletEngineDetail {

constexpr int kDefaultOpMs = 60000;

inline const QString kNotLoadedText = QStringLiteral("No wallet store is loaded.");
inline const QString kLiveStoreTargetText =
    QStringLiteral("Refusing to write onto the live wallet store: %1\n\nChoose another destination file.");

inline bool replyOk(const QJsonObject& reply)
{
    return reply.value(QStringLiteral("ok")).toBool(false);
}

inline QJsonObject replyResult(const QJsonObject& reply)
{
    return reply.value(QStringLiteral("result")).toObject();
}

} // namespace WalletEngineDetail
