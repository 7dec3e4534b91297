#include "orvane/downloads/download_rows.h"

#include <QDir>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <thread>

#include "orvane/i18n/translations.h"
#include "orvane/state/history_writer.h"
#include "orvane/state/status.h"

namespace orvane {

// Reads only, but for the one text it makes: may run on several threads at once.
void DownloadRows::_make_record_text(std::size_t r) {
    RecordText &text = _record_texts[r];
    if (text) return;
    const Json &record = std::as_const(_downloads)[r];
    const quint64 id = _row_ids[r];
    if (_unsaved_completions.contains(id) || _saving_completions.contains(id)) {
        Json finished = record;
        finished["status"] = status_file_text(Status::Completed);
        text = make_record_text(history_record_text(finished));
    } else {
        text = make_record_text(history_record_text(record));
    }
}

std::vector<RecordText> DownloadRows::_record_texts_now() {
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
            // A slice is a thousand texts made; rows whose text the file gave cost nothing.
            constexpr std::size_t SLICE = 1000;
            for (std::size_t made = 0; _texts_ahead_row < _downloads.size() && made < SLICE;
                 ++_texts_ahead_row) {
                if (_record_texts[_texts_ahead_row]) continue;
                _make_record_text(_texts_ahead_row);
                ++made;
            }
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
    _save_pacer->start(int(std::min<qint64>(SAVE_PACE * _save_clock.elapsed(), MAX_SAVE_GAP_MS)));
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

} // namespace orvane
