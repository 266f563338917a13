#include "AccountChoiceBox.h"
#include "TestEnv.h"

#include <QComboBox>
#include <QTest>

namespace {

QString labelOf(const WalletAccount& account)
{
    return account.label;
}

// `count` accounts; the one in the middle has the longest label, and so the widest.
QList<WalletAccount> accounts(int count)
{
    QList<WalletAccount> list;
    for (int i = 0; i < count; ++i) {
        WalletAccount account;
        account.accountId = QStringLiteral("id-%1").arg(i);
        account.address = QStringLiteral("quor1address%1").arg(i);
        account.label = i == count / 2 ? QStringLiteral("Savings for the long winter of 2026")
                                       : QStringLiteral("Account %1").arg(i);
        list << account;
    }
    return list;
}

QStringList labels(const QList<WalletAccount>& list)
{
    QStringList out;
    for (const WalletAccount& account : list)
        out << account.label;
    return out;
}

} // namespace

class TestAccountChoiceBox : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quorvelTestInit(); }
    void sizedAsQtSizesItsOwn_data();
    void sizedAsQtSizesItsOwn();
};

void TestAccountChoiceBox::sizedAsQtSizesItsOwn_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("a few, all measured") << 3;
    QTest::newRow("past the measured all") << 300;
    QTest::newRow("thousands") << 5000;
}

// Long or short, the box asks for the size a combo box of the same texts asks for,
// taken at the first show and kept after the rows change, as Qt keeps its own.
void TestAccountChoiceBox::sizedAsQtSizesItsOwn()
{
    QFETCH(int, count);
    const QList<WalletAccount> list = accounts(count);
    AccountChoiceBox box(labelOf, AccountChoiceModel::Key::AccountId);
    box.setChoices(list);
    QComboBox plain;
    plain.addItems(labels(list));
    box.show();
    plain.show();
    QCOMPARE(box.count(), count);
    QCOMPARE(box.sizeHint(), plain.sizeHint());
    QCOMPARE(box.minimumSizeHint(), plain.minimumSizeHint());

    const QList<WalletAccount> fewer = accounts(2);
    box.setChoices(fewer);
    plain.clear();
    plain.addItems(labels(fewer));
    QCOMPARE(box.sizeHint(), plain.sizeHint());
}

QTEST_MAIN(TestAccountChoiceBox)
#include "tst_accountchoicebox.moc"
