#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>

#include "orvane/downloads/download_rows.h"
#include "orvane/downloads/download_table.h"
#include "orvane/i18n/translations.h"
#include "orvane/presentation/row_progress.h"
#include "orvane/presentation/table_delegates.h"
#include "orvane/state/cell_texts.h"
#include "orvane/state/settings_schema.h"
#include "orvane/state/status.h"
#include "orvane/transfer/download_thread.h"

namespace orvane {

namespace {

// Provisional: download_finished replaces it with the name the worker reports. "host/a.zip?x=1"
// gives "a.zip?x=1", and text without a slash comes back whole.
QString last_segment(const QString &url) {
    const int slash = url.lastIndexOf('/');
    return slash < 0 ? url : url.mid(slash + 1);
}
} // namespace

void DownloadRows::add_download_to_queue(const QString &url, const RequestCredentials &credentials) {
    add_downloads_to_queue({url}, {credentials});
}

void DownloadRows::add_downloads_to_queue(const QStringList &urls,
                                          const std::vector<RequestCredentials> &credentials) {
    Q_ASSERT(credentials.empty() || credentials.size() == std::size_t(urls.size()));
    if (urls.isEmpty()) return;
    std::vector<Json> records;
    records.reserve(std::size_t(urls.size()));
    for (const QString &url : urls) {
        Json record = Json::object();
        record["url"] = url.toStdString();
        record["filename"] = last_segment(url).toStdString();
        record["status"] = status_file_text(Status::Queued);
        record["size"] = 0;
        record["filepath"] = "";
        record["date_added"] = now_iso_local().toStdString();
        records.push_back(std::move(record));
    }
    insert_all_at_top(std::move(records));
    // The first link is the lowest of the new rows and first in the queue.
    const int k = int(urls.size());
    for (int i = 0; i < k; ++i) {
        download_queue.append({k - 1 - i, urls[i]});
        if (std::size_t(i) < credentials.size() && !credentials[std::size_t(i)].empty())
            _credentials[_row_ids[std::size_t(k - 1 - i)]] = credentials[std::size_t(i)];
    }
    check_queue();
}

// Each start adds a row to active_downloads, which ends the loop: with a limit of 3, one active
// row and five entries, the two oldest start and three stay queued.
void DownloadRows::check_queue() {
    while (!download_queue.isEmpty() && active_downloads.size() < concurrency_limit()) {
        const auto [row, url] = download_queue.takeFirst();
        _start_download_for_row(row, url);
    }
}

void DownloadRows::_start_download_for_row(int row, const QString &url) {
    active_downloads.append(row);
    if (active_downloads.size() == 1) Q_EMIT activity_started();
    set_row_status(row, status_text(Status::Waiting));
    auto *worker = new DownloadThread(url, row, setting_string(_settings, SETTING_DOWNLOAD_PATH),
                                      setting_int(_settings, SETTING_NUM_THREADS));
    if (const auto it = _credentials.find(_row_ids[std::size_t(row)]); it != _credentials.end())
        worker->set_credentials(it->second);
    connect(worker, &DownloadThread::file_exists, this,
            [this, w = QPointer<DownloadThread>(worker)](int, const QString &name) {
                if (row_of(w) >= 0) handle_file_exists(w, name);
            });
    connect_worker(worker);
    threads.insert(row, worker);
    worker->start();
}

void DownloadRows::start_at_top(Json record, DownloadWorker *worker) {
    insert_at_top(std::move(record));
    worker->row = 0;
    connect_worker(worker);
    threads.insert(0, worker);
    active_downloads.append(0);
    if (active_downloads.size() == 1) Q_EMIT activity_started();
    worker->start();
    update_status_bar();
}

// Each notification goes to the row its worker holds when it is handled,
// found from the sender itself; a worker whose row is gone changes nothing.
void DownloadRows::connect_worker(DownloadWorker *worker) {
    const QPointer<DownloadWorker> w(worker);
    connect(worker, &DownloadWorker::finished, this, [this, w](int, const QString &name, qint64 size) {
        if (const int row = row_of(w); row >= 0) download_finished(row, name, size);
    });
    connect(worker, &DownloadWorker::error, this, [this, w](int, const QString &message) {
        if (const int row = row_of(w); row >= 0) download_error(row, message);
    });
    connect(worker, &DownloadWorker::started, this, [this, w](int) {
        if (const int row = row_of(w); row >= 0) download_started(row);
    });
}

void DownloadRows::download_started(int row) {
    set_row_status(row, status_text(Status::Downloading));
}

void DownloadRows::handle_file_exists(DownloadThread *worker, const QString &file_name) {
    auto *box = new QMessageBox(_window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->setWindowTitle(_t("dlg_exists_title"));
    box->setText(_t("dlg_exists_text", {{"name", file_name}}));
    box->setInformativeText(_t("dlg_exists_info"));
    box->setIcon(QMessageBox::NoIcon);
    QPushButton *overwrite = box->addButton(_t("btn_overwrite"), QMessageBox::DestructiveRole);
    QPushButton *rename = box->addButton(_t("btn_rename"), QMessageBox::AcceptRole);
    box->addButton(_t("btn_cancel"), QMessageBox::RejectRole);
    const QPointer<DownloadThread> asker(worker);
    // open returns at once, so the answer arrives in this handler. Closing the box without
    // choosing overwrite or rename counts as cancel.
    connect(box, &QMessageBox::finished, this, [this, box, asker, overwrite, rename](int) {
        if (row_of(asker) < 0) return; // its row was deleted while the box was open
        QAbstractButton *clicked = box->clickedButton();
        asker->overwrite_action = clicked == overwrite ? OverwriteAction::overwrite
                                  : clicked == rename  ? OverwriteAction::rename
                                                       : OverwriteAction::cancel;
    });
    box->open();
}

void DownloadRows::download_finished(int row, const QString &file_name, qint64 size) {
    active_downloads.removeAll(row);
    double started_at = 0;
    if (DownloadWorker *worker = threads.value(row)) started_at = worker->start_time;
    const QString duration =
        started_at != 0 ? time_text(now_unix_seconds() - started_at) : QStringLiteral("--");

    Json &record = _downloads[std::size_t(row)];
    record["filename"] = file_name.toStdString();
    record["size"] = std::int64_t(size);
    // The worker saved into the folder it was given; an absent setting cannot
    // complete, so the folder is always known here.
    const QString folder = setting_string(_settings, SETTING_DOWNLOAD_PATH).value_or(QString());
    // In the system's own form, as the folder setting is (C:\Users\...\name on Windows).
    record["filepath"] = QDir::toNativeSeparators(QDir(folder).filePath(file_name)).toStdString();
    record["duration"] = duration.toStdString();
    // The row's name, size and duration are the record's now; no speed or time left.
    _table->cells()->clear_live_texts(row);
    _table->cells()->rows_changed(row, row);
    // The status, its colour and the full bar follow once the file holds the
    // record (_show_completed); the slot is free at once.
    _match_row_bookkeeping();
    _record_texts[std::size_t(row)].reset();
    _unsaved_completions.insert(_row_ids[std::size_t(row)]);
    _request_background_save(false);
    check_queue();
    update_status_bar();
}

void DownloadRows::download_error(int row, const QString &message) {
    active_downloads.removeAll(row);
    _match_row_bookkeeping();
    _error_texts.insert(_row_ids[std::size_t(row)], message);
    // A failed video row has no speed and nothing left to wait for.
    if (DownloadWorker *worker = threads.value(row); worker && worker->is_video()) {
        _table->cells()->set_live_text(row, COL_SPEED, QString());
        _table->cells()->set_live_text(row, COL_TIMELEFT, QString());
    }
    set_row_status(row, status_text(Status::Error));
    // An ended row shows a still bar, not the busy sweep of an unknown size.
    if (RowProgressBar *bar = progress_bar(row); bar && bar->isBusy()) bar->setRange(0, 100);
    update_status_bar();
    Q_EMIT download_ended(_row_ids[std::size_t(row)],
                          record_string(_downloads[std::size_t(row)], "filename", QString()), false);

    // The box follows once the file says "Error"; the whole history is saved
    // beside the window, not in it, so a run of failures in a long history
    // does not hold it.
    const quint64 id = _row_ids[std::size_t(row)];
    _after_save([this, id, message] { _add_failure_box(id, message); });
}

QMessageBox *DownloadRows::failure_box() const {
    return _failure_box;
}

void DownloadRows::_add_failure_box(quint64 id, const QString &message) {
    _failures_waiting.append({id, message});
    if (_failure_box)
        _update_failures_waiting();
    else
        _open_next_failure_box();
}

// A burst of failures would stack a box per link over the window; each one
// waits for the one before instead, and the open one offers to close them all.
void DownloadRows::_open_next_failure_box() {
    while (!_failures_waiting.isEmpty()) {
        const Failure failure = _failures_waiting.takeFirst();
        const auto at = std::find(_row_ids.begin(), _row_ids.end(), failure.id);
        if (at == _row_ids.end()) continue; // its row was deleted meanwhile
        const int row = int(at - _row_ids.begin());
        auto *box = new QMessageBox(QMessageBox::Critical, _t("err_download_title"),
                                    _t("err_download_msg", {{"row", row + 1}, {"message", failure.message}}),
                                    QMessageBox::Ok, _window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::ApplicationModal);
        QPushButton *all = box->addButton(_t("btn_dismiss_all"), QMessageBox::RejectRole);
        // Escape and the close button answer as Ok: one box, not all of them.
        box->setEscapeButton(box->button(QMessageBox::Ok));
        _failure_box = box;
        _update_failures_waiting();
        connect(box, &QMessageBox::finished, this, [this, box, all] {
            if (box->clickedButton() == all) _failures_waiting.clear();
            _failure_box = nullptr;
            check_queue();
            _open_next_failure_box();
        });
        box->open();
        return;
    }
}

void DownloadRows::_update_failures_waiting() {
    if (!_failure_box) return;
    const qsizetype waiting = _failures_waiting.size();
    _failure_box->setInformativeText(waiting > 0 ? _t("err_download_more", {{"n", int(waiting)}})
                                                 : QString());
    for (QAbstractButton *button : _failure_box->buttons())
        if (_failure_box->buttonRole(button) == QMessageBox::RejectRole) button->setVisible(waiting > 0);
}

} // namespace orvane
