// Queue, row lifecycle and notifications with real downloads from nginx.
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QtTest>
#include <fcntl.h>

#include "orvane/presentation/row_progress.h"
#include "tests/downloads/window_harness.h"
#include "tests/support/fault_server.h"
#include "tests/support/system_faults.h"

using namespace orvane;
using namespace orvane::test;

namespace {
// Runs a whole window through WindowHarness against local servers and checks rows, cells, message
// boxes and the history file. New links go on top, so the link added first has the highest row,
// and box texts count rows from 1 where the code counts from 0. Workers and background saves
// report through the event loop, hence the QTRY waits; a plain QCOMPARE right after a call checks
// what must hold before the loop runs again. Some tests call the rows' own methods with no worker
// behind them, to fix the order of events exactly.
QPushButton *button_with_text(QMessageBox *box, const QString &text) {
    for (QAbstractButton *b : box->buttons())
        if (b->text() == text) return qobject_cast<QPushButton *>(b);
    return nullptr;
}
// Counts the history saves: each makes a temporary file of a name of its own
// beside the file (the system merges repeated events of one name).
struct SaveCounter {
    CreationCounter created;
    explicit SaveCounter(const QString &folder)
        : created(folder, "downloads.json.") {}
    int saves() { return created.count(); }
};

// Watches the table: every time a row's Status cell turns "Completed", the
// history file must already hold that record as "Completed".
struct CompletedObserver {
    QStringList seen;
    QStringList missing_from_file;
    // The slot runs inside the emission, before the code that changed the cell goes on, so the
    // file is read as it stood at the moment the row was shown as completed. With the window as
    // context, the connection ends with it.
    CompletedObserver(WindowHarness &h) {
        QObject::connect(h.window->table->model(), &QAbstractItemModel::dataChanged, h.window.get(),
                         [this, &h](const QModelIndex &from, const QModelIndex &to) {
                             for (int r = from.row(); r <= to.row(); ++r) {
                                 // Later changes to the same row would report it again, so a name
                                 // counts once. Names are the key here: rows under observation
                                 // need different ones.
                                 if (h.cell(r, 3) != "Completed" || seen.contains(h.cell(r, 1))) continue;
                                 seen << h.cell(r, 1);
                                 // A record counts as found if name and status are in the same
                                 // record; one still saved as "Downloading" leaves the name in
                                 // missing_from_file.
                                 bool found = false;
                                 for (const Json &rec : load_history(h.window->download_history_file))
                                     found =
                                         found || (rec.value("filename", "") == h.cell(r, 1).toStdString() &&
                                                   rec.value("status", "") == "Completed");
                                 if (!found) missing_from_file << h.cell(r, 1);
                             }
                         });
    }
};
} // namespace

// The server and its files are shared by all the tests, so each test uses file names of its own;
// the windows are not shared.
class TestQueue : public QObject {
    Q_OBJECT
    SlowServer server;

private Q_SLOTS:
    // When this check fails, Qt Test runs none of the test functions, so they can rely on a
    // running server.
    void initTestCase() { QVERIFY2(server.start(), qPrintable(server.nginx.error())); }
    void limit_three_in_order_and_lowering_stops_nothing();
    void failure_frees_its_slot_when_its_box_closes();
    void failure_boxes_open_one_at_a_time_data();
    void failure_boxes_open_one_at_a_time();
    void a_burst_of_failures_gives_a_box_each_in_turn();
    void completion_reaches_the_row_after_shifts();
    void file_exists_answer_reaches_the_asking_worker();
    void file_exists_cancel_and_close_give_the_cancel_error_data();
    void file_exists_cancel_and_close_give_the_cancel_error();
    void progress_cells_during_a_run();
    void the_refresh_rests_while_no_download_runs();
    void notifications_follow_the_worker_not_the_number();
    void deleting_a_row_while_its_question_is_open();
    void unknown_size_shows_busy_bar_then_full_data();
    void unknown_size_shows_busy_bar_then_full();
    void completions_during_a_save_go_into_the_next_data();
    void completions_during_a_save_go_into_the_next();
    void saves_of_a_long_history_write_the_file_of_the_list();
    void sigkill_during_a_burst_loses_no_shown_completion_data();
    void sigkill_during_a_burst_loses_no_shown_completion();
};

void TestQueue::limit_three_in_order_and_lowering_stops_nothing() {
    const QString a = server.file("fast-a.bin", 20000);
    const QString b = server.file("slow-b.bin", 2000000);
    const QString c = server.file("slow-c.bin", 2000000);
    const QString d = server.file("slow-d.bin", 2000000);
    const QString e = server.file("slow-e.bin", 2000000);
    WindowHarness h;
    h.open(3);
    // Added in the order a to e, they end up with e in row 0, d in 1, c in 2, b in 3 and a in 4.
    for (const QString &u : {a, b, c, d, e})
        h.window->add_download_to_queue(u);

    // Newest on top, oldest started first.
    QCOMPARE(h.url(0), e);
    QCOMPARE(h.active_urls(), (QStringList{a, b, c}));
    QCOMPARE(h.status(0), QString("Queued"));
    QCOMPARE(h.status(1), QString("Queued"));
    QCOMPARE(h.cell(0, 3), QString("Queued"));

    // File a is a hundredth of the size of the others, so it ends first. Its slot must go to d in
    // row 1, which has waited longer than e in row 0.
    QTRY_COMPARE_WITH_TIMEOUT(h.status(4), QString("Completed"), 15000);
    QCOMPARE(h.active_urls(), (QStringList{b, c, d}));
    QCOMPARE(h.status(0), QString("Queued"));
    QTRY_COMPARE_WITH_TIMEOUT(h.status(1), QString("Downloading"), 10000);

    // The limit is changed behind the window's back, so check_queue() is called to make it act on
    // the new value. With three running and a limit of 1, it must neither stop one nor start e.
    h.window->settings["concurrent_downloads"] = 1;
    h.window->check_queue();
    QCOMPARE(h.active_urls(), (QStringList{b, c, d}));
    QCOMPARE(h.status(0), QString("Queued"));
    QCOMPARE(h.status(3), QString("Downloading"));
    QVERIFY(h.window->_status_bar_label->text().contains(QString::fromUtf8("⬇  3 downloading")));

    // The completed row is complete in the file too.
    const Json saved = load_history(h.window->download_history_file);
    // The file keeps the order of the list, so record 4 is row 4, file a.
    QCOMPARE(QString::fromStdString(saved[4]["status"].get<std::string>()), QString("Completed"));
    QCOMPARE(saved[4]["size"].get<std::int64_t>(), std::int64_t(20000));
    // The system's own separators, as the file was opened.
    QCOMPARE(QString::fromStdString(saved[4]["filepath"].get<std::string>()),
             QDir::toNativeSeparators(QDir(h.download_dir()).filePath("fast-a.bin")));
    // Just the presence is checked, as the value depends on the run.
    QVERIFY(saved[4].contains("duration"));
    QCOMPARE(sha256_of_file(QDir(h.download_dir()).filePath("fast-a.bin")),
             sha256_of_file(QDir(server.docroot()).filePath("fast-a.bin")));
}

void TestQueue::failure_frees_its_slot_when_its_box_closes() {
    const QString ok = server.file("fast-after-failure.bin", 1000);
    const QString missing = server.nginx.url("no-such-file.bin");
    WindowHarness h;
    h.open(1);
    // The failing link goes first, so it takes the single slot and stands in row 1 once the good
    // one is added above it. The box therefore names row 2.
    h.window->add_download_to_queue(missing);
    h.window->add_download_to_queue(ok);
    QTRY_COMPARE_WITH_TIMEOUT(h.boxes().size(), 1, 10000);
    QMessageBox *box = h.boxes().first();
    QCOMPARE(box->windowTitle(), QString("Download Error"));
    QVERIFY2(box->text().startsWith("An error occurred for item in row 2:\n"), qPrintable(box->text()));
    QVERIFY2(box->text().contains("404"), qPrintable(box->text()));
    QCOMPARE(h.status(1), QString("Error"));
    QCOMPARE(h.cell(1, 3), QString("Error"));
    // The failed download is no longer active, yet the next one still waits: the open box is what
    // holds the queue back.
    QCOMPARE(h.window->active_downloads().size(), 0);
    QCOMPARE(h.status(0), QString("Queued"));
    // Saved as failed before the user even closes the box.
    QCOMPARE(
        QString::fromStdString(load_history(h.window->download_history_file)[1]["status"].get<std::string>()),
        QString("Error"));

    // Closing the box is what lets the waiting download start; without this click row 0 would stay
    // "Queued".
    box->button(QMessageBox::Ok)->click();
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Completed"), 10000);
    QVERIFY(!QFile::exists(QDir(h.download_dir()).filePath("no-such-file.bin")));
}

void TestQueue::failure_boxes_open_one_at_a_time_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("each closed in turn") << "ok";
    QTest::newRow("all dismissed from the first") << "dismiss all";
    QTest::newRow("a waiting failure's row deleted") << "delete";
    QTest::newRow("escape closes one, not all") << "escape";
}

// Three failures: one box at a time, in the order they came, each with its
// row as it stands when it opens; the open box counts the others and can
// close them all. Every reason stays with its row.
void TestQueue::failure_boxes_open_one_at_a_time() {
    QFETCH(QString, how);
    Json history = Json::array();
    for (int i = 0; i < 6; ++i)
        history.push_back(record("http://h/f" + std::to_string(i) + ".bin", "Completed"));
    WindowHarness h;
    h.open(3, 1, history);
    // The rows move later in the test, so each failure is remembered by its URL and looked up
    // again at the end.
    const QString first = h.url(1), second = h.url(3), third = h.url(5);
    // Reported straight to the rows, without workers, so the order of the failures is certain.
    // Rows 1, 3 and 5 appear in the boxes as 2, 4 and 6 until rows move.
    h.rows().download_error(1, "first reason");
    h.rows().download_error(3, "second reason");
    h.rows().download_error(5, "third reason");
    QTRY_VERIFY_WITH_TIMEOUT(only_box(), 10000);
    QMessageBox *box = only_box();
    QCOMPARE(box->text(), QString("An error occurred for item in row 2:\nfirst reason"));
    QTRY_COMPARE_WITH_TIMEOUT(box->informativeText(), QString("2 more download error(s) waiting."), 10000);
    QAbstractButton *all = button_with_text(box, "Dismiss All");
    QVERIFY(all && all->isVisible());
    // Rows move while the others wait: two new ones on top.
    h.rows().insert_all_at_top(
        {record("http://h/new-a.bin", "Completed"), record("http://h/new-b.bin", "Completed")});
    // The two new rows moved the failures from 1, 3 and 5 to 3, 5 and 7, so index 5 is the second
    // one. Its waiting box must go with it.
    if (how == "delete") h.rows().remove_rows({5}); // the second failure's row, now row 6
    if (how == "dismiss all") {
        all->click();
        QTRY_VERIFY(!h.rows().failure_box());
        // Dismissing empties the list of waiting failures as well as closing the box, so no
        // further box may open.
        QCOMPARE(h.rows().failures_waiting(), 0);
        QVERIFY(h.boxes().isEmpty());
    } else {
        // Escape has to do the same as OK here and close one box, leaving the others to follow.
        if (how == "escape")
            QTest::keyClick(box, Qt::Key_Escape);
        else
            box->button(QMessageBox::Ok)->click();
        // Texts use the rows as they are when the box opens. The second failure is at index 5,
        // shown as row 6. The third is at index 7, shown as row 8, or at index 6, shown as row 7,
        // when the row above it was deleted.
        QStringList expected;
        if (how != "delete") expected << "An error occurred for item in row 6:\nsecond reason";
        expected
            << QString("An error occurred for item in row %1:\nthird reason").arg(how == "delete" ? 7 : 8);
        for (const QString &text : expected) {
            // Comparing with the box just closed makes sure the wait ends on a new box and not on
            // the old one.
            QTRY_VERIFY_WITH_TIMEOUT(only_box() && only_box() != box, 5000);
            box = only_box();
            QCOMPARE(box->text(), text);
            // The last box has nothing left to count or dismiss, so its extra text is empty and
            // "Dismiss All" is hidden. In the "delete" case the first box of this loop is already
            // the last.
            const bool last = text == expected.last();
            QCOMPARE(box->informativeText(), last ? QString() : QString("1 more download error(s) waiting."));
            QCOMPARE(button_with_text(box, "Dismiss All")->isVisible(), !last);
            box->button(QMessageBox::Ok)->click();
        }
        QTRY_VERIFY(!h.rows().failure_box());
        QVERIFY(h.boxes().isEmpty());
    }
    // Dismissing or closing a box must not lose the failure itself: status and reason stay with
    // the row. In the "delete" case no row has the second URL, so nothing is compared for it.
    for (const auto &[url, reason] :
         {std::pair{first, "first reason"}, {second, "second reason"}, {third, "third reason"}}) {
        for (int r = 0; r < int(h.window->downloads.size()); ++r)
            if (h.url(r) == url) {
                QCOMPARE(h.status(r), QString("Error"));
                QCOMPARE(h.rows().error_text(r), QString(reason));
            }
    }
}

// Real failures, more than the slots: a box each, one open at a time, and
// each close lets the next waiting download start.
void TestQueue::a_burst_of_failures_gives_a_box_each_in_turn() {
    WindowHarness h;
    h.open(3);
    const int links = 9;
    for (int i = 0; i < links; ++i)
        h.window->add_download_to_queue(server.nginx.url(QString("missing-%1.bin").arg(i)));
    QSet<QString> shown;
    for (int i = 0; i < links; ++i) {
        // The links are all added before the first wait, so rows no longer move and each box text
        // has a row number of its own. A text seen before means the old box is still there, and
        // the wait goes on.
        QTRY_VERIFY_WITH_TIMEOUT(h.boxes().size() == 1 && !shown.contains(h.boxes().first()->text()), 10000);
        QMessageBox *box = h.boxes().first();
        QVERIFY2(box->text().contains("404"), qPrintable(box->text()));
        shown << box->text();
        // Others may have failed meanwhile: never a second box.
        QCOMPARE(h.boxes().size(), 1);
        // Nine links share three slots, so the later ones can start only as these clicks free the
        // slots.
        box->button(QMessageBox::Ok)->click();
    }
    QTRY_VERIFY_WITH_TIMEOUT(!h.rows().failure_box(), 5000);
    QCOMPARE(shown.size(), links);
    for (int r = 0; r < links; ++r) {
        QCOMPARE(h.status(r), QString("Error"));
        QVERIFY(h.rows().error_text(r).contains("404"));
    }
}

// A refresh with no download in a slot changes nothing: its timer rests then,
// and starts again when one takes a slot.
void TestQueue::the_refresh_rests_while_no_download_runs() {
    WindowHarness h;
    h.open(1);
    // The timer may still be running just after the window opens, so the test waits for it to rest
    // before it adds a link.
    QTRY_VERIFY_WITH_TIMEOUT(!h.window->progress_timer->isActive(), 5000);
    h.window->add_download_to_queue(server.file("slow-refresh.bin", 80000));
    // Checked without a wait: the timer has to be started within the call that gives the download
    // its slot.
    QVERIFY(h.window->progress_timer->isActive());
    QCOMPARE(h.window->progress_timer->interval(), 200);
    // A speed in place of "--" shows that the restarted timer really refreshes the cells.
    QTRY_VERIFY_WITH_TIMEOUT(h.cell(0, DownloadRows::COL_SPEED) != "--", 10000);
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Completed"), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!h.window->progress_timer->isActive(), 5000);
}

void TestQueue::completion_reaches_the_row_after_shifts() {
    const QString running = server.file("slow-shift.bin", 120000);
    WindowHarness h;
    h.open(1);
    h.window->add_download_to_queue(running);
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Downloading"), 10000);
    // Four more on top while it runs; with the limit 1 they wait.
    for (int i = 0; i < 4; ++i)
        h.window->add_download_to_queue(server.nginx.url(QString("queued-%1.bin").arg(i)));
    QCOMPARE(h.url(4), running);
    QCOMPARE(h.window->active_downloads(), QList<int>{4});
    // The row is kept both as the key in threads() and inside the worker. Both must move together,
    // or a later report would reach another download's row.
    QCOMPARE(h.window->threads().value(4)->row.load(), 4);

    // Before this the rows from the top are queued-3, queued-2, queued-1, queued-0 and the running
    // one. Removing 1 and 3 leaves queued-3, queued-1 and the running one, which moves from 4 to
    // 2.
    h.rows().remove_rows({1, 3});
    QCOMPARE(h.window->downloads.size(), std::size_t(3));
    QCOMPARE(h.url(2), running);
    QCOMPARE(h.window->active_downloads(), QList<int>{2});
    QCOMPARE(h.window->threads().value(2)->row.load(), 2);
    QCOMPARE(h.cell(2, 3), QString("Downloading"));
    QCOMPARE(h.window->download_queue().size(), 2);
    // The queue holds row numbers, oldest first, and they are renumbered too: queued-1 now has row
    // 1 and starts before queued-3 in row 0.
    QCOMPARE(h.window->download_queue().at(0).first, 1);
    QCOMPARE(h.window->download_queue().at(1).first, 0);

    // The worker started when its row was 0, so its completion arrives in row 2 only if the
    // renumbering reached it.
    QTRY_COMPARE_WITH_TIMEOUT(h.status(2), QString("Completed"), 20000);
    QCOMPARE(h.cell(2, 1), QString("slow-shift.bin"));
    QCOMPARE(h.window->_progress_bars()[2]->value(), 100);
    QCOMPARE(h.cell(2, 5), QString("--"));
    QVERIFY(h.cell(2, 7) != "--");
    // The queue then moves on: the older of the two waiting rows starts (and fails: 404).
    QTRY_COMPARE_WITH_TIMEOUT(h.status(1), QString("Error"), 10000);
    QCOMPARE(h.status(0), QString("Queued"));
    // The box opens once the background save holds the row's Error.
    QTRY_COMPARE_WITH_TIMEOUT(h.boxes().size(), 1, 10000);
    QVERIFY(h.boxes().first()->text().contains("row 2:"));
}

void TestQueue::file_exists_answer_reaches_the_asking_worker() {
    const QString link = server.file("exists.zip", 30000, 7);
    WindowHarness h;
    h.open(1);
    // A file of 10 bytes takes the name first. The server's file has 30000, so the size tells at
    // the end whether the old one was touched.
    write_random_file(QDir(h.download_dir()).filePath("exists.zip"), 10, 99);
    h.window->add_download_to_queue(link);
    QTRY_COMPARE_WITH_TIMEOUT(h.boxes().size(), 1, 10000);
    QMessageBox *box = h.boxes().first();
    QCOMPARE(box->windowTitle(), QString("File Exists"));
    QCOMPARE(box->text(), QString("The file 'exists.zip' already exists in the download folder."));
    QCOMPARE(box->informativeText(), QString("What would you like to do?"));
    QCOMPARE(box->icon(), QMessageBox::NoIcon);
    QStringList texts;
    for (QAbstractButton *b : box->buttons())
        texts << b->text();
    QCOMPARE(texts.size(), 3);
    // The roles decide how the platform arranges the buttons, so they are checked along with the
    // texts.
    QCOMPARE(box->buttonRole(button_with_text(box, "Overwrite")), QMessageBox::DestructiveRole);
    QCOMPARE(box->buttonRole(button_with_text(box, "Rename")), QMessageBox::AcceptRole);
    QCOMPARE(box->buttonRole(button_with_text(box, "Cancel")), QMessageBox::RejectRole);

    // Rows move while the question is open.
    h.window->add_download_to_queue(server.nginx.url("later-1.bin"));
    h.window->add_download_to_queue(server.nginx.url("later-2.bin"));
    QCOMPARE(h.url(2), link);
    // The asking download has moved from row 0 to row 2 since the box opened, so the answer must
    // follow the worker and not the old row number.
    button_with_text(box, "Rename")->click();
    QTRY_COMPARE_WITH_TIMEOUT(h.status(2), QString("Completed"), 10000);
    QCOMPARE(h.cell(2, 1), QString("exists (1).zip"));
    QCOMPARE(sha256_of_file(QDir(h.download_dir()).filePath("exists (1).zip")),
             sha256_of_file(QDir(server.docroot()).filePath("exists.zip")));
    QCOMPARE(QFileInfo(QDir(h.download_dir()).filePath("exists.zip")).size(), qint64(10));
}

void TestQueue::file_exists_cancel_and_close_give_the_cancel_error_data() {
    QTest::addColumn<bool>("close_window");
    QTest::newRow("Cancel button") << false;
    QTest::newRow("box closed") << true;
}

void TestQueue::file_exists_cancel_and_close_give_the_cancel_error() {
    QFETCH(bool, close_window);
    const QString link = server.file("kept.bin", 5000);
    WindowHarness h;
    h.open(1);
    write_random_file(QDir(h.download_dir()).filePath("kept.bin"), 10, 5);
    h.window->add_download_to_queue(link);
    QTRY_COMPARE_WITH_TIMEOUT(h.boxes().size(), 1, 10000);
    QMessageBox *box = h.boxes().first();
    // Closing the box without choosing a button must count as "Cancel"; otherwise the worker would
    // go on waiting for an answer.
    if (close_window)
        box->close();
    else
        button_with_text(box, "Cancel")->click();
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Error"), 10000);
    // The question has closed by now, so the one box left is the error box, which names row 1 for
    // index 0.
    QTRY_COMPARE_WITH_TIMEOUT(h.boxes().size(), 1, 5000);
    QCOMPARE(h.boxes().first()->text(),
             QString("An error occurred for item in row 1:\nDownload cancelled by user."));
    QCOMPARE(QFileInfo(QDir(h.download_dir()).filePath("kept.bin")).size(), qint64(10));
}

void TestQueue::notifications_follow_the_worker_not_the_number() {
    WindowHarness h;
    h.open(1);
    h.window->add_download_to_queue(server.file("slow-notify.bin", 2000000));
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Downloading"), 10000);
    // The worker is held directly so that the test can emit its signals itself, with row numbers
    // that no longer fit.
    auto *worker = qobject_cast<DownloadThread *>(h.window->threads().value(0));
    h.window->add_download_to_queue(server.nginx.url("other.bin"));
    h.window->add_download_to_queue(server.nginx.url("another.bin"));

    // A notification carrying the stale row 0 lands on the worker's row, now 2.
    Q_EMIT worker->file_exists(0, "x");
    QTRY_COMPARE_WITH_TIMEOUT(h.boxes().size(), 1, 5000);
    h.boxes().first()->done(0);
    QCOMPARE(h.status(0), QString("Queued"));

    // Once its row is gone, nothing it says changes anything.
    const Json before = h.window->downloads;
    const QList<int> active_before = h.window->active_downloads();
    h.rows().remove_rows({2});
    const Json after_delete = h.window->downloads;
    // Rows 0 and 1 still exist and belong to other downloads, so a handler that trusted the number
    // would change the wrong row. The signals follow the deletion without a wait, because the
    // worker object may be destroyed once the event loop runs.
    Q_EMIT worker->error(2, "late failure");
    Q_EMIT worker->finished(0, "late.bin", 5);
    Q_EMIT worker->started(1);
    Q_EMIT worker->file_exists(0, "late.bin");
    QCOMPARE(QString::fromStdString(h.window->downloads.dump()), QString::fromStdString(after_delete.dump()));
    QCOMPARE(h.boxes().size(), 0);
    QCOMPARE(h.cell(0, 3), QString("Queued"));
    QVERIFY(before.size() == after_delete.size() + 1);
    QVERIFY(active_before.size() == 1);
}

void TestQueue::deleting_a_row_while_its_question_is_open() {
    const QString link = server.file("asked.bin", 5000);
    WindowHarness h;
    h.open(1);
    write_random_file(QDir(h.download_dir()).filePath("asked.bin"), 10, 3);
    h.window->add_download_to_queue(link);
    QTRY_COMPARE_WITH_TIMEOUT(h.boxes().size(), 1, 10000);
    QMessageBox *box = h.boxes().first();
    // A QPointer turns null when its object is destroyed, which is how the test sees the worker
    // end after its row is gone.
    QPointer<DownloadThread> worker = qobject_cast<DownloadThread *>(h.window->threads().value(0));
    h.rows().remove_rows({0});
    // The worker ends without a word; the late answer goes nowhere.
    QTRY_VERIFY_WITH_TIMEOUT(worker.isNull(), 5000);
    // The box outlives the row it asked about. Even "Overwrite" must now leave the file of 10
    // bytes as it is.
    button_with_text(box, "Overwrite")->click();
    QCOMPARE(h.window->downloads.size(), std::size_t(0));
    QCOMPARE(h.boxes().size(), 0);
    QCOMPARE(QFileInfo(QDir(h.download_dir()).filePath("asked.bin")).size(), qint64(10));
}

void TestQueue::progress_cells_during_a_run() {
    const QString link = server.file("slow-progress.bin", 200000);
    WindowHarness h;
    h.open(1);
    h.window->add_download_to_queue(link);
    QTRY_VERIFY_WITH_TIMEOUT(h.cell(0, 5).endsWith("KB/s") || h.cell(0, 5).endsWith("B/s"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(h.cell(0, 6).endsWith("s") && h.cell(0, 6) != "--", 10000);
    QTRY_VERIFY_WITH_TIMEOUT(h.window->_progress_bars()[0]->value() > 0, 10000);
    // A full bar is kept for a completed download, so a running one stops at 99.
    QVERIFY(h.window->_progress_bars()[0]->value() <= 99);
    // The size the server announced shows while it runs; the record has it only once completed.
    QCOMPARE(h.cell(0, 2), QString("0.19 MB"));
    // 200000 bytes divided by 1048576 give the 0.19 MB in the cell, while the record keeps 0 until
    // the download completes.
    QCOMPARE(h.window->downloads[0]["size"].get<int>(), 0);
    const QString line = h.window->_status_bar_label->text();
    QVERIFY2(line.startsWith(QString::fromUtf8("  ⬇  1 downloading   |   Total 1 items   |   Speed: ")),
             qPrintable(line));
    QVERIFY2(line.endsWith(" KB/s"), qPrintable(line));
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Completed"), 20000);
    QCOMPARE(h.window->_progress_bars()[0]->value(), 100);
    // Speed and remaining time go back to "--" at the end, while the size stays and the status
    // line no longer gives a speed.
    QCOMPARE(h.cell(0, 5), QString("--"));
    QCOMPARE(h.cell(0, 6), QString("--"));
    QCOMPARE(h.cell(0, 2), QString("0.19 MB"));
    QCOMPARE(h.window->_status_bar_label->text(), QString::fromUtf8("  ✓  1 completed   |   Total 1 items"));
}

void TestQueue::unknown_size_shows_busy_bar_then_full_data() {
    QTest::addColumn<bool>("fails"); // the server stalls for good instead of ending
    QTest::newRow("completes: a full bar") << false;
    QTest::newRow("fails: a still bar") << true;
}

void TestQueue::unknown_size_shows_busy_bar_then_full() {
    QFETCH(bool, fails);
    // No Content-Length: one stream of unknown size, which pauses before it ends.
    FaultServer plain;
    QVERIFY(plain.start([fails](const FaultRequest &request) {
        FaultReply reply(200);
        reply.auto_content_length = false;
        // Without this the reply would announce its length, and the bar would have a percentage to
        // show. It applies to requests other than GET as well.
        if (request.method == "GET") {
            reply.body = std::string(60000, 'x');
            // The cut is at the full length of the body, so all 60000 bytes go out before the
            // pause: enough to fill the speed cell while the download is still open.
            reply.cut_after = 60000;
            reply.stall_ms = fails ? -1 : 1500;
        }
        return reply;
    }));
    // The shorter limits make the stalled transfer fail within the wait below. They are set for
    // the whole process and not for one window, so they are put back as soon as the row shows its
    // error.
    if (fails) set_time_outs({2, 2});
    WindowHarness h;
    h.open(1);
    h.window->add_download_to_queue(plain.url("nosize.bin"));
    QTRY_VERIFY_WITH_TIMEOUT(h.cell(0, 5) != "--", 10000);
    // A maximum of 0 is how a progress bar shows that it is busy without a known end.
    QCOMPARE(h.window->_progress_bars()[0]->maximum(), 0);
    QCOMPARE(h.cell(0, 6), QString("--"));
    QCOMPARE(h.cell(0, 2), QString("0.00 MB")); // nothing announced
    if (fails) {
        QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Error"), 15000);
        set_time_outs({});
        // Ended: no busy indicator sweeping on until the next start.
        QVERIFY(!h.window->_progress_bars()[0]->isBusy());
        plain.stop();
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Completed"), 15000);
    QCOMPARE(h.window->_progress_bars()[0]->maximum(), 100);
    QCOMPARE(h.window->_progress_bars()[0]->value(), 100);
    QCOMPARE(QFileInfo(QDir(h.download_dir()).filePath("nosize.bin")).size(), qint64(60000));
}

void TestQueue::completions_during_a_save_go_into_the_next_data() {
    QTest::addColumn<bool>("save_at_once");
    QTest::newRow("in the background") << false;
    QTest::newRow("a save at once (quit, delete) takes them all") << true;
}

// Ten completions in one turn of the event loop: the first starts a save, the
// nine that arrive while it is in flight go together into the next.
void TestQueue::completions_during_a_save_go_into_the_next() {
    QFETCH(bool, save_at_once);
    Json history = Json::array();
    for (int i = 0; i < 3000; ++i)
        history.push_back({{"url", "http://old/" + std::to_string(i)},
                           {"filename", "old" + std::to_string(i)},
                           {"status", "Completed"}});
    WindowHarness h;
    h.open(3, 1, history);
    // Counter and observer are created after the window has opened, so nothing saved or shown
    // while opening is counted.
    SaveCounter counter(QFileInfo(h.window->download_history_file).absolutePath());
    CompletedObserver observer(h);
    // Each goes in at the top, so row 0 has the URL ending in 9. The names follow the row and not
    // the URL: row 0 becomes new0.bin.
    for (int i = 0; i < 10; ++i)
        h.rows().insert_at_top({{"url", "http://new/" + std::to_string(i)},
                                {"filename", "part"},
                                {"status", "Downloading"},
                                {"size", 0}});
    for (int r = 0; r < 10; ++r)
        h.rows().download_finished(r, QString("new%1.bin").arg(r), 1000 + r);
    // The event loop has not run since, so no row may say "Completed" yet: the name changes at
    // once, the status waits until the file holds it.
    for (int r = 0; r < 10; ++r) {
        QCOMPARE(h.status(r), QString("Downloading"));
        QCOMPARE(h.cell(r, 3), QString("Downloading"));
        QCOMPARE(h.cell(r, 1), QString("new%1.bin").arg(r));
    }
    if (save_at_once) {
        // This save is finished when the call returns, so the cells are compared straight away,
        // without a wait.
        QVERIFY(h.window->save_history());
        for (int r = 0; r < 10; ++r)
            QCOMPARE(h.cell(r, 3), QString("Completed"));
    }
    for (int r = 0; r < 10; ++r)
        QTRY_COMPARE_WITH_TIMEOUT(h.cell(r, 3), QString("Completed"), 10000);
    QCOMPARE(observer.seen.size(), 10);
    QCOMPARE(observer.missing_from_file, QStringList());
    // Background: one save for the first, one for the other nine. At once:
    // the save at once, after the first background save if that had begun.
    QTRY_VERIFY_WITH_TIMEOUT(counter.saves() >= (save_at_once ? 1 : 2), 5000);
    // The upper limit is the point of the test: a save for each completion would make ten files.
    QVERIFY2(counter.saves() <= 2, qPrintable(QString::number(counter.saves())));

    const Json saved = load_history(h.window->download_history_file);
    QCOMPARE(saved.size(), std::size_t(3010));
    for (int r = 0; r < 10; ++r) {
        QCOMPARE(saved[std::size_t(r)]["status"].get<std::string>(), std::string("Completed"));
        QCOMPARE(saved[std::size_t(r)]["size"].get<int>(), 1000 + r);
        // Comparing the whole text of a record also catches a difference in fields the test does
        // not name.
        QCOMPARE(QString::fromStdString(saved[std::size_t(r)].dump()),
                 QString::fromStdString(h.window->downloads[std::size_t(r)].dump()));
    }
    // The ten new records moved the old ones down, so old2999 went from 2999 to 3009.
    QCOMPARE(saved[3009]["filename"].get<std::string>(), std::string("old2999"));
    QVERIFY(h.window->_status_bar_label->text().contains(QString::fromUtf8("✓  3010 ")));
}

// The first save of a long list makes every record's text (on several
// threads), later ones reuse them and the writer joins them: each file is the
// list's own text byte for byte.
void TestQueue::saves_of_a_long_history_write_the_file_of_the_list() {
    Json history = Json::array();
    // The é takes two bytes in UTF-8, so the comparison also covers text outside ASCII. Statuses
    // and sizes vary, so that a record's text in the wrong place would show.
    for (int i = 0; i < 12000; ++i)
        history.push_back({{"url", "http://old/" + std::to_string(i) + "/\u00e9"},
                           {"filename", "old" + std::to_string(i)},
                           {"status", i % 3 ? "Completed" : "Error"},
                           {"size", 1000LL * i}});
    WindowHarness h;
    h.open(3, 1, history);
    // A file that cannot be opened gives empty bytes, which fail the comparison with the list's
    // text.
    const auto file_bytes = [&] {
        QFile f(h.window->download_history_file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    QVERIFY(h.window->save_history());
    QCOMPARE(file_bytes(), QByteArray::fromStdString(to_file_text(h.window->downloads)));

    // One record changes and another is put above it, so the changed one moves from 7000 to 7001.
    // Reused texts must follow their records, and the text of the changed one has to be made anew.
    h.rows().set_row_status(7000, "Paused");
    h.rows().insert_at_top(
        {{"url", "http://new/1"}, {"filename", "part"}, {"status", "Downloading"}, {"size", 0}});
    h.rows().download_finished(0, "new1.bin", 77);
    // The cell turns "Completed" after the save that holds it, so the file can be read right after
    // this wait.
    QTRY_COMPARE_WITH_TIMEOUT(h.cell(0, 3), QString("Completed"), 10000);
    QCOMPARE(file_bytes(), QByteArray::fromStdString(to_file_text(h.window->downloads)));
    QCOMPARE(h.window->downloads[7001]["status"].get<std::string>(), std::string("Paused"));
}

void TestQueue::sigkill_during_a_burst_loses_no_shown_completion_data() {
    // The number of completions shown before the kill, out of 40 links; even 35 leaves some to
    // come, so the child is still at work.
    QTest::addColumn<int>("kill_after");
    QTest::newRow("after the first") << 1;
    QTest::newRow("in the middle") << 12;
    QTest::newRow("near the end") << 35;
}

// A real process, killed with SIGKILL while completions pour in: every row it
// showed as "Completed" is in the history file, and the file is whole JSON.
void TestQueue::sigkill_during_a_burst_loses_no_shown_completion() {
    QFETCH(int, kill_after);
    QTemporaryDir dir;
    const QString data = dir.filePath("appdata/Ferrowind");
    QDir().mkpath(data);
    QDir().mkpath(dir.filePath("dl"));
    Json settings = {{"download_path", dir.filePath("dl").toStdString()}, {"concurrent_downloads", 3}};
    // Settings and history must be on disk before the child starts, as it reads them when its
    // window opens.
    QVERIFY(save_settings(settings, data + "/settings.json"));
    Json history = Json::array();
    for (int i = 0; i < 5000; ++i)
        history.push_back({{"url", "http://old/" + std::to_string(i)},
                           {"filename", "old" + std::to_string(i)},
                           {"status", "Completed"}});
    QVERIFY(save_history(history, data + "/downloads.json"));
    QFile list(dir.filePath("links.txt"));
    QVERIFY(list.open(QIODevice::WriteOnly));
    for (int i = 0; i < 40; ++i)
        list.write(server.file(QString("burst-%1.bin").arg(i), 20000, std::uint32_t(i)).toUtf8() + "\n");
    list.close();

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // These variables point the child to the folders prepared above, so it finds this test's
    // settings and history and leaves the user's own alone.
    env.insert("APPDATA", dir.filePath("appdata"));
    env.insert("HOME", dir.path());
    env.insert("USERPROFILE", dir.path()); // Windows' home
    child.setProcessEnvironment(env);
    // Standard error goes straight through to the test's own output, so nothing but the child's
    // "completed" lines has to be parsed.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList shown;
    QByteArray pending;
    // A read may end in the middle of a line, so the rest stays in pending. From "completed
    // burst-1.bin\ncompl" it takes burst-1.bin and keeps "compl" for the next read. Everything
    // after the first space is the name, so names with spaces stay whole.
    const auto take_lines = [&] {
        pending += child.readAllStandardOutput();
        for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0; pending.remove(0, nl + 1))
            if (pending.startsWith("completed "))
                shown << QString::fromUtf8(pending.left(nl)).trimmed().section(' ', 1); // "\r\n" on Windows
    };
    connect(&child, &QProcess::readyReadStandardOutput, this, [&] {
        take_lines();
        // Several lines can arrive in one read, so the count may already be past kill_after; hence
        // the comparison with >= here and below.
        if (shown.size() >= kill_after && child.state() == QProcess::Running) child.kill();
    });
    child.start(BURST_CHILD, {list.fileName()});
    QVERIFY(child.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(child.state() == QProcess::NotRunning, 60000);
    // Proves that the kill ended the child. Had it returned by itself, even with an error code,
    // this would be a normal exit.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    // Lines written just before the kill may still be unread, and those rows were shown as
    // completed too, so they are taken in before the comparison.
    take_lines();
    QVERIFY(shown.size() >= kill_after);

    QFile file(data + "/downloads.json");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    Json saved;
    try {
        // A file cut off in the middle of a write would throw here and fail the test.
        saved = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const std::exception &e) {
        QFAIL(e.what());
    }
    QVERIFY(saved.is_array());
    // The old records must all have survived; how many of the 40 new ones are there depends on the
    // moment of the kill.
    QVERIFY(saved.size() >= 5000);
    QSet<QString> completed;
    for (const Json &record : saved)
        if (record.value("status", "") == "Completed")
            completed.insert(QString::fromStdString(record.value("filename", "")));
    // The check goes one way: the file may hold more completions than were shown, because it is
    // written before the cell changes, but never fewer.
    for (const QString &name : std::as_const(shown))
        QVERIFY2(completed.contains(name), qPrintable(name + " was shown Completed but is not in the file"));
}

QTEST_MAIN(TestQueue)
#include "test_queue.moc"
