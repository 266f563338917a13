#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <vector>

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
// last amount. At most kMaxInFlight balance requests are out at once; past
// that a poll's requests are spread over the poll interval, so many accounts
// neither flood the node nor hold up the GUI thread in one go.
class BalanceTracker : public QObject
{
    Q_OBJECT

public:
    // The network layer opens six connections per host; more would only wait there.
    static constexpr int kMaxInFlight = 6;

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
    // Asks for the address's balance now. A request already out may have been answered
    // before whatever this read is for: its reply is dropped.
    void readNow(const QString& address);

signals:
    // Every reply that gave the address an amount, changed or not; before balanceUpdated.
    void balanceRead(const QString& address, const Balance& balance);
    void balanceUpdated(const QString& address, const Balance& balance);
    void syncStatusChanged(bool syncing);
    void error(const QString& message);

private slots:
    void pollBalances();
    void handleBalanceReply();
    void handleSyncStatusReply();
    void sendQueued();

private:
    int balanceRequestsOut();
    void adoptAddresses(const QList<QString>& list);
    void clearQueue();

    QuorvelRpcClient* rpc;
    QTimer pollTimer;
    QList<QString> given;       // the list as startTracking was handed it
    QList<QString> addresses;   // its addresses, each once, in order
    QMap<QString, Balance> balances;
    bool tracking = false;
    bool syncing = false;
    // The balance request of each address whose reply is still out: a poll sends
    // no second one, so an unreachable node does not pile up requests, and the
    // replies of one address come back in the order they were asked for.
    QHash<QString, QPointer<RpcReply>> outstanding;
    // The places in `addresses` of the current poll's addresses not asked yet, in
    // poll order, each once; `waiting` flags them by place.
    QList<qsizetype> queue;
    std::vector<bool> waiting;
    QTimer paceTimer;
};
