/*
 * Shows the download records in a table without copying them into cells. The model makes each text
 * from the record when the view asks, and keeps per row only a tint byte and, where set, live
 * texts that cover the record's own. A filter between model and view hides rows by status and
 * search text, so view rows and record rows differ, and the table class translates between them.
 * The list of records belongs to others: after changing it they must call the model's reset,
 * insert or remove method, which brings the row count and per-row data into line and informs
 * filter and view.
 */
#include "orvane/downloads/download_table.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <algorithm>
#include <array>
#include <string_view>

#include "orvane/downloads/download_rows.h"
#include "orvane/presentation/table_delegates.h"
#include "orvane/state/cell_texts.h"
#include "orvane/state/status.h"

namespace orvane {

namespace {

constexpr int COLUMNS = DownloadRows::COLUMN_COUNT;

// One status with its two brushes, held as ready QVariants so that data() hands them out without
// building a brush for each cell.
struct Tint {
    QString status;
    QVariant background, text;
};

// The statuses that have colours, in a fixed order: a row keeps one byte.
const std::vector<Tint> &tints() {
    // Built on the first call and constant from then on, which the rows rely on: their tint bytes
    // are positions in this list.
    static const std::vector<Tint> list = [] {
        std::vector<Tint> out;
        for (const Status status : {Status::Queued, Status::Waiting, Status::Downloading, Status::Paused,
                                    Status::Completed, Status::Error}) {
            const QString key = status_text(status);
            const auto colors = STATUS_COLORS().constFind(key);
            // A status without colours takes no place, so a position here is not the value of the
            // Status.
            if (colors == STATUS_COLORS().constEnd()) continue;
            out.push_back({key, QBrush(colors->background), QBrush(colors->text)});
        }
        return out;
    }();
    return list;
}

// A row whose tint was never set shows its record's: a long history is not
// looked through at the start.
constexpr std::uint8_t FROM_RECORD = 0xff;

// 0 for a status without colours.
std::uint8_t tint_of(const QString &status) {
    // The byte is the position plus one: the third entry gives 3, and data() reads it back at
    // index 2. With at most six entries it cannot reach FROM_RECORD.
    const auto &list = tints();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].status == status) return std::uint8_t(i + 1);
    return 0;
}

QString record_status(const Json &record) {
    return record_string(record, "status", status_text(Status::Completed));
}

// The pointer leads into the record itself and holds only while that record stays unchanged and in
// place. Null when the record is no object, the key is missing or its value is no string.
const std::string *string_field(const Json &record, const char *key) {
    if (!record.is_object()) return nullptr;
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? &it->get_ref<const std::string &>() : nullptr;
}

} // namespace

DownloadTableModel::DownloadTableModel(const Json &downloads, QObject *parent)
    : QAbstractTableModel(parent)
    , _downloads(downloads)
    , _today(QDate::currentDate()) {}

// A valid parent is a cell, and the cells of a table have no children; Qt expects 0 there.
int DownloadTableModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : _rows;
}

int DownloadTableModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : COLUMNS;
}

const Json *DownloadTableModel::_record(int row) const {
    // Past the list while rows leave: the records go before the rows do.
    if (row < 0 || row >= _rows || !_downloads.is_array() || std::size_t(row) >= _downloads.size())
        return nullptr;
    return &_downloads[std::size_t(row)];
}

// The progress column counts as having no cell, so data() gives neither text nor colours for it.
bool DownloadTableModel::has_cell(int row, int column) const {
    return column >= 0 && column < COLUMNS && column != DownloadRows::COL_PROGRESS && _record(row);
}

const QString *DownloadTableModel::_live_text(int row, int column) const {
    if (row < 0 || std::size_t(row) >= _live.size() || !_live[std::size_t(row)]) return nullptr;
    const Live &live = *_live[std::size_t(row)];
    const QString *text = column == DownloadRows::COL_SIZE       ? &live.size
                          : column == DownloadRows::COL_SPEED    ? &live.speed
                          : column == DownloadRows::COL_TIMELEFT ? &live.time_left
                                                                 : nullptr;
    // Null and empty differ here: a null text means not set and lets the record's text through,
    // while an empty one is shown as an empty cell.
    return text && !text->isNull() ? text : nullptr;
}

QString DownloadTableModel::_record_text(const Json &record, int column) const {
    switch (column) {
    case DownloadRows::COL_FILENAME:
        return record_string(record, "filename", QStringLiteral("N/A"));
    case DownloadRows::COL_SIZE:
        return size_text(record_size(record));
    case DownloadRows::COL_STATUS:
        return record_status(record);
    case DownloadRows::COL_SPEED:
    case DownloadRows::COL_TIMELEFT:
        // The record has no value for these two columns, so they show figures only while a live
        // text is set.
        return QStringLiteral("--");
    case DownloadRows::COL_DURATION:
        return record_string(record, "duration", QStringLiteral("--"));
    case DownloadRows::COL_DATE:
        return date_text(record_optional_string(record, "date_added"), _today);
    default:
        return {};
    }
}

QString DownloadTableModel::text(int row, int column) const {
    if (!has_cell(row, column)) return {};
    if (const QString *live = _live_text(row, column)) return *live;
    return _record_text(*_record(row), column);
}

QVariant DownloadTableModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || !has_cell(index.row(), index.column())) return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return text(index.row(), index.column());
    case Qt::BackgroundRole:
    case Qt::ForegroundRole: {
        const std::size_t row = std::size_t(index.row());
        std::uint8_t tint = row < _tints.size() ? _tints[row] : 0;
        // Looked up on each request and not stored, so until a tint is set the row follows its
        // record's status.
        if (tint == FROM_RECORD) tint = tint_of(record_status(*_record(index.row())));
        if (tint == 0) return {};
        const Tint &t = tints()[tint - 1];
        return role == Qt::BackgroundRole ? t.background : t.text;
    }
    default:
        return {};
    }
}

QVariant DownloadTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal) {
        if (role != Qt::DisplayRole || section < 0 || section >= _headers.size()) return {};
        return _headers[section];
    }
    return QAbstractTableModel::headerData(section, orientation, role); // the row's number
}

void DownloadTableModel::set_headers(const QStringList &headers) {
    _headers = headers;
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, COLUMNS - 1);
}

// Takes the row count from the list as it stands, so the list must be final before the call. Live
// texts are dropped, and no record is read here: the tints are left to be looked up when drawn.
void DownloadTableModel::reset_rows() {
    beginResetModel();
    _rows = _downloads.is_array() ? int(_downloads.size()) : 0;
    _today = QDate::currentDate();
    _live.clear();
    _live.resize(std::size_t(_rows));
    _tints.assign(std::size_t(_rows), FROM_RECORD);
    endResetModel();
}

// Expects the k new records at the front of the list already, since it reads their statuses from
// rows 0 to k - 1. Both per-row vectors grow by k at the front, so row 3 becomes row 5 when k is 2
// and keeps its tint and live texts.
void DownloadTableModel::rows_inserted_at_top(int k) {
    if (k <= 0) return;
    beginInsertRows({}, 0, k - 1);
    _today = QDate::currentDate();
    std::vector<std::uint8_t> tints(std::size_t(k), 0);
    for (int row = 0; row < k && std::size_t(row) < _downloads.size(); ++row)
        tints[std::size_t(row)] = tint_of(record_status(_downloads[std::size_t(row)]));
    _tints.insert(_tints.begin(), tints.begin(), tints.end());
    // Live texts are held by unique_ptr, which cannot be copied, so the k empty entries are moved
    // in from a vector of their own.
    std::vector<std::unique_ptr<Live>> none(static_cast<std::size_t>(k));
    _live.insert(_live.begin(), std::make_move_iterator(none.begin()), std::make_move_iterator(none.end()));
    _rows += k;
    endInsertRows();
}

// Both ends are included: (1, 2) erases two entries, up to but not including begin + 3, and lowers
// the count by 2. The rows below keep their tints and live texts, and a range that does not fit
// the table changes nothing.
void DownloadTableModel::rows_removed(int first, int last) {
    if (first < 0 || last < first || last >= _rows) return;
    beginRemoveRows({}, first, last);
    _tints.erase(_tints.begin() + first, _tints.begin() + last + 1);
    _live.erase(_live.begin() + first, _live.begin() + last + 1);
    _rows -= last - first + 1;
    endRemoveRows();
}

// The range is cut to the rows there are: (-1, 500) on 10 rows reports 0 to 9, and on an empty
// table nothing.
void DownloadTableModel::rows_changed(int first, int last) {
    first = std::max(first, 0);
    last = std::min(last, _rows - 1);
    if (first > last) return;
    Q_EMIT dataChanged(index(first, 0), index(last, COLUMNS - 1));
}

// Back to what the record says: live texts go and the tint is read anew. No signal is sent from
// here; rows_changed is what makes the view look again.
void DownloadTableModel::refill_row(int row) {
    const Json *record = _record(row);
    if (!record) return;
    _live[std::size_t(row)].reset();
    _tints[std::size_t(row)] = tint_of(record_status(*record));
}

// A status without colours leaves the row in the colours it had. If these still came from the
// record, they are fixed now, because a later change of the record would alter them. For that the
// record must still hold its old status when this is called.
void DownloadTableModel::set_row_tint(int row, const QString &status) {
    const Json *record = _record(row);
    if (!record) return;
    std::uint8_t &tint = _tints[std::size_t(row)];
    if (const std::uint8_t now = tint_of(status); now != 0)
        tint = now;
    else if (tint == FROM_RECORD) // it keeps what it showed: the record's status until now
        tint = tint_of(record_status(*record));
}

void DownloadTableModel::set_live_text(int row, int column, const QString &text) {
    if (!_record(row)) return;
    std::unique_ptr<Live> &live = _live[std::size_t(row)];
    if (!live) {
        // Clearing a text on a row that has none needs no allocation, so idle rows stay at one
        // null pointer.
        if (text.isNull()) return;
        live = std::make_unique<Live>();
    }
    QString *slot = column == DownloadRows::COL_SIZE       ? &live->size
                    : column == DownloadRows::COL_SPEED    ? &live->speed
                    : column == DownloadRows::COL_TIMELEFT ? &live->time_left
                                                           : nullptr;
    // A null text stored here takes the live value back, and the cell shows the record's text
    // again.
    if (slot) *slot = text;
}

void DownloadTableModel::clear_live_texts(int row) {
    if (row >= 0 && std::size_t(row) < _live.size()) _live[std::size_t(row)].reset();
}

RowFilter::RowFilter(const Json &downloads, QObject *parent)
    : QSortFilterProxyModel(parent)
    , _downloads(downloads) {}

void RowFilter::setSourceModel(QAbstractItemModel *source) {
    // Without this the former source would go on reporting its row changes to the search texts,
    // which follow one model only.
    if (QAbstractItemModel *old = sourceModel()) disconnect(old, nullptr, this, nullptr);
    // Connected first, so that the search texts follow each change before the
    // filter looks at the rows it touched.
    if (source) {
        connect(
            source, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex &, int first, int last) { _search.inserted(_downloads, first, last); });
        connect(source, &QAbstractItemModel::rowsRemoved, this,
                [this](const QModelIndex &, int first, int last) { _search.removed(first, last); });
        connect(source, &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex &top_left, const QModelIndex &bottom_right) {
                    _search.changed(_downloads, top_left.row(), bottom_right.row());
                });
        // Only dropped here; the next prepare() or the next search that needs them builds them
        // again.
        connect(source, &QAbstractItemModel::modelReset, this, [this] { _search.clear(); });
    }
    QSortFilterProxyModel::setSourceModel(source);
}

void RowFilter::set_criteria(const QString &text, const QStringList &statuses) {
    // Folded once here, so the comparison for each row is a plain search for bytes.
    std::string folded = text.toCaseFolded().toStdString();
    std::erase(folded, '\0'); // the search texts keep name and link apart with it
    std::vector<std::string> keys;
    for (const QString &status : statuses)
        keys.push_back(status.toStdString());
    // The same criteria again cost no new pass over the rows. Statuses are compared in order, so
    // the same ones in another order count as a change.
    if (folded == _text && keys == _statuses) return;
    _text = folded;
    _statuses = std::move(keys);
    // One change of layout, not a removal per run of hidden rows: at 100,000
    // rows each removal would cost the view a pass over all of them.
    invalidate();
}

// Builds the search texts ahead of the first search. While list and model differ in length nothing
// is built, because the texts are addressed by source row.
void RowFilter::prepare() {
    if (!_search.built() && sourceModel() && _downloads.size() == std::size_t(sourceModel()->rowCount()))
        _search.build(_downloads);
}

bool RowFilter::filterAcceptsRow(int source_row, const QModelIndex &) const {
    if (!filters()) return true;
    // Rows leave the list before they leave the model, so for a moment a source row may have no
    // record. Such a row is accepted unread until its removal arrives.
    if (source_row < 0 || !_downloads.is_array() || std::size_t(source_row) >= _downloads.size()) return true;
    const Json &record = _downloads[std::size_t(source_row)];
    if (!_statuses.empty()) {
        static const std::string completed = status_file_text(Status::Completed); // a record without one
        const std::string *status = string_field(record, "status");
        // A record without a status text is filtered as a completed one, as record_status also
        // shows it.
        const std::string &key = status ? *status : completed;
        if (std::find(_statuses.begin(), _statuses.end(), key) == _statuses.end()) return false;
    }
    if (_text.empty()) return true;
    const std::size_t rows = std::size_t(sourceModel()->rowCount());
    if (!_search.built() || _search.size() != rows) {
        // Rows and records differ only while rows leave; then each is read itself.
        if (_downloads.size() != rows)
            return RowSearchTexts::folded_text(record).find(_text) != std::string::npos;
        _search.build(_downloads);
    }
    return _search.holds(source_row, _text);
}

// Holds only a model and a position, no content: each read asks the model again, so the cell shows
// what is in that place now, even if rows have moved since.
TableCell::TableCell(const QAbstractItemModel *model, int row, int column, Qt::Orientation header)
    : _model(model)
    , _row(row)
    , _column(column)
    , _header(header) {}

QVariant TableCell::data(int role) const {
    if (!_model) return {};
    if (_header == Qt::Horizontal) return _model->headerData(_column, Qt::Horizontal, role);
    return _model->index(_row, _column).data(role);
}

Qt::ItemFlags TableCell::flags() const {
    if (!_model || _header == Qt::Horizontal) return {};
    return _model->flags(_model->index(_row, _column));
}

DownloadTable::DownloadTable(const Json &downloads, QWidget *parent)
    : QTableView(parent)
    , _cells(new DownloadTableModel(downloads, this))
    , _shown(new RowFilter(downloads, this)) {
    // Goes through RowFilter's own setSourceModel, which ties the search texts to the model. The
    // view is given the filter and not the model, so its indexes and selection count shown rows.
    _shown->setSourceModel(_cells);
    setModel(_shown);
}

// Takes a record row. The result is also invalid when the filter hides that row, so callers must
// check it.
QModelIndex DownloadTable::view_index(int row, int column) const {
    if (row < 0 || row >= _cells->rowCount()) return {};
    return _shown->mapFromSource(_cells->index(row, column));
}

int DownloadTable::record_row(const QModelIndex &view_index) const {
    // An index of the model itself is refused as well: the filter can map only its own indexes.
    if (!view_index.isValid() || view_index.model() != _shown) return -1;
    return _shown->mapToSource(view_index).row();
}

QList<int> DownloadTable::shown_rows() const {
    QList<int> rows;
    const int n = _shown->rowCount();
    rows.reserve(n);
    for (int r = 0; r < n; ++r)
        rows.append(record_row_at(r));
    return rows;
}

// The selection is made of ranges of cells, so a row may appear in several. With nothing hidden
// and the order unchanged, ranges over rows 2 to 3 and 3 to 4 give 2, 3, 3, 4, and after sorting
// and unique 2, 3, 4. The result holds record rows, ascending.
QList<int> DownloadTable::selected_rows() const {
    QList<int> rows;
    for (const QItemSelectionRange &range : selectionModel()->selection())
        for (int r = range.top(); r <= range.bottom(); ++r)
            rows.append(record_row_at(r));
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

// Row and column are those of the model, so a row hidden by the filter has its item too. Outside
// the table and in the progress column the result is an empty cell.
TableCell DownloadTable::item(int row, int column) const {
    if (!_cells->has_cell(row, column)) return {};
    return TableCell(_cells, row, column);
}

TableCell DownloadTable::horizontalHeaderItem(int column) const {
    if (column < 0 || column >= _cells->columnCount()) return {};
    return TableCell(_cells, -1, column, Qt::Horizontal);
}

} // namespace orvane
