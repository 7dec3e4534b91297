#include "orvane/downloads/download_rows.h"

#include "orvane/downloads/download_table.h"
#include "orvane/presentation/row_progress.h"
#include "orvane/presentation/table_delegates.h"
#include "orvane/state/cell_texts.h"
#include "orvane/state/status.h"

namespace orvane {

RowProgressBar *DownloadRows::progress_bar(int row) const {
    if (row < 0 || row >= int(_progress_bars.size())) return nullptr;
    return _progress_bars[std::size_t(row)].get();
}

void DownloadRows::_make_bar(int row, const QString &status) {
    auto bar = std::make_unique<RowProgressBar>();
    bar->setRange(0, 100);
    bar->setValue(status == status_text(Status::Completed) ? 100 : 0);
    style_progress_bar(bar.get(), status);
    if (row >= int(_progress_bars.size())) _progress_bars.resize(std::size_t(row) + 1);
    _progress_bars[std::size_t(row)] = std::move(bar);
}

void DownloadRows::populate_table() {
    const int n = int(_downloads.size());
    statuses_changed();
    _progress_bars.clear();
    _progress_bars.resize(std::size_t(n));
    _match_row_bookkeeping();
    for (int row = 0; row < n; ++row) {
        // Read once and kept for the run: no room to grow.
        Json &record = _downloads[std::size_t(row)];
        if (record.is_object()) record.get_ref<Json::object_t &>().shrink_to_fit();
        _make_bar(row, record_string(record, "status", status_text(Status::Completed)));
    }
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
    Json &record = _downloads[std::size_t(row)];
    _count_status(record, -1);
    record["status"] = status.toStdString();
    _count_status(record, 1);
    if (std::size_t(row) < _record_texts.size()) _record_texts[std::size_t(row)].reset();
    _table->cells()->set_row_tint(row, status);
    _table->cells()->rows_changed(row, row);
    if (RowProgressBar *bar = progress_bar(row)) style_progress_bar(bar, status);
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
