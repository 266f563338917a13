#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

class QuorvelRpcClient;
class SendAttempts;
class WalletDatabase;
struct SendIntent;
struct WalletTx;

// Settles the sends whose outcome is unknown (rows CREATED or SIGNED with an intent):
// by a hash the wallet signed for it, otherwise by the chain: the head is read first,
// then the sender's confirmed nonce, and only when that nonce is used the address's
// list. A transfer the node holds goes on as BROADCAST for the monitor to track; one
// that can never be included becomes FAILED and gives its reservation back: its nonce
// went to another transfer, or the head read before the nonce had passed its
// "valid_until" by the finality depth. No clock decides it: a transfer the node takes
// late must still be found. Intents whose send still runs in this process are left alone.
class IntentResolver
{
public:
    // `attempts`: the sends of this process, left alone while they run.
    IntentResolver(QuorvelRpcClient* rpc, WalletDatabase* database, const SendAttempts* attempts);

    // Blocks past its "valid_until" after which a transfer can no longer be in the chain.
    void setFinalityDepth(int blocks) { finalityDepth = blocks; }

    // One pass; the hashes now known to be on the node (to be tracked). Waits for the node.
    QStringList resolveAll();

    // Pages of an address's list one pass reads at most; the next pass goes on from there.
    static constexpr int kPagesPerPass = 10;

private:
    // Unusable: the node answered with nothing this intent can be judged by (a method it
    // lacks, a page it cannot give): this one waits, the others go on. Unreachable ends the pass.
    enum class Verdict { Waiting, OnNode, NeverIncluded, Unusable, Unreachable };

    // Where an unfinished scan of an address's list stopped, and the head it began at: a
    // chain that has since left that block may have moved transfers already read past.
    struct Scan
    {
        qint64 offset = 0;
        qint64 height = -1;
        QString blockHash;
    };

    Verdict resolve(const SendIntent& intent, const WalletTx& row, QString* hash, QString* reason);
    Verdict byKnownHash(const SendIntent& intent, const WalletTx& row, QString* hash);
    Verdict byNonce(const SendIntent& intent, const WalletTx& row, QString* hash, QString* reason);
    Verdict scanList(const SendIntent& intent, const WalletTx& row, qint64 headHeight, const QString& headHash,
                     QString* hash, QString* reason);
    // A transfer at the intent's nonce from its address is the intent's own.
    bool isOwn(const SendIntent& intent, const WalletTx& row, const QJsonObject& tx);
    bool scanStillHolds(const Scan& scan);

    QuorvelRpcClient* rpc;
    WalletDatabase* database;
    const SendAttempts* attempts;
    int finalityDepth = 10;
    int pagesLeft = 0;             // of this pass
    QHash<QString, Scan> scans;    // by intent key
};
