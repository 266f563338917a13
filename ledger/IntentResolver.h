#pragma once

#include <QJsonArray>
#include <QString>
#include <QStringList>

class QuorvelRpcClient;
class WalletDatabase;
struct SendIntent;
struct WalletTx;

// Settles the sends whose outcome is unknown (rows CREATED or SIGNED with an intent):
// by the hash when one is known, otherwise by the sender's nonce on the node. A
// transfer the node holds goes on as BROADCAST for the monitor to track; one that can
// never be included becomes FAILED and gives its reservation back: its nonce went to
// another transfer, or the chain's head has passed its "valid_until" by the finality
// depth. No clock decides it: a transfer the node takes late must still be found.
// Intents whose send still runs in this process are left alone.
class IntentResolver
{
public:
    IntentResolver(QuorvelRpcClient* rpc, WalletDatabase* database);

    // Blocks past its "valid_until" after which a transfer can no longer be in the chain.
    void setFinalityDepth(int blocks) { finalityDepth = blocks; }

    // One pass; the hashes now known to be on the node (to be tracked). Waits for the node.
    QStringList resolveAll();

    // The sends of this process, by idempotency key: begun before the backend child
    // starts, ended when its answer has been recorded. A re-send is remembered as one.
    static void beginAttempt(const QString& key, bool resend = false);
    static void endAttempt(const QString& key);
    static bool attemptRunning(const QString& key);
    static bool wasResent(const QString& key);

private:
    // Unusable: the node answered with nothing this intent can be judged by (a method it
    // lacks, a page it cannot give): this one waits, the others go on. Unreachable ends the pass.
    enum class Verdict { Waiting, OnNode, NeverIncluded, Unusable, Unreachable };

    Verdict resolve(const SendIntent& intent, const WalletTx& row, QString* hash, QString* reason);
    Verdict byNonce(const SendIntent& intent, const WalletTx& row, QString* hash, QString* reason);
    Verdict listed(const SendIntent& intent, QJsonArray* all);
    Verdict byExpiry(const SendIntent& intent, QString* reason);

    QuorvelRpcClient* rpc;
    WalletDatabase* database;
    int finalityDepth = 10;
};
