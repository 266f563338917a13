#pragma once

#include "LocalChainNode.h"
#include "Money.h"
#include "QuorvelRpcClient.h"
#include "TestEnv.h"
#include "WalletEngine.h"

#include <QString>
#include <QtGlobal>

// A store with two accounts made by the stand-in backend, on an engine pointed
// at a fresh local chain node (finality after two blocks); Alice is funded.
struct ChainWallet
{
    static constexpr quint64 kQvl = quint64(Money::kBaseUnitsPerQvl);

    TestEnv env;
    LocalChainNode node{0, {QStringLiteral("--finality-depth"), QStringLiteral("2")}};
    QuorvelRpcClient rpc;
    WalletEngine engine{&rpc};
    WalletAccount alice;
    WalletAccount bob;

    bool setUp();
    // A transfer from Alice to Bob submitted through the engine; its hash, or empty.
    QString send(const QString& amount, QString* error);
    // An endpoint on loopback where nothing listens.
    static QString deadEndpoint();
};
