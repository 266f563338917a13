/*
 * Puts a scroll area inside a page and returns the inner layout, to which the caller adds its
 * widgets. The page must not have a layout yet.
 */
#include "ScrollPage.h"

#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>

QVBoxLayout* ScrollPage::wrap(QWidget* page)
{
    auto* outer = new QVBoxLayout(page);
    auto* area = new QScrollArea(page);
    area->setObjectName(QStringLiteral("pageScrollArea"));
    area->setFrameShape(QFrame::NoFrame);
    // Lets the content follow the area's width instead of keeping its own size.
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
    return layout;
}
