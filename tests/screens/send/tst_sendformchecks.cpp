// The send form's checks on plain figures, without a widget.
#include "SendFormChecks.h"

#include <QtTest>

#include <limits>

// Runs SendFormChecks on plain values and compares the outcome with exact messages. passingForm()
// builds a form that passes, the rows of the first two tests change some of its fields, and run()
// gives the result to compare. The verdict and the funds are callbacks that log their name when
// called, so these tests also pin which was asked for and in what order. The third test calls the
// static reserveWarning() and needs no form. The macro below lets a Verdict be stored in a test
// table's column.
Q_DECLARE_METATYPE(RecipientVerdicts::Verdict)

namespace {

using Verdict = RecipientVerdicts::Verdict;

const QString kBob = QStringLiteral("quor1bob");
const QString kAlice = QStringLiteral("quor1alice");
const QString kInsufficient = QStringLiteral("Insufficient available balance for amount plus fee reserve.");
const QString kNoFee = QStringLiteral("Max fee per gas must be greater than zero.");
// 1 QVL plus the reserve of a fee of 1 per gas.
constexpr qint64 kOneQvlAndReserve = 1'000'021'000;

// A form that passes: 1 QVL from Alice to Bob at a fee of 1 per gas, just covered.
// Each costly figure read is noted in `read`.
SendFormChecks passingForm(QStringList* read, Verdict verdict = Verdict::Valid, qint64 available = kOneQvlAndReserve,
                           std::optional<qint64> heldReserve = std::nullopt)
{
    // The amount of 1 QVL is 1,000,000,000 base units and the reserve is 21,000, so the default
    // `available` matches the need to the unit.
    SendFormChecks form;
    form.formOpen = true;
    form.recipient = kBob;
    form.senderAddress = kAlice;
    form.amountText = QStringLiteral("1");
    form.maxFee = 1;
    // Both callbacks keep the bare `read` pointer, so the caller's list must outlive every run()
    // of the returned form.
    form.verdict = [read, verdict]() {
        read->append(QStringLiteral("verdict"));
        return verdict;
    };
    form.funds = [read, available, heldReserve]() {
        read->append(QStringLiteral("funds"));
        return SendFormChecks::Funds{available, heldReserve};
    };
    return form;
}

} // namespace

// Qt Test finds the private slots by name and runs each `_data` slot first, to fill the table its
// partner is then run on row by row.
class TestSendFormChecks : public QObject
{
    Q_OBJECT
private slots:
    void stopsBeforeTheFunds_data();
    void stopsBeforeTheFunds();
    void fundsAndFields_data();
    void fundsAndFields();
    void reserveWarning_data();
    void reserveWarning();
};

// The checks that end the run at once, and what they leave unasked.
void TestSendFormChecks::stopsBeforeTheFunds_data()
{
    QTest::addColumn<bool>("open");
    QTest::addColumn<QString>("recipient");
    QTest::addColumn<Verdict>("verdict");
    QTest::addColumn<QString>("amount");
    QTest::addColumn<bool>("feePending");
    QTest::addColumn<QString>("addressError");
    QTest::addColumn<QString>("amountError");
    QTest::addColumn<bool>("waitsForFee");
    QTest::addColumn<QString>("asked");   // the costly figures read, in order

    // A locked engine, no account or a send under way: no backend check is started.
    QTest::newRow("form closed") << false << kBob << Verdict::Valid << "0" << false << "" << "" << false << "";
    // The verdict is Invalid, yet no error is expected: an empty recipient ends the run before the
    // verdict is read.
    QTest::newRow("no recipient") << true << "" << Verdict::Invalid << "0" << false << "" << "" << false << "";
    // "abc" would be an amount error if the run got that far; a verdict still being checked stops
    // it silently.
    QTest::newRow("verdict still out") << true << kBob << Verdict::Checking << "abc" << false << "" << "" << false
                                       << "verdict";
    QTest::newRow("invalid recipient beats the amount") << true << kBob << Verdict::Invalid << "abc" << false
                                                        << "Recipient address is invalid." << "" << false << "verdict";
    // The verdict is Valid here, so the error comes from the recipient matching senderAddress,
    // after the verdict was read.
    QTest::newRow("sender itself") << true << kAlice << Verdict::Valid << "1" << false
                                   << "Recipient is the sending wallet." << "" << false << "verdict";
    // A comma is not taken as a decimal separator.
    QTest::newRow("amount not a number") << true << kBob << Verdict::Valid << "1,5" << false << ""
                                         << "Amount must be a decimal number." << false << "verdict";
    // Empty text counts as zero, not as an unreadable number.
    QTest::newRow("amount empty") << true << kBob << Verdict::Valid << "" << false << ""
                                  << "Amount must be greater than zero." << false << "verdict";
    QTest::newRow("amount zero beats the fee wait") << true << kBob << Verdict::Valid << "0" << true << ""
                                                    << "Amount must be greater than zero." << false << "verdict";
    // Waiting for the fee shows no error, but Send stays disabled all the same.
    QTest::newRow("fee pending") << true << kBob << Verdict::Valid << "1" << true << "" << "" << true << "verdict";
}

void TestSendFormChecks::stopsBeforeTheFunds()
{
    QFETCH(bool, open);
    QFETCH(QString, recipient);
    QFETCH(Verdict, verdict);
    QFETCH(QString, amount);
    QFETCH(bool, feePending);
    QFETCH(QString, addressError);
    QFETCH(QString, amountError);
    QFETCH(bool, waitsForFee);
    QFETCH(QString, asked);

    QStringList read;
    SendFormChecks form = passingForm(&read, verdict);
    form.formOpen = open;
    form.recipient = recipient;
    form.amountText = amount;
    form.feePending = feePending;
    const SendFormChecks::Result result = form.run();
    QCOMPARE(result.addressError, addressError);
    // An empty column must become an empty list; a list holding one empty string would not compare
    // equal.
    QCOMPARE(result.amountErrors, amountError.isEmpty() ? QStringList() : QStringList{amountError});
    QCOMPARE(result.waitsForFee, waitsForFee);
    QVERIFY(!result.sendEnabled);
    // No row expects "funds", so a run that read them too early fails here.
    QCOMPARE(read.join(QLatin1Char(' ')), asked);
}

// Past the amount every check runs, each failing one adds its message.
void TestSendFormChecks::fundsAndFields_data()
{
    QTest::addColumn<qint64>("maxFee");
    QTest::addColumn<QString>("customFee");   // empty: the tier's fee
    QTest::addColumn<qint64>("available");
    // The column holds a plain qint64, so -1 stands for "none" and becomes std::nullopt in the
    // test.
    QTest::addColumn<qint64>("heldReserve");  // -1: a new transfer
    QTest::addColumn<QStringList>("fields");  // nonce, valid after, valid until, payload
    QTest::addColumn<QStringList>("errors");

    const QStringList none{QString(), QString(), QString(), QString()};
    const qint64 noHeld = -1;
    // The casts are needed because Qt Test rejects a value whose type differs from its column's,
    // such as int for qint64.
    QTest::newRow("exactly enough") << qint64(1) << "" << kOneQvlAndReserve << noHeld << none << QStringList();
    QTest::newRow("one unit short") << qint64(1) << "" << kOneQvlAndReserve - 1 << noHeld << none
                                    << QStringList{kInsufficient};
    // Without a fee the reserve is 0: the amount alone must be covered.
    QTest::newRow("no tier fee") << qint64(0) << "" << qint64(1'000'000'000) << noHeld << none
                                 << QStringList{kNoFee};
    // The unreadable text gives its own message in place of kNoFee, and the reserve counts as 0,
    // so the bare amount is covered.
    QTest::newRow("custom fee unreadable")
        << qint64(0) << "abc" << qint64(1'000'000'000) << noHeld << none
        << QStringList{"Custom max fee must be a decimal number with at most 9 decimals."};
    // A re-send is judged on the reserve it holds, not on today's fee.
    QTest::newRow("re-send spends its held reserve") << qint64(1000) << "" << kOneQvlAndReserve << qint64(21000)
                                                     << none << QStringList();
    // The reverse case: a fee of 1 would need 21,000 and be covered, but the held 21,001 is one
    // unit too much.
    QTest::newRow("re-send short of its held reserve") << qint64(1) << "" << kOneQvlAndReserve << qint64(21001)
                                                       << none << QStringList{kInsufficient};
    // Equal bounds of 7 and 7 fail because Valid Until must be strictly greater, and "zz" has an
    // even length, so it fails only on its digits.
    QTest::newRow("every failing check, in order")
        << qint64(0) << "" << qint64(0) << noHeld << QStringList{"x", "7", "7", "zz"}
        << QStringList{kNoFee, kInsufficient, "Nonce Override must be a non-negative integer.",
                       "Valid Until must be greater than Valid After.",
                       "Raw payload must be even-length hexadecimal."};
}

void TestSendFormChecks::fundsAndFields()
{
    QFETCH(qint64, maxFee);
    QFETCH(QString, customFee);
    QFETCH(qint64, available);
    QFETCH(qint64, heldReserve);
    QFETCH(QStringList, fields);
    QFETCH(QStringList, errors);

    QStringList read;
    SendFormChecks form = passingForm(&read, Verdict::Valid, available,
                                      heldReserve >= 0 ? std::optional<qint64>(heldReserve) : std::nullopt);
    form.maxFee = maxFee;
    // The custom fee is switched on by its text, so a row with empty text is judged on maxFee.
    form.customFee = !customFee.isEmpty();
    form.customFeeText = customFee;
    form.nonce = fields.at(0);
    form.validAfter = fields.at(1);
    form.validUntil = fields.at(2);
    form.payload = fields.at(3);
    const SendFormChecks::Result result = form.run();
    QVERIFY(result.addressError.isEmpty());
    QCOMPARE(result.amountErrors, errors);
    QVERIFY(!result.waitsForFee);
    QCOMPARE(result.sendEnabled, errors.isEmpty());
    // Each callback is read exactly once, verdict first, even when several checks fail.
    QCOMPARE(read, (QStringList{"verdict", "funds"}));
}

void TestSendFormChecks::reserveWarning_data()
{
    QTest::addColumn<QString>("amount");
    QTest::addColumn<qint64>("reserve");
    QTest::addColumn<bool>("warned");

    // A fee of 1 per gas reserves 0.000021 QVL: 1 % of 0.0021 QVL.
    QTest::newRow("exactly 1 %") << "0.0021" << qint64(21000) << false;
    // This is 2,099,999 base units, whose 1 % is 20,999.99, just under the reserve of 21,000.
    QTest::newRow("just above 1 %") << "0.002099999" << qint64(21000) << true;
    QTest::newRow("no amount") << "" << qint64(21000) << false;
    QTest::newRow("unreadable amount") << "abc" << qint64(21000) << false;
    // The amount is 10^18 base units, so 1 % is 10^16, far below the reserve. Multiplying this
    // reserve by 100 in qint64 would overflow, so the row guards the comparison at the top of the
    // range.
    QTest::newRow("saturated reserve") << "1000000000" << std::numeric_limits<qint64>::max() << true;
}

void TestSendFormChecks::reserveWarning()
{
    QFETCH(QString, amount);
    QFETCH(qint64, reserve);
    QFETCH(bool, warned);
    QCOMPARE(SendFormChecks::reserveWarning(amount, reserve),
             warned ? QStringLiteral("Fee reserve is more than 1% of the transfer amount.") : QString());
}

// Starts the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestSendFormChecks)
#include "tst_sendformchecks.moc"
