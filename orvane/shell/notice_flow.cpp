/*
 * Announces ended downloads through the tray and, on a click, brings the window up with their rows
 * selected. The rows' signal feeds the notices object, which calls back through two hooks. The
 * tray icon's one click signal also serves the update message, so _tray_message keeps which kind
 * was shown last.
 */
#include <QItemSelection>
#include <QSystemTrayIcon>
#include <algorithm>

#include "orvane/shell/download_notices.h"
#include "orvane/shell/ferrowind_app.h"
#include "orvane/state/settings_schema.h"

namespace orvane {

// The rows and the tray icon must exist by now: the connects below use their pointers at once.
void FerrowindApp::setup_download_notices() {
    DownloadNotices::Hooks hooks;
    hooks.wanted = [this] {
        return setting_bool(settings, SETTING_DOWNLOAD_NOTICES) && (!isVisible() || isMinimized()) &&
               tray_icon && tray_icon->isVisible();
    };
    hooks.show = [this](const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon) {
        _tray_message = TrayMessage::download_notice;
        tray_icon->showMessage(title, text, icon, DownloadNotices::SHOWN_MS);
    };
    _notices = new DownloadNotices(std::move(hooks), this);
    connect(_rows, &DownloadRows::download_ended, _notices, &DownloadNotices::ended);
    connect(tray_icon, &QSystemTrayIcon::messageClicked, this, &FerrowindApp::_on_download_notice_clicked);
}

void FerrowindApp::_on_download_notice_clicked() {
    if (_tray_message != TrayMessage::download_notice) return;
    // Back as it was before it was minimised, maximised or not.
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    _bring_to_front();
    // The rows the message told of, wherever they are now.
    QItemSelection rows;
    int first = -1;
    for (const quint64 id : _notices->last_told()) {
        const int row = _rows->row_of_id(id);
        if (row < 0) continue; // deleted since
        rows.select(table->model()->index(row, 0),
                    table->model()->index(row, DownloadRows::COLUMN_COUNT - 1));
        // Ends as the topmost row: for rows 7, 3 and 5 it goes 7, 3, 3.
        first = first < 0 ? row : std::min(first, row);
    }
    // All deleted: the window is up, but the selection stays as it was.
    if (first < 0) return;
    QItemSelectionModel *selection = table->selectionModel();
    selection->select(rows, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // NoUpdate moves the current cell alone and leaves the rows just selected.
    selection->setCurrentIndex(table->model()->index(first, DownloadRows::COL_FILENAME),
                               QItemSelectionModel::NoUpdate);
    table->scrollTo(table->model()->index(first, DownloadRows::COL_FILENAME));
}

} // namespace orvane
