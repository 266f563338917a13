#pragma once

#include <QAbstractTableModel>
#include <QString>

#include <memory>
#include <vector>

class JsonListText;

// The History table's rows as one read-only model. The cell texts of a whole
// fetch are made on the pool into flat arrays (UTF-8 text and cell ends), so
// 100 000 rows cost about 20 MB and no widget item; the view turns only the
// cells it paints into strings.
class HistoryTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    // The cells of one fetch, in slices made side by side on the pool.
    struct Slice
    {
        int firstRow = 0;
        QByteArray text;              // UTF-8 of every cell, row after row, back to back
        std::vector<quint32> ends;    // end of each cell in `text`
    };
    struct Rows
    {
        std::vector<Slice> slices;
        int rowCount = 0;
        bool ok = true;               // false when an entry is not JSON, or the wallet closed meanwhile
        QString cell(int row, int column) const;
    };

    explicit HistoryTableModel(QObject* parent = nullptr);

    // The rows of the object entries of `items`, in order; other entries are
    // skipped. Safe on any thread: it touches no QObject. Stops, with no rows, once
    // the wallet is closing.
    static std::shared_ptr<const Rows> build(const JsonListText& items);

    // Shows `rows` in place of what was shown (none for an empty table).
    void setRows(std::shared_ptr<const Rows> rows);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::shared_ptr<const Rows> m_rows;
};
