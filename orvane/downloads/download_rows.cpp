#include "orvane/downloads/download_rows.h"

#include <QAbstractItemModel>
#include <QSignalBlocker>
#include <QTableWidget>
#include <algorithm>

#include "orvane/presentation/row_progress.h"
#include "orvane/presentation/table_delegates.h"
#include "orvane/state/cell_texts.h"
#include "orvane/state/history_writer.h"
#include "orvane/state/settings_schema.h"
#include "orvane/state/status.h"
#include "orvane/transfer/download_worker.h"

namespace orvane {

DownloadRows::DownloadRows(QWidget *window, QTableWidget *table, Json &settings, Json &downloads,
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

void DownloadRows::set_cell(int row, int column, const QString &text) {
    _table->setItem(row, column, new QTableWidgetItem(text));
}

void DownloadRows::statuses_changed() {
    _status_counts_valid = false;
}

const QTableWidgetItem &DownloadRows::_item_prototype(const QString &status) {
    auto it = _prototypes.find(status);
    if (it == _prototypes.end()) {
        auto item = std::make_unique<QTableWidgetItem>(QString());
        if (const auto colors = STATUS_COLORS().constFind(status); colors != STATUS_COLORS().constEnd()) {
            item->setBackground(colors->background);
            item->setForeground(colors->text);
        }
        it = _prototypes.emplace(status, std::move(item)).first;
    }
    return *it->second;
}

void DownloadRows::fill_row_items(int row, const Json &record, const QDate &today) {
    const QString status = record_string(record, "status", status_text(Status::Completed));
    const QString texts[COLUMN_COUNT] = {QString(),
                                         record_string(record, "filename", "N/A"),
                                         size_text(record_size(record)),
                                         status,
                                         QString(),
                                         QStringLiteral("--"),
                                         QStringLiteral("--"),
                                         record_string(record, "duration", "--"),
                                         date_text(record_optional_string(record, "date_added"), today)};
    // Each item is a copy of a tinted prototype for its status: the same look
    // as tinting afterwards, with one allocation per item instead of three.
    const QTableWidgetItem &prototype = _item_prototype(status);
    for (int column = 0; column < COLUMN_COUNT; ++column) {
        if (column == COL_PROGRESS) continue;
        QTableWidgetItem *item = prototype.clone();
        item->setData(Qt::DisplayRole, texts[column]);
        _table->setItem(row, column, item);
    }

    auto bar = std::make_unique<RowProgressBar>();
    bar->setRange(0, 100);
    bar->setValue(status == status_text(Status::Completed) ? 100 : 0);
    style_progress_bar(bar.get(), status);
    if (row >= int(_progress_bars.size())) _progress_bars.resize(std::size_t(row) + 1);
    _progress_bars[std::size_t(row)] = std::move(bar);
}

// Items are set with the model's signals held back and announced once:
// under a window stylesheet each separate change costs a header size pass.
void DownloadRows::populate_table() {
    const int n = int(_downloads.size());
    statuses_changed();
    _progress_bars.clear();
    _progress_bars.resize(std::size_t(n));
    _match_row_bookkeeping();
    _table->setUpdatesEnabled(false);
    _table->clearContents();
    _table->setRowCount(n);
    {
        const QSignalBlocker blocker(_table->model());
        const QDate today = QDate::currentDate();
        for (int row = 0; row < n; ++row)
            fill_row_items(row, _downloads[std::size_t(row)], today);
    }
    if (n > 0)
        Q_EMIT _table->model()->dataChanged(_table->model()->index(0, 0),
                                            _table->model()->index(n - 1, COLUMN_COUNT - 1));
    _table->setUpdatesEnabled(true);
}

void DownloadRows::update_table_row(int row, const Json &record) {
    {
        const QSignalBlocker blocker(_table->model());
        fill_row_items(row, record, QDate::currentDate());
    }
    Q_EMIT _table->model()->dataChanged(_table->model()->index(row, 0),
                                        _table->model()->index(row, COLUMN_COUNT - 1));
}

void DownloadRows::insert_at_top(Json record) {
    if (!_downloads.empty()) {
        QMap<int, DownloadWorker *> shifted;
        for (auto it = threads.begin(); it != threads.end(); ++it) {
            shifted.insert(it.key() + 1, it.value());
            it.value()->row = it.key() + 1;
        }
        threads = shifted;
        for (int &r : active_downloads)
            ++r;
        for (auto &pair : download_queue)
            ++pair.first;
    }
    _progress_bars.insert(_progress_bars.begin(), nullptr);
    _row_ids.insert(_row_ids.begin(), _next_id++);
    _record_texts.emplace_front();
    _table->insertRow(0);
    _downloads.insert(_downloads.begin(), std::move(record));
    statuses_changed();
    update_table_row(0, _downloads[0]);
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
    Json kept = Json::array();
    std::vector<quint64> kept_ids;
    std::deque<std::string> kept_texts;
    kept_ids.reserve(std::size_t(next));
    for (int r = 0; r < n; ++r) {
        if (new_index[std::size_t(r)] < 0) {
            _unsaved_completions.remove(_row_ids[std::size_t(r)]);
            _saving_completions.remove(_row_ids[std::size_t(r)]);
            _credentials.erase(_row_ids[std::size_t(r)]);
            continue;
        }
        kept.push_back(std::move(_downloads[std::size_t(r)]));
        kept_ids.push_back(_row_ids[std::size_t(r)]);
        kept_texts.push_back(std::move(_record_texts[std::size_t(r)]));
    }
    _downloads = std::move(kept);
    _row_ids = std::move(kept_ids);
    _record_texts = std::move(kept_texts);

    // Records hold the current status, so a running row shows it again at
    // once; its progress follows at the next refresh.
    populate_table();
    save_history();
    check_queue();
}

void DownloadRows::set_row_status(int row, const QString &status) {
    if (row < 0 || row >= int(_downloads.size())) return;
    _downloads[std::size_t(row)]["status"] = status.toStdString();
    if (std::size_t(row) < _record_texts.size()) _record_texts[std::size_t(row)].clear();
    statuses_changed();
    {
        const QSignalBlocker blocker(_table->model());
        if (QTableWidgetItem *item = _table->item(row, COL_STATUS))
            item->setText(status);
        else
            set_cell(row, COL_STATUS, status);
        set_row_color(_table, row, status);
    }
    Q_EMIT _table->model()->dataChanged(_table->model()->index(row, 0),
                                        _table->model()->index(row, COLUMN_COUNT - 1));
    if (RowProgressBar *bar = progress_bar(row)) style_progress_bar(bar, status);
}

void DownloadRows::_match_row_bookkeeping() {
    const std::size_t n = _downloads.size();
    if (_row_ids.size() == n && _record_texts.size() == n) return;
    _row_ids.resize(n);
    for (auto &id : _row_ids)
        id = _next_id++;
    _record_texts.assign(n, std::string());
    _unsaved_completions.clear();
    _saving_completions.clear();
    _credentials.clear();
}

std::string DownloadRows::history_text() {
    _match_row_bookkeeping();
    for (std::size_t r = 0; r < _downloads.size(); ++r) {
        std::string &text = _record_texts[r];
        if (!text.empty()) continue;
        const quint64 id = _row_ids[r];
        if (_unsaved_completions.contains(id) || _saving_completions.contains(id)) {
            Json finished = _downloads[r];
            finished["status"] = status_file_text(Status::Completed);
            text = history_record_text(finished);
        } else {
            text = history_record_text(_downloads[r]);
        }
    }
    return join_history_texts(_record_texts);
}

bool DownloadRows::save_history() {
    const bool ok = _history_writer->save_now(history_text());
    // Every completion so far is in the file now. A failed write shows them
    // too: the failure line was printed and the records stay for later saves.
    QSet<quint64> written = std::exchange(_saving_completions, {});
    written.unite(std::exchange(_unsaved_completions, {}));
    _show_completed(written);
    return ok;
}

void DownloadRows::_save_completions_in_background() {
    _saving_completions.unite(std::exchange(_unsaved_completions, {}));
    _save_in_flight = true;
    _history_writer->save_in_background(history_text());
}

void DownloadRows::_history_saved() {
    _save_in_flight = false;
    _show_completed(std::exchange(_saving_completions, {}));
    if (!_unsaved_completions.isEmpty()) _save_completions_in_background();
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

int DownloadRows::concurrency_limit() const {
    return setting_int(_settings, SETTING_CONCURRENT_DOWNLOADS);
}

} // namespace orvane
