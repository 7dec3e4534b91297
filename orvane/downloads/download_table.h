#pragma once

#include <QAbstractTableModel>
#include <QBrush>
#include <QDate>
#include <QFont>
#include <QSortFilterProxyModel>
#include <QStringList>
#include <QTableView>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/downloads/row_search.h"
#include "orvane/state/persistence.h"

namespace orvane {

// The download table's cells, read from the records when they are drawn:
// a history of 100,000 records holds no cell objects at all. What a row
// shows beyond its record is its tint and, while it runs, its speed, time
// left and (video) size. Row r shows downloads[r]. GUI thread only.
class DownloadTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit DownloadTableModel(const Json &downloads, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    void set_headers(const QStringList &headers);
    // The progress cell has no content of its own: its delegate paints the bar.
    bool has_cell(int row, int column) const;
    QString text(int row, int column) const;

    // The list was replaced: every row as its record says, tinted for its status.
    void reset_rows();
    // k records went on top of the list.
    void rows_inserted_at_top(int k);
    // Rows first..last left the list (their records are gone already).
    void rows_removed(int first, int last);
    // The rows' records or texts changed: one announcement for all of them.
    void rows_changed(int first, int last);

    // The row as a fresh fill from its record shows it: no texts of a run,
    // the tint of its status.
    void refill_row(int row);
    // The row's tint follows the status; a status without colours leaves it.
    // Call before the record's status changes.
    void set_row_tint(int row, const QString &status);
    // A running download's own text in the size, speed or time left column,
    // shown instead of what its record gives; a null text gives the record's
    // back. Announces nothing: the caller repaints.
    void set_live_text(int row, int column, const QString &text);
    void clear_live_texts(int row);

private:
    struct Live {
        QString size, speed, time_left;
    };
    const Json *_record(int row) const;
    QString _record_text(const Json &record, int column) const;
    const QString *_live_text(int row, int column) const;

    const Json &_downloads;
    int _rows = 0;
    QStringList _headers;
    QDate _today;
    // By row: 0 for none, else 1 + the index of the status in the colour list,
    // or the record's status until one is set.
    std::vector<std::uint8_t> _tints;
    std::vector<std::unique_ptr<Live>> _live; // by row; null while none
};

// The rows the view shows: those whose file name or link holds the text,
// ignoring case, and whose status is one of the chosen ones (any status when
// none is chosen), in the records' order. A view over it numbers its rows as
// the records are numbered. GUI thread only.
class RowFilter final : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit RowFilter(const Json &downloads, QObject *parent = nullptr);

    void setSourceModel(QAbstractItemModel *source) override;

    // Status keys as the records hold them. Rows that change later are
    // shown or hidden as their new state says.
    void set_criteria(const QString &text, const QStringList &statuses);
    bool filters() const { return !_text.empty() || !_statuses.empty(); }
    // Readies the search for a text to come, so that the first key is as
    // quick as the next ones.
    void prepare();

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex &source_parent) const override;

private:
    const Json &_downloads;
    std::string _text; // case-folded UTF-8
    std::vector<std::string> _statuses;
    // Built at the first search, then kept in step with the list.
    mutable RowSearchTexts _search;
};

class DownloadTable;

// One cell of the table as an item of a plain table reads: its text, colours
// and roles. False for a cell without content (the progress cell, a row past
// the end). A value: valid while the table has the row.
class TableCell {
public:
    TableCell() = default;
    TableCell(const QAbstractItemModel *model, int row, int column, Qt::Orientation header = Qt::Vertical);

    explicit operator bool() const { return _model != nullptr; }
    const TableCell *operator->() const { return this; }

    int row() const { return _row; }
    int column() const { return _column; }
    QVariant data(int role) const;
    QString text() const { return data(Qt::DisplayRole).toString(); }
    QString toolTip() const { return data(Qt::ToolTipRole).toString(); }
    QBrush background() const { return qvariant_cast<QBrush>(data(Qt::BackgroundRole)); }
    QBrush foreground() const { return qvariant_cast<QBrush>(data(Qt::ForegroundRole)); }
    QFont font() const { return qvariant_cast<QFont>(data(Qt::FontRole)); }
    int textAlignment() const { return data(Qt::TextAlignmentRole).toInt(); }
    Qt::ItemFlags flags() const;

private:
    const QAbstractItemModel *_model = nullptr;
    int _row = -1;
    int _column = -1;
    // Horizontal for a column header.
    Qt::Orientation _header = Qt::Vertical;
};

// The download table: a view over the records, with the reading side of a
// plain table's interface (rows, cells, headers, the current cell). It may
// show only some records (the filter); every row number it takes or gives is
// a record's index, and only the view's own model indexes (model(),
// indexAt(), the selection) count the rows shown.
class DownloadTable final : public QTableView {
    Q_OBJECT
public:
    explicit DownloadTable(const Json &downloads, QWidget *parent = nullptr);

    DownloadTableModel *cells() const { return _cells; }
    RowFilter *filter() const { return _shown; }
    int rowCount() const { return _cells->rowCount(); }
    int columnCount() const { return _cells->columnCount(); }
    TableCell item(int row, int column) const;
    TableCell horizontalHeaderItem(int column) const;
    void setHorizontalHeaderLabels(const QStringList &labels) { _cells->set_headers(labels); }
    int currentRow() const { return record_row(currentIndex()); }
    void setCurrentCell(int row, int column) { setCurrentIndex(view_index(row, column)); }

    // The view's index of a record's cell; invalid while the row is hidden.
    QModelIndex view_index(int row, int column) const;
    // The record a view index shows; -1 for an invalid one.
    int record_row(const QModelIndex &view_index) const;
    int record_row_at(int view_row) const { return record_row(model()->index(view_row, 0)); }
    bool is_shown(int row) const { return view_index(row, 0).isValid(); }
    // Record indexes of the rows shown, top to bottom.
    QList<int> shown_rows() const;
    // Record indexes of the rows that have a selected cell, top to bottom.
    QList<int> selected_rows() const;

private:
    DownloadTableModel *_cells;
    RowFilter *_shown;
};

} // namespace orvane
