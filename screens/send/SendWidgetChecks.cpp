// The Send tab's fee line, Max button and input checks (run by SendFormChecks, shown here).
#include "SendWidget.h"

#include "AmountSpinBox.h"
#include "FeeEstimator.h"
#include "Money.h"
#include "SafeNumbers.h"
#include "SendIntents.h"
#include "SendWidgetShared.h"
#include "TransactionStates.h"
#include "WalletDatabase.h"
#include "WalletEngine.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>

using SendWidgetShared::kMaxSigned;
using SendWidgetShared::qvl;
using SendWidgetShared::toSigned;

qint64 SendWidget::selectedMaxFee() const
{
    if (customFeeCheck->isChecked()) {
        const Money::ParseResult custom = Money::parse(customFeeSpin->cleanText());
        // A refused text or 0 is no fee: the checks say so, nothing stands in for it.
        return custom.ok ? custom.units : 0;
    }
    // The price in hand, never a wait for the node: 0 only while the first fetch is out.
    return feeEstimator->gasPriceAtHand(selectedTier()).value_or(0);
}

FeeEstimator::FeeTier SendWidget::selectedTier() const
{
    return static_cast<FeeEstimator::FeeTier>(feeTierCombo->currentData().toInt());
}

bool SendWidget::feePending() const
{
    return !customFeeCheck->isChecked()
        && (feeEstimator->isFetching() || !feeEstimator->gasPriceAtHand(selectedTier()));
}

int SendWidget::currentFeeTier() const
{
    return feeTierCombo->currentData().toInt();
}

void SendWidget::onFeeTierChanged(int index)
{
    Q_UNUSED(index);
    updateFeeDisplay();
    validateInputs();
}

void SendWidget::onAmountChanged()
{
    updateFeeDisplay();
    validateInputs();
}

void SendWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Back on the tab after the base fee went stale: fetch it again in the background
    // (and hold Send until it is in), as an edit would.
    const bool staleFee = !customFeeCheck->isChecked() && !feeEstimator->isCacheValid();
    if (!firstCheckPending && !staleFee)
        return;
    firstCheckPending = false;
    updateFeeDisplay();
    validateInputs();
}

void SendWidget::updateFeeDisplay()
{
    // A stale base fee is fetched in the background; the line follows its end.
    if (!customFeeCheck->isChecked() && !feeEstimator->isCacheValid() && !feeEstimator->isFetching())
        feeEstimator->requestBaseFee();
    showFeeLine();
}

void SendWidget::onBaseFeeFetched()
{
    showFeeLine();
    validateInputs();
}

void SendWidget::showFeeLine()
{
    // Max leaves room for the fee: it waits, visibly, while the fee line does.
    maxButton->setEnabled(!feePending());
    if (feePending()) {
        feeLabel->setText(QStringLiteral("Fetching base fee\u2026"));
        feeErrorLabel->clear();
        feeWarningLabel->clear();
        return;
    }
    const qint64 maxFee = selectedMaxFee();
    const qint64 reserve = SendTransfer::reserveFor(maxFee);
    const bool custom = customFeeCheck->isChecked();
    feeLabel->setText(QStringLiteral("%1%2 | Reserve: %3")
                          .arg(custom ? QStringLiteral("Custom Max Fee/Gas: ") : QStringLiteral("Max Fee/Gas: "),
                               FeeEstimator::formatFeeQVL(maxFee), FeeEstimator::formatFeeQVL(reserve)));
    const QString fetchError = custom ? QString() : feeEstimator->lastFetchError();
    feeErrorLabel->setText(fetchError.isEmpty()
                               ? QString()
                               : QStringLiteral("Base fee unavailable (%1); using the minimum.").arg(fetchError));

    feeWarningLabel->setText(SendFormChecks::reserveWarning(amountSpin->cleanText(), reserve));
}

void SendWidget::onMaxClicked()
{
    if (feePending())
        return;   // no reserve to leave yet
    const qint64 maxFee = selectedMaxFee();
    qint64 amount = getAvailableBalance();
    if (maxFee > 0) {
        const qint64 reserve = SendTransfer::reserveFor(maxFee);
        if (reserve == kMaxSigned) {
            qvl(amountSpin)->setUnits(0);
            return;
        }
        amount -= reserve;
    }
    qvl(amountSpin)->setUnits(qMax<qint64>(amount, 0));
}

// ---- Checks ----

void SendWidget::showValidationError(const QString& field, const QString& message)
{
    if (field == QLatin1String("address")) {
        const QString style = QStringLiteral("color: #b91c1c; font-size: 11px;");
        if (addressStatusLabel->text() != message)
            addressStatusLabel->setText(message);
        if (addressStatusLabel->styleSheet() != style)
            addressStatusLabel->setStyleSheet(style);
        return;
    }
    errorLabel->setText(message);
}

void SendWidget::clearValidationErrors()
{
    errorLabel->clear();
}

bool SendWidget::validateInputs()
{
    return runChecks(selectedMaxFee());
}

bool SendWidget::runChecks(qint64 maxFee)
{
    errorLabel->clear();
    sendButton->setEnabled(false);
    const SendFormChecks::Result result = formChecks(maxFee).run();
    // Always what the checks say of the form as it is now: a From changed since can end a message.
    if (!result.addressError.isEmpty())
        showValidationError(QStringLiteral("address"), result.addressError);
    else
        showRecipientStatus();
    for (const QString& message : result.amountErrors)
        showValidationError(QStringLiteral("amount"), message);
    if (result.waitsForFee) {
        // The fee line says "Fetching base fee…"; the fetch's end re-runs the checks.
        if (!feeEstimator->isFetching())
            feeEstimator->requestBaseFee();
        return false;
    }
    sendButton->setEnabled(result.sendEnabled);
    return result.sendEnabled;
}

SendFormChecks SendWidget::formChecks(qint64 maxFee)
{
    SendFormChecks checks;
    checks.formOpen = engine && !engine->isLocked() && sendFlow && !sendFlow->isBusy()
        && !getCurrentAccountId().isEmpty();
    checks.recipient = normalizedRecipientAddress();
    checks.senderAddress = getCurrentAccountAddress();
    checks.amountText = amountSpin->cleanText();
    checks.feePending = feePending();
    checks.maxFee = maxFee;
    checks.customFee = customFeeCheck->isChecked();
    checks.customFeeText = customFeeSpin->cleanText();
    checks.nonce = nonceEdit->text();
    checks.validAfter = validAfterEdit->text();
    checks.validUntil = validUntilEdit->text();
    checks.payload = rawPayloadEdit->text();
    const QString recipient = checks.recipient;
    checks.verdict = [this, recipient]() { return verdicts.verdict(recipient); };
    checks.uncheckedReason = verdicts.uncheckedReason(recipient);
    checks.funds = [this, maxFee]() { return availableFunds(maxFee); };
    return checks;
}

SendFormChecks::Funds SendWidget::availableFunds(qint64 maxFee) const
{
    SendFormChecks::Funds funds;
    funds.available = getAvailableBalance();
    // A re-send of an unresolved transfer spends what that transfer already holds back, and
    // so does a send that takes the nonce of one the node no longer holds: at most one of
    // the two can be included.
    const std::optional<SendIntent> retry = retryCandidate(maxFee);
    const std::optional<SendIntent> atItsNonce = retry ? retry : notHeldCandidate();
    if (atItsNonce) {
        const qint64 held = SendIntents::reservedBy(database, atItsNonce->txid);
        const qint64 chain = toSigned(engine->getBalance(getCurrentAccountAddress()).amount);
        funds.available = qMin(chain, SafeNumbers::saturatingAdd(funds.available, held));
    }
    if (retry)
        funds.heldReserve = database->getTransaction(retry->txid).fee;
    return funds;
}
