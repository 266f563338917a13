#pragma once

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

class QuorvelRpcClient;
class WalletDatabase;
struct SendIntent;
struct WalletTx;

// Settles the sends whose outcome is unknown (rows CREATED or SIGNED with an intent):
// by the hash when one is known, otherwise by the sender's nonce on the node. A
// transfer the node holds goes on as BROADCAST for the monitor to track; one that can
// never be included (its nonce went to another transfer, or it stayed unknown to the
// node for the whole settle window after its last attempt) becomes FAILED and gives
// its reservation back. Intents whose send still runs in this process are left alone.
class IntentResolver
{
public:
    IntentResolver(QuorvelRpcClient* rpc, WalletDatabase* database);

    void setSettleWindow(int ms) { settleWindowMs = ms; }
    int settleWindow() const { return settleWindowMs; }

    // One pass; the hashes now known to be on the node (to be tracked). Waits for the node.
    QStringList resolveAll();

    // The sends of this process, by idempotency key: begun before the backend child
    // starts, ended when its answer has been recorded. A re-send is remembered as one.
    static void beginAttempt(const QString& key, bool resend = false);
    static void endAttempt(const QString& key);
    static bool attemptRunning(const QString& key);
    static bool wasResent(const QString& key);

private:
    enum class Verdict { Waiting, OnNode, NeverIncluded, NoAnswer };

    Verdict resolve(const SendIntent& intent, const WalletTx& row, QString* hash, QString* reason);
    Verdict byNonce(const SendIntent& intent, const WalletTx& row, QString* hash, QString* reason);
    bool settled(const SendIntent& intent) const;

    QuorvelRpcClient* rpc;
    WalletDatabase* database;
    int settleWindowMs = 60000;
    // Since when each intent has had no send of this process running, and the
    // attempt count seen then: a later attempt starts the window again.
    QHash<QString, qint64> quietSince;
    QHash<QString, int> attemptsSeen;
};
