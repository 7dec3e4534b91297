#include "orvane/downloads/download_rows.h"

#include "orvane/downloads/download_table.h"
#include "orvane/presentation/row_progress.h"
#include "orvane/presentation/table_delegates.h"
#include "orvane/state/cell_texts.h"
#include "orvane/state/status.h"

namespace orvane {

RowBars::RowBars(std::function<Bar(std::size_t row)> make)
    : _make(std::move(make)) {}

RowBars::~RowBars() = default;

RowBars::Bar &RowBars::operator[](std::size_t row) {
    Bar &bar = _bars[row];
    if (!bar) bar = _make(row);
    return bar;
}

void RowBars::reset(std::size_t n) {
    _bars.clear();
    _bars.resize(n);
}

void RowBars::resize(std::size_t n) {
    _bars.resize(n);
}

void RowBars::insert_at_top(std::size_t k) {
    std::vector<Bar> none(k);
    _bars.insert(_bars.begin(), std::make_move_iterator(none.begin()), std::make_move_iterator(none.end()));
}

RowProgressBar *DownloadRows::progress_bar(int row) {
    if (row < 0 || row >= int(_progress_bars.size())) return nullptr;
    return _progress_bars[std::size_t(row)].get();
}

std::unique_ptr<RowProgressBar> DownloadRows::_fresh_bar(const QString &status) {
    auto bar = std::make_unique<RowProgressBar>();
    bar->setRange(0, 100);
    bar->setValue(status == status_text(Status::Completed) ? 100 : 0);
    style_progress_bar(bar.get(), status);
    return bar;
}

void DownloadRows::_make_bar(int row, const QString &status) {
    if (row >= int(_progress_bars.size())) _progress_bars.resize(std::size_t(row) + 1);
    _progress_bars.slot(std::size_t(row)) = _fresh_bar(status);
}

void DownloadRows::populate_table() {
    const int n = int(_downloads.size());
    statuses_changed();
    // Each row's bar is made when the row is first drawn or changed.
    _progress_bars.reset(std::size_t(n));
    _match_row_bookkeeping();
    // A new list: texts made for the one before do not hold for it.
    std::vector<RecordText> &loaded = _loaded.texts;
    if (n > 0 && loaded.size() == std::size_t(n)) {
        _record_texts.assign(std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end()));
        // Counted while read: a long list is not walked again for the status line.
        _completed_count = qsizetype(_loaded.completed);
        _error_count = qsizetype(_loaded.errors);
        _status_counts_valid = true;
    } else {
        _record_texts.assign(std::size_t(n), nullptr);
    }
    _loaded = LoadedHistory();
    _table->cells()->reset_rows();
    if (n > 0) _make_texts_ahead();
}

void DownloadRows::update_table_row(int row, const Json &record) {
    if (row < 0 || row >= int(_downloads.size())) return;
    Json &stored = _downloads[std::size_t(row)];
    if (&record != &stored) {
        _count_status(stored, -1);
        stored = record;
        _count_status(stored, 1);
        if (std::size_t(row) < _record_texts.size()) _record_texts[std::size_t(row)].reset();
    }
    _make_bar(row, record_string(stored, "status", status_text(Status::Completed)));
    _table->cells()->refill_row(row);
    _table->cells()->rows_changed(row, row);
}

// What a rebuild from the records would show in rows whose download has
// ended: a still bar (full once completed) and no speed or time left. Only
// rows that had a worker can differ from their records; running rows keep
// their figures, which the next refresh writes anyway.
void DownloadRows::_match_idle_rows_to_records() {
    for (auto it = threads.cbegin(); it != threads.cend(); ++it) {
        const int row = it.key();
        if (row < 0 || row >= int(_downloads.size()) || active_downloads.contains(row)) continue;
        const QString status =
            record_string(_downloads[std::size_t(row)], "status", status_text(Status::Completed));
        if (RowProgressBar *bar = progress_bar(row)) {
            const int value = status == status_text(Status::Completed) ? 100 : 0;
            if (bar->minimum() != 0 || bar->maximum() != 100) bar->setRange(0, 100);
            if (bar->value() != value) bar->setValue(value);
            if (bar->statusStyle() != status) style_progress_bar(bar, status);
        }
        _table->cells()->clear_live_texts(row);
    }
    _table->viewport()->update();
}

void DownloadRows::set_row_status(int row, const QString &status) {
    if (row < 0 || row >= int(_downloads.size())) return;
    // The bar and the tint a row has until now follow from its record as it
    // was: both are taken before the record changes.
    RowProgressBar *bar = progress_bar(row);
    _table->cells()->set_row_tint(row, status);
    Json &record = _downloads[std::size_t(row)];
    _count_status(record, -1);
    record["status"] = status.toStdString();
    _count_status(record, 1);
    if (std::size_t(row) < _record_texts.size()) _record_texts[std::size_t(row)].reset();
    _table->cells()->rows_changed(row, row);
    if (bar) style_progress_bar(bar, status);
}

void DownloadRows::_show_completed(const QSet<quint64> &ids) {
    if (ids.isEmpty()) return;
    std::vector<std::pair<quint64, QString>> ended;
    for (std::size_t r = 0; r < _row_ids.size(); ++r) {
        if (!ids.contains(_row_ids[r])) continue;
        const int row = int(r);
        set_row_status(row, status_text(Status::Completed));
        if (RowProgressBar *bar = progress_bar(row)) {
            bar->setRange(0, 100);
            bar->setValue(100);
        }
        ended.push_back({_row_ids[r], record_string(_downloads[r], "filename", QString())});
    }
    update_status_bar();
    // Told once every row says so, for listeners that look at the rows.
    for (const auto &[id, name] : ended)
        Q_EMIT download_ended(id, name, true);
}

} // namespace orvane
