/*
 * Turns the figures of one transfer into its total, the request for the backend, the confirmation
 * text and the activity row, all read from the same fields. The static checks work on the form's
 * raw texts before a transfer is built, and give messages instead of values.
 */
#include "SendTransfer.h"

#include "SendRoad.h"

#include "Money.h"
#include "TransactionStates.h"

#include <QRegularExpression>
#include <QSet>
#include "SafeNumbers.h"

#include <limits>

namespace {

constexpr qint64 kMaxSigned = std::numeric_limits<qint64>::max();

QString qvl(qint64 units)
{
    return Money::formatSigned(units, Money::kMaxDecimals);
}

} // namespace

qint64 SendTransfer::reserveFor(qint64 maxFee)
{
    return SendRoad::reserveFor(maxFee);
}

qint64 SendTransfer::total() const
{
    qint64 sum = 0;
    // Clamped, not wrapped: a sum past the range would turn negative and pass the form's check of
    // available funds against total().
    return __builtin_add_overflow(amount, feeReserve, &sum) ? kMaxSigned : sum;
}

QJsonObject SendTransfer::request() const
{
    QJsonObject request;
    request.insert(QStringLiteral("from_address"), fromAddress);
    request.insert(QStringLiteral("to_address"), toAddress);
    request.insert(QStringLiteral("amount"), Money::requestText(amount));
    request.insert(QStringLiteral("gas_limit"), kGasLimit);
    request.insert(QStringLiteral("max_fee"), maxFee);
    // An unset field leaves its key out, while a nonce of 0 is set and is sent.
    if (nonce)
        request.insert(QStringLiteral("nonce"), *nonce);
    if (validAfter)
        request.insert(QStringLiteral("valid_after"), *validAfter);
    if (validUntil)
        request.insert(QStringLiteral("valid_until"), *validUntil);
    if (!dataHex.isEmpty())
        request.insert(QStringLiteral("data_hex"), dataHex);
    return request;
}

QString SendTransfer::confirmationText() const
{
    return QStringLiteral("Send %1 QVL from\n%2\n\nto\n%3\n\nMax fee per gas: %4 QVL\n"
                          "Fee reserve (gasLimit \u00d7 price): %5 QVL\nTotal required: %6 QVL")
        .arg(qvl(amount), fromAddress, toAddress, qvl(maxFee), qvl(feeReserve), qvl(total()));
}

std::optional<qint64> SendTransfer::wholeNumber(const QString& text)
{
    // A sign, an inner space or an empty text fails here; a digit string too long for 64 bits
    // passes and is left to the conversion.
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    return SafeNumbers::textToInt64(text, false);
}

QStringList SendTransfer::optionalFieldErrors(const QString& nonce, const QString& validAfter,
                                              const QString& validUntil, const QString& payload)
{
    QStringList failures;
    const QString notWhole = QStringLiteral("%1 must be a non-negative integer.");
    const std::optional<qint64> after = wholeNumber(validAfter.trimmed());
    const std::optional<qint64> until = wholeNumber(validUntil.trimmed());
    if (!nonce.trimmed().isEmpty() && !wholeNumber(nonce.trimmed()))
        failures.append(notWhole.arg(QStringLiteral("Nonce Override")));
    if (!validAfter.trimmed().isEmpty() && !after)
        failures.append(notWhole.arg(QStringLiteral("Valid After")));
    if (!validUntil.trimmed().isEmpty() && !until)
        failures.append(notWhole.arg(QStringLiteral("Valid Until")));
    // Runs only when both heights were read, so one alone is accepted. Equal heights fail: 100 and
    // 100 leave no room between them.
    if (after && until && *after >= *until)
        failures.append(QStringLiteral("Valid Until must be greater than Valid After."));

    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]+$"));
    QString data = payload.trimmed();
    // A lone "0x" becomes empty and passes as no payload; "0xabc" leaves three digits and fails.
    if (data.startsWith(QLatin1String("0x")))
        data.remove(0, 2);
    if (!data.isEmpty() && (!hex.match(data).hasMatch() || data.size() % 2 != 0))
        failures.append(QStringLiteral("Raw payload must be even-length hexadecimal."));
    return failures;
}

WalletTx SendTransfer::activityRow() const
{
    WalletTx tx;
    tx.direction = TxDirection::kOut;
    tx.fromAccountId = accountId;
    tx.toAddress = toAddress;
    tx.amount = amount;
    tx.fee = feeReserve;
    return tx;
}
