// The send form's checks, in the order the form runs them.
#include "SendFormChecks.h"

#include "Money.h"
#include "SendTransfer.h"

namespace {

using Verdict = RecipientVerdicts::Verdict;

// True when the recipient ends the checks; a verdict still out ends them without
// a message (the status label says so, and the answer runs the checks again).
bool recipientStops(const SendFormChecks& form, SendFormChecks::Result* result)
{
    const Verdict verdict = form.verdict();
    if (verdict == Verdict::Checking)
        return true;
    if (verdict == Verdict::Invalid) {
        result->addressError = QStringLiteral("Recipient address is invalid.");
        return true;
    }
    // No verdict: the rest is checked, and Send asks the backend again first.
    if (verdict == Verdict::Unchecked)
        result->addressError = SendFormChecks::uncheckedText(form.uncheckedReason);
    if (form.recipient == form.senderAddress) {
        result->addressError = QStringLiteral("Recipient is the sending wallet.");
        return true;
    }
    return false;
}

bool amountStops(const Money::ParseResult& amount, SendFormChecks::Result* result)
{
    if (!amount.ok && amount.error != Money::ParseError::Empty) {
        result->amountErrors.append(amount.message);
        return true;
    }
    if (!amount.ok || amount.units <= 0) {
        result->amountErrors.append(QStringLiteral("Amount must be greater than zero."));
        return true;
    }
    return false;
}

// Every one of these runs; each failing one adds its message.
QStringList fundsAndFieldErrors(const SendFormChecks& form, qint64 amount)
{
    QStringList failures;
    if (form.maxFee <= 0) {
        failures.append(form.customFee && !Money::parse(form.customFeeText).ok
                            ? QStringLiteral("Custom max fee must be a decimal number with at most 9 decimals.")
                            : QStringLiteral("Max fee per gas must be greater than zero."));
    }
    const SendFormChecks::Funds funds = form.funds();
    SendTransfer transfer;
    transfer.amount = amount;
    transfer.feeReserve = funds.heldReserve.value_or(SendTransfer::reserveFor(form.maxFee));
    if (funds.available < transfer.total())
        failures.append(QStringLiteral("Insufficient available balance for amount plus fee reserve."));
    failures.append(SendTransfer::optionalFieldErrors(form.nonce, form.validAfter, form.validUntil, form.payload));
    return failures;
}

} // namespace

SendFormChecks::Result SendFormChecks::run() const
{
    Result result;
    if (!formOpen || recipient.isEmpty())
        return result;
    if (recipientStops(*this, &result))
        return result;
    const Money::ParseResult amount = Money::parse(amountText);
    if (amountStops(amount, &result))
        return result;
    if (feePending) {
        result.waitsForFee = true;
        return result;
    }
    result.amountErrors = fundsAndFieldErrors(*this, amount.units);
    result.sendEnabled = result.amountErrors.isEmpty();
    return result;
}

QString SendFormChecks::reserveWarning(const QString& amountText, qint64 reserve)
{
    const Money::ParseResult amount = Money::parse(amountText);
    // reserve / 10^9 > 1 % of the amount in QVL, in whole units.
    const bool large = amount.ok && amount.units > 0 && __int128(reserve) * 100 > __int128(amount.units);
    return large ? QStringLiteral("Fee reserve is more than 1% of the transfer amount.") : QString();
}

QString SendFormChecks::uncheckedText(const QString& reason)
{
    // The first line says why; details (a child's stderr) would not fit the label.
    const QString why = reason.section(QLatin1Char('\n'), 0, 0).trimmed();
    return why.isEmpty() ? QStringLiteral("Recipient address could not be checked.")
                         : QStringLiteral("Recipient address could not be checked: %1").arg(why);
}
