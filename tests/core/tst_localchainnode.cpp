/*
 * Drives a local chain node from the caller's side: JSON-RPC requests go in through call(),
 * control methods such as mineBlock(), reorg() and dropTx() move the chain, and balances, nonces
 * and statuses are read back. Every test creates its own node, so no chain state passes from one
 * test to the next. The helpers at the top build the node's input: hex-encoded signed transactions
 * and the byte layout of contract calls. Tests compare state before and after a block is mined, so
 * the order of sending, mining and reading matters throughout.
 */
#include "LocalChainNode.h"
#include "TestEnv.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QtTest>

namespace {

const QString kAlice = QStringLiteral("quor1r6m64l2s4y52vh6ctlwduuyr9sms5gk570l9fp");
const QString kBob = QStringLiteral("quor164e6pr2757m5x6lzp9vy286k3l249a5scwdg2f");

// Returns the hex of the compact JSON that tx.sendRawTransaction takes. The amount travels as a
// decimal string, since a JSON number read as a double loses digits above 2^53. The gas limit is
// fixed at 21000, so the most a transaction can cost is the amount plus 21000 times maxFee.
QString rawTx(const QString& from, const QString& to, quint64 amount, qint64 nonce, qint64 maxFee = 1,
    const QByteArray& data = {})
{
    const QJsonObject tx { { "chain_id", 1 }, { "from", from }, { "to", to },
        { "amount", QString::number(amount) }, { "nonce", nonce }, { "gas_limit", 21000 },
        { "max_fee", maxFee }, { "data", QString::fromLatin1(data.toHex()) } };
    const QJsonObject signedTx { { "tx", tx }, { "signature", "ab" }, { "public_key", "cd" },
        { "algorithm_id", 4099 } };
    return QString::fromLatin1(QJsonDocument(signedTx).toJson(QJsonDocument::Compact).toHex());
}

// Writes a four-byte big-endian length and then the bytes: "teal" becomes 00 00 00 04 and its four
// letters, and empty text becomes four zero bytes.
QByteArray lengthPrefixed(const QByteArray& text)
{
    QByteArray out(4, '\0');
    const quint32 n = quint32(text.size());
    out[0] = char(n >> 24);
    out[1] = char(n >> 16);
    out[2] = char(n >> 8);
    out[3] = char(n);
    return out + text;
}

// Takes the first four bytes of the SHA3-256 hash of the signature text. The text is hashed byte
// for byte, so even an added space would give another selector.
QByteArray selector(const QByteArray& signature)
{
    return QCryptographicHash::hash(signature, QCryptographicHash::Sha3_256).left(4);
}

} // namespace

// The local chain node through its fixture: admission rules, blocks, statuses through
// finality, drops, reorganisations, the contract and the fault switches.
class TestLocalChainNode : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quorvelTestInit(); }
    void transferLifecycle();
    void admissionRules_data();
    void admissionRules();
    void dropAndRequeue();
    void keyValueContract();
    void faultSwitches();
};

void TestLocalChainNode::transferLifecycle()
{
    LocalChainNode node;
    QVERIFY(node.isRunning());
    QCOMPARE(node.url().host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(node.call("chain.getChainId").toInt(), 1);
    QCOMPARE(node.call("sync.getStatus"), QJsonValue(false));
    QVERIFY(node.call("chain.getParams").toObject().value("min_gas_price").toInt() > 0);

    QVERIFY(node.fund(kAlice, 5000000000ULL));
    QCOMPARE(node.balance(kAlice), 5000000000ULL);
    QString error;
    const QString hash = node.call("tx.sendRawTransaction", { rawTx(kAlice, kBob, 1000000000, 0) }, &error)
                             .toObject()
                             .value("tx_hash")
                             .toString();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(node.txStatus(hash).value("status").toString(), QStringLiteral("pending"));
    // With true the count includes pending transactions, so the next nonce is 1 while the mined
    // state still says 0.
    QCOMPARE(node.nonce(kAlice, true), 1);
    QCOMPARE(node.nonce(kAlice), 0);
    QCOMPARE(node.balance(kBob), 0ULL);

    QCOMPARE(node.mineBlock(), 1);
    QJsonObject status = node.txStatus(hash);
    QCOMPARE(status.value("status").toString(), QStringLiteral("confirmed"));
    QCOMPARE(status.value("included_height").toInt(), 1);
    // The including block is itself the first confirmation: head 1 - height 1 + 1.
    QCOMPARE(status.value("confirmations").toInt(), 1);
    const QString blockHash = status.value("included_in_block_hash").toString();
    QCOMPARE(
        node.call("chain.getBlockByNumber", { "1", false }).toObject().value("hash").toString(), blockHash);
    QCOMPARE(node.balance(kBob), 1000000000ULL);
    // The sender also pays 21000 gas at a price of 1, which leaves 3999979000.
    QCOMPARE(node.balance(kAlice), 5000000000ULL - 1000000000ULL - 21000ULL);
    QCOMPARE(node.call("tx.getTransactionByHash", { hash }).toObject().value("blockNumber").toInt(), 1);

    // Mining returns the new head height, 1 + 9. The transfer in block 1 then has 10 - 1 + 1 = 10
    // confirmations and counts as final.
    QCOMPARE(node.mineBlock(9), 10);
    status = node.txStatus(hash);
    QCOMPARE(status.value("status").toString(), QStringLiteral("finalized"));
    QCOMPARE(status.value("confirmations").toInt(), 10);
    QCOMPARE(status.value("finalized").toBool(), true);

    const QJsonArray bobs = node.call("tx.listByAddress", { kBob }).toArray();
    QCOMPARE(bobs.size(), 1);
    QCOMPARE(bobs.at(0).toObject().value("hash").toString(), hash);

    // Replacing the top blocks takes the transaction out and undoes its effects.
    QVERIFY(node.reorg(10));
    // The ten blocks are replaced, not just removed, so the height stays at 10 while block 1 gets
    // another hash. Even a finalized transaction is taken out this way.
    QCOMPARE(node.headHeight(), 10);
    QVERIFY(
        node.call("chain.getBlockByNumber", { "1", false }).toObject().value("hash").toString() != blockHash);
    QCOMPARE(node.txStatus(hash).value("status").toString(), QStringLiteral("reorged_out"));
    QVERIFY(!node.call("tx.getTransactionByHash", { hash }).toObject().contains("blockHash"));
    QCOMPARE(node.balance(kBob), 0ULL);
    QCOMPARE(node.balance(kAlice), 5000000000ULL);
    QCOMPARE(node.txStatus("0xunknown").value("status").toString(), QStringLiteral("not_found"));
    QVERIFY(node.call("chain.getBlockByNumber", { "99", false }).isNull());
}

// Each row breaks a rule against the 21500 that admissionRules() funds. An amount of 1000 needs
// 1000 + 21000 = 22000. At a max fee of 2 the reserve alone is 42000, so an amount of 10 is
// already too much. The last two rows are affordable, at 21001 and 1, and so fail on the nonce and
// the fee instead.
void TestLocalChainNode::admissionRules_data()
{
    QTest::addColumn<quint64>("amount");
    QTest::addColumn<qint64>("nonce");
    QTest::addColumn<qint64>("maxFee");
    QTest::addColumn<QString>("error");
    QTest::newRow("insufficient funds") << 1000ULL << qint64(0) << qint64(1) << "insufficient funds";
    QTest::newRow("max fee reserve counts") << 10ULL << qint64(0) << qint64(2) << "insufficient funds";
    QTest::newRow("nonce ahead") << 1ULL << qint64(3) << qint64(1) << "bad nonce";
    QTest::newRow("fee below base") << 1ULL << qint64(0) << qint64(0) << "below the base fee";
}

void TestLocalChainNode::admissionRules()
{
    QFETCH(quint64, amount);
    QFETCH(qint64, nonce);
    QFETCH(qint64, maxFee);
    QFETCH(QString, error);
    LocalChainNode node;
    QVERIFY(node.fund(kAlice, 21000 + 500));
    QString text;
    QVERIFY(
        node.call("tx.sendRawTransaction", { rawTx(kAlice, kBob, amount, nonce, maxFee) }, &text).isNull());
    QVERIFY2(text.contains(error), qPrintable(text));
    // A refused transaction must not use up a nonce, not even in the pending count.
    QCOMPARE(node.nonce(kAlice, true), 0);
    QVERIFY(node.call("tx.sendRawTransaction", { "zz" }, &text).isNull());
    QVERIFY(!text.isEmpty());
}

void TestLocalChainNode::dropAndRequeue()
{
    LocalChainNode node;
    QVERIFY(node.fund(kAlice, 1000000));
    const QString first = node.call("tx.sendRawTransaction", { rawTx(kAlice, kBob, 10, 0) })
                              .toObject()
                              .value("tx_hash")
                              .toString();
    QVERIFY(!first.isEmpty());
    QVERIFY(node.dropTx(first));
    QCOMPARE(node.txStatus(first).value("status").toString(), QStringLiteral("dropped"));
    // A second drop returns false because the transaction is no longer waiting.
    QVERIFY(!node.dropTx(first));
    QCOMPARE(node.mineBlock(), 1);
    QCOMPARE(node.balance(kBob), 0ULL);

    // The dropped nonce is free again; a requeued transaction lands in a new block.
    const QString second = node.call("tx.sendRawTransaction", { rawTx(kAlice, kBob, 20, 0) })
                               .toObject()
                               .value("tx_hash")
                               .toString();
    QVERIFY(!second.isEmpty());
    QCOMPARE(node.mineBlock(), 2);
    const QString before = node.txStatus(second).value("included_in_block_hash").toString();
    // With true the transaction goes back in and is mined again in the replacement block: same
    // height 2, different block hash.
    QVERIFY(node.reorg(1, true));
    const QJsonObject after = node.txStatus(second);
    QCOMPARE(after.value("status").toString(), QStringLiteral("confirmed"));
    QCOMPARE(after.value("included_height").toInt(), 2);
    QVERIFY(after.value("included_in_block_hash").toString() != before);
    // The balance is 20 and not 40, because the replaced block's transfer is undone before it is
    // applied again.
    QCOMPARE(node.balance(kBob), 20ULL);
}

void TestLocalChainNode::keyValueContract()
{
    LocalChainNode node;
    QVERIFY(node.fund(kAlice, 1000000));
    const QString kv = LocalChainNode::kvContractAddress();
    const QByteArray set = selector("set(string,string)") + lengthPrefixed("colour") + lengthPrefixed("teal");
    // This is hex text with an 0x prefix because it goes straight into contract.call, while the
    // set data stays raw because rawTx() does its own hex encoding.
    const QByteArray get = "0x" + (selector("get(string)") + lengthPrefixed("colour")).toHex();
    const QJsonObject read { { "to", kv }, { "data", QString::fromLatin1(get) }, { "from", kAlice } };
    const QString empty = QString::fromLatin1("0x" + lengthPrefixed("").toHex());
    // A key that was never set reads as empty text, 0x00000000.
    QCOMPARE(node.call("contract.call", { read }).toObject().value("data").toString(), empty);

    QString error;
    node.call("tx.sendRawTransaction", { rawTx(kAlice, kv, 0, 0, 1, set) }, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Reads see mined state only, so the pending write shows up after mineBlock() and not before.
    QCOMPARE(node.call("contract.call", { read }).toObject().value("data").toString(), empty);
    node.mineBlock();
    QCOMPARE(node.call("contract.call", { read }).toObject().value("data").toString(),
        QString::fromLatin1("0x" + lengthPrefixed("teal").toHex()));

    // Nonce 1 follows the mined write and is valid, so the refusal comes from the call data.
    node.call("tx.sendRawTransaction", { rawTx(kAlice, kv, 0, 1, 1, "\x01\x02\x03\x04") }, &error);
    QVERIFY(error.contains("contract call rejected"));
}

void TestLocalChainNode::faultSwitches()
{
    LocalChainNode node;
    QVERIFY(node.setGarbage("text"));
    QString error;
    QVERIFY(node.call("chain.getHead", {}, &error).isNull());
    QVERIFY(!error.isEmpty());
    QCOMPARE(node.mineBlock(), 1); // test methods are never garbled
    QVERIFY(node.setGarbage("off"));
    QCOMPARE(node.headHeight(), 1);

    // A stalled node accepts the connection and keeps the answer back.
    QVERIFY(node.setStall(60000));
    // A bare socket lets the test watch the connection itself: connecting works, yet nothing
    // arrives in 500 ms of a 60000 ms stall.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, node.port());
    QVERIFY(socket.waitForConnected(5000));
    const QByteArray body = R"({"jsonrpc":"2.0","id":1,"method":"chain.getHead"})";
    socket.write("POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body);
    QVERIFY(!socket.waitForReadyRead(500));
    QCOMPARE(node.mineBlock(), 2);
    QVERIFY(node.setStall(0));
}

// Runs the tests under a QCoreApplication, without a GUI. The .moc include is needed because the
// Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestLocalChainNode)
#include "tst_localchainnode.moc"
