/*
 * Keeps everything numbered by row in step with the list of records: workers, taken slots, queue
 * entries, progress bars, row ids and file texts. Records enter through an insertion on top and
 * leave through a removal of a set of rows; each renumbers these structures, then changes the
 * list, and tells the table's model last, because the model reads the same list. What must survive
 * such moves (error texts, credentials, completions waiting for a save) is keyed by a row id that
 * is never renumbered. Saves go to a history writer whose answer comes back through the event
 * loop.
 */
#include "orvane/downloads/download_rows.h"

#include <QDeadlineTimer>
#include <QTimer>
#include <algorithm>

#include "orvane/downloads/download_table.h"
#include "orvane/presentation/row_progress.h"
#include "orvane/state/history_writer.h"
#include "orvane/state/settings_schema.h"
#include "orvane/state/status.h"
#include "orvane/transfer/download_worker.h"

namespace orvane {

DownloadRows::DownloadRows(QWidget *window, DownloadTable *table, Json &settings, Json &downloads,
                           QString history_file)
    : QObject(window)
    , _progress_bars([this](std::size_t row) {
        // Runs only when a bar is first asked for. The bars are declared before the reference to
        // the records, so a call during construction would read a reference that is not bound yet.
        return _fresh_bar(record_string(_downloads[row], "status", status_text(Status::Completed)));
    })
    , _window(window)
    , _table(table)
    , _settings(settings)
    , _downloads(downloads)
    , _history_file(std::move(history_file)) {
    _history_writer = std::make_unique<HistoryWriter>(_history_file);
    // Queued, so the answer is handled from this object's event loop and not inside the writer's
    // own call.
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

void DownloadRows::statuses_changed() {
    _status_counts_valid = false;
}

// Does nothing while the counts are invalid: they will be counted from scratch, and a delta on
// stale numbers would mean nothing.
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
    // With no rows there is nothing to renumber. Otherwise each old row moves down by k: with k =
    // 2 the worker of row 3 gets key 5, and its own row field must say 5 too, because row_of
    // compares the two.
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
    _progress_bars.insert_at_top(std::size_t(k));
    std::vector<quint64> ids(static_cast<std::size_t>(k));
    // Counts from the bottom so that ids grow in order of arrival: with k = 3 and a next id of 10,
    // row 2 gets 10, row 1 gets 11 and row 0 gets 12.
    for (int i = k - 1; i >= 0; --i)
        ids[std::size_t(i)] = _next_id++;
    _row_ids.insert(_row_ids.begin(), ids.begin(), ids.end());
    _record_texts.insert(_record_texts.begin(), std::size_t(k), nullptr);
    auto &list = _downloads.get_ref<Json::array_t &>();
    list.insert(list.begin(), std::make_move_iterator(records.begin()),
                std::make_move_iterator(records.end()));
    // Needs the records in the list already, as does the model, which reads the new rows' statuses
    // for their tints.
    for (int row = 0; row < k; ++row)
        _make_bar(row, record_string(_downloads[std::size_t(row)], "status", status_text(Status::Completed)));
    _table->cells()->rows_inserted_at_top(k);
}

// The worker's own row is only a hint: a released worker keeps its last number, which another row
// may have taken since. The map has to hold this very worker under that number.
int DownloadRows::row_of(const DownloadWorker *worker) const {
    if (!worker) return -1;
    const int row = worker->row;
    const auto it = threads.constFind(row);
    return it != threads.constEnd() && it.value() == worker ? row : -1;
}

// All are told to stop before the first wait, so they wind down side by side. The deadline is
// shared: of 3000 ms, a first worker that takes 2000 leaves 1000 for the rest together.
void DownloadRows::stop_workers(int wait_ms) {
    for (DownloadWorker *worker : std::as_const(threads))
        worker->cancel();
    const QDeadlineTimer deadline(wait_ms);
    for (DownloadWorker *worker : std::as_const(threads))
        worker->wait(deadline);
}

// Ids start at 1, so 0 can stand for a row that does not exist.
quint64 DownloadRows::row_id(int row) const {
    return row >= 0 && std::size_t(row) < _row_ids.size() ? _row_ids[std::size_t(row)] : 0;
}

int DownloadRows::row_of_id(quint64 id) const {
    const auto it = std::find(_row_ids.begin(), _row_ids.end(), id);
    return it == _row_ids.end() || id == 0 ? -1 : int(it - _row_ids.begin());
}

// A QThread object must not be destroyed while its thread runs, so an unfinished worker is deleted
// only after its finished signal.
void DownloadRows::release_worker(DownloadWorker *worker) {
    worker->cancel();
    if (worker->isFinished())
        worker->deleteLater();
    else
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
}

// Workers, slots and queue entries of the leaving rows go first, so that the renumbering below
// finds only rows that stay and writes no -1 into them.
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
    // Old row to new row, -1 for a leaving one: of 5 rows without 1 and 3, the map reads 0, -1, 1,
    // -1, 2.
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

    // The loop below reads an id and a text for each of the n rows, so both lists must have that
    // length first.
    _match_row_bookkeeping();
    // Every structure is compacted in one pass; the table loses each run of
    // adjacent rows in one step, from the bottom up, and what stays keeps its
    // texts and tint: no row is filled again.
    auto &list = _downloads.get_ref<Json::array_t &>();
    _progress_bars.resize(std::size_t(n));
    std::size_t to = 0;
    for (std::size_t r = 0; r < std::size_t(n); ++r) {
        if (new_index[r] < 0) {
            // Counted out here, before a later row's record is moved over this one.
            _count_status(list[r], -1);
            _unsaved_completions.remove(_row_ids[r]);
            _saving_completions.remove(_row_ids[r]);
            _error_texts.remove(_row_ids[r]);
            _credentials.erase(_row_ids[r]);
            continue;
        }
        // Until the first gap a row is its own target and must not be moved onto itself.
        if (to != r) {
            list[to] = std::move(list[r]);
            _row_ids[to] = _row_ids[r];
            _record_texts[to] = std::move(_record_texts[r]);
            _progress_bars.slot(to) = std::move(_progress_bars.slot(r));
        }
        ++to;
    }
    list.resize(to);
    _row_ids.resize(to);
    _record_texts.resize(to);
    _progress_bars.resize(to);
    std::vector<std::pair<int, int>> runs; // bottom up
    // Of 6 rows without 1, 2 and 4 this gives (4, 4), then (1, 2). Taking the lower run out first
    // leaves the numbers of the upper one valid.
    for (int r = n - 1; r >= 0;) {
        if (new_index[std::size_t(r)] >= 0) {
            --r;
            continue;
        }
        int first = r;
        while (first > 0 && new_index[std::size_t(first - 1)] < 0)
            --first;
        runs.emplace_back(first, r);
        r = first - 1;
    }
    // Each run costs the view a pass over every row: past a few dozen, one
    // rebuild of the whole table is cheaper (Clear Completed on a long list).
    // Running rows show their figures again at the next refresh.
    if (runs.size() > 32) {
        _table->cells()->reset_rows();
    } else {
        for (const auto &[first, last] : runs)
            _table->cells()->rows_removed(first, last);
    }
    _match_idle_rows_to_records();
    save_history();
    // The removal may have freed slots in active_downloads, so the queue is looked at again.
    check_queue();
    update_status_bar();
}

// When the lengths disagree, no old id can be tied to a row any more. All rows get new ids, and
// whatever was kept under old ids is dropped; row_of_id then answers -1 for an old id.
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

QString DownloadRows::error_text(int row) const {
    if (row < 0 || std::size_t(row) >= _row_ids.size()) return {};
    return _error_texts.value(_row_ids[std::size_t(row)]);
}

int DownloadRows::concurrency_limit() const {
    return setting_int(_settings, SETTING_CONCURRENT_DOWNLOADS);
}

} // namespace orvane
