#pragma once

#include <QList>
#include <QString>
#include <QTableWidget>

// Table screens keep each row's key (an account id, a contact's address) in the
// user role of one cell and find rows by scanning that cell from the top.
namespace KeyedTable {

inline int findRow(const QTableWidget* table, int keyColumn, const QString& key)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem* item = table->item(row, keyColumn);
        if (item && item->data(Qt::UserRole).toString() == key)
            return row;
    }
    return -1;
}

inline QString selectedKey(const QTableWidget* table, int keyColumn)
{
    const QList<QTableWidgetItem*> selected = table->selectedItems();
    if (selected.isEmpty())
        return QString();
    const QTableWidgetItem* item = table->item(selected.first()->row(), keyColumn);
    return item ? item->data(Qt::UserRole).toString() : QString();
}

} // namespace KeyedTable
