#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QuorvelRpcClient;
class RpcReply;

// One account's balance as the tracker last read it.
struct Balance
{
    QString address;
    quint64 amount = 0;
    QString symbol = QStringLiteral("QVL");
    bool syncing = false;
};

Q_DECLARE_METATYPE(Balance)

// Polls "sync.getStatus" and "state.getBalance" for the tracked addresses.
// Entries are never dropped: an address that is no longer tracked keeps its
// last amount.
class BalanceTracker : public QObject
{
    Q_OBJECT

public:
    explicit BalanceTracker(QuorvelRpcClient* rpc, QObject* parent = nullptr);
    ~BalanceTracker() override;

    void startTracking(const QList<QString>& addresses);
    void stopTracking();
    void refresh();
    void setPollingInterval(int ms);

    Balance getBalance(const QString& address) const;
    QMap<QString, Balance> getBalances() const;

    void fetchSyncStatus();
    void fetchBalance(const QString& address);

signals:
    void balanceUpdated(const QString& address, const Balance& balance);
    void syncStatusChanged(bool syncing);
    void error(const QString& message);

private slots:
    void pollBalances();
    void handleBalanceReply();
    void handleSyncStatusReply();

private:
    QuorvelRpcClient* rpc;
    QTimer pollTimer;
    QList<QString> addresses;
    QMap<QString, Balance> balances;
    bool tracking = false;
    bool syncing = false;
    // The balance request of each address whose reply is still out: a poll sends
    // no second one, so an unreachable node does not pile up requests, and the
    // replies of one address come back in the order they were asked for.
    QHash<QString, QPointer<RpcReply>> outstanding;
};
