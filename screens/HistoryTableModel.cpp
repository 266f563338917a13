/*
 * Shows transaction history as a flat, read-only table backed by one compact snapshot. JSON items
 * are turned into cells in parallel slices, and all cell text is joined into a single UTF-8 buffer
 * with a list of end offsets. A finished snapshot is handed over through setRows, which swaps it
 * in under a model reset. From then on the view's requests only cut strings out of the buffer.
 */
#include "HistoryTableModel.h"

#include "HistoryRecords.h"

#include <QJsonObject>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

namespace {

constexpr int kSlice = 4096;

// The headings follow the column order of HistoryRecords::Row, whose cells are stored in that same
// order.
const char* const kHeaders[HistoryRecords::kColumnCount] = {"Time",   "Hash",  "Direction", "Amount",
                                                             "Fee",    "Status", "Block",    "Counterparty"};

// The rows of items [start, start + kSlice), cell ends counted from the slice's start.
HistoryTableModel::Rows buildSlice(const QJsonArray& items, int start)
{
    HistoryTableModel::Rows slice;
    const int end = qMin(start + kSlice, static_cast<int>(items.size()));
    // Only an estimate of 192 bytes a row, to save reallocations; longer rows still fit, as the
    // buffer grows.
    slice.text.reserve((end - start) * 192);
    slice.ends.reserve(static_cast<size_t>(end - start) * HistoryRecords::kColumnCount);
    for (int i = start; i < end; ++i) {
        const QJsonValue entry = items.at(i);
        // Entries that are not objects give no row, so a row number need not equal the item's
        // index in the array.
        if (!entry.isObject())
            continue;
        const HistoryRecords::Row row = HistoryRecords::rowFromEntry(entry.toObject());
        for (const QString& cell : row) {
            slice.text += cell.toUtf8();
            // Ends count bytes, not characters. Cells "ab" and "c" at the start of a slice give
            // ends 2 and 3.
            slice.ends.push_back(static_cast<quint32>(slice.text.size()));
        }
    }
    return slice;
}

} // namespace

int HistoryTableModel::Rows::rowCount() const
{
    return static_cast<int>(ends.size() / HistoryRecords::kColumnCount);
}

QString HistoryTableModel::Rows::cell(int row, int column) const
{
    // A cell begins where the one before it ends. With eight columns, row 1 column 0 is entry 8
    // and starts at ends[7].
    const size_t at = static_cast<size_t>(row) * HistoryRecords::kColumnCount + column;
    const quint32 begin = at == 0 ? 0 : ends[at - 1];
    return QString::fromUtf8(text.constData() + begin, ends[at] - begin);
}

HistoryTableModel::HistoryTableModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

// Blocks until all slices are done and touches no member, so it can run away from the GUI thread.
std::shared_ptr<const HistoryTableModel::Rows> HistoryTableModel::build(const QJsonArray& items)
{
    QList<int> starts;
    for (int start = 0; start < items.size(); start += kSlice)
        starts.append(start);
    // Slices over the pool keep the list's order; joined with their ends shifted.
    const QList<Rows> slices = QtConcurrent::blockingMapped<QList<Rows>>(
        starts, [&items](int start) { return buildSlice(items, start); });
    auto rows = std::make_shared<Rows>();
    qsizetype textSize = 0;
    size_t cellCount = 0;
    for (const Rows& slice : slices) {
        textSize += slice.text.size();
        cellCount += slice.ends.size();
    }
    rows->text.reserve(textSize);
    rows->ends.reserve(cellCount);
    for (const Rows& slice : slices) {
        // If the text joined so far is 700000 bytes, an end of 12 in the next slice becomes
        // 700012. Offsets are 32-bit, so the joined text must stay below 4 GiB.
        const quint32 offset = static_cast<quint32>(rows->text.size());
        rows->text += slice.text;
        for (quint32 end : slice.ends)
            rows->ends.push_back(end + offset);
    }
    return rows;
}

void HistoryTableModel::setRows(std::shared_ptr<const Rows> rows)
{
    beginResetModel();
    // The old snapshot is kept past the reset so that its release can be moved elsewhere. If
    // someone else still shares it, only this reference is dropped.
    std::shared_ptr<const Rows> old = std::move(m_rows);
    m_rows = std::move(rows);
    endResetModel();
    // A long list is let go on the pool, not on the GUI thread.
    if (old && old.use_count() == 1)
        QThreadPool::globalInstance()->start([old = std::move(old)]() mutable { old.reset(); });
}

int HistoryTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() || !m_rows ? 0 : m_rows->rowCount();
}

int HistoryTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : HistoryRecords::kColumnCount;
}

QVariant HistoryTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || !m_rows || index.row() >= m_rows->rowCount())
        return QVariant();
    // The hash also as user-role data: the details request reads it there.
    if (role == Qt::DisplayRole || (role == Qt::UserRole && index.column() == HistoryRecords::kHashColumn))
        return m_rows->cell(index.row(), index.column());
    return QVariant();
}

QVariant HistoryTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0
        && section < HistoryRecords::kColumnCount)
        return QLatin1String(kHeaders[section]);
    return QAbstractTableModel::headerData(section, orientation, role);
}
