// Pause, open folder, retry and delete on rows of a window with real downloads.
#include <QItemSelectionModel>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QtTest>

#include "orvane/presentation/row_progress.h"
#include "tests/downloads/file_manager_stand_in.h"
#include "tests/downloads/window_harness.h"
#include "tests/support/processes.h"
#include "tests/support/test_files.h"

using namespace orvane;
using namespace orvane::test;

class TestRowActions : public QObject {
    Q_OBJECT
    SlowServer server;
    QTemporaryDir tools;
    QString orvane_program;

private Q_SLOTS:
    // Qt Test finds these slots by name: a slot ending in _data fills the table of rows for the
    // slot without that ending, which then runs once per row. A failed check in initTestCase keeps
    // the other tests from running.
    void initTestCase();
    void pause_and_resume_keep_the_file_whole();
    void pause_changes_nothing_on_rows_that_do_not_run();
    void open_folder_data();
    void open_folder();
    void retry_adds_a_new_row();
    void retry_carries_the_browsers_credentials_in_this_run_only();
    void delete_asks_and_acts_on_the_chosen_records();
    void delete_answer_no_changes_nothing();
    void delete_by_selection();
    void status_line_example();
    void removal_leaves_what_a_rebuild_shows_data();
    void removal_leaves_what_a_rebuild_shows();
    void running_rows_keep_their_texts_as_rows_move_data();
    void running_rows_keep_their_texts_as_rows_move();
    void real_binary_downloads_a_command_line_link();
    void a_deleted_download_leaves_no_part_files_data();
    void a_deleted_download_leaves_no_part_files();
    void a_quit_leaves_no_part_files_of_running_downloads();
    void a_history_that_cannot_be_saved_is_shown_once();
};

void TestRowActions::initTestCase() {
    QVERIFY2(server.start("60k"), qPrintable(server.nginx.error()));
    // Resolved before the stand-in may change the current folder (and with it
    // the drive that a path from the root lies on, on Windows).
    orvane_program = QFileInfo(QStringLiteral(ORVANE_BIN_DIR "/orvane")).absoluteFilePath();
    // A stand-in file manager that records how it was called. With a "slow"
    // file beside it, it takes seconds before it returns, as some do.
    QVERIFY(install_file_manager_stand_in(
        tools.path(), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/calls.log\"\n"
                      "[ -f \"$(dirname \"$0\")/slow\" ] && sleep 3\n"));
}

// The row is paused in mid-transfer and resumed, then the saved file's hash is compared with the
// served one. Bytes lost, repeated or misplaced around the pause would change the hash, even if
// the size came out right.
void TestRowActions::pause_and_resume_keep_the_file_whole() {
    const QString link = server.file("slow-pause.bin", 900000, 11);
    WindowHarness h;
    h.open(3, 4);
    h.window->add_download_to_queue(link);
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Downloading"), 10000);
    // Some bytes must have arrived before the pause, otherwise resuming would just be a first
    // start and would not show that a partial file is continued.
    QTRY_VERIFY_WITH_TIMEOUT(h.window->threads().value(0)->total_downloaded > 0, 10000);

    h.window->toggle_pause(0);
    // Compared without waiting: toggle_pause has to change the status and the cell before it
    // returns.
    QCOMPARE(h.status(0), QString("Paused"));
    QCOMPARE(h.cell(0, 3), QString("Paused"));
    QCOMPARE(h.window->table->item(0, 1)->background().color(), QColor(220, 220, 230));
    // A paused download is still expected to count as downloading in the status line, although its
    // own row says Paused.
    QTRY_VERIFY_WITH_TIMEOUT(
        h.window->_status_bar_label->text().contains(QString::fromUtf8("⬇  1 downloading")), 2000);
    auto *worker = qobject_cast<DownloadThread *>(h.window->threads().value(0));
    // Held: the counter settles and then stays put across refreshes.
    std::int64_t before = -1;
    // Each attempt compares the counter with the reading of the attempt before, waits 300 ms and
    // reads again, so three equal readings are needed. The first attempt cannot pass, as a byte
    // count does not equal the starting -1. qWait keeps the event loop running, so the window goes
    // on refreshing meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const std::int64_t now = worker->total_downloaded;
            const bool same = now == before;
            before = now;
            QTest::qWait(300);
            return same && worker->total_downloaded == now;
        }(),
        10000);
    // The file has 900000 bytes. A counter that stopped there would mean a finished download,
    // which stands still without any pause.
    QVERIFY(before < 900000);

    h.window->toggle_pause(0);
    QCOMPARE(h.status(0), QString("Downloading"));
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Completed"), 20000);
    QCOMPARE(sha256_of_file(QDir(h.download_dir()).filePath("slow-pause.bin")),
             sha256_of_file(QDir(server.docroot()).filePath("slow-pause.bin")));
}

void TestRowActions::pause_changes_nothing_on_rows_that_do_not_run() {
    Json history = Json::array({record("http://h/done.zip", "Completed"), record("http://h/bad.zip", "Error"),
                                record("http://h/held.zip", "Paused")});
    WindowHarness h;
    h.open(1, 1, history);
    // The first link takes the one running place, so the second has to wait. Both go on top: the
    // waiting link is row 0, the running one row 1, and the history begins at row 2.
    h.window->add_download_to_queue(server.file("slow-blocker.bin", 400000));
    h.window->add_download_to_queue(server.nginx.url("waiting.bin"));
    // Rows: 0 waiting in the queue, 1 running, 2 completed, 3 failed, 4 paused from the last run.
    QCOMPARE(h.status(0), QString("Queued"));
    // Row 1 is left out because it runs, and toggling it would really pause it.
    for (int row : {0, 2, 3, 4}) {
        const QString before = h.status(row);
        h.window->toggle_pause(row);
        QCOMPARE(h.status(row), before);
        QCOMPARE(h.cell(row, 3), before);
    }
    QCOMPARE(h.status(4), QString("Paused"));
    // Retry and delete still work on the paused row.
    h.window->retry_download_for_row(5);
    // The five rows are 0 to 4, so row 5 is one past the end and the retry must add nothing.
    QCOMPARE(h.window->downloads.size(), std::size_t(5));
    h.window->retry_download_for_row(4);
    // The retried link is a new row on top. It stays Queued because the first download still holds
    // the running place.
    QCOMPARE(h.url(0), QString("http://h/held.zip"));
    QCOMPARE(h.status(0), QString("Queued"));
}

void TestRowActions::open_folder_data() {
    QTest::addColumn<bool>("file_there");
    QTest::addColumn<bool>("folder_there");
    QTest::addColumn<QString>("expected"); // "file", "folder" or "warning"
    QTest::newRow("file shown through its folder") << true << true << "file";
    QTest::newRow("file moved away: the download folder") << false << true << "folder";
    QTest::newRow("both gone: the warning") << false << false << "warning";
    QTest::newRow("a slow file manager does not hold the window") << true << true << "file, slow";
}

void TestRowActions::open_folder() {
    QFETCH(bool, file_there);
    QFETCH(bool, folder_there);
    QFETCH(QString, expected);
    QTemporaryDir elsewhere;
    const QString file = elsewhere.filePath("kept/report.pdf");
    // The folder "kept" is made for every data row. When the file is missing, the window must
    // therefore go to the download folder, even though the file's own folder still exists.
    QDir().mkpath(elsewhere.filePath("kept"));
    if (file_there) write_random_file(file, 10);
    WindowHarness h;
    h.open(1, 1, Json::array({record("http://h/report.pdf", "Completed", file.toStdString())}));
    // Pointing the setting at a folder that was not created is what makes the download folder
    // "gone"; the harness's real one is left alone.
    if (!folder_there) h.window->settings["download_path"] = h.dir.filePath("gone").toStdString();
    // The log outlives a data row. An old entry would end the wait below at once and be taken for
    // this row's call.
    QFile::remove(tools.filePath("calls.log"));
    // The expected text carries two facts: "file, slow" means the marker is wanted and, once the
    // ending is cut off, that the call must be the one for a file.
    const bool slow = expected.endsWith(", slow");
    expected.remove(", slow");
    QFile marker(tools.filePath("slow"));
    // Opening for writing creates an empty file, which is enough: the script tests whether it
    // exists, not what it holds.
    if (slow) QVERIFY(marker.open(QIODevice::WriteOnly));

    QElapsedTimer timer;
    timer.start();
    h.window->open_folder_for_row(0);
    h.window->open_folder_for_row(7); // outside the list: nothing
    const qint64 took = timer.elapsed();
    // Removed before the time is checked, because a failing QVERIFY2 returns at once and the
    // marker would then slow down later data rows.
    if (slow) QVERIFY(marker.remove());
    QVERIFY2(took < 1500, qPrintable(QString::number(took)));
    QFile log(tools.filePath("calls.log"));
    if (expected == "warning") {
        QVERIFY(!log.exists());
        QMessageBox *box = only_box();
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), QString("Folder Not Found"));
        QCOMPARE(box->text(), QString("The download folder could not be found."));
        return;
    }
    // Started detached: its call is recorded soon after.
    QTRY_VERIFY_WITH_TIMEOUT(log.exists() && log.size() > 0, 10000);
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The script ends each argument with a line break; trimming drops the last one, while breaks
    // between arguments stay and are part of the comparison.
    const QString called = QString::fromUtf8(log.readAll()).trimmed();
    QCOMPARE(called, expected == "file" ? file_manager_call_for_file(file)
                                        : file_manager_call_for_folder(h.download_dir()));
}

void TestRowActions::retry_adds_a_new_row() {
    WindowHarness h;
    h.open(1, 1, Json::array({record("http://127.0.0.1:1/failed.zip", "Error")}));
    h.window->settings.erase("download_path"); // fails at once, no network
    h.window->retry_download_for_row(0);
    QCOMPARE(h.window->downloads.size(), std::size_t(2));
    QCOMPARE(h.url(0), QString("http://127.0.0.1:1/failed.zip"));
    // The failed row has moved from 0 to 1 and must keep its own status: a retry adds a record and
    // does not reuse the old one.
    QCOMPARE(h.status(1), QString("Error"));
    // A plain copy of the old record would bring its date along, so a different date shows that
    // the new row was stamped at the retry.
    QVERIFY(QString::fromStdString(h.window->downloads[0]["date_added"].get<std::string>()) !=
            "2026-01-02T03:04:05");
    // The retry fails too, and its box may open after the call has returned, so it is waited for.
    QTRY_VERIFY_WITH_TIMEOUT(only_box() != nullptr, 10000);
}

// A link the browser handed over with its cookie: the row's requests carry
// it, and so do its retries, but it lives in memory only.
void TestRowActions::retry_carries_the_browsers_credentials_in_this_run_only() {
    QTemporaryDir root;
    QVERIFY(QDir().mkpath(root.filePath("www/private")));
    // The error code tells whether the cookie was sent. Without it the server answers 403 before
    // looking for the file; with it a missing file gives 404 and an existing one is served.
    NginxServer guarded;
    QVERIFY2(guarded.start(root.filePath("www"), {},
                           "location /private/ { if ($cookie_session != \"s3cret\") { return 403; } }"),
             qPrintable(guarded.error()));
    const QString link = guarded.url("private/report.bin");
    HandoffCredentials credentials;
    credentials.referrer = guarded.url("page.html").toStdString();
    // Host and path match the link below, so the cookie applies to its requests.
    credentials.cookies.push_back({"session", "s3cret", "127.0.0.1", "/private/", false, true, 0});

    WindowHarness h;
    h.open(1, 1);
    // Not there yet: the first try fails with 404, not 403.
    h.window->handle_new_url(link, credentials);
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Error"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(only_box() != nullptr, 10000);
    QVERIFY2(only_box()->text().contains("404"), qPrintable(only_box()->text()));
    // Closed here so that the wait for a box after the restart cannot be met by this old one.
    only_box()->done(0);
    // The file appears between the two tries, so the same link that gave 404 can now complete,
    // provided the retry sends the cookie again.
    QVERIFY(write_random_file(root.filePath("www/private/report.bin"), 100000, 21));
    h.window->retry_download_for_row(0);
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Completed"), 10000);
    QCOMPARE(sha256_of_file(h.download_dir() + "/report.bin"),
             sha256_of_file(root.filePath("www/private/report.bin")));
    QFile saved(h.dir.filePath("appdata/Ferrowind/downloads.json"));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    // Reads the file on disk and not the records in memory, since the cookie must not outlast this
    // run.
    QVERIFY(!saved.readAll().contains("s3cret"));
    // Row 0 is the completed retry and row 1 the failed first try. Giving these records to a
    // second window plays the restart, and retrying row 1 there starts from a record without
    // credentials.
    const Json history = h.window->downloads;

    // After a restart the rows have none: a retry meets the 403.
    WindowHarness after;
    after.open(1, 1, history);
    after.window->retry_download_for_row(1);
    QTRY_COMPARE_WITH_TIMEOUT(after.status(0), QString("Error"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(only_box() != nullptr, 10000);
    QVERIFY2(only_box()->text().contains("403"), qPrintable(only_box()->text()));
}

// Deletes a paused, running download while another row is selected and a link arrives before the
// answer. The choice must stick to the record, not to its row number, and the worker must end with
// it.
void TestRowActions::delete_asks_and_acts_on_the_chosen_records() {
    Json history = Json::array();
    for (int i = 0; i < 4; ++i)
        history.push_back(record("http://h/old-" + std::to_string(i), "Completed"));
    WindowHarness h;
    h.open(1, 4, history);
    const QString running = server.file("slow-deleted.bin", 2000000);
    h.window->add_download_to_queue(running);
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Downloading"), 10000);
    // QPointer turns null when the worker object is destroyed, which lets the test see its end
    // without touching a dead object.
    QPointer<DownloadThread> worker = qobject_cast<DownloadThread *>(h.window->threads().value(0));
    QVERIFY(worker);
    h.window->toggle_pause(0); // a paused row must end within about 100 ms too

    // Select some other row: the icon's row alone counts.
    h.window->table->selectRow(3);
    h.window->delete_selected_rows(0);
    QMessageBox *box = only_box();
    QVERIFY(box);
    QCOMPARE(box->windowTitle(), QString("Confirm Deletion"));
    QCOMPARE(box->text(), QString("Are you sure you want to delete 1 item(s)?"));
    // Pressing Enter without reading must not delete anything.
    QVERIFY(box->defaultButton() == box->button(QMessageBox::No));

    // A link arrives while the question is open: the chosen record moves down.
    h.window->handle_new_url("http://127.0.0.1:1/arrived.bin");
    // The chosen record was row 0 and is now row 1. Deleting by the remembered number would remove
    // the link that just arrived.
    QCOMPARE(h.url(1), running);
    box->button(QMessageBox::Yes)->click();

    // Four old records, the running one and the arrived one make six; one deletion leaves five.
    QCOMPARE(h.window->downloads.size(), std::size_t(5));
    QCOMPARE(h.url(0), QString("http://127.0.0.1:1/arrived.bin"));
    for (int i = 0; i < 4; ++i)
        QCOMPARE(h.url(i + 1), QString("http://h/old-%1").arg(i));
    QCOMPARE(h.window->table->rowCount(), 5);
    QCOMPARE(h.cell(4, 1), QString("old-3"));
    // Its worker was cancelled and ends without a word.
    QTRY_VERIFY_WITH_TIMEOUT(worker.isNull(), 5000);
    // The deletion must be in the history file by now, not just in memory.
    QCOMPARE(load_history(h.window->download_history_file).size(), std::size_t(5));
}

void TestRowActions::delete_answer_no_changes_nothing() {
    WindowHarness h;
    h.open(1, 1, Json::array({record("http://h/a", "Completed"), record("http://h/b", "Error")}));
    h.window->delete_selected_rows(1);
    QMessageBox *box = only_box();
    QVERIFY(box);
    box->button(QMessageBox::No)->click();
    QCOMPARE(h.window->downloads.size(), std::size_t(2));
    h.window->delete_selected_rows(0);
    // Closing the box without pressing a button has to count as No.
    only_box()->close();
    QCOMPARE(h.window->downloads.size(), std::size_t(2));
}

void TestRowActions::delete_by_selection() {
    Json history = Json::array();
    for (int i = 0; i < 5; ++i)
        history.push_back(record("http://h/r" + std::to_string(i), "Completed"));
    WindowHarness h;
    h.open(1, 1, history);

    // Called without a row, the method goes by the table's selection, which is still empty here.
    h.window->delete_selected_rows();
    QMessageBox *box = only_box();
    QVERIFY(box);
    QCOMPARE(box->windowTitle(), QString("No Selection"));
    QCOMPARE(box->text(), QString("Please select one or more rows to delete."));
    box->done(0);
    QCOMPARE(h.window->downloads.size(), std::size_t(5));

    // Three cells of row 1 and one of row 3: two rows.
    QItemSelectionModel *sel = h.window->table->selectionModel();
    auto *model = h.window->table->model();
    for (int c : {1, 2, 5})
        sel->select(model->index(1, c), QItemSelectionModel::Select);
    sel->select(model->index(3, 8), QItemSelectionModel::Select);
    h.window->delete_selected_rows();
    box = only_box();
    QVERIFY(box);
    QCOMPARE(box->text(), QString("Are you sure you want to delete 2 item(s)?"));
    box->button(QMessageBox::Yes)->click();
    QCOMPARE(h.window->downloads.size(), std::size_t(3));
    // Rows 1 and 3 must be meant as they stood before the removal. Taking out row 1 first and then
    // whatever is row 3 would remove r4 in place of r3, and the last check would find r3.
    QCOMPARE(h.url(0), QString("http://h/r0"));
    QCOMPARE(h.url(1), QString("http://h/r2"));
    QCOMPARE(h.url(2), QString("http://h/r4"));
}

void TestRowActions::status_line_example() {
    Json history = Json::array({record("http://h/1", "Completed"), record("http://h/2", "Completed"),
                                record("http://h/3", "Error"), record("http://h/4", "Paused"),
                                record("http://h/5", "Paused")});
    WindowHarness h;
    h.open(1, 1, history);
    // The two paused records have no part of their own in the line but count in the total: 2
    // completed + 1 error + 2 paused = 5.
    QCOMPARE(h.window->_status_bar_label->text(),
             QString::fromUtf8("  ✓  2 completed   |   ✗  1 error   |   Total 5 items"));
}

void TestRowActions::removal_leaves_what_a_rebuild_shows_data() {
    QTest::addColumn<QList<int>>("removed");
    QTest::newRow("one row in the middle") << QList<int>{250};
    QTest::newRow("ten rows here and there") << QList<int>{3, 77, 78, 140, 222, 223, 224, 350, 401, 499};
    QTest::newRow("a row whose download failed") << QList<int>{200};
    QTest::newRow("first and last") << QList<int>{0, 499};
    QTest::newRow("a run of adjacent rows") << QList<int>{100, 101, 102, 103, 104, 105};
}

// Every cell, colour, row number and bar after a removal, against the same
// table built again from the records.
void TestRowActions::removal_leaves_what_a_rebuild_shows() {
    QFETCH(QList<int>, removed);
    const char *statuses[] = {"Completed", "Error", "Paused", "Queued", "Downloading", "Something else"};
    Json history = Json::array();
    // The remainders mix the cases: the status repeats every 6 rows, every 7th has a duration and
    // every 11th has no status at all. Row 77, for example, has a duration but no status. Sizes
    // run from 0 to 249001000 bytes, so differently sized texts are covered.
    for (int i = 0; i < 500; ++i) {
        Json r = record("http://h/file-" + std::to_string(i) + ".bin", statuses[i % 6]);
        r["size"] = 1000LL * i * i;
        if (i % 7 == 0) r["duration"] = std::to_string(i) + "s";
        if (i % 11 == 0) r.erase("status");
        history.push_back(r);
    }
    WindowHarness h;
    h.open(1, 1, history);
    DownloadTable *table = h.window->table;
    // Rows whose download failed halfway keep their last progress, speed and
    // time left until the table is built again. Their workers never start:
    // the refresh only reads their counters.
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    QList<DownloadThread *> ended;
    for (int row : {1, 200, 498}) {
        // The worker is registered by hand in the map and the active list, which is where the
        // refresh looks for it. With 450000 of 1000000 bytes done, the bar must later read 45.
        auto *worker = new DownloadThread("http://127.0.0.1:1/x", row, h.download_dir(), 1);
        worker->start_time = now - 10;
        worker->file_size = 1000000;
        worker->total_downloaded = 450000;
        h.window->threads().insert(row, worker);
        h.window->active_downloads().append(row);
        ended.append(worker);
    }
    h.window->refresh_progress();
    for (DownloadThread *worker : std::as_const(ended))
        h.rows().download_error(h.rows().row_of(worker), "gone");
    // Their boxes open one at a time.
    for (int box = 0; box < 3; ++box) {
        QTRY_VERIFY_WITH_TIMEOUT(only_box(), 5000);
        only_box()->done(0);
    }
    QCOMPARE(h.window->_progress_bars()[200]->value(), 45);
    // Makes sure that the failed row really holds leftover speed and progress. Without them, the
    // comparison with a rebuilt table would not test such rows.
    QVERIFY(table->item(200, DownloadRows::COL_SPEED)->text() != "--");

    // Turns the table into lines of text, one per row for its number and bar and one per cell for
    // its roles and flags. It reads the table as it is at the time of the call, so the same lambda
    // serves before and after the rebuild.
    const auto snapshot = [&] {
        QStringList cells;
        QAbstractItemModel *model = table->model();
        const QList<int> roles = {Qt::DisplayRole,    Qt::DecorationRole,    Qt::ToolTipRole,
                                  Qt::FontRole,       Qt::TextAlignmentRole, Qt::BackgroundRole,
                                  Qt::ForegroundRole, Qt::CheckStateRole};
        for (int r = 0; r < table->rowCount(); ++r) {
            const RowProgressBar *bar = h.window->_progress_bars()[std::size_t(r)].get();
            cells << QString("row %1 number %2 bar %3..%4=%5 %6")
                         .arg(r)
                         .arg(model->headerData(r, Qt::Vertical).toString())
                         .arg(bar ? bar->minimum() : -9)
                         .arg(bar ? bar->maximum() : -9)
                         .arg(bar ? bar->value() : -9)
                         .arg(bar ? bar->statusStyle() : "<none>");
            for (int c = 0; c < DownloadRows::COLUMN_COUNT; ++c) {
                QString cell = QString("row %1 column %2:").arg(r).arg(c);
                // A missing item and an empty one give the same data for the roles, so the
                // difference is written out.
                if (!table->item(r, c)) cell += " <no item>";
                for (int role : roles)
                    cell += " " + QDebug::toString(model->index(r, c).data(role));
                cell += " " + QDebug::toString(model->flags(model->index(r, c)));
                cells << cell;
            }
        }
        return cells;
    };

    QSet<int> rows(removed.begin(), removed.end());
    h.rows().remove_rows(rows);
    QCOMPARE(table->rowCount(), 500 - int(rows.size()));
    QCOMPARE(int(h.window->downloads.size()), table->rowCount());
    // This snapshot and the status line have to be taken before populate_table, which replaces
    // what the removal left on screen.
    const QStringList after_removal = snapshot();
    const QString status_line = h.window->_status_bar_label->text();
    h.window->populate_table();
    h.window->update_status_bar();
    const QStringList rebuilt = snapshot();
    // Equal lengths are checked first because the loop indexes both lists. Comparing line by line
    // then names the row and column that differ.
    QCOMPARE(after_removal.size(), rebuilt.size());
    for (qsizetype i = 0; i < rebuilt.size(); ++i)
        QCOMPARE(after_removal[i], rebuilt[i]);
    QCOMPARE(status_line, h.window->_status_bar_label->text());
    // And the file holds the records that stayed.
    QCOMPARE(QString::fromStdString(load_history(h.window->download_history_file).dump()),
             QString::fromStdString(h.window->downloads.dump()));
    // The test created these workers and frees them itself. They leave the window's map first,
    // because the window is destroyed after this loop.
    for (DownloadThread *worker : std::as_const(ended)) {
        h.window->threads().remove(h.rows().row_of(worker));
        delete worker;
    }
}

void TestRowActions::running_rows_keep_their_texts_as_rows_move_data() {
    QTest::addColumn<int>("inserted");
    QTest::addColumn<QList<int>>("removed");
    // The running rows start at 2, 10 and 20. Three links on top move them to 5, 13 and 23.
    QTest::newRow("links on top") << 3 << QList<int>{};
    // Each removed row is directly above a running one, so the running rows end at 1, 8 and 17.
    QTest::newRow("a row above each") << 0 << QList<int>{1, 9, 19};
    QTest::newRow("rows around one, and the last") << 0 << QList<int>{9, 11, 12, 29};
    // The removed numbers count after the insertion. Two links move the running rows to 4, 12 and
    // 22; removing 0, 5 and 13 then leaves them at 3, 10 and 19.
    QTest::newRow("links on top, then rows removed") << 2 << QList<int>{0, 5, 13};
}

// The speed, time left, size and bar a running row shows between two
// refreshes stay with its download when rows come and go above or around it,
// and every other row says what its record says.
void TestRowActions::running_rows_keep_their_texts_as_rows_move() {
    QFETCH(int, inserted);
    QFETCH(QList<int>, removed);
    Json history = Json::array();
    for (int i = 0; i < 30; ++i)
        history.push_back(
            record("http://h/file-" + std::to_string(i) + ".bin", i % 2 ? "Completed" : "Error"));
    WindowHarness h;
    h.open(3, 1, history);
    DownloadTable *table = h.window->table;
    // Workers that never start: the refresh reads only their counters.
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    QList<DownloadThread *> running;
    for (int row : {2, 10, 20}) {
        auto *worker = new DownloadThread("http://127.0.0.1:1/x", row, h.download_dir(), 1);
        worker->start_time = now - 10;
        worker->file_size = 1000000;
        // The count differs from row to row, which helps to tell apart the texts of two running
        // rows if they are swapped.
        worker->total_downloaded = 100000 * (row + 1);
        h.window->threads().insert(row, worker);
        h.window->active_downloads().append(row);
        // The records at these even rows say "Error", so the status has to be set for them to
        // count as running.
        h.rows().set_row_status(row, "Downloading");
        running.append(worker);
    }
    h.window->refresh_progress();
    struct Shown {
        QString url, speed, left;
        int bar;
    };
    // Keyed by worker and not by row, since the row numbers are about to change.
    QMap<DownloadThread *, Shown> before;
    for (DownloadThread *worker : std::as_const(running)) {
        const int row = h.rows().row_of(worker);
        before[worker] = {h.url(row), h.cell(row, DownloadRows::COL_SPEED),
                          h.cell(row, DownloadRows::COL_TIMELEFT),
                          h.window->_progress_bars()[std::size_t(row)]->value()};
        // A row still showing "--" would make the later comparison pass without anything having
        // been carried along.
        QVERIFY(before[worker].speed != "--" && before[worker].left != "--");
    }

    if (inserted > 0) {
        std::vector<Json> records;
        for (int i = 0; i < inserted; ++i)
            records.push_back(record("http://h/new-" + std::to_string(i) + ".bin", "Completed"));
        h.rows().insert_all_at_top(std::move(records));
    }
    // The test calls no refresh between here and the checks and does not wait, so the texts have
    // to move with their rows and are not filled in again by the timer.
    if (!removed.isEmpty()) h.rows().remove_rows(QSet<int>(removed.begin(), removed.end()));
    QCOMPARE(table->rowCount(), 30 + inserted - int(removed.size()));

    QSet<int> running_rows;
    for (DownloadThread *worker : std::as_const(running)) {
        const int row = h.rows().row_of(worker);
        QVERIFY(row >= 0);
        running_rows.insert(row);
        const Shown &was = before[worker];
        QCOMPARE(h.url(row), was.url);
        QCOMPARE(h.cell(row, DownloadRows::COL_SPEED), was.speed);
        QCOMPARE(h.cell(row, DownloadRows::COL_TIMELEFT), was.left);
        QCOMPARE(h.cell(row, DownloadRows::COL_STATUS), QString("Downloading"));
        QCOMPARE(table->item(row, 1)->background().color(), QColor(255, 240, 200));
        QCOMPARE(h.window->_progress_bars()[std::size_t(row)]->value(), was.bar);
    }
    for (int row = 0; row < table->rowCount(); ++row) {
        if (running_rows.contains(row)) continue;
        const QString status = h.status(row);
        QCOMPARE(h.cell(row, DownloadRows::COL_STATUS), status);
        QCOMPARE(h.cell(row, DownloadRows::COL_SPEED), QString("--"));
        QCOMPARE(h.cell(row, DownloadRows::COL_TIMELEFT), QString("--"));
        QCOMPARE(table->item(row, 1)->background().color(),
                 status == "Completed" ? QColor(210, 245, 220) : QColor(255, 220, 220));
    }
    // Each worker leaves both the map and the active list before it is deleted, as the window
    // still exists and would otherwise keep a pointer to freed memory.
    for (DownloadThread *worker : std::as_const(running)) {
        h.window->threads().remove(h.rows().row_of(worker));
        h.window->active_downloads().removeAll(worker->row);
        delete worker;
    }
}

// Runs the built program with a link as its argument, waits until its history file holds one
// record, ends it and checks the record and the file on disk.
void TestRowActions::real_binary_downloads_a_command_line_link() {
    const QString link = server.file("cli-download.bin", 300000, 21);
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("appdata/Ferrowind"));
    QDir().mkpath(dir.filePath("dl"));
    Json s = Json::object();
    s["download_path"] = dir.filePath("dl").toStdString();
    save_settings(s, dir.filePath("appdata/Ferrowind/settings.json"));

    QProcess orvane;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // These variables lead the program's settings, history and home into the temporary folder, so
    // the settings written above are the ones it reads and the user's own stay untouched.
    env.insert("APPDATA", dir.filePath("appdata"));
    env.insert("HOME", dir.path());
    env.insert("USERPROFILE", dir.path()); // Windows' home
    env.insert("QT_QPA_PLATFORM", "offscreen");
    orvane.setProcessEnvironment(env);
    orvane.setProcessChannelMode(QProcess::MergedChannels); // shown when nothing is saved
    // A second instance on the fixed port would swallow the link; this test holds that lock.
    orvane.start(orvane_program, {link});
    QVERIFY(orvane.waitForStarted());
    const QString history_file = dir.filePath("appdata/Ferrowind/downloads.json");
    // Waits for the saved record and not for the file in the download folder. The status is
    // compared later without another wait, so the first record saved has to be that of the
    // finished download.
    const bool saved_one = QTest::qWaitFor(
        [&] { return QFile::exists(history_file) && load_history(history_file).size() == 1; }, 30000);
    // A program that saved nothing is ended first, so that its output can be read in full for the
    // failure message and no process stays behind.
    if (!saved_one) {
        orvane.kill();
        orvane.waitForFinished(5000);
    }
    QVERIFY2(saved_one, orvane.readAll().constData());
    // Read before the program is ended, so the checks see what it saved while running and not
    // something written on the way out.
    const Json saved = load_history(history_file);
    // On Windows terminate() asks the windows to close, which only hides Orvane.
    if (QSysInfo::productType() == QLatin1String("windows"))
        orvane.kill();
    else
        orvane.terminate();
    QVERIFY(orvane.waitForFinished(10000));

    const Json &r = saved[0];
    QCOMPARE(QString::fromStdString(r["status"].get<std::string>()), QString("Completed"));
    QCOMPARE(r["size"].get<std::int64_t>(), std::int64_t(300000));
    QCOMPARE(QString::fromStdString(r["filepath"].get<std::string>()),
             QDir::toNativeSeparators(dir.filePath("dl/cli-download.bin")));
    QVERIFY(r.contains("duration"));
    QCOMPARE(sha256_of_file(dir.filePath("dl/cli-download.bin")),
             sha256_of_file(QDir(server.docroot()).filePath("cli-download.bin")));
}

// A segmented download deleted while it runs, or while it is paused: its part
// files and its lock go with it.
void TestRowActions::a_deleted_download_leaves_no_part_files_data() {
    QTest::addColumn<bool>("paused");
    QTest::newRow("running") << false;
    QTest::newRow("paused") << true;
}

void TestRowActions::a_deleted_download_leaves_no_part_files() {
    QFETCH(bool, paused);
    WindowHarness h;
    h.open(3, 4);
    h.window->add_download_to_queue(server.file("slow-parts.bin", 2000000, 31));
    // The list is compared as a whole: one lock and four parts, one for each segment, and no
    // finished file yet. Deleting earlier could miss parts that are still to be created.
    QTRY_COMPARE_WITH_TIMEOUT(
        folder_entries(h.download_dir()),
        (QStringList{"slow-parts.bin.orvane-lock", "slow-parts.bin.part0", "slow-parts.bin.part1",
                     "slow-parts.bin.part2", "slow-parts.bin.part3"}),
        10000);
    QPointer<DownloadWorker> worker = h.window->threads().value(0);
    if (paused) h.window->toggle_pause(0);
    h.rows().remove_rows({0});
    // The worker ends in its own time after the removal, so its destruction is waited for. The
    // folder is then checked at once, which means that the files must be gone before the worker
    // object is.
    QTRY_VERIFY_WITH_TIMEOUT(worker.isNull(), 5000);
    QCOMPARE(folder_entries(h.download_dir()), QStringList{});
}

// The real program quit (as by the tray's Quit, here its signal) while two
// segmented downloads run: nothing of theirs stays in the download folder, and
// the history keeps them as they were.
void TestRowActions::a_quit_leaves_no_part_files_of_running_downloads() {
    if (signal_number(UnixSignal::term) == 0) QSKIP("quit by a signal: no Unix signals on this system");
    const QString first = server.file("slow-quit-1.bin", 2000000, 32);
    const QString second = server.file("slow-quit-2.bin", 2000000, 33);
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("appdata/Ferrowind"));
    const QString dl = dir.filePath("dl");
    QDir().mkpath(dl);
    Json s = Json::object();
    s["download_path"] = dl.toStdString();
    // Four segments per download is what the waits for four part files below depend on.
    s["num_threads"] = 4;
    save_settings(s, dir.filePath("appdata/Ferrowind/settings.json"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("APPDATA", dir.filePath("appdata"));
    env.insert("HOME", dir.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess orvane, handoff;
    orvane.setProcessEnvironment(env);
    // Both processes need the same environment, since the second is to find the first and leave
    // its link there.
    handoff.setProcessEnvironment(env);
    orvane.start(QStringLiteral(ORVANE_BIN_DIR "/orvane"), {first});
    QVERIFY(orvane.waitForStarted());
    // The second link is handed over once the first Orvane listens.
    QTRY_VERIFY_WITH_TIMEOUT(folder_entries(dl).filter("slow-quit-1.bin.part").size() == 4, 20000);
    handoff.start(QStringLiteral(ORVANE_BIN_DIR "/orvane"), {second});
    QVERIFY(handoff.waitForFinished(10000));
    // The second process must pass its link on and exit cleanly by itself. The new part files
    // awaited next then come from the first process, in the same folder.
    QCOMPARE(handoff.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(folder_entries(dl).filter("slow-quit-2.bin.part").size() == 4, 20000);
    QCOMPARE(folder_entries(dl).filter(".orvane-lock").size(), 2);

    QVERIFY(send_signal(orvane.processId(), UnixSignal::term));
    QVERIFY(orvane.waitForFinished(10000));
    // A process killed by the signal would be reported as CrashExit, so NormalExit shows that the
    // program caught the signal and shut down by itself.
    QCOMPARE(orvane.exitStatus(), QProcess::NormalExit);
    // Checked without a wait: once the process has ended nothing is left to clean up, so the parts
    // and locks must be gone before it exits.
    QCOMPARE(folder_entries(dl), QStringList{});
    const Json saved = load_history(dir.filePath("appdata/Ferrowind/downloads.json"));
    QCOMPARE(saved.size(), std::size_t(2));
    for (const Json &r : saved) // running when it ended: "Error" at the next start
        QCOMPARE(QString::fromStdString(r["status"].get<std::string>()), QString("Error"));
}

// A folder where the file should be: every save fails until it goes.
void TestRowActions::a_history_that_cannot_be_saved_is_shown_once() {
    Json history = Json::array();
    for (int i = 0; i < 4; ++i)
        history.push_back(record("http://h/kept-" + std::to_string(i), "Completed"));
    WindowHarness h;
    h.open(1, 1, history);
    const QString file = h.window->download_history_file;
    const QString warning = "The download history could not be saved to:\n" + QDir::toNativeSeparators(file) +
                            "\n\nCheck that the file and its folder can be written; until then, the "
                            "downloads of this session will be missing at the next start.";
    // A failing QVERIFY in here leaves the lambda, not the test, so the checks after each call
    // have to notice that a deletion did not happen.
    auto delete_row = [&h] {
        h.window->delete_selected_rows(0);
        QMessageBox *ask = only_box();
        QVERIFY(ask);
        ask->button(QMessageBox::Yes)->click();
    };
    QVERIFY(QFile::remove(file));
    // A folder of the same name cannot be opened as a file, so saving fails on each system without
    // changing any permissions.
    QVERIFY(QDir().mkdir(file));

    // A completion, saved in the background, fails first: one warning.
    h.window->add_download_to_queue(server.file("unsaved.bin", 1000));
    QTRY_VERIFY_WITH_TIMEOUT(only_box() != nullptr, 10000);
    QMessageBox *box = only_box();
    QCOMPARE(box->windowTitle(), QString("History Not Saved"));
    QCOMPARE(box->text(), warning);
    QCOMPARE(box->icon(), QMessageBox::Warning);
    // Failing to save the history does not turn the finished download into a failed one.
    QCOMPARE(h.status(0), QString("Completed"));
    // Closed so that the next check for open boxes sees new ones and not this one.
    box->button(QMessageBox::Ok)->click();

    // Failing again says nothing more.
    delete_row();
    QVERIFY(WindowHarness::boxes().isEmpty());

    // A save that succeeds in between: the next failure is shown again.
    QVERIFY(QDir().rmdir(file));
    delete_row();
    QVERIFY(WindowHarness::boxes().isEmpty());
    // Four kept records and the added download make five, and two deletions leave three. The first
    // deletion could not be saved when it happened, so this save must write the whole list and not
    // just the latest change.
    QCOMPARE(load_history(file).size(), std::size_t(3));
    QVERIFY(QFile::remove(file));
    QVERIFY(QDir().mkdir(file));
    delete_row();
    QTRY_VERIFY_WITH_TIMEOUT(only_box() != nullptr, 5000);
    QCOMPARE(only_box()->text(), warning);
    only_box()->button(QMessageBox::Ok)->click();
    // The folder is removed while the window still exists, so a save made as the window closes is
    // not blocked by it.
    QVERIFY(QDir().rmdir(file));
}

// The class has Q_OBJECT in a .cpp file, so the moc output must be included here after the class;
// without it the slots would have no meta-object and the program would not link.
QTEST_MAIN(TestRowActions)
#include "test_row_actions.moc"
