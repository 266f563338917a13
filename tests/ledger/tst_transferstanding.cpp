/*
 * Checks TransferStanding::judge() against a table in which each row is one set of observations
 * about an outgoing transfer and the verdict expected from it. judge_data() writes the lookup and
 * the listed transfer as JSON text, with an empty string for nothing seen. The test function
 * judge() turns a row into an Evidence, adds the parts common to all rows, and compares the
 * verdict's kind and block height. The table has two halves, for rows stored in no block and for
 * CONFIRMED rows, which are judged by their block at height 100.
 */
#include "TestEnv.h"
#include "TransactionStates.h"
#include "TransferStanding.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

using Kind = TransferStanding::Kind;
using Block = TransferStanding::BlockAnswer;

// Nothing seen and a not_found reply are different evidence: the first becomes nullopt, the second
// an object with a status. Text that does not parse aborts the run, so a typo cannot pass as an
// empty answer.
std::optional<QJsonObject> jsonOrNone(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad fixture %s", qPrintable(text));
    return document.object();
}

const char* kindName(Kind kind)
{
    // There is no default branch, so a compiler that checks enum switches can point out a Kind
    // added later. The names also make a failed comparison readable, which bare numbers would not
    // be.
    switch (kind) {
    case Kind::Unknown: return "Unknown";
    case Kind::Held: return "Held";
    case Kind::InBlock: return "InBlock";
    case Kind::Final: return "Final";
    case Kind::NotHeld: return "NotHeld";
    case Kind::Refused: return "Refused";
    case Kind::AskBlock: return "AskBlock";
    case Kind::BlockGone: return "BlockGone";
    case Kind::TakenByAnother: return "TakenByAnother";
    case Kind::UsedByAnother: return "UsedByAnother";
    }
    return "?";
}

} // namespace

// Where a row stands, from a table of what the node showed: a lookup, the list's transfer
// at its nonce, its block, the head. Finality depth 10; block 7 at height 100 was found gone.
class TestTransferStanding : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { quorvelTestInit(); }
    void judge_data();
    void judge();
};

void TestTransferStanding::judge_data()
{
    QTest::addColumn<QString>("state");      // the row's; CONFIRMED rows stand in b100 at 100
    QTest::addColumn<QString>("lookup");     // the answered status of its hash, or none
    QTest::addColumn<QString>("listed");     // the list's transfer at its nonce, or none
    QTest::addColumn<bool>("own");           // ... signed for its intent
    QTest::addColumn<int>("block");          // what its own block's query answered
    QTest::addColumn<qint64>("head");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("height");      // of the block the verdict names, -1 for none

    // The enum travels through the table as an int, and the test function casts it back to Block.
    const int notAsked = int(Block::NotAsked);
    const QString mempool = TxState::kMempool;
    const QString confirmed = TxState::kConfirmed;
    const QString reorged = TxState::kReorged;
    const QString pending = R"({"status":"pending"})";
    const QString notFound = R"({"status":"not_found"})";
    const QString in100 = R"({"status":"confirmed","blockHash":"b100","blockNumber":100,"confirmations":3})";
    // Same height as b100 but another hash, the one judge() enters as gone. A block is therefore
    // recognised by its hash and not by its height alone.
    const QString inGone = R"({"status":"confirmed","blockHash":"x7","blockNumber":100,"confirmations":3})";
    // 12 confirmations lie above the finality depth of 10, while the 3 in in100 lie below it.
    const QString final100 = R"({"status":"finalized","blockHash":"b100","blockNumber":100,"confirmations":12})";
    const QString listed100 = R"({"hash":"0xown","nonce":0,"status":"confirmed","blockNumber":100,"blockHash":"b100"})";
    const QString listedGone = R"({"hash":"0xown","nonce":0,"status":"confirmed","blockNumber":100,"blockHash":"x7"})";
    const QString otherPending = R"({"hash":"0xother","nonce":0,"status":"pending"})";
    const QString otherRefused = R"({"hash":"0xother","nonce":0,"status":"rejected"})";
    const QString other100 = R"({"hash":"0xother","nonce":0,"status":"confirmed","blockNumber":100,"blockHash":"b100"})";

    // In no block as stored: what is seen of its own transfer first.
    QTest::newRow("lookup pending") << mempool << pending << "" << false << notAsked << qint64(-1) << "Held" << qint64(-1);
    QTest::newRow("lookup in a block") << mempool << in100 << "" << false << notAsked << qint64(-1) << "InBlock" << qint64(100);
    // Would be InBlock like the row above, but the block it names is known to be gone, so the
    // answer proves nothing and no height is given.
    QTest::newRow("lookup names a block found gone") << reorged << inGone << "" << false << notAsked << qint64(-1) << "Unknown" << qint64(-1);
    QTest::newRow("lookup not found") << mempool << notFound << "" << false << notAsked << qint64(-1) << "NotHeld" << qint64(-1);
    // A dropped transfer counts as refused, while not_found in the row above merely says that the
    // node does not hold it.
    QTest::newRow("lookup rejected") << mempool << R"({"status":"dropped","reason":"fee"})" << "" << false << notAsked
                                     << qint64(-1) << "Refused" << qint64(-1);
    // Being listed in a block outweighs a lookup that finds nothing. The head at 105 is 5 above
    // the block, short of the depth of 10, so it is InBlock; in the next row 110 - 100 = 10 makes
    // it Final.
    QTest::newRow("listed in a block, lookup not found") << mempool << notFound << listed100 << true << notAsked
                                                         << qint64(105) << "InBlock" << qint64(100);
    QTest::newRow("listed in a block the depth below the head") << mempool << notFound << listed100 << true
                                                                << notAsked << qint64(110) << "Final" << qint64(100);
    // The head at 110 would make this Final if the block were not known to be gone.
    QTest::newRow("listed in a block found gone") << reorged << "" << listedGone << true << notAsked << qint64(110)
                                                  << "Unknown" << qint64(-1);
    QTest::newRow("listed own, pending: the node holds it, whatever its lookup says")
        << mempool << notFound << R"({"hash":"0xown","nonce":0,"status":"pending"})" << true << notAsked
        << qint64(105) << "Held" << qint64(-1);
    // Another transfer at its nonce: seen, not guessed from a number.
    QTest::newRow("another pending at its nonce") << mempool << notFound << otherPending << false << notAsked
                                                  << qint64(105) << "TakenByAnother" << qint64(-1);
    // A refused transfer does not occupy the nonce, so the verdict falls back on what the lookup
    // said.
    QTest::newRow("another refused at its nonce holds nothing") << mempool << notFound << otherRefused << false
                                                                << notAsked << qint64(105) << "NotHeld" << qint64(-1);
    // The nonce is taken but could still come free while that block is not final. The verdict
    // names the other transfer's height; at head 110 the next row turns it into UsedByAnother.
    QTest::newRow("another in a block not final") << mempool << notFound << other100 << false << notAsked
                                                   << qint64(105) << "TakenByAnother" << qint64(100);
    QTest::newRow("another in a final block") << mempool << notFound << other100 << false << notAsked << qint64(110)
                                              << "UsedByAnother" << qint64(100);
    // Between two pending transfers its own lookup wins. The next row is the exception: once the
    // other one is in a final block the nonce is spent, and a pending lookup no longer helps.
    QTest::newRow("its own lookup pending outweighs another listed") << mempool << pending << otherPending << false
                                                                     << notAsked << qint64(105) << "Held" << qint64(-1);
    QTest::newRow("another final outweighs its own lookup pending") << mempool << pending << other100 << false
                                                                    << notAsked << qint64(110) << "UsedByAnother"
                                                                    << qint64(100);

    // CONFIRMED: it stands or falls with its block.
    QTest::newRow("confirmed, lookup in its block") << confirmed << in100 << "" << false << notAsked << qint64(-1)
                                                    << "Unknown" << qint64(100);
    // A lookup that finds nothing, or that names another block as in the next row, is not enough
    // to give up a confirmed block. The verdict asks for the block itself first.
    QTest::newRow("confirmed, lookup not found") << confirmed << notFound << "" << false << notAsked << qint64(-1)
                                                 << "AskBlock" << qint64(100);
    QTest::newRow("confirmed, lookup in another block") << confirmed << R"({"status":"confirmed","blockHash":"b101","blockNumber":101})"
                                                        << "" << false << notAsked << qint64(-1) << "AskBlock" << qint64(100);
    // A pending answer is put down to a node that lags, so it neither moves the transfer nor asks
    // for the block.
    QTest::newRow("confirmed, lookup pending lags") << confirmed << pending << "" << false << notAsked << qint64(-1)
                                                    << "Unknown" << qint64(100);
    // The block's own answer outweighs the lookup: the transfer keeps its place although its hash
    // was not found. With Gone in the following row the same lookup ends in BlockGone.
    QTest::newRow("confirmed, lookup not found, block stands") << confirmed << notFound << "" << false
                                                               << int(Block::Stands) << qint64(-1) << "Unknown" << qint64(100);
    QTest::newRow("confirmed, block gone") << confirmed << notFound << "" << false << int(Block::Gone) << qint64(-1)
                                           << "BlockGone" << qint64(100);
    // Depth alone does not make it Final; the block has to be asked about first. From 100 to 109
    // there are 10 blocks with both ends counted, so head 109 is deep enough, and the next row is
    // Final once the block stands.
    QTest::newRow("confirmed, deep, asked first") << confirmed << "" << "" << false << notAsked << qint64(109)
                                                  << "AskBlock" << qint64(100);
    QTest::newRow("confirmed, deep, block stands") << confirmed << "" << "" << false << int(Block::Stands)
                                                   << qint64(109) << "Final" << qint64(100);
    // When the block query gets no answer, the lookup can stand in for it, provided it is final
    // and names b100. With 3 confirmations in the next row it cannot, even at head 111.
    QTest::newRow("confirmed, deep, block unanswered, lookup final in it")
        << confirmed << final100 << "" << false << int(Block::NoAnswer) << qint64(111) << "Final" << qint64(100);
    QTest::newRow("confirmed, deep, block unanswered, lookup shallow")
        << confirmed << in100 << "" << false << int(Block::NoAnswer) << qint64(111) << "Unknown" << qint64(100);
    // Final in b99 means the transfer cannot also be in b100, so the stored block is given up
    // without an answer about it.
    QTest::newRow("confirmed, deep, block unanswered, lookup final elsewhere")
        << confirmed << R"({"status":"finalized","blockHash":"b99","blockNumber":99,"confirmations":13})" << ""
        << false << int(Block::NoAnswer) << qint64(111) << "BlockGone" << qint64(100);
    // A lookup that says reorged out, or rejected in the next row, is a plain statement against
    // the stored block and counts even at the shallow head of 105.
    QTest::newRow("confirmed, block unanswered, lookup reorged out")
        << confirmed << R"({"status":"reorged_out"})" << "" << false << int(Block::NoAnswer) << qint64(105)
        << "BlockGone" << qint64(100);
    QTest::newRow("confirmed, block unanswered, lookup rejected")
        << confirmed << R"({"status":"rejected","reason":"nonce"})" << "" << false << int(Block::NoAnswer)
        << qint64(105) << "BlockGone" << qint64(100);
    // Not found says nothing certain about the block, and neither does a lookup naming a block
    // known to be gone, so both rows stay Unknown.
    QTest::newRow("confirmed, deep, block unanswered, lookup not found")
        << confirmed << notFound << "" << false << int(Block::NoAnswer) << qint64(111) << "Unknown" << qint64(100);
    QTest::newRow("confirmed, block unanswered, lookup names a block found gone")
        << confirmed << inGone << "" << false << int(Block::NoAnswer) << qint64(111) << "Unknown" << qint64(100);
    // The lookup claims finality, but 105 - 100 = 5 is short of the depth. Both have to agree
    // before the verdict is Final.
    QTest::newRow("confirmed, shallow, block unanswered, lookup final in it")
        << confirmed << final100 << "" << false << int(Block::NoAnswer) << qint64(105) << "Unknown" << qint64(100);
}

// Builds the evidence for one row. The gone block, the hash 0xown, the direction and the depth of
// 10 are the same for the whole table, so the expected verdicts depend on them.
void TestTransferStanding::judge()
{
    QFETCH(QString, state);
    QFETCH(QString, lookup);
    QFETCH(QString, listed);
    QFETCH(bool, own);
    QFETCH(int, block);
    QFETCH(qint64, head);
    QFETCH(QString, kind);
    QFETCH(qint64, height);

    GoneBlocks gone;
    gone.add(100, QStringLiteral("x7"));
    TransferStanding::Evidence seen;
    seen.row.txid = QStringLiteral("0xown");
    seen.row.direction = QStringLiteral("out");
    seen.row.state = state;
    // Other states leave the block fields unset, as such a row stands in no block. The height and
    // hash match the b100 fixtures in the table.
    if (state == QLatin1String(TxState::kConfirmed)) {
        seen.row.blockHeight = 100;
        seen.row.blockHash = QStringLiteral("b100");
    }
    seen.lookup = jsonOrNone(lookup);
    // The same as the row's txid, so the lookup counts as an answer about this very transfer.
    seen.lookupHash = QStringLiteral("0xown");
    seen.listed = jsonOrNone(listed);
    seen.listedIsOwn = own;
    seen.block = Block(block);
    seen.headHeight = head;
    seen.finalityDepth = 10;
    // Evidence takes a pointer here, so gone has to live until judge() has returned.
    seen.gone = &gone;

    const TransferStanding::Verdict verdict = TransferStanding::judge(seen);
    QCOMPARE(QString::fromLatin1(kindName(verdict.kind)), kind);
    // Compared as well as the kind, because verdicts of one kind differ in it: Unknown comes with
    // -1 in the first half of the table and with 100 for CONFIRMED rows.
    QCOMPARE(verdict.blockHeight, height);
}

QTEST_MAIN(TestTransferStanding)
#include "tst_transferstanding.moc"
