#include "HistoryTableModel.h"

#include "HistoryRecords.h"
#include "JsonListText.h"
#include "WalletClosing.h"
#include "WalletThreadPool.h"

#include <QJsonObject>
#include <QThreadPool>
#include <QThread>

#include <algorithm>
#include <atomic>

namespace {

constexpr int kSlice = 4096;

const char* const kHeaders[HistoryRecords::kColumnCount] = {"Time",   "Hash",  "Direction", "Amount",
                                                             "Fee",    "Status", "Block",    "Counterparty"};

// The rows of items [start, start + kSlice); ok false when one is not JSON.
HistoryTableModel::Slice buildSlice(const JsonListText& items, int start, bool* ok)
{
    HistoryTableModel::Slice slice;
    const int end = qMin(start + kSlice, items.size());
    slice.text.reserve((end - start) * 192);
    slice.ends.reserve(static_cast<size_t>(end - start) * HistoryRecords::kColumnCount);
    // Parsed a few entries at a time: a JSON tree costs about 1 KB an entry.
    constexpr int kPart = 256;
    for (int first = start; first < end; first += kPart) {
        bool parsed = false;
        const QJsonArray entries = items.slice(first, qMin(kPart, end - first), &parsed);
        if (!parsed) {
            *ok = false;
            return slice;
        }
        for (const QJsonValue& entry : entries) {
            if (!entry.isObject())
                continue;
            const HistoryRecords::Row row = HistoryRecords::rowFromEntry(entry.toObject());
            for (const QString& cell : row) {
                slice.text += cell.toUtf8();
                slice.ends.push_back(static_cast<quint32>(slice.text.size()));
            }
        }
    }
    slice.text.squeeze();
    return slice;
}

} // namespace

QString HistoryTableModel::Rows::cell(int row, int column) const
{
    const auto after = std::upper_bound(slices.begin(), slices.end(), row,
                                        [](int r, const Slice& slice) { return r < slice.firstRow; });
    const Slice& slice = *(after - 1);
    const size_t at = static_cast<size_t>(row - slice.firstRow) * HistoryRecords::kColumnCount + column;
    const quint32 begin = at == 0 ? 0 : slice.ends[at - 1];
    return QString::fromUtf8(slice.text.constData() + begin, slice.ends[at] - begin);
}

HistoryTableModel::HistoryTableModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

std::shared_ptr<const HistoryTableModel::Rows> HistoryTableModel::build(const JsonListText& items)
{
    const int count = (items.size() + kSlice - 1) / kSlice;
    std::vector<Slice> slices(static_cast<size_t>(qMax(count, 0)));
    std::atomic<bool> ok{true};
    std::atomic<int> next{0};
    // Slices kept apart rather than joined: no second copy of a long list.
    auto work = [&]() {
        for (int i = next++; i < count; i = next++) {
            // The screen's destructor waits for this read: once the wallet closes it stops.
            if (WalletClosing::hasBegun()) {
                ok = false;
                return;
            }
            bool sliceOk = true;
            slices[static_cast<size_t>(i)] = buildSlice(items, i * kSlice, &sliceOk);
            if (!sliceOk)
                ok = false;
        }
    };
    // The calling task takes slices itself, so the build ends even where no
    // other thread is free; helpers come from a pool of this build's own, never
    // the one the caller runs on (a task waiting for its own pool can wait for ever).
    const int helpers = qMin(QThread::idealThreadCount(), count) - 1;
    if (helpers > 0) {
        QThreadPool local;
        local.setMaxThreadCount(helpers);
        for (int i = 0; i < helpers; ++i)
            local.start(work);
        work();
        local.waitForDone();
    } else {
        work();
    }
    auto rows = std::make_shared<Rows>();
    rows->ok = ok;
    if (!rows->ok)
        return rows;
    rows->slices.reserve(slices.size());
    for (Slice& slice : slices) {
        if (slice.ends.empty())
            continue;
        slice.firstRow = rows->rowCount;
        rows->rowCount += static_cast<int>(slice.ends.size() / HistoryRecords::kColumnCount);
        rows->slices.push_back(std::move(slice));
    }
    return rows;
}

void HistoryTableModel::setRows(std::shared_ptr<const Rows> rows)
{
    beginResetModel();
    std::shared_ptr<const Rows> old = std::move(m_rows);
    m_rows = std::move(rows);
    endResetModel();
    // A long list is let go on the pool, not on the GUI thread.
    if (old && old.use_count() == 1)
        WalletThreadPool::start([old = std::move(old)]() mutable { old.reset(); });
}

int HistoryTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() || !m_rows ? 0 : m_rows->rowCount;
}

int HistoryTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : HistoryRecords::kColumnCount;
}

QVariant HistoryTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || !m_rows || index.row() >= m_rows->rowCount)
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
