/*
 * Prepares two accounts against a local node and submits transfers through the wallet engine;
 * setUp() must succeed before send() has addresses to use.
 */
#include "ChainWallet.h"

#include "TestRpcNode.h"

#include <QDir>
#include <QJsonObject>

bool ChainWallet::setUp()
{
    engine.setRpcEndpoint(node.url().toString());
    // The node must already be running, since the funding below is a call to it.
    if (!node.isRunning() || !engine.openWallet(QDir(env.dataDir()).filePath(QStringLiteral("wallets.json"))))
        return false;
    alice = engine.createAccount(QStringLiteral("Alice"), 4099);
    bob = engine.createAccount(QStringLiteral("Bob"), 4099);
    return !alice.address.isEmpty() && !bob.address.isEmpty() && node.fund(alice.address, 10 * kQvl);
}

QString ChainWallet::send(const QString& amount, QString* error)
{
    const QJsonObject request{{QStringLiteral("from_address"), alice.address},
                              {QStringLiteral("to_address"), bob.address},
                              {QStringLiteral("amount"), amount},
                              {QStringLiteral("gas_limit"), 21000},
                              {QStringLiteral("max_fee"), 2}};
    // A refused submission has no tx_hash, which reads as an empty string.
    return engine.submitTransaction(request, error).value(QStringLiteral("tx_hash")).toString();
}

QString ChainWallet::deadEndpoint()
{
    return TestRpcNode::closedUrl();
}
