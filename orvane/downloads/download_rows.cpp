#include "orvane/downloads/download_rows.h"

#include <QAbstractItemModel>
#include <QDir>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <thread>

#include "orvane/downloads/download_table.h"
#include "orvane/i18n/translations.h"
#include "orvane/presentation/row_progress.h"
#include "orvane/presentation/table_delegates.h"
#include "orvane/state/cell_texts.h"
#include "orvane/state/history_writer.h"
#include "orvane/state/settings_schema.h"
#include "orvane/state/status.h"
#include "orvane/transfer/download_worker.h"

namespace orvane {

DownloadRows::DownloadRows(QWidget *window, DownloadTable *table, Json &settings, Json &downloads,
                           QString history_file)
    : QObject(window)
    , _window(window)
    , _table(table)
    , _settings(settings)
    , _downloads(downloads)
    , _history_file(std::move(history_file)) {
    _history_writer = std::make_unique<HistoryWriter>(_history_file);
    connect(_history_writer.get(), &HistoryWriter::saved, this, &DownloadRows::_history_saved,
            Qt::QueuedConnection);
    _save_pacer = new QTimer(this);
    _save_pacer->setSingleShot(true);
    connect(_save_pacer, &QTimer::timeout, this, [this] {
        if (!_save_in_flight && (!_unsaved_completions.isEmpty() || !_unsaved_waiters.isEmpty()))
            _save_completions_in_background();
    });
}

DownloadRows::~DownloadRows() {
    // The writer finishes the save in flight first.
    _history_writer.reset();
    // Workers still running are not awaited (the process is ending); their
    // objects are left to the end of the process rather than destroyed under
    // a live thread.
    for (DownloadWorker *worker : std::as_const(threads)) {
        if (worker->isFinished()) delete worker;
    }
}

RowProgressBar *DownloadRows::progress_bar(int row) const {
    if (row < 0 || row >= int(_progress_bars.size())) return nullptr;
    return _progress_bars[std::size_t(row)].get();
}

void DownloadRows::statuses_changed() {
    _status_counts_valid = false;
}

void DownloadRows::_count_status(const Json &record, int delta) {
    if (!_status_counts_valid) return;
    const auto it = record.find("status");
    if (it == record.end() || !it->is_string()) return;
    const auto st = status_from_text(it->get_ref<const std::string &>());
    if (st == Status::Completed)
        _completed_count += delta;
    else if (st == Status::Error)
        _error_count += delta;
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

void DownloadRows::insert_at_top(Json record) {
    std::vector<Json> one;
    one.push_back(std::move(record));
    insert_all_at_top(std::move(one));
}

// One shift of every row-indexed structure for the whole batch: each single
// insert on top moves all rows below it, so a burst of k inserts into n rows
// would cost k * n moves.
void DownloadRows::insert_all_at_top(std::vector<Json> records) {
    const int k = int(records.size());
    if (k == 0) return;
    if (!_downloads.is_array()) _downloads = Json::array();
    if (!_downloads.empty()) {
        QMap<int, DownloadWorker *> shifted;
        for (auto it = threads.begin(); it != threads.end(); ++it) {
            shifted.insert(it.key() + k, it.value());
            it.value()->row = it.key() + k;
        }
        threads = shifted;
        for (int &r : active_downloads)
            r += k;
        for (auto &pair : download_queue)
            pair.first += k;
    }
    // records[0] came first, so it ends up lowest: row k - 1.
    std::reverse(records.begin(), records.end());
    for (const Json &record : records)
        _count_status(record, 1);
    std::vector<std::unique_ptr<RowProgressBar>> bars(static_cast<std::size_t>(k));
    _progress_bars.insert(_progress_bars.begin(), std::make_move_iterator(bars.begin()),
                          std::make_move_iterator(bars.end()));
    std::vector<quint64> ids(static_cast<std::size_t>(k));
    for (int i = k - 1; i >= 0; --i)
        ids[std::size_t(i)] = _next_id++;
    _row_ids.insert(_row_ids.begin(), ids.begin(), ids.end());
    _record_texts.insert(_record_texts.begin(), std::size_t(k), nullptr);
    auto &list = _downloads.get_ref<Json::array_t &>();
    list.insert(list.begin(), std::make_move_iterator(records.begin()),
                std::make_move_iterator(records.end()));
    for (int row = 0; row < k; ++row)
        _make_bar(row, record_string(_downloads[std::size_t(row)], "status", status_text(Status::Completed)));
    _table->cells()->rows_inserted_at_top(k);
}

int DownloadRows::row_of(const DownloadWorker *worker) const {
    if (!worker) return -1;
    const int row = worker->row;
    const auto it = threads.constFind(row);
    return it != threads.constEnd() && it.value() == worker ? row : -1;
}

void DownloadRows::release_worker(DownloadWorker *worker) {
    worker->cancel();
    if (worker->isFinished())
        worker->deleteLater();
    else
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
}

void DownloadRows::remove_rows(const QSet<int> &rows) {
    for (int row : rows) {
        if (auto it = threads.find(row); it != threads.end()) {
            DownloadWorker *worker = it.value();
            threads.erase(it);
            release_worker(worker);
        }
        active_downloads.removeAll(row);
        download_queue.removeIf([row](const QPair<int, QString> &p) { return p.first == row; });
    }

    const int n = int(_downloads.size());
    std::vector<int> new_index(std::size_t(n), -1);
    int next = 0;
    for (int r = 0; r < n; ++r)
        if (!rows.contains(r)) new_index[std::size_t(r)] = next++;

    QMap<int, DownloadWorker *> moved;
    for (auto it = threads.begin(); it != threads.end(); ++it) {
        const int to = new_index[std::size_t(it.key())];
        moved.insert(to, it.value());
        it.value()->row = to;
    }
    threads = moved;
    for (int &r : active_downloads)
        r = new_index[std::size_t(r)];
    for (auto &pair : download_queue)
        pair.first = new_index[std::size_t(pair.first)];

    _match_row_bookkeeping();
    // Every structure is compacted in one pass; the table loses each run of
    // adjacent rows in one step, from the bottom up, and what stays keeps its
    // texts and tint: no row is filled again.
    auto &list = _downloads.get_ref<Json::array_t &>();
    _progress_bars.resize(std::size_t(n));
    std::size_t to = 0;
    for (std::size_t r = 0; r < std::size_t(n); ++r) {
        if (new_index[r] < 0) {
            _count_status(list[r], -1);
            _unsaved_completions.remove(_row_ids[r]);
            _saving_completions.remove(_row_ids[r]);
            _error_texts.remove(_row_ids[r]);
            _credentials.erase(_row_ids[r]);
            continue;
        }
        if (to != r) {
            list[to] = std::move(list[r]);
            _row_ids[to] = _row_ids[r];
            _record_texts[to] = std::move(_record_texts[r]);
            _progress_bars[to] = std::move(_progress_bars[r]);
        }
        ++to;
    }
    list.resize(to);
    _row_ids.resize(to);
    _record_texts.resize(to);
    _progress_bars.resize(to);
    for (int r = n - 1; r >= 0;) {
        if (new_index[std::size_t(r)] >= 0) {
            --r;
            continue;
        }
        int first = r;
        while (first > 0 && new_index[std::size_t(first - 1)] < 0)
            --first;
        _table->cells()->rows_removed(first, r);
        r = first - 1;
    }
    _match_idle_rows_to_records();
    save_history();
    check_queue();
    update_status_bar();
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

void DownloadRows::_match_row_bookkeeping() {
    const std::size_t n = _downloads.size();
    if (_row_ids.size() == n && _record_texts.size() == n) return;
    _row_ids.resize(n);
    for (auto &id : _row_ids)
        id = _next_id++;
    _record_texts.assign(n, nullptr);
    _unsaved_completions.clear();
    _saving_completions.clear();
    _error_texts.clear();
    _credentials.clear();
}

// Reads only, but for the one text it makes: may run on several threads at once.
void DownloadRows::_make_record_text(std::size_t r) {
    std::shared_ptr<const std::string> &text = _record_texts[r];
    if (text) return;
    const Json &record = std::as_const(_downloads)[r];
    const quint64 id = _row_ids[r];
    if (_unsaved_completions.contains(id) || _saving_completions.contains(id)) {
        Json finished = record;
        finished["status"] = status_file_text(Status::Completed);
        text = std::make_shared<const std::string>(history_record_text(finished));
    } else {
        text = std::make_shared<const std::string>(history_record_text(record));
    }
}

std::vector<std::shared_ptr<const std::string>> DownloadRows::_record_texts_now() {
    _match_row_bookkeeping();
    std::vector<std::size_t> missing;
    for (std::size_t r = 0; r < _downloads.size(); ++r)
        if (!_record_texts[r]) missing.push_back(r);
    // Many at once (a save before the texts made ahead are done): on a few
    // threads, each on rows of its own, while this one waits; nothing else
    // touches the records meanwhile.
    constexpr std::size_t PER_THREAD = 5000;
    const std::size_t threads = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()),
                                                      std::max<std::size_t>(1, missing.size() / PER_THREAD));
    if (threads <= 1) {
        for (std::size_t r : missing)
            _make_record_text(r);
    } else {
        std::vector<std::thread> helpers;
        for (std::size_t t = 0; t < threads; ++t)
            helpers.emplace_back([this, &missing, t, threads] {
                for (std::size_t i = t; i < missing.size(); i += threads)
                    _make_record_text(missing[i]);
            });
        for (std::thread &helper : helpers)
            helper.join();
    }
    return {_record_texts.begin(), _record_texts.end()};
}

std::string DownloadRows::history_text() {
    return join_history_texts(_record_texts_now());
}

// The first save of a run would make every record's text at once, holding
// the window for a quarter of a second at 100,000 records just when a
// download completes; they are made ahead, a slice per turn of the event
// loop, once the window is up. Rows that move meanwhile are made at the save.
void DownloadRows::_make_texts_ahead() {
    if (!_texts_ahead) {
        _texts_ahead = new QTimer(this);
        _texts_ahead->setInterval(0);
        connect(_texts_ahead, &QTimer::timeout, this, [this] {
            _match_row_bookkeeping();
            constexpr std::size_t SLICE = 1000;
            const std::size_t end = std::min(_downloads.size(), _texts_ahead_row + SLICE);
            for (; _texts_ahead_row < end; ++_texts_ahead_row)
                _make_record_text(_texts_ahead_row);
            if (_texts_ahead_row >= _downloads.size()) _texts_ahead->stop();
        });
    }
    _texts_ahead_row = 0;
    _texts_ahead->start();
}

bool DownloadRows::save_history() {
    const bool ok = _history_writer->save_now(_record_texts_now());
    _report_history_save(ok);
    // Every completion so far is in the file now. A failed write shows them
    // too: the failure line was printed and the records stay for later saves.
    QSet<quint64> written = std::exchange(_saving_completions, {});
    written.unite(std::exchange(_unsaved_completions, {}));
    _show_completed(written);
    QList<std::function<void()>> waiting = std::exchange(_saving_waiters, {});
    waiting.append(std::exchange(_unsaved_waiters, {}));
    for (const auto &then : std::as_const(waiting))
        then();
    return ok;
}

void DownloadRows::_after_save(std::function<void()> then) {
    _unsaved_waiters.append(std::move(then));
    _request_background_save(true);
}

void DownloadRows::_request_background_save(bool urgent) {
    if (_save_in_flight) return; // _history_saved takes it up
    const bool idle = active_downloads.isEmpty() && download_queue.isEmpty();
    if (_save_pacer->isActive() && !urgent && !idle) return;
    _save_completions_in_background();
}

void DownloadRows::_save_completions_in_background() {
    _saving_completions.unite(std::exchange(_unsaved_completions, {}));
    _saving_waiters.append(std::exchange(_unsaved_waiters, {}));
    _save_pacer->stop();
    _save_in_flight = true;
    _save_clock.start();
    // Texts are shared, not copied; the writer joins them on its thread.
    _history_writer->save_in_background(_record_texts_now());
}

void DownloadRows::_history_saved(bool ok) {
    _report_history_save(ok);
    _save_in_flight = false;
    _show_completed(std::exchange(_saving_completions, {}));
    for (const auto &then : std::exchange(_saving_waiters, {}))
        then();
    if (_unsaved_completions.isEmpty() && _unsaved_waiters.isEmpty()) return;
    if (!_unsaved_waiters.isEmpty() || (active_downloads.isEmpty() && download_queue.isEmpty())) {
        _save_completions_in_background();
        return;
    }
    _save_pacer->start(int(std::min<qint64>(_save_clock.elapsed(), 1000)));
}

// Beyond the printed line: a history that silently stops being saved loses
// every download of the session at the next start.
void DownloadRows::_report_history_save(bool ok) {
    if (ok) {
        _history_save_failed = false;
        return;
    }
    if (std::exchange(_history_save_failed, true)) return;
    auto *box = new QMessageBox(QMessageBox::Warning, _t("err_history_title"),
                                _t("err_history_msg", {{"file", QDir::toNativeSeparators(_history_file)}}),
                                QMessageBox::Ok, _window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

void DownloadRows::_show_completed(const QSet<quint64> &ids) {
    if (ids.isEmpty()) return;
    for (std::size_t r = 0; r < _row_ids.size(); ++r) {
        if (!ids.contains(_row_ids[r])) continue;
        const int row = int(r);
        set_row_status(row, status_text(Status::Completed));
        if (RowProgressBar *bar = progress_bar(row)) {
            bar->setRange(0, 100);
            bar->setValue(100);
        }
    }
    update_status_bar();
}

QString DownloadRows::error_text(int row) const {
    if (row < 0 || std::size_t(row) >= _row_ids.size()) return {};
    return _error_texts.value(_row_ids[std::size_t(row)]);
}

int DownloadRows::concurrency_limit() const {
    return setting_int(_settings, SETTING_CONCURRENT_DOWNLOADS);
}

} // namespace orvane
