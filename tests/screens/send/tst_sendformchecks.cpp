// The send form's checks on plain figures, without a widget.
#include "SendFormChecks.h"

#include <QtTest>

#include <limits>

Q_DECLARE_METATYPE(RecipientVerdicts::Verdict)

namespace {

using Verdict = RecipientVerdicts::Verdict;

const QString kBob = QStringLiteral("quor1bob");
const QString kAlice = QStringLiteral("quor1alice");
const QString kInsufficient = QStringLiteral("Insufficient available balance for amount plus fee reserve.");
const QString kNoFee = QStringLiteral("Max fee per gas must be greater than zero.");
// 1 QVL plus the reserve of a fee of 1 per gas.
constexpr qint64 kOneQvlAndReserve = 1'000'021'000;

} // namespace

class TestSendFormChecks : public QObject
{
    Q_OBJECT
private slots:
    void checks_data();
    void checks();
    void reserveWarning_data();
    void reserveWarning();
};

void TestSendFormChecks::checks_data()
{
    QTest::addColumn<bool>("open");
    QTest::addColumn<QString>("recipient");
    QTest::addColumn<Verdict>("verdict");
    QTest::addColumn<QString>("amount");
    QTest::addColumn<bool>("feePending");
    QTest::addColumn<qint64>("maxFee");
    QTest::addColumn<QString>("customFee");   // empty: the tier's fee
    QTest::addColumn<qint64>("available");
    QTest::addColumn<qint64>("heldReserve");  // -1: a new transfer
    QTest::addColumn<QStringList>("fields");  // nonce, valid after, valid until, payload
    QTest::addColumn<QString>("addressError");
    QTest::addColumn<QStringList>("amountErrors");
    QTest::addColumn<bool>("waitsForFee");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("asked");       // the costly figures read, in order

    const QStringList none{QString(), QString(), QString(), QString()};
    const QStringList noErrors;
    const qint64 noHeld = -1;
    QTest::newRow("exactly enough") << true << kBob << Verdict::Valid << "1" << false << qint64(1) << ""
                                    << kOneQvlAndReserve << noHeld << none << "" << noErrors << false << true
                                    << "verdict funds";
    QTest::newRow("one unit short") << true << kBob << Verdict::Valid << "1" << false << qint64(1) << ""
                                    << kOneQvlAndReserve - 1 << noHeld << none << ""
                                    << QStringList{kInsufficient} << false << false << "verdict funds";
    // A locked engine, no account or a send under way: no backend check is started.
    QTest::newRow("form closed asks nothing") << false << kBob << Verdict::Valid << "0" << false << qint64(1) << ""
                                              << qint64(0) << noHeld << none << "" << noErrors << false << false
                                              << "";
    QTest::newRow("no recipient asks nothing") << true << "" << Verdict::Invalid << "1" << false << qint64(1) << ""
                                               << kOneQvlAndReserve << noHeld << none << "" << noErrors << false
                                               << false << "";
    QTest::newRow("verdict still out") << true << kBob << Verdict::Checking << "abc" << false << qint64(1) << ""
                                       << kOneQvlAndReserve << noHeld << none << "" << noErrors << false << false
                                       << "verdict";
    QTest::newRow("invalid recipient beats the amount")
        << true << kBob << Verdict::Invalid << "600" << false << qint64(1) << "" << qint64(0) << noHeld << none
        << "Recipient address is invalid." << noErrors << false << false << "verdict";
    QTest::newRow("sender itself") << true << kAlice << Verdict::Valid << "1" << false << qint64(1) << ""
                                   << kOneQvlAndReserve << noHeld << none << "Recipient is the sending wallet."
                                   << noErrors << false << false << "verdict";
    QTest::newRow("amount not a number") << true << kBob << Verdict::Valid << "1,5" << false << qint64(1) << ""
                                         << kOneQvlAndReserve << noHeld << none << ""
                                         << QStringList{"Amount must be a decimal number."} << false << false
                                         << "verdict";
    QTest::newRow("amount empty") << true << kBob << Verdict::Valid << "" << false << qint64(1) << ""
                                  << kOneQvlAndReserve << noHeld << none << ""
                                  << QStringList{"Amount must be greater than zero."} << false << false << "verdict";
    QTest::newRow("fee pending stops before the funds")
        << true << kBob << Verdict::Valid << "1" << true << qint64(0) << "" << qint64(0) << noHeld << none << ""
        << noErrors << true << false << "verdict";
    // Without a fee the reserve is 0: the amount alone must be covered.
    QTest::newRow("no tier fee") << true << kBob << Verdict::Valid << "1" << false << qint64(0) << ""
                                 << qint64(1'000'000'000) << noHeld << none << "" << QStringList{kNoFee} << false
                                 << false << "verdict funds";
    QTest::newRow("custom fee unreadable")
        << true << kBob << Verdict::Valid << "1" << false << qint64(0) << "abc" << qint64(1'000'000'000) << noHeld
        << none << "" << QStringList{"Custom max fee must be a decimal number with at most 9 decimals."} << false
        << false << "verdict funds";
    // A re-send is judged on the reserve it holds, not on today's fee.
    QTest::newRow("re-send spends its held reserve")
        << true << kBob << Verdict::Valid << "1" << false << qint64(1000) << "" << kOneQvlAndReserve
        << qint64(21000) << none << "" << noErrors << false << true << "verdict funds";
    QTest::newRow("re-send short of its held reserve")
        << true << kBob << Verdict::Valid << "1" << false << qint64(1) << "" << kOneQvlAndReserve << qint64(21001)
        << none << "" << QStringList{kInsufficient} << false << false << "verdict funds";
    QTest::newRow("every failing check, in order")
        << true << kBob << Verdict::Valid << "1" << false << qint64(0) << "" << qint64(0) << noHeld
        << QStringList{"x", "7", "7", "zz"} << ""
        << QStringList{kNoFee, kInsufficient, "Nonce Override must be a non-negative integer.",
                       "Valid Until must be greater than Valid After.",
                       "Raw payload must be even-length hexadecimal."}
        << false << false << "verdict funds";
}

void TestSendFormChecks::checks()
{
    QFETCH(bool, open);
    QFETCH(QString, recipient);
    QFETCH(Verdict, verdict);
    QFETCH(QString, amount);
    QFETCH(bool, feePending);
    QFETCH(qint64, maxFee);
    QFETCH(QString, customFee);
    QFETCH(qint64, available);
    QFETCH(qint64, heldReserve);
    QFETCH(QStringList, fields);
    QFETCH(QString, addressError);
    QFETCH(QStringList, amountErrors);
    QFETCH(bool, waitsForFee);
    QFETCH(bool, enabled);
    QFETCH(QString, asked);

    QStringList read;
    SendFormChecks form;
    form.formOpen = open;
    form.recipient = recipient;
    form.senderAddress = kAlice;
    form.amountText = amount;
    form.feePending = feePending;
    form.maxFee = maxFee;
    form.customFee = !customFee.isEmpty();
    form.customFeeText = customFee;
    form.nonce = fields.at(0);
    form.validAfter = fields.at(1);
    form.validUntil = fields.at(2);
    form.payload = fields.at(3);
    form.verdict = [&read, verdict]() {
        read.append(QStringLiteral("verdict"));
        return verdict;
    };
    form.funds = [&read, available, heldReserve]() {
        read.append(QStringLiteral("funds"));
        SendFormChecks::Funds funds;
        funds.available = available;
        if (heldReserve >= 0)
            funds.heldReserve = heldReserve;
        return funds;
    };

    const SendFormChecks::Result result = form.run();
    QCOMPARE(result.addressError, addressError);
    QCOMPARE(result.amountErrors, amountErrors);
    QCOMPARE(result.waitsForFee, waitsForFee);
    QCOMPARE(result.sendEnabled, enabled);
    QCOMPARE(read.join(QLatin1Char(' ')), asked);
}

void TestSendFormChecks::reserveWarning_data()
{
    QTest::addColumn<QString>("amount");
    QTest::addColumn<qint64>("reserve");
    QTest::addColumn<bool>("warned");

    // A fee of 1 per gas reserves 0.000021 QVL: 1 % of 0.0021 QVL.
    QTest::newRow("exactly 1 %") << "0.0021" << qint64(21000) << false;
    QTest::newRow("just above 1 %") << "0.002099999" << qint64(21000) << true;
    QTest::newRow("no amount") << "" << qint64(21000) << false;
    QTest::newRow("unreadable amount") << "abc" << qint64(21000) << false;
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

QTEST_GUILESS_MAIN(TestSendFormChecks)
#include "tst_sendformchecks.moc"
