#include <QLabel>
#include <QRegion>
#include <cmath>

#include "orvane/downloads/download_rows.h"
#include "orvane/downloads/download_table.h"
#include "orvane/i18n/translations.h"
#include "orvane/presentation/row_progress.h"
#include "orvane/state/cell_texts.h"
#include "orvane/state/status.h"
#include "orvane/transfer/download_worker.h"

namespace orvane {

void DownloadRows::refresh_progress() {
    const double now = now_unix_seconds();
    const QList<int> rows = active_downloads;
    // The texts change unannounced; the repaint below shows them.
    DownloadTableModel *texts = _table->cells();
    QRegion changed;
    const QRect visible = _table->viewport()->rect();
    for (int row : rows) {
        DownloadWorker *worker = threads.value(row);
        if (!worker) continue;
        const std::int64_t d = worker->total_downloaded;
        const std::int64_t f = worker->file_size;
        if (worker->is_video()) {
            if (_refresh_video_row(row, *worker, f)) continue;
        } else if (f > 0) {
            // The size the server announced; the record gets one only at completion.
            if (const QString size = size_text(f); texts->text(row, COL_SIZE) != size) {
                texts->set_live_text(row, COL_SIZE, size);
                changed += _table->visualRect(_table->view_index(row, COL_SIZE));
            }
        }
        if (RowProgressBar *bar = progress_bar(row)) {
            if (f > 0) {
                if (bar->maximum() == 0) bar->setRange(0, 100);
                bar->setValue(std::min(99, int(double(d) / double(f) * 100)));
            } else if (bar->maximum() != 0) {
                bar->setRange(0, 0);
            }
        }
        const double started = worker->start_time;
        const double elapsed = started != 0 ? now - started : 0;
        const QRect cells = _table->visualRect(_table->view_index(row, COL_PROGRESS))
                                .united(_table->visualRect(_table->view_index(row, COL_TIMELEFT)));
        if (cells.intersects(visible)) changed += cells;
        if (elapsed > 0 && d > 0) {
            const double speed = double(d) / elapsed;
            texts->set_live_text(row, COL_SPEED, speed_text(speed));
            if (f > 0 && speed > 0) {
                // A server that sends more than it announced would give a
                // negative estimate; nothing is left to wait for then.
                const double left = std::max<double>(0, double(f - d)) / speed;
                texts->set_live_text(row, COL_TIMELEFT, time_text(left));
            }
        }
    }
    // Only the size, bar, speed and time cells of running rows change here; status
    // changes announce themselves.
    if (!active_downloads.isEmpty() && !changed.isEmpty()) _table->viewport()->repaint(changed);
    update_status_bar();
}

// A video row shows its size as soon as the extractor reports one, and while
// the extractor joins or converts (no reports) it says so instead of freezing
// at its last percentage, speed and time left. True when the row is done here.
bool DownloadRows::_refresh_video_row(int row, const DownloadWorker &worker, std::int64_t size) {
    DownloadTableModel *cells = _table->cells();
    if (size > 0) cells->set_live_text(row, COL_SIZE, size_text(size));
    if (!worker.converting) return false;
    if (RowProgressBar *bar = progress_bar(row); bar && bar->maximum() != 0) bar->setRange(0, 0);
    cells->set_live_text(row, COL_SPEED, QString());
    cells->set_live_text(row, COL_TIMELEFT, QString::fromUtf8(VIDEO_CONVERTING_TEXT));
    _table->viewport()->update(_table->visualRect(_table->view_index(row, COL_SIZE))
                                   .united(_table->visualRect(_table->view_index(row, COL_TIMELEFT))));
    return true;
}

QString DownloadRows::status_bar_text() const {
    if (!_status_counts_valid) {
        _completed_count = _error_count = 0;
        for (const Json &record : _downloads) {
            auto it = record.find("status");
            // A record without a text status still counts in the total, but in neither of these
            // two counts.
            if (it == record.end() || !it->is_string()) continue;
            const auto st = status_from_text(it->get_ref<const std::string &>());
            if (st == Status::Completed)
                ++_completed_count;
            else if (st == Status::Error)
                ++_error_count;
        }
        _status_counts_valid = true;
    }
    const qsizetype completed = _completed_count, errors = _error_count;
    const qsizetype total = qsizetype(_downloads.size());
    const qsizetype active = active_downloads.size();

    const double now = now_unix_seconds();
    // Adds up the average speeds of the active rows that have started.
    double speed = 0;
    for (int row : active_downloads) {
        DownloadWorker *worker = threads.value(row);
        if (!worker || worker->start_time == 0) continue;
        const double elapsed = now - worker->start_time;
        if (elapsed > 0) speed += double(worker->total_downloaded) / elapsed;
    }

    QStringList parts;
    // Counts of zero leave their part out, so the ready text appears only when there are no
    // records and no active rows.
    if (active > 0) parts << QString::fromUtf8("⬇  %1 ").arg(active) + _t("sb_downloading");
    if (completed > 0) parts << QString::fromUtf8("✓  %1 ").arg(completed) + _t("sb_completed");
    if (errors > 0) parts << QString::fromUtf8("✗  %1 ").arg(errors) + _t("sb_error");
    if (total > 0) parts << _t("sb_total") + QString(" %1 ").arg(total) + _t("sb_items");
    if (parts.isEmpty()) return _t("sb_ready");
    QString text = parts.join("   |   ");
    if (speed > 0) text += "   |   " + _t("sb_speed") + ": " + status_speed_text(speed);
    return text;
}

void DownloadRows::update_status_bar() {
    if (!_status_bar_label) return;
    QString text = status_bar_text();
    // The refresh calls this five times a second: the notice goes by itself.
    if (!_notice.isEmpty() && _notice_clock.isValid() && _notice_clock.elapsed() < NOTICE_MS)
        text = _notice + "   |   " + text;
    else
        _notice.clear();
    _status_bar_label->setText("  " + text);
}

void DownloadRows::show_notice(const QString &text) {
    _notice = text;
    _notice_clock.start();
    update_status_bar();
}

} // namespace orvane
