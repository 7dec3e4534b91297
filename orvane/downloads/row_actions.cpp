/*
 * Carries out what the user does to rows of the download list: pausing, opening a file or its
 * folder, retrying, clearing and deleting. A row number is a position in _downloads and, in
 * parallel, in _row_ids, so it holds only until rows are inserted or removed. Clearing and
 * deleting ask first, and the boxes return at once, so both keep row ids and turn them back into
 * rows when the answer comes. Tests such as pause_toggle_acts and file_openable tell whether an
 * action applies, and the actions run them again themselves.
 */
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QUrl>
#include <algorithm>
#include <functional>
#include <iostream>

#include "orvane/downloads/download_rows.h"
#include "orvane/downloads/download_table.h"
#include "orvane/i18n/translations.h"
#include "orvane/platform/open_file.h"
#include "orvane/platform/platform.h"
#include "orvane/state/settings_schema.h"
#include "orvane/state/status.h"
#include "orvane/transfer/download_thread.h"

namespace orvane {

namespace {
// Modal for the user, but the GUI thread goes on serving the event loop.
void open_box(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text) {
    auto *box = new QMessageBox(icon, title, text, QMessageBox::Ok, parent);
    // open() below returns at once, so the box outlives this call and has to free itself when
    // closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->open();
}

// A question with Yes and No, No the default; `on_yes` runs only on Yes.
void ask(QWidget *parent, const QString &title, const QString &text, QObject *context,
         std::function<void()> on_yes) {
    auto *box =
        new QMessageBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    // The connection ends with `context`: once that object is gone, on_yes, which may hold a
    // pointer to it, is not run any more. The function is moved into the lambda because the caller
    // has long returned when the answer comes.
    QObject::connect(box, &QMessageBox::finished, context, [box, on_yes = std::move(on_yes)] {
        if (box->standardButton(box->clickedButton()) == QMessageBox::Yes) on_yes();
    });
    box->open();
}

// A record without a status counts as completed, since the fallback is the very text it is
// compared with.
bool is_completed(const Json &record) {
    return record_string(record, "status", status_text(Status::Completed)) == status_text(Status::Completed);
}
} // namespace

// A row without an entry in `threads` gives a null pointer, which qobject_cast keeps null, so it
// is simply false here. Where this returns true, callers use the cast worker without a null test
// of their own.
bool DownloadRows::pause_toggle_acts(int row) const {
    // Only a running ordinary worker pauses; a video row ignores the click.
    return active_downloads.contains(row) && qobject_cast<DownloadThread *>(threads.value(row));
}

void DownloadRows::toggle_pause(int row) {
    if (!pause_toggle_acts(row)) return;
    auto *worker = qobject_cast<DownloadThread *>(threads.value(row));
    worker->toggle_pause();
    // Read back from the worker after the toggle, so that the row shows the state the worker is
    // now in.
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
    // The record's own file comes first, as it may lie outside the folder now set. A file moved or
    // deleted since falls through to that folder, and the warning comes only when this is no
    // folder either.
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

// Looks at the disk on each call, so two calls for one row can differ when the file goes in
// between.
bool DownloadRows::file_openable(int row) const {
    if (row < 0 || row >= int(_downloads.size())) return false;
    const Json &record = _downloads[std::size_t(row)];
    const QString path = record_string(record, "filepath", QString());
    return is_completed(record) && !path.isEmpty() && QFileInfo(path).isFile();
}

void DownloadRows::open_file_for_row(int row) {
    // A row out of range or not completed is ignored in silence. Past this line a false
    // file_openable can only mean that the file is missing, which is what the warning says.
    if (row < 0 || row >= int(_downloads.size()) || !is_completed(_downloads[std::size_t(row)])) return;
    const Json &record = _downloads[std::size_t(row)];
    const QString path = record_string(record, "filepath", QString());
    const QString name = record_string(record, "filename", QFileInfo(path).fileName());
    if (!file_openable(row)) {
        open_box(_window, QMessageBox::Warning, _t("err_file_title"), _t("err_file_msg", {{"name", name}}));
        return;
    }
    // Path and name are captured as copies: after a question this runs when the function has
    // returned, and the record may have moved or left the list by then.
    const auto open = [this, path, name] {
        QString reason;
        if (!open_with_default_program(path, &reason))
            open_box(_window, QMessageBox::Warning, _t("err_open_title"),
                     _t("err_open_msg", {{"name", name}, {"message", reason}}));
    };
    // A double-click is quickly made: a downloaded program runs only when the user says so.
    if (opening_runs_program(path))
        ask(_window, _t("dlg_run_title"), _t("dlg_run_msg", {{"name", name}}), this, open);
    else
        open();
}

// Keeps the order and any duplicates of `rows`. Together with resumable_rows it splits the rows
// that can be toggled into two lists with none in common.
QList<int> DownloadRows::pausable_rows(const QList<int> &rows) const {
    QList<int> out;
    for (int row : rows)
        if (pause_toggle_acts(row) && !qobject_cast<DownloadThread *>(threads.value(row))->is_paused())
            out.append(row);
    return out;
}

QList<int> DownloadRows::resumable_rows(const QList<int> &rows) const {
    QList<int> out;
    for (int row : rows)
        if (pause_toggle_acts(row) && qobject_cast<DownloadThread *>(threads.value(row))->is_paused())
            out.append(row);
    return out;
}

// Flips each row, so a list mixing running and paused rows would swap their states; pausable_rows
// and resumable_rows give lists of one kind.
void DownloadRows::toggle_pause_rows(const QList<int> &rows) {
    // A row named twice would be toggled twice and end as it began. {3, 1, 3} is sorted to {1, 3,
    // 3} and cut to {1, 3}; unique drops only equal neighbours, hence the sort.
    QList<int> once = rows;
    std::sort(once.begin(), once.end());
    once.erase(std::unique(once.begin(), once.end()), once.end());
    for (int row : std::as_const(once))
        toggle_pause(row);
}

QList<int> DownloadRows::completed_rows(const QList<int> &rows) const {
    QList<int> out;
    for (int row : rows)
        if (row >= 0 && row < int(_downloads.size()) && is_completed(_downloads[std::size_t(row)]))
            out.append(row);
    return out;
}

void DownloadRows::clear_completed_rows(const QList<int> &rows) {
    // The set also merges duplicates, so the number in the question counts distinct records.
    QSet<quint64> ids;
    for (int row : completed_rows(rows))
        ids.insert(_row_ids[std::size_t(row)]);
    if (ids.isEmpty()) return;
    ask(_window, _t("dlg_clear_title"), _t("dlg_clear_msg", {{"n", int(ids.size())}}), this, [this, ids] {
        // The records asked about, wherever they are now, as long as they are still completed.
        QSet<int> gone;
        for (std::size_t r = 0; r < _row_ids.size(); ++r)
            if (ids.contains(_row_ids[r]) && is_completed(_downloads[r])) gone.insert(int(r));
        if (!gone.isEmpty()) remove_rows(gone);
    });
}

void DownloadRows::retry_download_for_row(int row) {
    if (row < 0 || row >= int(_downloads.size())) return;
    // The retry is a row of its own with the same credentials.
    const auto it = _credentials.find(_row_ids[std::size_t(row)]);
    // A row without an entry is retried with empty credentials.
    const RequestCredentials credentials = it != _credentials.end() ? it->second : RequestCredentials{};
    add_download_to_queue(record_string(_downloads[std::size_t(row)], "url", QString()), credentials);
}

// Given a row, only that one is meant and the selection is ignored; a number out of range does
// nothing. Without one the selection counts, and an empty selection brings a notice instead of the
// question.
void DownloadRows::delete_selected_rows(std::optional<int> row) {
    QList<int> chosen;
    if (row) {
        if (*row < 0 || *row >= int(_downloads.size())) return;
        chosen.append(*row);
    } else {
        chosen = _table->selected_rows(); // rows the filter hides are never selected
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
        // Unlike clearing, this takes the records whatever their status is by now. Ids that have
        // left the list match nothing.
        for (std::size_t r = 0; r < _row_ids.size(); ++r)
            if (ids.contains(_row_ids[r])) rows.insert(int(r));
        if (!rows.isEmpty()) remove_rows(rows);
    });
    box->open();
}

} // namespace orvane
