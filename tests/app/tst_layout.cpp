#include "MiningDashboardWidget.h"
#include "ModalAnswerer.h"
#include "Prompt.h"
#include "ScopedEnv.h"
#include "ScriptedPrompt.h"
#include "TestEnv.h"
#include "TestStore.h"
#include "WalletStartup.h"
#include "WalletTabs.h"
#include "WalletWidget.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAction>
#include <QCheckBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFrame>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpontaneKeyEvent>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTextEdit>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <memory>

namespace {

constexpr int kWaitMs = 60000;

const QString kLongLabel = QStringLiteral("Household savings for the car and travel");   // 40 characters
const QString kAddress = QStringLiteral("quor1r6m64l2s4y52vh6ctlwduuyr9sms5gk570l9fp");
const QString kLongNote = QStringLiteral(
    "Met at the conference in spring; pays for the shared office every month and asks for a receipt "
    "each time, so keep the note field up to date with the invoice numbers and the dates agreed.");
const QString kTime = QStringLiteral("2026-12-16T09:41:27Z");
const QString kTimedOut =
    QStringLiteral("The node at https://rpc.quorvel.network did not answer tx.listByAddress within 8 seconds.");

// Parts of composite widgets (a spin box's editor, a combo box's button, a tab
// bar's scroll buttons, an item view's corner) are laid out by their owner.
bool isPartOfComposite(const QWidget* widget)
{
    for (const QWidget* p = widget->parentWidget(); p; p = p->parentWidget()) {
        if (qobject_cast<const QAbstractSpinBox*>(p) || qobject_cast<const QComboBox*>(p)
            || qobject_cast<const QTabBar*>(p) || qobject_cast<const QAbstractItemView*>(p)
            || qobject_cast<const QScrollBar*>(p))
            return true;
    }
    return false;
}

bool isChecked(const QWidget* widget)
{
    return qobject_cast<const QLabel*>(widget) || qobject_cast<const QAbstractButton*>(widget)
        || qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget)
        || qobject_cast<const QComboBox*>(widget) || qobject_cast<const QPlainTextEdit*>(widget)
        || qobject_cast<const QTextEdit*>(widget);
}

QString shownText(const QWidget* widget)
{
    if (auto* label = qobject_cast<const QLabel*>(widget))
        return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text();
    if (auto* edit = qobject_cast<const QLineEdit*>(widget))
        return edit->text().isEmpty() ? edit->placeholderText() : edit->text();
    if (auto* combo = qobject_cast<const QComboBox*>(widget))
        return combo->currentText();
    return QString();
}

QString describe(const QWidget* widget)
{
    QStringList path;
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_")))
            path.prepend(w->objectName());
    }
    return QStringLiteral("%1 \"%2\" in %3 at %4x%5")
        .arg(QLatin1String(widget->metaObject()->className()), shownText(widget).left(50), path.join(QLatin1Char('/')))
        .arg(widget->width())
        .arg(widget->height());
}

// The ancestor whose visible part the widget leaves, or null. A scroll area's
// contents may lie outside its viewport: from there on the scroll area itself
// is what must be in view.
const QWidget* ancestorLeft(const QWidget* widget, const QWidget* window)
{
    QRect rect = widget->rect();
    const QWidget* child = widget;
    while (child != window && child->parentWidget()) {
        const QWidget* parent = child->parentWidget();
        rect.translate(child->pos());
        auto* area = qobject_cast<const QAbstractScrollArea*>(parent->parentWidget());
        if (area && area->viewport() == parent) {
            child = area;
            rect = area->rect();
            continue;
        }
        if (!parent->rect().contains(rect))
            return parent;
        child = parent;
    }
    return nullptr;
}

// A combo box elides its current text to its edit field (labels and buttons
// clip instead, which the minimum size catches).
bool cutsItsText(const QWidget* widget)
{
    auto* combo = qobject_cast<const QComboBox*>(widget);
    if (!combo || combo->currentText().isEmpty())
        return false;
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = combo->isEditable();
    option.currentText = combo->currentText();
    option.currentIcon = combo->itemIcon(combo->currentIndex());
    option.iconSize = combo->iconSize();
    const QRect field =
        combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
    const int icon = option.currentIcon.isNull() ? 0 : option.iconSize.width() + 4;
    return combo->fontMetrics().horizontalAdvance(option.currentText) + icon > field.width();
}

// What a user could not read in `window` as it is now shown.
QStringList layoutProblems(const QWidget* window, const QString& where)
{
    QStringList problems;
    const auto report = [&](const QWidget* widget, const QString& what) {
        problems << QStringLiteral("%1: %2 %3").arg(where, describe(widget), what);
    };
    for (const QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisible() || widget->window() != window || !isChecked(widget) || isPartOfComposite(widget))
            continue;
        auto* button = qobject_cast<const QAbstractButton*>(widget);
        // A button showing only an icon can be read while the icon fits.
        const QSize minimum = button && button->text().isEmpty() && !button->icon().isNull()
            ? button->iconSize()
            : widget->minimumSizeHint();
        if (minimum.isValid() && (widget->width() < minimum.width() || widget->height() < minimum.height()))
            report(widget, QStringLiteral("is smaller than its minimum %1x%2").arg(minimum.width()).arg(minimum.height()));
        else if (widget->hasHeightForWidth() && widget->height() < widget->heightForWidth(widget->width()))
            report(widget, QStringLiteral("needs %1 pixels of height").arg(widget->heightForWidth(widget->width())));
        if (const QWidget* left = ancestorLeft(widget, window))
            report(widget, QStringLiteral("lies outside %1").arg(describe(left)));
        if (cutsItsText(widget) && widget->toolTip().isEmpty())
            report(widget, QStringLiteral("elides its text without a tooltip"));
    }
    return problems;
}

// The test's message is cut short: every problem goes to the log first.
void verifyNone(const QStringList& problems)
{
    for (const QString& problem : problems)
        qWarning().noquote() << problem;
    QVERIFY2(problems.isEmpty(), "the layout problems are listed above");
}

// Lays out what was shown or changed, however deep the pending requests go.
void settle()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

// Cells of `column` whose text the view cuts short.
QStringList cutCells(const QAbstractItemView* view, int column)
{
    QStringList cut;
    const int margin = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
    const QAbstractItemModel* model = view->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, column);
        const QString text = index.data(Qt::DisplayRole).toString();
        const int needed = view->fontMetrics().horizontalAdvance(text) + margin;
        if (needed > view->visualRect(index).width())
            cut << text;
    }
    return cut;
}

QJsonObject historyEntry(int i)
{
    return QJsonObject{{"time", kTime},
                       {"hash", QStringLiteral("0x%1").arg(i, 64, 16, QLatin1Char('a'))},
                       {"direction", "outgoing"},
                       {"amount", "999987.499979000"},
                       {"fee", "12345.000021000"},
                       {"status", "mempool_accepted"},
                       {"block_height", 1000 + i},
                       {"counterparty", kAddress}};
}

QJsonObject historyOps()
{
    QJsonArray items;
    for (int i = 0; i < 3; ++i)
        items.append(historyEntry(i));
    return QJsonObject{{"fetch_history", QJsonObject{{"items", items}}}, {"transaction_details", historyEntry(0)}};
}

// While it lives, the backend operations named in `results` answer with them, those
// named in `failures` fail with their message; every other operation runs the stand-in backend.
class ScriptedOps
{
public:
    explicit ScriptedOps(const QJsonObject& results, const QJsonObject& failures = {})
        : python("QUORVEL_WALLET_PYTHON", TestEnv::fakePython().toLocal8Bit())
        , mode("FAKE_PY_MODE", "passthrough")
        , replies("FAKE_PY_REPLIES", QJsonDocument(envelopes(results, failures)).toJson(QJsonDocument::Compact))
    {
    }

private:
    static QJsonObject envelopes(const QJsonObject& results, const QJsonObject& failures)
    {
        QJsonObject out;
        for (auto it = results.begin(); it != results.end(); ++it)
            out.insert(it.key(), QJsonObject{{"ok", true}, {"result", it.value()}});
        for (auto it = failures.begin(); it != failures.end(); ++it)
            out.insert(it.key(), QJsonObject{{"ok", false}, {"error", QJsonObject{{"message", it.value()}}}});
        return out;
    }

    ScopedEnv python;
    ScopedEnv mode;
    ScopedEnv replies;
};

// The program's own window on a store of long-labelled accounts and a contact
// with a long note, offline: every request beyond loopback fails, so the
// connection banner comes up as on a first start without network.
struct Fixture
{
    TestEnv env;
    ScriptedPrompt prompt;
    WalletStartup startup;

    bool start(const QSize& size)
    {
        const QDir data(env.dataDir());
        if (!writeTestStore(data.filePath(QStringLiteral("wallets.json")),
                            {kLongLabel, QStringLiteral("Everyday"), kLongLabel.left(39) + QLatin1Char('2')}))
            return false;
        const QJsonObject contact{{"label", kLongLabel}, {"address", kAddress}, {"note", kLongNote}};
        env.writeFile(QStringLiteral("data/address_book.json"),
                      QJsonDocument(QJsonObject{{"version", 2}, {"contacts", QJsonArray{contact}}}).toJson());
        if (!startup.build())
            return false;
        window()->resize(size);
        startup.show();
        // Up once the first refresh has failed to reach the node.
        return QTest::qWaitForWindowExposed(window()) && window()->size() == size
            && QTest::qWaitFor([this] { return banner()->isVisible(); }, kWaitMs);
    }

    QMainWindow* window() const { return startup.mainWindow(); }
    QTabWidget* tabs() const { return window()->findChild<QTabWidget*>(QStringLiteral("tabWidget")); }
    QFrame* banner() const { return window()->findChild<QFrame*>(QStringLiteral("connectionBanner")); }
    template <typename T>
    T* child(const char* name) const
    {
        return window()->findChild<T*>(QLatin1String(name));
    }
    QWidget* page(const char* name) const { return child<QWidget>(name); }
    // Makes the tab titled `title` current; its screen is made on its first show.
    QWidget* show(const char* title) const { return wallettabs::show(window(), QLatin1String(title)); }
    QTableView* historyTable() const { return child<QTableView>("historyTable"); }
    QString historyStatus() const { return child<QLabel>("fetchStatusLabel")->text(); }
    bool historyIdle() const
    {
        return page("historyWidget")->findChild<QPushButton*>(QStringLiteral("refreshButton"))->isEnabled();
    }
    QAction* toolbarAction(const QString& text) const
    {
        for (QAction* action : child<QToolBar>("toolbar")->actions()) {
            if (action->text() == text)
                return action;
        }
        return nullptr;
    }
};

// Checks the next dialog as it opens at its own size, then closes it.
struct DialogCheck
{
    bool seen = false;
    QString title;
    QStringList problems;

    void answerNext()
    {
        ModalAnswerer::answerNext([this](QWidget* modal) {
            settle();
            seen = true;
            title = modal->windowTitle();
            problems = layoutProblems(modal, title);
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
            else
                modal->close();
        }, kWaitMs);
    }
};

// The window's smallest size and a roomy one, as the rows of a test's "size" column.
void addWindowSizes()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("the window's minimum, 960 x 680") << QSize(960, 680);
    QTest::newRow("1400 x 950") << QSize(1400, 950);
}

} // namespace

class TestLayout : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        quorvelTestInit();
        // Offline on purpose: every poll's failure would be logged.
        QLoggingCategory::setFilterRules(QStringLiteral("quorvel.*=false"));
        MiningDashboardWidget::setPoolForTests({QStringLiteral("http://127.0.0.1:9"), 2000});
    }

    void checkerSeesFaults_data();
    void checkerSeesFaults();
    void everyTabFitsWithTheBanner_data();
    void everyTabFitsWithTheBanner();
    void dialogsFit_data();
    void dialogsFit();
    void contractAnswerInView();
    void wheelScrollsThePage_data();
    void wheelScrollsThePage();
    void sendButtonStaysPut_data();
    void sendButtonStaysPut();
};

// The check itself, on small windows with and without the faults it is for.
void TestLayout::checkerSeesFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("found");
    QTest::newRow("none") << "none" << false;
    QTest::newRow("a form squeezed into a short window") << "squeezed" << true;
    QTest::newRow("a combo box narrower than its item") << "narrow combo" << true;
    QTest::newRow("a label past its parent's edge") << "outside" << true;
    QTest::newRow("wrapped text given one line") << "wrap" << true;
    QTest::newRow("a form below a scroll area's fold") << "scrolled" << false;
}

void TestLayout::checkerSeesFaults()
{
    QFETCH(QString, fault);
    QFETCH(bool, found);
    QWidget window;
    window.resize(320, 240);
    auto* layout = new QVBoxLayout(&window);
    QWidget* rows = &window;
    if (fault == QLatin1String("scrolled")) {
        auto* area = new QScrollArea(&window);
        area->setWidgetResizable(true);
        rows = new QWidget;
        area->setWidget(rows);
        layout->addWidget(area);
        layout = new QVBoxLayout(rows);
    }
    for (int i = 0; i < (fault == QLatin1String("none") ? 3 : 12); ++i)
        layout->addWidget(new QLineEdit(QStringLiteral("row %1").arg(i), rows));
    if (fault == QLatin1String("squeezed"))
        window.setFixedSize(320, 120);
    if (fault == QLatin1String("narrow combo")) {
        auto* combo = new QComboBox(rows);
        combo->addItem(kLongLabel + QStringLiteral(" | ") + kAddress);
        combo->setFixedWidth(120);
        layout->addWidget(combo);
    }
    if (fault == QLatin1String("outside")) {
        auto* label = new QLabel(kLongLabel, &window);
        label->adjustSize();   // whole, but half past the right edge
        label->move(200, 10);
    }
    if (fault == QLatin1String("wrap")) {
        auto* note = new QLabel(kLongNote, rows);
        note->setWordWrap(true);
        note->setFixedHeight(note->fontMetrics().height());
        layout->addWidget(note);
    }
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    settle();
    const QStringList problems = layoutProblems(&window, fault);
    QVERIFY2(problems.isEmpty() != found, qPrintable(problems.join(QLatin1Char('\n'))));
}

void TestLayout::everyTabFitsWithTheBanner_data()
{
    addWindowSizes();
}

void TestLayout::everyTabFitsWithTheBanner()
{
    QFETCH(QSize, size);
    Fixture f;
    QVERIFY(f.start(size));

    QStringList problems;
    QTabWidget* tabs = f.tabs();
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        std::unique_ptr<ScriptedOps> history;
        if (wallettabs::screenOn(tabs, i) == f.page("historyWidget")) {
            // Offline the list fails, as a new user first sees it; then a list is fetched.
            QTRY_VERIFY_WITH_TIMEOUT(f.historyIdle(), kWaitMs);
            settle();
            problems << layoutProblems(f.window(), QStringLiteral("History, offline"));
            {
                // The longest failure a user meets there: a node slower than the backend waits.
                const ScriptedOps timedOut({}, {{"fetch_history", kTimedOut}});
                QTest::mouseClick(f.page("historyWidget")->findChild<QPushButton*>(QStringLiteral("refreshButton")),
                                  Qt::LeftButton);
                QTRY_VERIFY_WITH_TIMEOUT(f.historyIdle() && f.historyStatus().contains(kTimedOut), kWaitMs);
            }
            settle();
            problems << layoutProblems(f.window(), QStringLiteral("History, timed out"));
            history = std::make_unique<ScriptedOps>(historyOps());
            QTest::mouseClick(f.page("historyWidget")->findChild<QPushButton*>(QStringLiteral("refreshButton")),
                              Qt::LeftButton);
        }
        if (history) {
            QTRY_COMPARE_WITH_TIMEOUT(f.historyTable()->model()->rowCount(), 3, kWaitMs);
            settle();
            // The time, the amount, the fee and the status are shown whole, never cut short.
            for (const int column : {0, 3, 4, 5}) {
                for (const QString& text : cutCells(f.historyTable(), column))
                    problems << QStringLiteral("History: column %1 cuts %2 short").arg(column).arg(text);
            }
        }
        settle();
        QVERIFY(f.banner()->isVisible());
        problems << layoutProblems(f.window(), tabs->tabText(i));
    }
    verifyNone(problems);
}

void TestLayout::dialogsFit_data()
{
    QTest::addColumn<QString>("dialog");
    QTest::newRow("create account") << "Create New Account";
    QTest::newRow("add contact") << "Add Contact";
    QTest::newRow("settings import") << "Import Settings";
    QTest::newRow("transaction details") << "Transaction Details";
}

void TestLayout::dialogsFit()
{
    QFETCH(QString, dialog);
    Fixture f;
    QVERIFY(f.start(QSize(960, 680)));

    DialogCheck check;
    if (dialog == QLatin1String("Create New Account")) {
        check.answerNext();
        f.toolbarAction(QStringLiteral("Create Account"))->trigger();
    } else if (dialog == QLatin1String("Add Contact")) {
        f.show("Address Book");
        check.answerNext();
        QTest::mouseClick(f.child<QPushButton>("addButton"), Qt::LeftButton);
    } else if (dialog == QLatin1String("Import Settings")) {
        f.show("Settings");
        // The toolkit's own file dialog, as the program shows it.
        Prompt::setCurrent(nullptr);
        check.answerNext();
        QTest::mouseClick(f.page("settingsWidget")->findChild<QPushButton*>(QStringLiteral("importButton")),
                          Qt::LeftButton);
        Prompt::setCurrent(&f.prompt);
    } else {
        ScriptedOps history(historyOps());
        f.show("History");
        QTRY_COMPARE_WITH_TIMEOUT(f.historyTable()->model()->rowCount(), 3, kWaitMs);
        check.answerNext();
        const QRect cell = f.historyTable()->visualRect(f.historyTable()->model()->index(0, 0));
        QTest::mouseClick(f.historyTable()->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(f.historyTable()->viewport(), Qt::LeftButton, {}, cell.center());
        QTRY_VERIFY_WITH_TIMEOUT(check.seen, kWaitMs);
    }
    QVERIFY(check.seen);
    QCOMPARE(check.title, dialog);
    verifyNone(check.problems);
}

void TestLayout::contractAnswerInView()
{
    Fixture f;
    QVERIFY(f.start(QSize(960, 680)));
    // Offline no write can leave (its nonce comes from the node), so a long answer
    // of an earlier read stands in for a write's raw transaction text.
    const QJsonObject earlier{{"data", QStringLiteral("0x%1").arg(QString(6000, QLatin1Char('c')))}};
    const QJsonObject read{{"block_height", 7},  {"contract_address", kAddress}, {"data", "0x01"},
                           {"decoded", "one"},    {"gas_used", 21000},          {"status", "ok"}};

    QWidget* page = f.show("Contracts");
    page->findChild<QLineEdit*>(QStringLiteral("addressEdit"))->setText(kAddress);
    page->findChild<QCheckBox*>(QStringLiteral("rawModeCheck"))->setChecked(true);
    page->findChild<QLineEdit*>(QStringLiteral("rawPayloadEdit"))->setText(QStringLiteral("0xabcd"));
    auto* output = page->findChild<QPlainTextEdit*>(QStringLiteral("outputView"));
    auto* readButton = page->findChild<QPushButton*>(QStringLiteral("readButton"));
    {
        ScriptedOps ops({{"raw_contract_read", earlier}});
        QTest::mouseClick(readButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(output->toPlainText().contains(QLatin1String("cccccccc")), kWaitMs);
    }
    // The user reads down the long answer, then reads the contract again.
    output->verticalScrollBar()->setValue(output->verticalScrollBar()->maximum());
    ScriptedOps ops({{"raw_contract_read", read}});
    QTRY_VERIFY_WITH_TIMEOUT(readButton->isEnabled(), kWaitMs);
    QTest::mouseClick(readButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(output->toPlainText().contains(QLatin1String("block_height")), kWaitMs);
    settle();

    // Every line of the read's answer is on screen.
    QCOMPARE(output->verticalScrollBar()->value(), 0);
    const int lines = output->toPlainText().trimmed().count(QLatin1Char('\n')) + 1;
    const QRect shown = output->viewport()->visibleRegion().boundingRect();
    QVERIFY2(shown.height() >= lines * output->fontMetrics().lineSpacing(),
             qPrintable(QStringLiteral("%1 pixels in view for %2 lines").arg(shown.height()).arg(lines)));
}

void TestLayout::wheelScrollsThePage_data()
{
    QTest::addColumn<QString>("tab");
    QTest::addColumn<QString>("field");
    QTest::newRow("Send, the account") << "Send" << "accountCombo";
    QTest::newRow("Settings, the polling interval") << "Settings" << "pollIntervalSpin";
    QTest::newRow("Contracts, the signing wallet") << "Contracts" << "walletCombo";
}

void TestLayout::wheelScrollsThePage()
{
    QFETCH(QString, tab);
    QFETCH(QString, field);
    Fixture f;
    QVERIFY(f.start(QSize(960, 680)));
    f.window()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(f.window()));
    QWidget* screen = f.show(qPrintable(tab));
    settle();
    auto* input = screen->findChild<QWidget*>(field);
    QScrollBar* bar = screen->findChild<QScrollArea*>(QStringLiteral("pageScrollArea"))->verticalScrollBar();
    QCOMPARE(bar->value(), 0);
    QVERIFY(bar->maximum() > 0);   // the page is taller than its tab
    const auto value = [input] {
        auto* combo = qobject_cast<QComboBox*>(input);
        return combo ? combo->currentText() : static_cast<QAbstractSpinBox*>(input)->text();
    };
    // One notch down over the field, where the pointer happens to rest while scrolling.
    const auto wheel = [input] {
        const QPoint centre = input->rect().center();
        QWidget* target = input->childAt(centre) ? input->childAt(centre) : input;
        const QPointF at = target->mapFrom(input, centre);
        QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // As from the window system: only such wheel events travel up to the parents
        // (sendEvent would make it a synthetic one).
        QSpontaneKeyEvent::setSpontaneous(&event);
        qApp->notify(target, &event);
    };
    const QString before = value();
    wheel();
    QCOMPARE(value(), before);
    QVERIFY(bar->value() > 0);
    // A field the user has chosen still takes the wheel.
    input->setFocus();
    QVERIFY(input->hasFocus());
    wheel();
    QVERIFY(value() != before);
}

void TestLayout::sendButtonStaysPut_data()
{
    addWindowSizes();
}

// The lines of the Send tab come and go as the form is typed and sends end: the button
// stays where it was, in view, so a click aimed at it lands on it.
void TestLayout::sendButtonStaysPut()
{
    QFETCH(QSize, size);
    Fixture f;
    QVERIFY(f.start(size));
    QWidget* send = f.show("Send");
    settle();
    auto* button = send->findChild<QPushButton*>(QStringLiteral("sendButton"));
    const QRect placed(button->mapTo(f.window(), QPoint()), button->size());
    const QString held = QStringLiteral("Held back: 0.420000000 QVL, for a transfer the node no longer holds "
                                        "(0.420000000 QVL to %1, nonce 3), until the chain passes height 1234.")
                             .arg(kAddress);
    const QString status = QStringLiteral("Submitting transaction...\nEarlier transfer of 1.000000000 QVL to %1: "
                                          "it reached the node as 0x%2.")
                               .arg(kAddress, QString(64, QLatin1Char('a')));
    const QList<QPair<QString, QString>> lines{
        {QStringLiteral("heldLabel"), held},
        {QStringLiteral("errorLabel"), QStringLiteral("Insufficient available balance for amount plus fee reserve.")},
        {QStringLiteral("feeErrorLabel"), QStringLiteral("Base fee unavailable (RPC error: %1)").arg(kTimedOut)},
        {QStringLiteral("feeWarningLabel"), QStringLiteral("Fee reserve is more than 1% of the transfer amount.")},
        {QStringLiteral("statusLabel"), status},
    };
    QStringList moved;
    const auto check = [&](const QString& when) {
        settle();
        const QRect now(button->mapTo(f.window(), QPoint()), button->size());
        if (now != placed)
            moved << QStringLiteral("%1: (%2, %3) instead of (%4, %5)")
                         .arg(when).arg(now.x()).arg(now.y()).arg(placed.x()).arg(placed.y());
    };
    for (const auto& [name, text] : lines) {
        auto* label = send->findChild<QLabel*>(name);
        label->setText(text);
        label->show();
        check(name + QStringLiteral(" shown"));
        label->clear();
        // As the held line does once nothing is held back.
        if (name == QLatin1String("heldLabel"))
            label->hide();
        check(name + QStringLiteral(" gone"));
    }
    for (const auto& [name, text] : lines) {
        send->findChild<QLabel*>(name)->setText(text);
        send->findChild<QLabel*>(name)->show();
    }
    check(QStringLiteral("all shown"));
    QVERIFY2(moved.isEmpty(), qPrintable(moved.join(QStringLiteral("; "))));
    QCOMPARE(f.window()->childAt(placed.center()), button);
    verifyNone(layoutProblems(f.window(), QStringLiteral("Send, every line shown")));
}

QTEST_MAIN(TestLayout)
#include "tst_layout.moc"
