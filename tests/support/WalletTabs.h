#pragma once

// The wallet makes a screen the first time its tab is shown, as a user would reach
// it: tests go the same way.

#include <QString>
#include <QTabWidget>
#include <QWidget>

namespace wallettabs {

// The index of the tab titled `title` in the wallet's tab widget, or -1.
inline int indexOf(QTabWidget* tabs, const QString& title)
{
    for (int i = 0; tabs && i < tabs->count(); ++i) {
        if (tabs->tabText(i) == title)
            return i;
    }
    return -1;
}

// The screen on the tab at `index`, which its page holds; null until it is made.
template <typename T = QWidget>
T* screenOn(QTabWidget* tabs, int index)
{
    QWidget* page = tabs ? tabs->widget(index) : nullptr;
    return page ? page->findChild<T*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

// Makes the tab titled `title` current and returns its screen.
template <typename T = QWidget>
T* show(QWidget* wallet, const QString& title)
{
    auto* tabs = wallet->findChild<QTabWidget*>(QStringLiteral("tabWidget"));
    const int index = indexOf(tabs, title);
    if (index < 0)
        return nullptr;
    tabs->setCurrentIndex(index);
    return screenOn<T>(tabs, index);
}

} // namespace wallettabs
