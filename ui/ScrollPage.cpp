#include "ScrollPage.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Scrolling the page must not change a value on the way: the wheel over a spin
// box or combo box that has no focus scrolls the page instead. The page's
// fields are looked up when it is first shown, once its rows are all built.
class WheelToPage : public QObject
{
public:
    WheelToPage(QWidget* page, QScrollArea* area)
        : QObject(area)
        , page(page)
        , area(area)
    {
        page->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == page) {
            if (event->type() == QEvent::Show)
                watchFields();
            return false;
        }
        if (event->type() != QEvent::Wheel || static_cast<QWidget*>(watched)->hasFocus())
            return false;
        QCoreApplication::sendEvent(area->viewport(), event);
        return true;
    }

private:
    void watchFields()
    {
        page->removeEventFilter(this);
        QList<QWidget*> fields;
        for (QAbstractSpinBox* spin : area->findChildren<QAbstractSpinBox*>())
            fields << spin;
        for (QComboBox* combo : area->findChildren<QComboBox*>())
            fields << combo;
        for (QWidget* field : fields) {
            // Wheel focus would take the focus first and then the value.
            field->setFocusPolicy(Qt::StrongFocus);
            field->installEventFilter(this);
        }
    }

    QWidget* page;
    QScrollArea* area;
};

} // namespace

QVBoxLayout* ScrollPage::wrap(QWidget* page)
{
    auto* outer = new QVBoxLayout(page);
    auto* area = new QScrollArea(page);
    area->setObjectName(QStringLiteral("pageScrollArea"));
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    auto* content = new QWidget(area);
    content->setObjectName(QStringLiteral("pageContent"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    area->setWidget(content);
    // The tab's page shows through, as it would without the scroll area.
    content->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    outer->addWidget(area, 1);
    new WheelToPage(page, area);
    return layout;
}
