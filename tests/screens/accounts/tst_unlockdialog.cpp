/*
 * Drives the wallet unlock dialog through its widgets, which are looked up by object name, and
 * checks its starting state, error text, modal result, retry delays and Caps Lock warning. The
 * warning tests inject a reader whose answer they set, so the real keyboard state plays no part;
 * the last test asks the platform reader instead. Since exec() blocks, the modal test queues its
 * answer before opening the dialog. A slot ending in _data supplies the rows for the slot of the
 * same name without that ending, which then runs once per row.
 */
#include "CapsLockReader.h"
#include "ModalAnswerer.h"
#include "TestEnv.h"
#include "UnlockDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

namespace {

// A reader whose answer the test sets; counts how often it was asked.
class FakeCapsLock : public CapsLockReader
{
public:
    State capsLockState() const override
    {
        ++reads;
        return state;
    }
    State state = State::Off;
    // Mutable because the query is const in the interface, yet each call has to be counted.
    mutable int reads = 0;
};

template <typename T>
T* child(const UnlockDialog& dialog, const char* name)
{
    // Gives null when no child has both this type and this name. The tests use the result without
    // checking it, so the names they pass must match the object names set in the dialog.
    return dialog.findChild<T*>(QLatin1String(name));
}

} // namespace

class TestUnlockDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quorvelTestInit(); }

    void formAtStart();
    void unlockFollowsTextAndErrorClears();
    void endsByAcceptOrReject_data();
    void endsByAcceptOrReject();
    void failedAttemptDelays();
    void capsLockWarning_data();
    void capsLockWarning();
    void platformReaderOffscreen();
};

void TestUnlockDialog::formAtStart()
{
    UnlockDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Unlock Wallet"));
    QVERIFY(dialog.isModal());
    // Equal minimum and maximum mean that the width is fixed.
    QCOMPARE(dialog.minimumWidth(), 400);
    QCOMPARE(dialog.maximumWidth(), 400);
    auto* edit = child<QLineEdit>(dialog, "passwordEdit");
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
    QCOMPARE(edit->placeholderText(), QStringLiteral("Enter password"));
    QVERIFY(!child<QPushButton>(dialog, "unlockButton")->isEnabled());
    QVERIFY(child<QPushButton>(dialog, "unlockButton")->isDefault());
    QVERIFY(!dialog.rememberForSession());

    auto* spin = child<QSpinBox>(dialog, "autoLockSpin");
    QCOMPARE(dialog.autoLockMinutes(), 15);
    QCOMPARE(spin->text(), QStringLiteral("15 min"));
    // Zero is displayed as a word, but the value handed on is still the number 0.
    spin->setValue(0);
    QCOMPARE(spin->text(), QStringLiteral("Never"));
    QCOMPARE(dialog.autoLockMinutes(), 0);
    // The spin box clamps to its range, so 500 comes out as the maximum, 120.
    spin->setValue(500);
    QCOMPARE(dialog.autoLockMinutes(), 120);

    child<QCheckBox>(dialog, "showPasswordCheck")->setChecked(true);
    QCOMPARE(edit->echoMode(), QLineEdit::Normal);
    child<QCheckBox>(dialog, "showPasswordCheck")->setChecked(false);
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
}

void TestUnlockDialog::unlockFollowsTextAndErrorClears()
{
    UnlockDialog dialog;
    dialog.show();
    auto* edit = child<QLineEdit>(dialog, "passwordEdit");
    auto* unlock = child<QPushButton>(dialog, "unlockButton");
    auto* error = child<QLabel>(dialog, "errorLabel");

    QTest::keyClick(edit, Qt::Key_A);
    QVERIFY(unlock->isEnabled());
    QTest::keyClick(edit, Qt::Key_Backspace);
    QVERIFY(!unlock->isEnabled());

    // Clearing the field keeps the error; typing clears it.
    QTest::keyClick(edit, Qt::Key_X);
    dialog.showError(QStringLiteral("Wrong password"));
    QCOMPARE(error->text(), QStringLiteral("Wrong password"));
    QCOMPARE(error->styleSheet(), QStringLiteral("QLabel { color: red; }"));
    // This removes the only character, so the text does change, but to nothing. A dialog that
    // dropped the error on every change of text would fail here.
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(error->text(), QStringLiteral("Wrong password"));
    QTest::keyClicks(edit, QStringLiteral(" pw "));
    QVERIFY(error->text().isEmpty());
    // The spaces at both ends survive: a password is returned exactly as typed, never trimmed.
    QCOMPARE(dialog.password(), QStringLiteral(" pw "));

    dialog.showError(QStringLiteral("again"));
    dialog.resetFailedAttempts();
    QVERIFY(error->text().isEmpty());
}

void TestUnlockDialog::endsByAcceptOrReject_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");
    // Return accepts although nothing was typed and the Unlock button is disabled at that point,
    // so this path does not depend on the button's state.
    QTest::newRow("Return in an empty field") << "return" << int(QDialog::Accepted);
    QTest::newRow("Unlock button") << "unlock" << int(QDialog::Accepted);
    QTest::newRow("Cancel button") << "cancel" << int(QDialog::Rejected);
    QTest::newRow("Escape") << "escape" << int(QDialog::Rejected);
}

void TestUnlockDialog::endsByAcceptOrReject()
{
    QFETCH(QString, how);
    QFETCH(int, result);

    UnlockDialog dialog;
    FakeCapsLock reader;
    dialog.setCapsLockReader(&reader);
    // Has to be queued before exec(), which does not return until the dialog has closed.
    ModalAnswerer::answerNext([how](QWidget* modal) {
        auto* d = qobject_cast<UnlockDialog*>(modal);
        auto* edit = d->findChild<QLineEdit*>(QStringLiteral("passwordEdit"));
        if (how == QLatin1String("return")) {
            QTest::keyClick(edit, Qt::Key_Return);
        } else if (how == QLatin1String("unlock")) {
            // The button is disabled while the field is empty, so without this text the click
            // would have no effect.
            QTest::keyClicks(edit, QStringLiteral("secret"));
            QTest::mouseClick(d->findChild<QPushButton*>(QStringLiteral("unlockButton")), Qt::LeftButton);
        } else if (how == QLatin1String("cancel")) {
            QTest::mouseClick(d->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
        } else {
            QTest::keyClick(d, Qt::Key_Escape);
        }
        // A closed dialog must not linger when the key did nothing.
        if (d->isVisible())
            d->done(-1);
    });
    // If the input did nothing, the fallback above ends the dialog with -1. That equals neither
    // Accepted (1) nor Rejected (0), so the row fails instead of hanging.
    QCOMPARE(dialog.exec(), result);
}

void TestUnlockDialog::failedAttemptDelays()
{
    UnlockDialog dialog;
    QList<int> delays;
    for (int i = 0; i < 10; ++i)
        delays << dialog.recordFailedAttempt();
    // The first five failures cost nothing, the sixth gives 5000, the seventh 10000, and from the
    // eighth on the delay stays at 30000.
    QCOMPARE(delays, (QList<int>{0, 0, 0, 0, 0, 5000, 10000, 30000, 30000, 30000}));
    dialog.resetFailedAttempts();
    // After the reset this counts as a first failure again, so it gives 0 and not the 30000
    // reached above.
    QCOMPARE(dialog.recordFailedAttempt(), 0);
}

void TestUnlockDialog::capsLockWarning_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("injectNull");
    QTest::addColumn<bool>("shown");
    QTest::newRow("on") << int(CapsLockReader::State::On) << false << true;
    QTest::newRow("off") << int(CapsLockReader::State::Off) << false << false;
    QTest::newRow("unknown") << int(CapsLockReader::State::Unknown) << false << false;
    // The state is On, but the fake that holds it is not handed over: a null reader must mean no
    // warning.
    QTest::newRow("no reader") << int(CapsLockReader::State::On) << true << false;
}

void TestUnlockDialog::capsLockWarning()
{
    QFETCH(int, state);
    QFETCH(bool, injectNull);
    QFETCH(bool, shown);

    UnlockDialog dialog;
    FakeCapsLock reader;
    reader.state = CapsLockReader::State(state);
    dialog.setCapsLockReader(injectNull ? nullptr : &reader);
    dialog.show();
    // isVisible() is true for a label only when its window is shown too, so the checks below need
    // the dialog on screen first.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* label = child<QLabel>(dialog, "capsLockLabel");
    auto* edit = child<QLineEdit>(dialog, "passwordEdit");
    QCOMPARE(label->styleSheet(), QStringLiteral("QLabel { color: orange; }"));

    // Checked before the field handles the key, which still arrives.
    QTest::keyClick(edit, Qt::Key_A);
    QCOMPARE(edit->text(), QStringLiteral("a"));
    QCOMPARE(label->isVisible(), shown);
    if (shown)
        QCOMPARE(label->text(), QStringLiteral("\u26A0 Caps Lock is ON"));
    if (injectNull)
        return;
    // In the "off" and "unknown" rows the label would stay hidden even if nobody asked the reader,
    // so the count shows that it was really consulted.
    QVERIFY(reader.reads > 0);

    // Turned off: the next key press on the dialog itself hides it again.
    reader.state = CapsLockReader::State::Off;
    QTest::keyClick(&dialog, Qt::Key_Shift);
    QVERIFY(!label->isVisible());

    // Focus coming back into the field checks again.
    reader.state = CapsLockReader::State(state);
    // The event is built and sent by hand, so the check does not depend on the window system
    // granting focus.
    QFocusEvent focusIn(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(edit, &focusIn);
    QCOMPARE(label->isVisible(), shown);
}

void TestUnlockDialog::platformReaderOffscreen()
{
    // Without an X server the platform reader cannot tell, and the dialog shows nothing.
    const CapsLockReader* reader = CapsLockReader::platformReader();
    // A reader is returned even where the state cannot be read; that case is reported as Unknown,
    // not as a null pointer.
    QVERIFY(reader);
    QCOMPARE(reader->capsLockState(), CapsLockReader::State::Unknown);
    // No reader is injected here, so the dialog runs with its own default.
    UnlockDialog dialog;
    dialog.show();
    QTest::keyClick(child<QLineEdit>(dialog, "passwordEdit"), Qt::Key_CapsLock);
    QVERIFY(!child<QLabel>(dialog, "capsLockLabel")->isVisible());
}

// Generates main() with a QApplication. The .moc include below is needed because the Q_OBJECT
// class is defined in a .cpp file.
QTEST_MAIN(TestUnlockDialog)
#include "tst_unlockdialog.moc"
