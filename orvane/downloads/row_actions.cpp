#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QUrl>
#include <iostream>

#include "orvane/downloads/download_rows.h"
#include "orvane/downloads/download_table.h"
#include "orvane/i18n/translations.h"
#include "orvane/platform/platform.h"
#include "orvane/state/settings_schema.h"
#include "orvane/state/status.h"
#include "orvane/transfer/download_thread.h"

namespace orvane {

namespace {
// Modal for the user, but the GUI thread goes on serving the event loop.
void open_box(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text) {
    auto *box = new QMessageBox(icon, title, text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->open();
}
} // namespace

bool DownloadRows::pause_toggle_acts(int row) const {
    // Only a running ordinary worker pauses; a video row ignores the click.
    return active_downloads.contains(row) && qobject_cast<DownloadThread *>(threads.value(row));
}

void DownloadRows::toggle_pause(int row) {
    if (!pause_toggle_acts(row)) return;
    auto *worker = qobject_cast<DownloadThread *>(threads.value(row));
    worker->toggle_pause();
    set_row_status(row, worker->is_paused() ? status_text(Status::Paused) : status_text(Status::Downloading));
    _table->viewport()->update();
}

void DownloadRows::open_folder_for_row(int row) {
    if (row >= 0 && row < int(_downloads.size())) open_folder(_downloads[std::size_t(row)]);
}

void DownloadRows::open_folder(const Json &record) {
    FileManagerCommand command;
    QString target;
    const QString filepath = record_string(record, "filepath", QString());
    const auto folder = setting_string(_settings, SETTING_DOWNLOAD_PATH);
    if (!filepath.isEmpty() && QFileInfo(filepath).isFile()) {
        command = file_manager_command_for_file(filepath);
        target = QFileInfo(filepath).absolutePath();
    } else if (folder && !folder->isEmpty() && QFileInfo(*folder).isDir()) {
        command = file_manager_command_for_folder(*folder);
        target = *folder;
    } else {
        open_box(_window, QMessageBox::Warning, _t("err_folder_title"), _t("err_folder_msg"));
        return;
    }
    // Detached: a file manager that takes its time must not hold the GUI thread.
    QProcess process;
    process.setProgram(command.program);
    process.setArguments(command.arguments);
    if (!process.startDetached()) {
        // No file manager command on this system: let the desktop open the folder.
        std::cout << "Could not start " << command.program.toStdString() << ": "
                  << process.errorString().toStdString() << std::endl;
        QDesktopServices::openUrl(QUrl::fromLocalFile(target));
    }
}

void DownloadRows::retry_download_for_row(int row) {
    if (row < 0 || row >= int(_downloads.size())) return;
    // The retry is a row of its own with the same credentials.
    const auto it = _credentials.find(_row_ids[std::size_t(row)]);
    const RequestCredentials credentials = it != _credentials.end() ? it->second : RequestCredentials{};
    add_download_to_queue(record_string(_downloads[std::size_t(row)], "url", QString()), credentials);
}

void DownloadRows::delete_selected_rows(std::optional<int> row) {
    QList<int> chosen;
    if (row) {
        if (*row < 0 || *row >= int(_downloads.size())) return;
        chosen.append(*row);
    } else {
        QSet<int> rows;
        for (const QModelIndex &index : _table->selectionModel()->selectedIndexes())
            rows.insert(index.row());
        chosen = rows.values();
    }
    if (chosen.isEmpty()) {
        open_box(_window, QMessageBox::Information, _t("dlg_no_sel_title"), _t("dlg_no_sel_msg"));
        return;
    }
    QSet<quint64> ids;
    for (int r : std::as_const(chosen))
        ids.insert(_row_ids[std::size_t(r)]);

    auto *box = new QMessageBox(QMessageBox::Question, _t("dlg_delete_title"),
                                _t("dlg_delete_msg", {{"n", int(ids.size())}}),
                                QMessageBox::Yes | QMessageBox::No, _window);
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    connect(box, &QMessageBox::finished, this, [this, box, ids] {
        if (box->standardButton(box->clickedButton()) != QMessageBox::Yes) return;
        // The rows stand for the records they showed when asked.
        QSet<int> rows;
        for (std::size_t r = 0; r < _row_ids.size(); ++r)
            if (ids.contains(_row_ids[r])) rows.insert(int(r));
        if (!rows.isEmpty()) remove_rows(rows);
    });
    box->open();
}

} // namespace orvane
