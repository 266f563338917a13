/*
 * Sends transfers, history queries and contract calls through WalletEngine to a local chain node
 * and compares the answers with the node's own state. Wallet joins the two: setUp() writes a store
 * with two accounts, points the engine at the node, opens the store and funds Alice, and has to
 * succeed before the helpers are used. Transactions stay pending until a test calls mineBlock(),
 * so the order of sending, mining and asking decides what is expected. Failures are recognised by
 * an empty result and, mostly, by a fragment of the error text.
 */
#include "LocalChainNode.h"
#include "Money.h"
#include "TestEnv.h"
#include "WalletEngine.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <memory>

namespace {

// "Changed" is an event and not a function; contractCalls() uses it to check that a name found in
// the ABI is still refused when it can't be called.
const QJsonArray kKeyValueAbi = QJsonDocument::fromJson(R"([
    {"type": "function", "name": "set", "inputs": [{"name": "key", "type": "string"},
        {"name": "value", "type": "string"}], "outputs": []},
    {"type": "function", "name": "get", "inputs": [{"name": "key", "type": "string"}],
        "outputs": [{"name": "", "type": "string"}]},
    {"type": "event", "name": "Changed", "inputs": []}])")
                                    .array();

// Kept as an unsigned integer so that expected balances are exact. The tests pair "2.500000000"
// with 2500000000, that is nine decimals to one QVL.
const quint64 kQvl = quint64(Money::kBaseUnitsPerQvl);
const QString kAlice = QStringLiteral("quor1r6m64l2s4y52vh6ctlwduuyr9sms5gk570l9fp");
const QString kBob = QStringLiteral("quor164e6pr2757m5x6lzp9vy286k3l249a5scwdg2f");

// A store with two accounts on an engine pointed at a fresh local chain node; Alice is funded.
struct Wallet
{
    // Members are destroyed in reverse order, so the engine goes first, while the node and the
    // directory with the store still exist.
    TestEnv env;
    LocalChainNode node;
    WalletEngine engine { nullptr };
    WalletAccount alice;
    WalletAccount bob;

    bool setUp()
    {
        // Written directly: creating accounts through the backend would double the run time.
        const QString store = env.writeFile(QStringLiteral("wallets.json"),
            QJsonDocument(
                QJsonObject { { "format", "quorvel.wallets" }, { "version", 2 }, { "default", "a" },
                    { "wallets", QJsonArray { entry("a", "Alice", kAlice), entry("b", "Bob", kBob) } } })
                .toJson());
        // The endpoint is set before the store is opened, and a node that did not start ends the
        // setup before openWallet() is tried.
        engine.setRpcEndpoint(node.url().toString());
        if (!node.isRunning() || !engine.openWallet(store))
            return false;
        alice = engine.getAccount(QStringLiteral("a"));
        bob = engine.getAccount(QStringLiteral("b"));
        // The addresses are compared first, so a store that was read wrongly fails here before any
        // funding. Alice starts with 10 QVL, and the balance checks count from that.
        return alice.address == kAlice && bob.address == kBob && node.fund(alice.address, 10 * kQvl);
    }

    // The key lengths fit the scheme: 64 hex digits are 32 public bytes and 128 are 64 secret
    // bytes. The secret is one repeated digit, which makes it easy to look for in a signed
    // transaction.
    static QJsonObject entry(const char* id, const char* label, const QString& address)
    {
        return { { "wallet_id", id }, { "label", label }, { "address", address }, { "algorithm_id", 4098 },
            { "algorithm", "sphincs_shake_128s" }, { "public_key_hex", QString(64, QLatin1Char('a')) },
            { "secret_key_hex", QString(128, QLatin1Char('5')) }, { "created_at", "2025-01-31T09:30:00Z" } };
    }

    // Sends from Alice, to Bob unless extra names another recipient. Recipient and max_fee from
    // extra are kept, even a fee of 0, because only the key's presence is tested; sender, amount
    // and gas_limit are overwritten. A refusal gives an empty object and a text in error.
    QJsonObject transfer(const QString& amount, QString* error, QJsonObject extra = {})
    {
        extra.insert("from_address", alice.address);
        if (!extra.contains("to_address"))
            extra.insert("to_address", bob.address);
        extra.insert("amount", amount);
        extra.insert("gas_limit", 21000);
        if (!extra.contains("max_fee"))
            extra.insert("max_fee", 2);
        return engine.submitTransaction(extra, error);
    }

    // Fills in the filters a caller left out, so a test names only the one it is about. The filter
    // is taken by value, and the caller's object stays as it was.
    QJsonArray history(QJsonObject filter)
    {
        for (const char* key : { "direction", "status" }) {
            if (!filter.contains(key))
                filter.insert(key, "all");
        }
        if (!filter.contains("search"))
            filter.insert("search", "");
        QString error;
        const QJsonObject result = engine.fetchTransactionHistory(filter, &error);
        // A failed query also ends in an empty list, so the warning is what tells it apart from a
        // query without matches.
        if (!error.isEmpty())
            qWarning().noquote() << error;
        return result.value("items").toArray();
    }
};

} // namespace

// The backend's network operations through the real engine, bridge and interpreter against
// the local chain node.
class TestBackendNetwork : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quorvelTestInit(); }
    void transferIsSignedSubmittedAndFollowed();
    void historyFilters();
    void refusedSends_data();
    void refusedSends();
    void nodeFailures_data();
    void nodeFailures();
    void contractCalls();
};

void TestBackendNetwork::transferIsSignedSubmittedAndFollowed()
{
    Wallet w;
    QVERIFY(w.setUp());
    QString error;
    const QJsonObject sent = w.transfer("2.500000000", &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QString hash = sent.value("tx_hash").toString();
    QVERIFY(hash.startsWith("0x"));
    QCOMPARE(sent.value("wallet_record_status").toString(), QStringLiteral("mempool_accepted"));
    QCOMPARE(sent.value("mempool_admitted").toBool(), true);
    // The default of -1 keeps a missing nonce from passing as 0, the valid nonce of a first
    // transaction.
    QCOMPARE(sent.value("nonce").toInt(-1), 0);
    // The raw transaction is hex over JSON text, with the signed fields under "tx" and the
    // signature next to them.
    const QJsonObject signedTx
        = QJsonDocument::fromJson(QByteArray::fromHex(sent.value("raw_transaction").toString().toLatin1()))
              .object();
    const QJsonObject tx = signedTx.value("tx").toObject();
    QCOMPARE(tx.value("amount").toString(), QStringLiteral("2500000000"));
    QCOMPARE(tx.value("from").toString(), w.alice.address);
    QCOMPARE(tx.value("chain_id").toInt(), 1);
    QVERIFY(!signedTx.value("signature").toString().isEmpty());
    const QByteArray raw = QByteArray::fromHex(sent.value("raw_transaction").toString().toLatin1());
    // The search runs over the decoded bytes. Thirty-two fives in a row are a quarter of the
    // stored secret's hex text, so even a part of the key would be found.
    QVERIFY(!raw.contains("secret") && !raw.contains(QByteArray(32, '5')));

    QCOMPARE(w.engine.transactionStatus(hash).value("status").toString(), QStringLiteral("pending"));
    // The next nonce comes from the node's pending count; a wrong one given by hand is refused.
    QCOMPARE(w.transfer("0.000000001", &error).value("nonce").toInt(-1), 1);
    // Nonces 0 and 1 are taken by the two pending transfers, so 7 would leave a gap.
    QVERIFY(w.transfer("1", &error, { { "nonce", 7 } }).isEmpty());
    QVERIFY2(error.contains("bad nonce"), qPrintable(error));

    // One block takes in both pending transfers, as the balances below show.
    QCOMPARE(w.node.mineBlock(), 1);
    const QJsonObject status = w.engine.transactionStatus(hash);
    QCOMPARE(status.value("status").toString(), QStringLiteral("confirmed"));
    QCOMPARE(status.value("included_height").toInt(), 1);
    // 2.5 QVL and the single base unit of the second transfer make 2500000001.
    QCOMPARE(w.node.balance(w.bob.address), 2 * kQvl + kQvl / 2 + 1);
    // 10000000000 - 2500000001 - 42000 leaves 7499957999. Each transfer costs 21000, one base unit
    // per unit of gas, although max_fee allowed 2.
    QCOMPARE(w.node.balance(w.alice.address), 10 * kQvl - (2 * kQvl + kQvl / 2 + 1) - 2 * 21000);

    const QJsonObject details = w.engine.transactionDetails(hash);
    QCOMPARE(details.value("amount").toString(), QStringLiteral("2.500000000"));
    QCOMPARE(details.value("fee").toString(), QStringLiteral("0.000021000"));
    QCOMPARE(details.value("from").toString(), w.alice.address);
    QCOMPARE(details.value("block_height").toInt(), 1);
    QVERIFY(w.engine.transactionDetails(QStringLiteral("0x00"), &error).isEmpty());
    QVERIFY(error.contains("does not know"));

    // Nine further blocks on top of the one holding the transfer are enough for it to count as
    // final.
    QVERIFY(w.node.mineBlock(9) > 0);
    QCOMPARE(w.engine.transactionStatus(hash).value("status").toString(), QStringLiteral("finalized"));
}

void TestBackendNetwork::historyFilters()
{
    Wallet w;
    QVERIFY(w.setUp());
    QString error;
    // The first transfer is mined into block 1 and the second stays pending, so the filters below
    // have one entry of each kind to tell apart.
    const QString outHash = w.transfer("1.5", &error).value("tx_hash").toString();
    QVERIFY2(!outHash.isEmpty(), qPrintable(error));
    w.node.mineBlock();
    const QString pendingHash = w.transfer("0.25", &error).value("tx_hash").toString();
    QVERIFY(!pendingHash.isEmpty());

    const QJsonArray all = w.history({});
    QCOMPARE(all.size(), 2);
    const QJsonObject first = all.at(0).toObject();
    for (const char* key :
        { "time", "hash", "direction", "amount", "fee", "status", "block_height", "counterparty" })
        QVERIFY2(first.contains(key), key);
    QCOMPARE(first.value("hash").toString(), pendingHash); // newest first
    // Without a wallet_id the whole store is the point of view, and both ends belong to it. The
    // same transfer is outgoing when asked for Alice and incoming when asked for Bob.
    QCOMPARE(first.value("direction").toString(), QStringLiteral("self"));
    // The key is present but null while a transfer is pending, so readers must not take its
    // presence for inclusion in a block.
    QVERIFY(first.value("block_height").isNull());
    QCOMPARE(all.at(1).toObject().value("amount").toString(), QStringLiteral("1.500000000"));
    QCOMPARE(all.at(1).toObject().value("block_height").toInt(), 1);
    QVERIFY(QDateTime::fromString(first.value("time").toString(), Qt::ISODate).isValid());

    const QJsonArray fromAlice
        = w.history({ { "wallet_id", w.alice.accountId }, { "direction", "outgoing" } });
    QCOMPARE(fromAlice.size(), 2);
    QCOMPARE(fromAlice.at(0).toObject().value("counterparty").toString(), w.bob.address);
    QCOMPARE(w.history({ { "wallet_id", w.alice.accountId }, { "direction", "incoming" } }).size(), 0);
    QCOMPARE(w.history({ { "wallet_id", w.bob.accountId }, { "direction", "incoming" } }).size(), 2);
    // "pending" and "mempool_accepted" both find the waiting transfer, and "confirmed" finds the
    // mined one.
    QCOMPARE(w.history({ { "status", "pending" } }).size(), 1);
    QCOMPARE(w.history({ { "status", "mempool_accepted" } }).size(), 1);
    QCOMPARE(w.history({ { "status", "confirmed" } }).at(0).toObject().value("hash").toString(), outHash);
    QCOMPARE(w.history({ { "status", "SUCCESS" } }).size(), 0);
    // Twelve characters from the middle of the hash, in upper case, must still match: the search
    // accepts parts and ignores letter case.
    QCOMPARE(w.history({ { "search", outHash.mid(10, 12).toUpper() } }).size(), 1);
    // Both transfers are newer than this one day in 2000. With the end time left out, as in the
    // next query, the range is open and both come back.
    QCOMPARE(w.history({ { "start_time", "2000-01-01T00:00:00Z" }, { "end_time", "2000-01-01T23:59:59Z" } })
                 .size(),
        0);
    QCOMPARE(w.history({ { "start_time", "2000-01-01T00:00:00Z" } }).size(), 2);

    // Drops and reorganisations show as failures.
    QVERIFY(w.node.dropTx(pendingHash));
    QVERIFY(w.node.reorg(1));
    // One failure is the 0.25 transfer removed by dropTx(), the other the 1.5 transfer whose block
    // was undone by reorg().
    QCOMPARE(w.history({ { "status", "FAILED" } }).size(), 2);

    // Calls the engine directly because history() keeps the error text to itself.
    w.engine.fetchTransactionHistory(
        { { "direction", "sideways" }, { "status", "all" }, { "search", "" } }, &error);
    QVERIFY(error.contains("direction"));
}

void TestBackendNetwork::refusedSends_data()
{
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QJsonObject>("extra");
    QTest::addColumn<QString>("error");
    const QString notQvl = QStringLiteral("is not a QVL amount");
    QTest::newRow("exponent") << "1e3" << QJsonObject() << notQvl;
    QTest::newRow("negative") << "-1" << QJsonObject() << notQvl;
    // One digit more than the nine decimals of a base unit; it is refused, not rounded.
    QTest::newRow("ten decimals") << "1.0000000001" << QJsonObject() << notQvl;
    QTest::newRow("empty") << "" << QJsonObject() << notQvl;
    QTest::newRow("bare point") << "." << QJsonObject() << notQvl;
    QTest::newRow("spaces") << " 1" << QJsonObject() << notQvl;
    // In base units this is 18446744073709551616, or 2 to the power of 64, the first value that no
    // longer fits an unsigned 64-bit integer.
    QTest::newRow("past 64 bits") << "18446744073.709551616" << QJsonObject() << "larger than any balance";
    // The amount alone is covered by the 10 QVL, but it leaves one base unit for the fee.
    QTest::newRow("insufficient funds") << "9.999999999" << QJsonObject() << "insufficient funds";
    QTest::newRow("bad recipient") << "1" << QJsonObject { { "to_address", "quor1qqqqqqqqqq" } }
                                   << "not a valid Quorvel address";
    // Three hex digits can't form whole bytes.
    QTest::newRow("odd payload") << "1" << QJsonObject { { "data_hex", "0xabc" } } << "even-length";
    QTest::newRow("zero fee") << "1" << QJsonObject { { "max_fee", 0 } } << "out of range";
    QTest::newRow("other chain") << "1" << QJsonObject { { "chain_id", 7 } } << "does not match";
}

void TestBackendNetwork::refusedSends()
{
    QFETCH(QString, amount);
    QFETCH(QJsonObject, extra);
    QFETCH(QString, error);
    Wallet w;
    QVERIFY(w.setUp());
    QString text;
    QVERIFY(w.transfer(amount, &text, extra).isEmpty());
    QVERIFY2(text.contains(error), qPrintable(text));
    // A nonce still at 0 shows that the node took in nothing, so the refusal was more than a
    // message.
    QCOMPARE(w.node.nonce(w.alice.address, true), 0);
}

void TestBackendNetwork::nodeFailures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");
    QTest::newRow("down") << "down"
                          << "Cannot reach the node";
    QTest::newRow("garbage") << "text"
                             << "unreadable answer";
    QTest::newRow("cut short") << "truncated"
                               << "unreadable answer";
    QTest::newRow("slow") << "stall"
                          << "did not answer";
}

void TestBackendNetwork::nodeFailures()
{
    QFETCH(QString, fault);
    QFETCH(QString, error);
    Wallet w;
    QVERIFY(w.setUp());
    std::unique_ptr<LocalChainNode> gone;
    if (fault == "down") {
        // A second node is started only to obtain a URL and is destroyed before use, so the engine
        // is sent to an address where nothing listens any more. Faults are set after setUp(),
        // which needs a working node.
        gone = std::make_unique<LocalChainNode>();
        const QString url = gone->url().toString();
        gone.reset();
        w.engine.setRpcEndpoint(url);
    } else if (fault == "stall") {
        // The stall has to outlast the engine's own waiting limit, or the call would succeed late
        // instead of failing.
        QVERIFY(w.node.setStall(30000));
    } else {
        // The row's text is passed on as the garbage mode, so new rows need a word that the node
        // knows.
        QVERIFY(w.node.setGarbage(fault));
    }
    QString text;
    QVERIFY(w.transfer("1", &text).isEmpty());
    QVERIFY2(text.contains(error), qPrintable(text));
    // The stalled row skips this second call, which would have to wait for the limit once more.
    if (fault != "stall") {
        QVERIFY(w.engine.transactionStatus(QStringLiteral("0x01"), &text).isEmpty());
        QVERIFY2(text.contains(error), qPrintable(text));
    }
    // The faults are cleared before the node is asked for the nonce that proves nothing was sent.
    w.node.setStall(0);
    w.node.setGarbage("off");
    QCOMPARE(w.node.nonce(w.alice.address, true), 0);
}

void TestBackendNetwork::contractCalls()
{
    Wallet w;
    QVERIFY(w.setUp());
    const QString kv = LocalChainNode::kvContractAddress();
    // One request shape serves preview, read and write. The arguments may be an array in ABI order
    // or an object keyed by input name; both are used below.
    auto request = [&](const QString& method, const QJsonValue& args) {
        return QJsonObject { { "contract_address", kv }, { "chain_id", 1 }, { "abi", kKeyValueAbi },
            { "method", method }, { "args", args }, { "sender", w.alice.address },
            { "from_address", w.alice.address } };
    };
    QString error;
    const QString payload
        = w.engine.previewContractCall(request("get", QJsonArray { "colour" })).value("payload").toString();
    // After the first four bytes come the length, 00000006, and the six letters of "colour".
    QCOMPARE(payload, QStringLiteral("0x1c4d4def00000006636f6c6f7572"));

    QJsonObject write = request("set", QJsonObject { { "key", "colour" }, { "value", "teal" } });
    // contractWrite() is given the store's path in the request, whereas the raw write further down
    // goes through submitTransaction() without it.
    write.insert("wallet_file", w.engine.walletFilePath());
    const QString hash = w.engine.contractWrite(write, &error).value("tx_hash").toString();
    QVERIFY2(!hash.isEmpty(), qPrintable(error));
    // The write is only pending here, so a read still finds nothing; "teal" appears once the block
    // is mined.
    QCOMPARE(
        w.engine.contractRead(request("get", QJsonArray { "colour" })).value("result").toString(), QString());
    w.node.mineBlock();
    QCOMPARE(w.engine.contractRead(request("get", QJsonArray { "colour" })).value("result").toString(),
        QStringLiteral("teal"));

    // The raw forms: a payload built by the preview, written and read back as bytes.
    const QString setPayload = w.engine.previewContractCall(request("set", QJsonArray { "colour", "ochre" }))
                                   .value("payload")
                                   .toString();
    // No gas limit or fee is given, unlike in transfer(), so this also covers the engine's
    // defaults.
    const QJsonObject rawWrite { { "from_address", w.alice.address }, { "to_address", kv },
        { "amount", "0.000000000" }, { "chain_id", 1 }, { "data_hex", setPayload } };
    QVERIFY2(!w.engine.submitTransaction(rawWrite, &error).value("tx_hash").toString().isEmpty(),
        qPrintable(error));
    w.node.mineBlock();
    const QJsonObject raw = w.engine.rawContractRead(
        { { "contract_address", kv }, { "data_hex", payload }, { "sender", w.alice.address } });
    // The answer is laid out like the argument above, a four-byte length and then the text, but
    // without the four leading bytes.
    QCOMPARE(raw.value("raw_result").toString(), QStringLiteral("0x000000056f63687265"));

    QVERIFY(w.engine.contractRead(request("get", QJsonArray { 1, 2 }), &error).isEmpty());
    QVERIFY2(error.contains("takes 2 arguments"), qPrintable(error));
    QVERIFY(w.engine.contractRead(request("Changed", QJsonArray()), &error).isEmpty());
    // The number is refused, not turned into the text "5".
    QVERIFY(w.engine.contractRead(request("get", QJsonArray { 5 }), &error).isEmpty());
    QVERIFY2(error.contains("must be text"), qPrintable(error));
    // These four bytes match nothing the contract offers, so the node rejects the call and its
    // reason must reach the caller.
    QVERIFY(w.engine.rawContractRead({ { "contract_address", kv }, { "data_hex", "0x01020304" } }, &error)
                .isEmpty());
    QVERIFY2(error.contains("contract call rejected"), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestBackendNetwork)
#include "tst_backend_network.moc"
