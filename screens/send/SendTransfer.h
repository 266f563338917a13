#pragma once

#include "SendRoad.h"
#include "WalletDatabase.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One transfer as the user confirmed it: every figure already in base units,
// fixed before the confirmation question, so the request, the reservation and
// the text the user saw cannot disagree.
struct SendTransfer
{
    static constexpr qint64 kGasLimit = SendRoad::kGasLimit;

    QString accountId;
    QString fromAddress;
    QString toAddress;
    qint64 amount = 0;
    qint64 maxFee = 0;       // per gas
    qint64 feeReserve = 0;   // maxFee x gas limit, saturating
    std::optional<qint64> nonce;
    std::optional<qint64> validAfter;
    std::optional<qint64> validUntil;
    QString dataHex;         // as typed, "0x" kept

    // 0 for a max fee below 1; the largest signed value when the product does not fit.
    static qint64 reserveFor(qint64 maxFee);
    qint64 total() const;

    QJsonObject request() const;
    QString confirmationText() const;

    // A non-negative base-10 whole number that fits 64 bits; nothing else.
    static std::optional<qint64> wholeNumber(const QString& text);
    // The messages of the failing checks of the optional fields, in check order;
    // an empty field is not set.
    static QStringList optionalFieldErrors(const QString& nonce, const QString& validAfter,
                                           const QString& validUntil, const QString& payload);

    // The figures of the transfer's activity row (recipient, amount, fee reserve).
    WalletTx activityRow() const;
};
