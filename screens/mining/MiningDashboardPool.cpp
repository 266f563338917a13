// Pool statistics: the pool's JSON requests and replies, the reward address and the balance card.
#include "MiningDashboardWidget.h"

#include "MiningFormat.h"
#include "MiningLogging.h"
#include "Money.h"
#include "WalletEngine.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <limits>

using MiningFormat::asNum;

namespace {

// Turns the pool's JSON replies and the wallet's own balance into figures on the stat cards. A
// poll sends three GET requests through requestJson, whose callbacks run later on the event loop
// and hand a good reply to the matching apply method, which passes the numbers to setStat. The
// three callbacks share one count of replies still out, and a new poll is held back until it is
// zero again. The reward address is read from the engine at the time of use, and also picks the
// user's own entry out of the pool's miner list.
constexpr double kUnitsPerQvl = double(Money::kBaseUnitsPerQvl);

// Sum of the tracked balances in base units, saturating rather than wrapping.
quint64 balanceSum(const QMap<QString, Balance>& balances)
{
    // The limit is found by subtraction so that the test itself cannot wrap: with the sum 5 below
    // the maximum, an amount of 5 gives exactly the maximum, and an amount of 6 returns it early.
    quint64 sum = 0;
    for (const Balance& balance : balances) {
        if (sum > std::numeric_limits<quint64>::max() - balance.amount)
            return std::numeric_limits<quint64>::max();
        sum += balance.amount;
    }
    return sum;
}

} // namespace

// ---- Pool statistics ------------------------------------------------------

void MiningDashboardWidget::requestJson(const QString& url,
                                        std::function<void(const QJsonDocument&, bool)> callback)
{
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("QuorvelMiner/1.0"));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // A pool that never answers must not keep requests (and the next poll) waiting for ever.
    request.setTransferTimeout(pool.timeoutMs);
    QNetworkReply* reply = manager->get(request);
    // Runs once for a finished reply, failed or timed out included, and then passes an empty
    // document and false. pollStats and requestTrainingPool rely on that to reset their waiting
    // state. With the dashboard as context object, a reply that ends after it is destroyed calls
    // nothing.
    connect(reply, &QNetworkReply::finished, this, [reply, callback]() {
        QJsonDocument document;
        bool ok = false;
        if (reply->error() == QNetworkReply::NoError) {
            QJsonParseError error;
            document = QJsonDocument::fromJson(reply->readAll(), &error);
            ok = error.error == QJsonParseError::NoError && !document.isNull();
            if (!ok)
                document = QJsonDocument();
        }
        callback(document, ok);
        reply->deleteLater();
    });
}

void MiningDashboardWidget::pollStats()
{
    if (pollRepliesOut > 0) {
        qCDebug(lcMining) << "pool poll skipped:" << pollRepliesOut << "replies of the last one still out";
        return;
    }
    // Must equal the number of requests sent below. A higher number would never count down to
    // zero, and later polls would all be skipped.
    pollRepliesOut = 3;
    requestJson(pool.baseUrl + QStringLiteral("/api/mining/status"), [this](const QJsonDocument& doc, bool ok) {
        --pollRepliesOut;
        // The status request alone decides the online pill; when one of the other two fails, its
        // cards keep their last values.
        setPoolOnline(ok);
        if (ok)
            applyMiningStatus(doc);
    });
    requestJson(pool.baseUrl + QStringLiteral("/api/miners"), [this](const QJsonDocument& doc, bool ok) {
        --pollRepliesOut;
        if (ok)
            applyMiners(doc);
    });
    requestJson(pool.baseUrl + QStringLiteral("/api/vyx/stats"), [this](const QJsonDocument& doc, bool ok) {
        --pollRepliesOut;
        if (ok)
            applyVyxStats(doc);
    });
}

void MiningDashboardWidget::applyMiningStatus(const QJsonDocument& reply)
{
    const QJsonObject top = reply.object();
    setStat(poolHashrateStat, asNum(top.value(QStringLiteral("pool_hashrate"))));
    // A missing level becomes an empty object here, so the chain needs no checks in between.
    const QJsonObject accounting =
        top.value(QStringLiteral("health")).toObject().value(QStringLiteral("accounting")).toObject();
    setStat(blocksStat, asNum(accounting.value(QStringLiteral("accepted_blocks"))));
    setStat(sharesStat, asNum(accounting.value(QStringLiteral("accepted_shares"))));
    setStat(paidOutStat, asNum(accounting.value(QStringLiteral("paid_out_total"))) / kUnitsPerQvl);
    // applyMiners writes the same card, so the reply that arrives last wins. A status reply
    // without this field leaves the card alone.
    if (accounting.contains(QStringLiteral("workers_with_balance")))
        setStat(minersStat, asNum(accounting.value(QStringLiteral("workers_with_balance"))));
}

void MiningDashboardWidget::applyMiners(const QJsonDocument& reply)
{
    const QJsonArray items = reply.object().value(QStringLiteral("items")).toArray();
    setStat(minersStat, items.size());
    const QString address = miningAddress();
    // Stays 0 when there is no address or the pool does not list it, so the card shows zero and
    // not an old rate.
    double hashrate = 0;
    if (!address.isEmpty()) {
        for (const QJsonValue& item : items) {
            const QJsonObject miner = item.toObject();
            if (miner.value(QStringLiteral("address")).toString() != address
                && miner.value(QStringLiteral("worker_id")).toString() != address)
                continue;
            hashrate = asNum(miner.value(QStringLiteral("hashrate_1h")));
            // A miner with 0 for hashrate_1h and 250 for hashrate_15m is shown with 250.
            if (hashrate == 0)
                hashrate = asNum(miner.value(QStringLiteral("hashrate_15m")));
            break;
        }
    }
    setStat(myHashrateStat, hashrate);
}

void MiningDashboardWidget::applyVyxStats(const QJsonDocument& reply)
{
    const QJsonObject top = reply.object();
    setStat(vyxContributorsStat, asNum(top.value(QStringLiteral("contributors"))));
    setStat(vyxRunsStat, asNum(top.value(QStringLiteral("training_runs_total"))));
    setStat(vyxJobsStat, asNum(top.value(QStringLiteral("jobs_verified"))));
}

QString MiningDashboardWidget::miningAddress() const
{
    if (!engine)
        return QString();
    const QList<WalletAccount> accounts = engine->listAccounts();
    // The first default account with an address wins; otherwise the first account in the list is
    // used, whose address may be empty. Callers therefore test the result for emptiness.
    for (const WalletAccount& account : accounts) {
        if (account.isDefault && !account.address.isEmpty())
            return account.address;
    }
    return accounts.isEmpty() ? QString() : accounts.first().address;
}

void MiningDashboardWidget::pollBalance()
{
    if (!engine)
        return;
    const QMap<QString, Balance> balances = engine->getBalances();
    // stats is indexed directly below, without setStat's range check, so a negative index has to
    // be stopped here.
    if (balances.isEmpty() || balanceStat < 0)
        return;
    const quint64 units = balanceSum(balances);
    setStat(balanceStat, double(units) / kUnitsPerQvl);
    // Has to follow setStat, which clears hasUnits. The whole number lets tickAnimations print the
    // exact balance once the easing has landed, where a double would round large amounts.
    stats[balanceStat].hasUnits = true;
    stats[balanceStat].units = units;
}

void MiningDashboardWidget::updateRewardAddress()
{
    if (!addressLabel)
        return;
    // Asked before the account list, so that a store still opening is not reported as having no
    // account.
    if (engine && engine->isOpening()) {
        addressLabel->setText(QStringLiteral("wallet store opening…"));
        return;
    }
    const QString address = miningAddress();
    addressLabel->setText(address.isEmpty() ? QStringLiteral("no account yet — create one in the Accounts tab")
                                            : address);
}

void MiningDashboardWidget::refresh()
{
    updateRewardAddress();
    pollStats();
    pollBalance();
}
