// The RPC connection: the status label, the banner and the chain ID probe.
#include "WalletWidget.h"

#include "QuorvelRpcClient.h"
#include "RpcReply.h"
#include "RpcSettings.h"
#include "SafeNumbers.h"

#include <QFrame>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLabel>

#include <optional>

namespace {

// Amber for a check in progress, green for a confirmed chain, red for each kind of failure.
const QString kColorChecking = QStringLiteral("#92400e");
const QString kColorConnected = QStringLiteral("#15803d");
const QString kColorProblem = QStringLiteral("#b91c1c");

// The highest value a 32-bit int holds, so an ID that passes the range check survives the casts to
// int below.
constexpr qint64 kMaxChainId = 2147483647;

bool chainIdInRange(qint64 value)
{
    return value >= 0 && value <= kMaxChainId;
}

// Turns trimmed text into a chain ID. Each false return leaves *chainId as it was, so a caller can
// try another source with the same pointer.
bool parseChainIdText(const QString& raw, int* chainId)
{
    const QString text = raw.trimmed();
    if (text.isEmpty())
        return false;
    // Whole-text checks: Qt's own conversion stops at an embedded NUL and reports success.
    std::optional<qint64> value;
    // The prefix matches in either case and is put back in lower case, so "0X1F" is passed on as
    // "0x1F". In the decimal branch one leading plus is dropped, so "+5" is passed on as "5".
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        value = SafeNumbers::textToInt64(QLatin1String("0x") + text.mid(2), true);
    else
        value = SafeNumbers::textToInt64(text.startsWith(QLatin1Char('+')) ? text.mid(1) : text, false);
    // The range test has to come before the cast, which would otherwise change a value wider than
    // int.
    if (!value || !chainIdInRange(*value))
        return false;
    *chainId = static_cast<int>(*value);
    return true;
}

bool parseChainIdScalar(const QJsonValue& value, int* chainId)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        // Written as a negated "in range" so that NaN, which fails both comparisons, is refused
        // too. The test is made on the double because converting one that int cannot hold is
        // undefined. So 1.9 becomes 1, while -0.5 and 2147483647.5 are refused.
        if (!(number >= 0.0 && number <= static_cast<double>(kMaxChainId)))
            return false;
        *chainId = static_cast<int>(number);  // truncates toward zero
        return true;
    }
    if (value.isString())
        return parseChainIdText(value.toString(), chainId);
    // Null, booleans, arrays and nested objects end here, and so does the undefined value that a
    // missing key gives.
    return false;
}

// A chain ID as a number, as decimal or "0x" text, or inside an object under
// "chainId" or else "chain_id". chainId is written only on success.
bool parseChainIdValue(const QJsonValue& value, int* chainId)
{
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        // A "chainId" that is present but unusable does not end the search: {"chainId": null,
        // "chain_id": 5} gives 5.
        if (parseChainIdScalar(object.value(QLatin1String("chainId")), chainId))
            return true;
        return parseChainIdScalar(object.value(QLatin1String("chain_id")), chainId);
    }
    return parseChainIdScalar(value, chainId);
}

} // namespace

void WalletWidget::updateRpcStatusLabel(const QString& text, const QString& color)
{
    rpcStatusLabel->setText(text);
    rpcStatusLabel->setStyleSheet(QStringLiteral("color: %1;").arg(color));
}

// Replaces whatever the banner showed before; the latest call wins.
void WalletWidget::setConnectionBanner(const QString& title, const QString& details)
{
    connectionBannerTitle->setText(title);
    connectionBannerDetails->setText(details);
    connectionBanner->show();
}

void WalletWidget::clearConnectionBanner()
{
    connectionBanner->hide();
    connectionBannerTitle->clear();
    connectionBannerDetails->clear();
}

void WalletWidget::retryRpcProbe()
{
    probeRpcStatus();
}

// Sends one chain ID request and returns at once; the verdict comes later, in the lambda connected
// to the reply. Calls may overlap, and pendingProbes counts the replies still awaited so that
// handleRpcConnected can tell whether a verdict is already on its way.
void WalletWidget::probeRpcStatus()
{
    // A missing client and a client that returns no reply take the same path. Neither touches the
    // label or the count, as no finished signal would follow to settle them.
    RpcReply* reply = rpc ? rpc->getChainId() : nullptr;
    if (!reply) {
        setConnectionBanner(QStringLiteral("RPC client unavailable."),
                            QStringLiteral("The wallet cannot create requests for the hosted Quorvel RPC endpoint."));
        return;
    }
    updateRpcStatusLabel(QStringLiteral("RPC: Checking"), kColorChecking);
    // Raised only once a reply exists, so that the finished handler has exactly this step to undo.
    ++pendingProbes;

    // The client's own handler runs first, so its connected()/error() have
    // already moved the label when this verdict is applied.
    connect(reply, &RpcReply::finished, this, [this, reply]() {
        // Lowered before the first return, so every outcome below leaves the count balanced.
        --pendingProbes;
        // The reply is the sender of the signal being handled, so it must not be deleted on the
        // spot. Its fields stay readable below, since the deletion waits for the event loop.
        reply->deleteLater();

        if (reply->networkError != 0) {
            handleRpcError(reply->errorString);
            return;
        }
        const QJsonDocument document = QJsonDocument::fromJson(reply->responseBody);
        // fromJson gives a null document for text it cannot parse, so this one test covers
        // malformed or empty bodies as well as a top-level array.
        if (!document.isObject()) {
            setConnectionBanner(QStringLiteral("Unexpected RPC response."),
                                QStringLiteral("The hosted endpoint returned malformed JSON while checking mainnet connectivity."));
            updateRpcStatusLabel(QStringLiteral("RPC: Error"), kColorProblem);
            return;
        }
        int chainId = 0;
        // A JSON reply without "result" lands here as well, because the missing key reads as
        // undefined.
        if (!parseChainIdValue(document.object().value(QLatin1String("result")), &chainId)) {
            setConnectionBanner(QStringLiteral("Unexpected RPC response."),
                                QStringLiteral("The hosted endpoint did not return a valid chain ID."));
            updateRpcStatusLabel(QStringLiteral("RPC: Error"), kColorProblem);
            return;
        }
        const int expected = RpcSettings::canonicalChainId();
        // Only this branch shows "Connected": being reachable is not enough, the chain has to
        // match.
        if (chainId == expected) {
            clearConnectionBanner();
            updateRpcStatusLabel(QStringLiteral("RPC: Connected"), kColorConnected);
            return;
        }
        setConnectionBanner(QStringLiteral("Wrong network detected."),
                            QStringLiteral("The wallet expects Quorvel mainnet (chain ID %1) but the RPC returned chain ID %2.")
                                .arg(expected)
                                .arg(chainId));
        updateRpcStatusLabel(QStringLiteral("RPC: Wrong Network"), kColorProblem);
    });
}

// Starts a probe only when none is awaited. A probe's own reply can bring this call while its
// count is still up, and without the test that reply would start the next probe, and so on without
// end.
void WalletWidget::handleRpcConnected()
{
    clearConnectionBanner();
    // Coming back after a failure proves reachability, not the network: the
    // node behind the endpoint may now be another chain. A probe decides.
    if (pendingProbes > 0)
        updateRpcStatusLabel(QStringLiteral("RPC: Checking"), kColorChecking);
    else
        probeRpcStatus();
}

void WalletWidget::handleRpcDisconnected()
{
    updateRpcStatusLabel(QStringLiteral("RPC: Unreachable"), kColorProblem);
    setConnectionBanner(QStringLiteral("Cannot reach the Quorvel network."),
                        QStringLiteral("The wallet could not contact %1. Check internet access and retry.")
                            .arg(RpcSettings::canonicalRpcUrl()));
}

void WalletWidget::handleRpcError(const QString& message)
{
    updateRpcStatusLabel(QStringLiteral("RPC: Error"), kColorProblem);
    // Only the start of the message decides, in any case; the same words later in the text lead to
    // the general banner.
    if (message.startsWith(QLatin1String("Hosted RPC unavailable"), Qt::CaseInsensitive)) {
        // The two-argument arg() fills both places in one pass, so a "%2" inside the message is
        // shown as it is. Chained calls would replace it.
        setConnectionBanner(QStringLiteral("Hosted RPC temporarily unavailable."),
                            QStringLiteral("%1\n\nThe wallet reached %2, but the service behind it failed. "
                                           "This is a server-side outage; retry again shortly.")
                                .arg(message, RpcSettings::canonicalRpcUrl()));
    } else {
        setConnectionBanner(QStringLiteral("Cannot reach the Quorvel network."),
                            QStringLiteral("The wallet could not complete a request to %1.\n\n%2")
                                .arg(RpcSettings::canonicalRpcUrl(), message));
    }
}
