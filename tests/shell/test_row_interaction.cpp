// The context menu, keys and tooltips of rows, driven through the window as a
// user would: events on the table's viewport, the popup menu, key presses.
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QHelpEvent>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QToolTip>
#include <QtTest>

#include "orvane/i18n/translations.h"
#include "orvane/intake/clipboard_monitor.h"
#include "orvane/presentation/table_delegates.h"
#include "orvane/video/dialog/video_format_dialog.h"
#include "tests/downloads/file_manager_stand_in.h"
#include "tests/downloads/window_harness.h"

using namespace orvane;
using namespace orvane::test;

namespace {

// The row is counted as the view shows it, which equals the record's row as long as no filter
// hides anything. The point is in the viewport's coordinates, where the mouse and help events of
// these tests are sent.
QPoint cell_center(DownloadTable *table, int row, int column) {
    return table->visualRect(table->model()->index(row, column)).center();
}
// The icons are parts of the cell in column 0, in the order pause 0, folder 1, retry 2, delete 3.
// Their places are computed from that cell's rectangle by the delegate itself, so the tests follow
// its layout instead of keeping pixel offsets of their own.
QPoint icon_center(DownloadTable *table, int row, int icon) {
    return ActionDelegate::_action_areas(table->visualRect(table->model()->index(row, 0)))[std::size_t(icon)]
        .center();
}

// What the tooltip at that point of the viewport says, as the user reads it.
QString tooltip_at(DownloadTable *table, const QPoint &pos) {
    // Tooltips are application-wide: isVisible() and text() below would take a tip left over from
    // an earlier call for the answer to this one.
    QToolTip::hideText();
    // A help event sent straight to the viewport asks for the tip at once, without moving the
    // pointer and waiting for the hover delay. No tip gives an empty string, which is what the
    // "none" cases expect.
    QHelpEvent event(QEvent::ToolTip, pos, table->viewport()->mapToGlobal(pos));
    QApplication::sendEvent(table->viewport(), &event);
    if (!QToolTip::isVisible()) return {};
    // The tip may be rich text. Passing it through a document turns escaped characters back into
    // what is read, so "&lt;b&gt;" comes out as "<b>", while a name wrongly taken as markup would
    // lose its tag and fail the comparison.
    QTextDocument shown;
    shown.setHtml(QToolTip::text());
    return shown.toPlainText();
}

// Right-clicks the row and returns its menu.
QMenu *open_menu(DownloadTable *table, int row) {
    // Column 1 holds the file name. A point in column 0 could lie on an icon.
    const QPoint pos = cell_center(table, row, 1);
    // sendEvent returns when the event has been handled, and the menu is looked for after that. It
    // therefore has to open without blocking: a menu that ran a loop of its own would keep this
    // call from returning.
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, table->viewport()->mapToGlobal(pos));
    QApplication::sendEvent(table->viewport(), &event);
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    return menu && menu->isVisible() ? menu : nullptr;
}

// Right-clicks the table below its last row and returns the menu.
QMenu *open_table_menu(DownloadTable *table) {
    // Four pixels above the lower edge, in the middle, is empty space while the rows are few. A
    // test that fills the view gets null here instead of some row's menu.
    const QPoint pos(table->viewport()->width() / 2, table->viewport()->height() - 4);
    if (table->indexAt(pos).isValid()) return nullptr; // rows fill the view
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, table->viewport()->mapToGlobal(pos));
    QApplication::sendEvent(table->viewport(), &event);
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    return menu && menu->isVisible() ? menu : nullptr;
}

// Exact comparison with the text as set, null when there is no such entry. The caller that reads
// isEnabled() from the result counts on the entry being in the menu.
QAction *entry(QMenu *menu, const QString &text) {
    for (QAction *a : menu->actions())
        if (a->text() == text) return a;
    return nullptr;
}

// Separators have no text that matters here and are left out, so expected lists name the entries
// alone, in menu order.
QStringList entries(QMenu *menu) {
    QStringList texts;
    for (QAction *a : menu->actions())
        if (!a->isSeparator()) texts << a->text();
    return texts;
}

// Clicks the entry where the menu draws it, so the choice takes the same path as a user's. True
// means that the click was sent, not that something happened: a disabled entry takes it without
// effect. If the text is missing, the menu is closed, as an open popup would catch the mouse
// events that follow.
bool choose(QMenu *menu, const QString &text) {
    for (QAction *a : menu->actions()) {
        if (a->text() != text) continue;
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
        return true;
    }
    menu->close();
    return false;
}

// Keys, focus and popups depend on the active window, so being shown is not enough; the tests go
// on once the window has become active.
void show_window(WindowHarness &h) {
    h.window->show();
    QApplication::setActiveWindow(h.window.get());
    QVERIFY(QTest::qWaitForWindowActive(h.window.get()));
}
} // namespace

// The server and the tools directory are shared by all tests of the run; windows, records and
// files are made anew inside each test. The first number given to WindowHarness::open decides how
// many downloads run at once: with 1, a single slow file keeps the slot taken and whatever is
// added after it stays queued, which many tests use to hold statuses still.
class TestRowInteraction : public QObject {
    Q_OBJECT
    SlowServer server;
    // Holds the script that stands in for the file manager and, next to it, the calls.log it
    // appends to: one line per argument, so one call can leave several lines.
    QTemporaryDir tools;

    // Returns the whole log, trimmed, or an empty string if nothing was written within ten
    // seconds. Suited to tests that make a single call; calls_up_to is for those that must show
    // that nothing else was called.
    QString folder_calls() {
        QFile log(tools.filePath("calls.log"));
        // The script runs as a process of its own, and its shell creates the log before printf
        // fills it. Waiting for the file alone could read it while still empty.
        if (!QTest::qWaitFor([&] { return log.exists() && log.size() > 0; }, 10000)) return {};
        if (!log.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(log.readAll()).trimmed();
    }

    // What the stand-in file manager was called with, after a last call to
    // `marker` that shows every earlier call has been made.
    QStringList calls_up_to(const QString &marker) {
        // A call that should not have happened cannot be waited for. The caller therefore makes
        // one more call whose line it knows and compares what came before it. The marker is part
        // of the result; if it never arrives, the lines read last are returned.
        QFile log(tools.filePath("calls.log"));
        QStringList lines;
        (void)QTest::qWaitFor( // a miss shows in the caller's comparison
            [&] {
                // Fails until the first call has created the log, which just means another round.
                // The file is read from the start and closed each time, since an open QFile cannot
                // be opened again and the log grows between rounds.
                if (!log.open(QIODevice::ReadOnly)) return false;
                lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
                log.close();
                return lines.contains(marker);
            },
            10000);
        return lines;
    }

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void same_operation_as_the_icon_data();
    void same_operation_as_the_icon();
    void menu_entries_follow_the_row_data();
    void menu_entries_follow_the_row();
    void menu_on_several_rows_retries_and_deletes_them_all();
    void copy_link_is_not_offered_back();
    void paste_data();
    void paste();
    void add_new_takes_a_copied_link_data();
    void add_new_takes_a_copied_link();
    void tooltips_data();
    void tooltips();
    void failure_text_stays_with_its_row_for_this_run();
    void open_file_data();
    void open_file();
    void a_program_asks_before_it_runs_data();
    void a_program_asks_before_it_runs();
    void double_click_on_an_icon_is_the_icon_alone();
    void pause_all_and_resume_all();
    void clear_completed_data();
    void clear_completed();
    void add_links_data();
    void add_links();
    void add_links_sends_video_links_to_the_format_choice();
};

void TestRowInteraction::initTestCase() {
    QVERIFY2(server.start("60k"), qPrintable(server.nginx.error()));
    // A stand-in file manager that records how it was called.
    QVERIFY(install_file_manager_stand_in(
        tools.path(), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/calls.log\"\n"));
}

// Runs after each test and each data row, failed ones included. The language is global and most
// texts are compared in English. A log left behind would satisfy the next test's wait with old
// calls. A menu still open because a check ended the test early would swallow the next test's
// clicks.
void TestRowInteraction::cleanup() {
    set_current_language("en");
    QFile::remove(tools.filePath("calls.log"));
    if (QWidget *popup = QApplication::activePopupWidget()) popup->close();
}

// Every way to a command gives what its icon gives.
void TestRowInteraction::same_operation_as_the_icon_data() {
    QTest::addColumn<QString>("command"); // pause, folder, retry, delete
    QTest::addColumn<QString>("way");     // icon, menu, key
    // Four commands by two ways give eight rows, named like "retry by menu". The two keys follow
    // apart, as pause and retry have none here.
    for (const char *command : {"pause", "folder", "retry", "delete"})
        for (const char *way : {"icon", "menu"})
            QTest::newRow(qPrintable(QString("%1 by %2").arg(command, way))) << command << way;
    QTest::newRow("folder by Enter") << "folder"
                                     << "key";
    QTest::newRow("delete by the Delete key") << "delete"
                                              << "key";
}

// The same outcome is checked whichever way led to it: the way decides only how the command is
// given, and the checks at the end look at the command alone.
void TestRowInteraction::same_operation_as_the_icon() {
    QFETCH(QString, command);
    QFETCH(QString, way);
    QTemporaryDir kept;
    const QString file = kept.filePath("report.pdf");
    write_random_file(file, 10);
    // Only a running download can be paused, so that command goes to row 0. The others go to row
    // 1, the completed file.
    const bool pause = command == "pause";
    // Rows: 0 a running download that holds the one slot, 1 a completed
    // file, 2 another row.
    WindowHarness h;
    // The two records start as rows 0 and 1. The download added below comes on top and moves them
    // to 1 and 2.
    h.open(1, 1,
           Json::array({record("http://127.0.0.1:1/report.pdf", "Completed", file.toStdString()),
                        record("http://127.0.0.1:1/other.zip", "Completed")}));
    show_window(h);
    DownloadTable *table = h.window->table;
    const int row = pause ? 0 : 1;
    h.window->add_download_to_queue(server.file("slow-menu.bin", 600000));
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Downloading"), 10000);
    // Counted after the slow download was added, so it is 3: a retry has to give 4 and a deletion
    // 2.
    const int rows_before = int(h.window->downloads.size());
    // The keys act on the current row, so it has to be set before Enter or Delete is pressed.
    table->setCurrentCell(row, 1);

    // One index serves both lists and the icons. "retry" is at 2, which picks the menu text
    // "Retry" and the third icon area; a changed order in one place has to be changed in the
    // others.
    const int icon = QStringList{"pause", "folder", "retry", "delete"}.indexOf(command);
    const QString entry = QStringList{"Pause", "Open Folder", "Retry", "Delete"}[icon];
    if (way == "icon") {
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, icon_center(table, row, icon));
    } else if (way == "menu") {
        QMenu *menu = open_menu(table, row);
        QVERIFY(menu);
        QVERIFY2(choose(menu, entry), qPrintable(entries(menu).join('|')));
    } else {
        // The data has keys for two commands only, so whatever is not "folder" here is "delete".
        QTest::keyClick(table, command == "folder" ? Qt::Key_Return : Qt::Key_Delete);
    }

    // The status and the text in column 3, the Status column, are set apart from each other, so
    // both are compared.
    if (pause) {
        QCOMPARE(h.status(0), QString("Paused"));
        QCOMPARE(h.cell(0, 3), QString("Paused"));
    } else if (command == "folder") {
        // The folder is opened by a process outside the test, hence the wait inside folder_calls.
        // The file exists on disk, so the expected call is the one for a file, not for a bare
        // folder.
        QCOMPARE(folder_calls(), file_manager_call_for_file(file));
    } else if (command == "retry") {
        // Retry leaves the old row as it is and adds a new one on top. The running download moves
        // to 1 and the completed record to 2; the new row stays queued because the slot is taken.
        QCOMPARE(int(h.window->downloads.size()), rows_before + 1);
        QCOMPARE(h.url(0), QString("http://127.0.0.1:1/report.pdf"));
        QCOMPARE(h.status(0), QString("Queued"));
        QCOMPARE(h.status(2), QString("Completed"));
    } else {
        // Nothing is removed before Yes is clicked. Afterwards other.zip moves up from row 2 to
        // row 1.
        QMessageBox *box = only_box();
        QVERIFY(box);
        QCOMPARE(box->text(), QString("Are you sure you want to delete 1 item(s)?"));
        box->button(QMessageBox::Yes)->click();
        QCOMPARE(int(h.window->downloads.size()), rows_before - 1);
        QCOMPARE(h.url(1), QString("http://127.0.0.1:1/other.zip"));
    }
}

void TestRowInteraction::menu_entries_follow_the_row_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<QStringList>("expected");
    // What a row offers with no running or paused transfer behind it. The other cases put Open
    // File in front or Pause or Resume before Delete.
    const QStringList ended{"Open Folder", "Copy Link", "Retry", "Delete"};
    QTest::newRow("completed: no pause") << "completed" << ended;
    QTest::newRow("completed, its file there: Open File first")
        << "with file" << QStringList{"Open File", "Open Folder", "Copy Link", "Retry", "Delete"};
    QTest::newRow("paused in the last run: the toggle does nothing") << "held" << ended;
    QTest::newRow("waiting in the queue") << "queued" << ended;
    QTest::newRow("running") << "running"
                             << QStringList{"Open Folder", "Copy Link", "Retry", "Pause", "Delete"};
    QTest::newRow("paused now") << "paused"
                                << QStringList{"Open Folder", "Copy Link", "Retry", "Resume", "Delete"};
}

// One window holds a row of each kind, and the data row picks one by name. The complete list is
// compared, so an entry too many fails as well as one missing.
void TestRowInteraction::menu_entries_follow_the_row() {
    QFETCH(QString, row);
    QFETCH(QStringList, expected);
    QTemporaryDir kept;
    const QString file = kept.filePath("kept.zip");
    write_random_file(file, 10);
    WindowHarness h;
    h.open(1, 1,
           Json::array({record("http://h/done.zip", "Completed"), record("http://h/held.zip", "Paused"),
                        record("http://h/kept.zip", "Completed", file.toStdString())}));
    show_window(h);
    // The order matters: the first one added takes the slot and runs, the second one comes on top
    // of it and waits. The server never has to deliver waits.bin, since the slot stays taken.
    h.window->add_download_to_queue(server.file("slow-entries.bin", 600000));
    h.window->add_download_to_queue(server.nginx.url("waits.bin"));
    // Rows: 0 queued, 1 running, 2 completed, 3 paused from the last run, 4 completed with its file.
    QTRY_COMPARE_WITH_TIMEOUT(h.status(1), QString("Downloading"), 10000);
    // Pausing through the menu gives a download that is paused in this run. The "Paused" record
    // from the history is another case, with no transfer to resume.
    if (row == "paused") {
        QMenu *menu = open_menu(h.window->table, 1);
        QVERIFY(menu && choose(menu, "Pause"));
        QCOMPARE(h.status(1), QString("Paused"));
    }
    // History positions plus the two rows added on top: the record with its file is the third, at
    // 2, and so ends up at 4. "running" and "paused" both mean row 1.
    const int index = row == "queued"      ? 0
                      : row == "completed" ? 2
                      : row == "held"      ? 3
                      : row == "with file" ? 4
                                           : 1;
    QMenu *menu = open_menu(h.window->table, index);
    QVERIFY(menu);
    // The table's own entries follow the row's.
    const QStringList table_entries{"Add Links…", "Pause All", "Resume All", "Clear Completed"};
    QCOMPARE(entries(menu), expected + table_entries);
    // The paused download has kept its slot, so Resume sets it running at once and no wait is
    // needed.
    if (row == "paused") {
        QVERIFY(choose(menu, "Resume"));
        QCOMPARE(h.status(1), QString("Downloading"));
    } else {
        menu->close();
    }
}

void TestRowInteraction::menu_on_several_rows_retries_and_deletes_them_all() {
    Json history = Json::array();
    // The names r0 to r4 tell the rows apart after they have moved; the running download pushes
    // them to rows 1 to 5.
    for (int i = 0; i < 5; ++i)
        history.push_back(record("http://127.0.0.1:1/r" + std::to_string(i), "Completed"));
    WindowHarness h;
    h.open(1, 1, history);
    show_window(h);
    // Holds the one slot, so that retried rows stay queued.
    h.window->add_download_to_queue(server.file("slow-several.bin", 600000));
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Downloading"), 10000);
    // Rows: 0 the running one, 1 to 5 r0 to r4.
    DownloadTable *table = h.window->table;
    // Adds a whole row to the selection without dropping what is selected already. A simulated
    // click would replace the selection.
    const auto select = [table](int row) {
        table->selectionModel()->select(table->model()->index(row, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    };
    table->clearSelection();
    select(2);
    select(4);

    // The clicked row is part of the selection, so the menu is for both rows: 2 is r1 and 4 is r3.
    QMenu *menu = open_menu(table, 4);
    QVERIFY(menu);
    // A link arrives while the menu is open: the chosen rows move down.
    h.window->add_download_to_queue("http://127.0.0.1:1/arrived.zip");
    // By now r1 and r3 are rows 3 and 5. A menu that had kept the numbers 2 and 4 would retry r0
    // and r2 instead.
    QVERIFY(choose(menu, "Retry"));
    const auto names = [&h] {
        QStringList found;
        for (int r = 0; r < int(h.window->downloads.size()); ++r)
            found << h.url(r).section('/', -1);
        return found;
    };
    // The new rows on top, in the order the old ones had.
    QCOMPARE(names(),
             (QStringList{"r1", "r3", "arrived.zip", "slow-several.bin", "r0", "r1", "r2", "r3", "r4"}));
    QCOMPARE(h.status(0), QString("Queued"));
    QCOMPARE(h.status(1), QString("Queued"));

    // Right-click on a row outside the selection: that row alone.
    table->clearSelection();
    select(4);
    select(5);
    // The rows are now r1, r3, arrived.zip, slow-several.bin and then r0 to r4 from row 4 on. Row
    // 7, the old r3, is outside the selected 4 and 5, so the right-click selects it in their
    // place.
    menu = open_menu(table, 7);
    QVERIFY(menu);
    QCOMPARE(table->selectionModel()->selectedRows().size(), 1);
    QCOMPARE(table->selectionModel()->selectedRows().first().row(), 7);
    menu->close();

    // Delete on a selection of two.
    table->clearSelection();
    // Rows 4 and 6 are the old r0 and r2. Row 5 between them has to stay, which shows that the
    // selection is not treated as a range.
    select(4);
    select(6);
    menu = open_menu(table, 6);
    QVERIFY(menu && choose(menu, "Delete"));
    QMessageBox *box = only_box();
    QVERIFY(box);
    QCOMPARE(box->text(), QString("Are you sure you want to delete 2 item(s)?"));
    box->button(QMessageBox::Yes)->click();
    QCOMPARE(names(), (QStringList{"r1", "r3", "arrived.zip", "slow-several.bin", "r1", "r3", "r4"}));
}

void TestRowInteraction::copy_link_is_not_offered_back() {
    WindowHarness h;
    h.open(1, 1, Json::array({record("http://127.0.0.1:1/setup.exe", "Completed")}));
    show_window(h);
    // Known text that is not a link. It makes the later copy a real change of the clipboard, which
    // the monitor would otherwise offer.
    QGuiApplication::clipboard()->setText("something else");
    h.window->start_clipboard_monitor();
    h.window->_clipboard_monitor->start();
    QStringList offered;
    // Connected before anything is copied, so an offer made at any later moment lands in the list.
    // The list is never emptied: the last comparison also shows that the first link was not
    // offered late.
    connect(h.window->_clipboard_monitor, &ClipboardMonitor::url_detected, this,
            [&](const QString &u) { offered << u; });

    QMenu *menu = open_menu(h.window->table, 0);
    QVERIFY(menu && choose(menu, "Copy Link"));
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("http://127.0.0.1:1/setup.exe"));
    // Runs a check right away instead of waiting for the monitor to make one.
    h.window->_clipboard_monitor->_check();
    QCOMPARE(offered, QStringList{});
    // A link copied elsewhere afterwards still is.
    QGuiApplication::clipboard()->setText("http://127.0.0.1:1/next.zip");
    h.window->_clipboard_monitor->_check();
    QCOMPARE(offered, QStringList{"http://127.0.0.1:1/next.zip"});
}

void TestRowInteraction::paste_data() {
    QTest::addColumn<QString>("clipboard");
    // "video" is a third value besides a link and the empty string: nothing is queued and the
    // format dialog opens.
    QTest::addColumn<QString>("queued"); // empty: nothing queued
    QTest::newRow("a link") << "http://127.0.0.1:1/a.zip"
                            << "http://127.0.0.1:1/a.zip";
    QTest::newRow("white space around") << "  http://127.0.0.1:1/b.zip \n"
                                        << "http://127.0.0.1:1/b.zip";
    QTest::newRow("any page, as Add New would take it") << "https://127.0.0.1:1/dir/"
                                                        << "https://127.0.0.1:1/dir/";
    QTest::newRow("words") << "just some words"
                           << "";
    // A paste into the table takes the clipboard as one link or not at all. Two lines are neither
    // split nor queued as one; the Add Links dialog is the way for several.
    QTest::newRow("two links") << "http://127.0.0.1:1/a\nhttp://127.0.0.1:1/b"
                               << "";
    QTest::newRow("video page: the format choice") << "https://www.youtube.com/watch?v=abc"
                                                   << "video";
}

// The key goes to the table, since in the filter field the same key pastes text. The results are
// looked at right after it, without a wait, so queueing and the opening of the dialog have to
// happen while the key is handled.
void TestRowInteraction::paste() {
    QFETCH(QString, clipboard);
    QFETCH(QString, queued);
    WindowHarness h;
    h.open(0, 1);
    show_window(h);
    QGuiApplication::clipboard()->setText(clipboard);
    QTest::keyClick(h.window->table, Qt::Key_V, Qt::ControlModifier);
    if (queued.isEmpty()) {
        QVERIFY(h.window->downloads.empty());
    } else if (queued == "video") {
        // A video link is not queued before a format is chosen. Rejecting the dialog ends the
        // choice, so that it is closed before the window goes.
        QVERIFY(h.window->downloads.empty());
        auto *dialog = h.window->findChild<VideoFormatDialog *>();
        QVERIFY(dialog && dialog->isVisible());
        dialog->reject();
    } else {
        QCOMPARE(h.window->downloads.size(), std::size_t(1));
        QCOMPARE(h.url(0), queued);
    }
}

void TestRowInteraction::add_new_takes_a_copied_link_data() {
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QString>("filled");
    QTest::newRow("a link") << " http://127.0.0.1:1/a.zip\n"
                            << "http://127.0.0.1:1/a.zip";
    // Text that is not a link leaves the field blank; it is not offered for correction.
    QTest::newRow("not a link") << "shopping list"
                                << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestRowInteraction::add_new_takes_a_copied_link() {
    QFETCH(QString, clipboard);
    QFETCH(QString, filled);
    WindowHarness h;
    h.open(0, 1);
    show_window(h);
    QGuiApplication::clipboard()->setText(clipboard);
    QTest::keyClick(h.window->table, Qt::Key_N, Qt::ControlModifier);
    QInputDialog *dialog = nullptr;
    // The dialog is searched for anew in each round and the pointer is set inside the condition,
    // so it is valid once the wait has succeeded.
    QTRY_VERIFY_WITH_TIMEOUT((dialog = h.window->findChild<QInputDialog *>()) && dialog->isVisible(), 5000);
    QCOMPARE(dialog->windowTitle(), QString("Add New Download"));
    auto *field = dialog->findChild<QLineEdit *>();
    QVERIFY(field);
    QCOMPARE(field->text(), filled);
    // All that was filled in is selected. In the cases where nothing was, both sides are empty and
    // the comparison still holds.
    QCOMPARE(field->selectedText(), filled);
    // Typing replaces what was filled in.
    QTest::keyClicks(field, "http://127.0.0.1:1/typed.zip");
    QCOMPARE(field->text(), QString("http://127.0.0.1:1/typed.zip"));
    // Has the effect of OK. The typed link has to be on top as soon as accept() returns.
    dialog->accept();
    QCOMPARE(h.url(0), QString("http://127.0.0.1:1/typed.zip"));
}

void TestRowInteraction::tooltips_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<int>("row");       // 0 completed, 1 paused from the last run, 2 hostile name, 3 no link
    QTest::addColumn<QString>("where"); // an icon's number, or a column's name
    QTest::addColumn<QString>("expected");
    QTest::newRow("pause icon") << "en" << 0 << "icon 0"
                                << "Pause";
    QTest::newRow("play icon of a paused row") << "en" << 1 << "icon 0"
                                               << "Resume";
    QTest::newRow("folder icon") << "en" << 0 << "icon 1"
                                 << "Open Folder";
    QTest::newRow("retry icon") << "en" << 0 << "icon 2"
                                << "Retry";
    QTest::newRow("delete icon") << "en" << 0 << "icon 3"
                                 << "Delete";
    // The icons do not fill the cell, and the space between them has no tip of its own.
    QTest::newRow("between the icons: none") << "en" << 0 << "gap"
                                             << "";
    QTest::newRow("delete icon in German") << "de" << 0 << "icon 3" << QString::fromUtf8("Löschen");
    QTest::newRow("play icon in Turkish") << "tr" << 1 << "icon 0"
                                          << "Devam Et";
    QTest::newRow("file name: name and link") << "en" << 0 << "name"
                                              << "report.pdf\nhttp://127.0.0.1:1/files/report.pdf";
    // The name holds an opening tag. The tip has to show it letter by letter, in the name and in
    // the link.
    QTest::newRow("file name shown as text, not markup") << "en" << 2 << "name"
                                                         << "<b>bold.zip\nhttp://127.0.0.1:1/<b>bold.zip";
    QTest::newRow("no link: the name alone") << "en" << 3 << "name"
                                             << "N/A";
    // The Status cell has a tip only for a failure of this run, so a completed row has none.
    QTest::newRow("status of a completed row: none") << "en" << 0 << "status"
                                                     << "";
    QTest::newRow("size: none") << "en" << 0 << "size"
                                << "";
}

void TestRowInteraction::tooltips() {
    QFETCH(QString, language);
    QFETCH(int, row);
    QFETCH(QString, where);
    QFETCH(QString, expected);
    // Set before the window is built, so that it starts in this language. cleanup sets English
    // again for the tests after it.
    set_current_language(language);
    WindowHarness h;
    // The fourth record is written out by hand because record() takes a link and this one must
    // have none. It has no name either and shows as N/A.
    h.open(
        1, 1,
        Json::array({record("http://127.0.0.1:1/files/report.pdf", "Completed"),
                     record("http://127.0.0.1:1/held.zip", "Paused"),
                     record("http://127.0.0.1:1/<b>bold.zip", "Completed"), Json{{"status", "Completed"}}}));
    show_window(h);
    DownloadTable *table = h.window->table;
    QPoint pos;
    // "icon 3" gives the number after its five leading characters, so 3, the delete icon. "gap" is
    // 15 pixels to the right of the pause icon's middle, outside the icons. Otherwise the name is
    // a column: 1 for the name, 3 for the status, 2 for the size.
    if (where.startsWith("icon "))
        pos = icon_center(table, row, where.mid(5).toInt());
    else if (where == "gap")
        pos = icon_center(table, row, 0) + QPoint(15, 0);
    else
        pos = cell_center(table, row, where == "name" ? 1 : where == "status" ? 3 : 2);
    QCOMPARE(tooltip_at(table, pos), expected);
}

// The error box's text on the Status cell, through a renumbering of rows; not
// in the history file, so a restart has none.
void TestRowInteraction::failure_text_stays_with_its_row_for_this_run() {
    // Two failures with different texts are needed: with one alone, a tip shown on the wrong row
    // could not be told from the right one.
    WindowHarness h;
    h.open(3, 1, Json::array({record("http://127.0.0.1:1/old.zip", "Completed")}));
    show_window(h);
    h.window->add_download_to_queue("http://127.0.0.1:1/refused.zip");
    QMessageBox *box = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((box = only_box()) != nullptr, 10000);
    // Row numbers in messages count from 1, so the new row on top, index 0, is "row 1". What
    // follows the prefix is the failure text, compared with the tip word for word.
    const QString prefix = "An error occurred for item in row 1:\n";
    QVERIFY2(box->text().startsWith(prefix), qPrintable(box->text()));
    const QString failure = box->text().mid(prefix.size());
    QVERIFY(!failure.isEmpty());
    // The box has to be gone before the next failure, as only_box() is asked again for that one.
    box->done(0);
    DownloadTable *table = h.window->table;
    QCOMPARE(tooltip_at(table, cell_center(table, 0, 3)), failure);

    // Another row comes on top and the old one is deleted: the text moves with its row.
    h.window->add_download_to_queue(server.nginx.url("missing.zip"));
    QTRY_VERIFY_WITH_TIMEOUT((box = only_box()) != nullptr, 10000);
    // The second download is again on top when it fails, so the same prefix can be cut off.
    const QString other = box->text().mid(prefix.size());
    QVERIFY(other != failure);
    box->done(0);
    // Rows: 0 missing.zip, 1 refused.zip, 2 old.zip. The first failure has moved from 0 to 1 with
    // its text, and the deletion below it must not change that.
    h.window->delete_selected_rows(2);
    only_box()->button(QMessageBox::Yes)->click();
    QCOMPARE(h.url(1), QString("http://127.0.0.1:1/refused.zip"));
    QCOMPARE(tooltip_at(table, cell_center(table, 1, 3)), failure);
    QCOMPARE(tooltip_at(table, cell_center(table, 0, 3)), other);

    // The history keeps its record format; the next run knows no text.
    const Json saved = load_history(h.window->download_history_file);
    // Each record has exactly these six keys. A failure text stored under a key of its own would
    // make a seventh and fail here. Sorting keeps the comparison free of the order in the file.
    for (const Json &r : saved) {
        QStringList keys;
        for (auto it = r.begin(); it != r.end(); ++it)
            keys << QString::fromStdString(it.key());
        keys.sort();
        QCOMPARE(keys, (QStringList{"date_added", "filename", "filepath", "size", "status", "url"}));
    }
    // Ends the first run before the next one starts on the same history. The harness itself stays,
    // since its directory holds that file.
    h.window.reset();
    FerrowindApp next;
    next.show();
    QVERIFY(QTest::qWaitForWindowExposed(&next));
    // The Error status comes back from the file and its row is still the second, so an empty tip
    // means that the text is gone, not that the wrong row was asked.
    QCOMPARE(QString::fromStdString(next.downloads[1]["status"].get<std::string>()), QString("Error"));
    QCOMPARE(tooltip_at(next.table, cell_center(next.table, 1, 3)), QString());
}

void TestRowInteraction::open_file_data() {
    QTest::addColumn<QString>("way"); // double-click, menu, Enter
    QTest::addColumn<int>("row");     // 0 completed, its file there; 1 completed, file moved away; 2 failed
    QTest::addColumn<QString>("expected"); // file, folder, gone box, nothing
    QTest::newRow("double-click opens the file") << "double-click" << 0 << "file";
    QTest::newRow("Open File in the menu") << "menu" << 0 << "file";
    // Double-click and Enter differ on the same row: one opens the file, the other its folder.
    QTest::newRow("Enter still opens the folder") << "Enter" << 0 << "folder";
    QTest::newRow("a file moved away: a box says so") << "double-click" << 1 << "gone box";
    QTest::newRow("a failed row: nothing") << "double-click" << 2 << "nothing";
}

// The way opens something or a box, and then Enter on the same row makes a folder call that serves
// as the marker. What stands before it in the log is what the way itself opened.
void TestRowInteraction::open_file() {
    if (file_manager_is_explorer())
        QSKIP("Windows opens files through the shell's file associations, where no stand-in records "
              "the call, and tells programs by their extension, not by an executable bit");
    QFETCH(QString, way);
    QFETCH(int, row);
    QFETCH(QString, expected);
    QTemporaryDir kept;
    // The name has a space. The script writes one line per argument, so a path split at the space
    // would appear as two lines and fail the comparison.
    const QString file = kept.filePath("report final.pdf");
    write_random_file(file, 10);
    WindowHarness h;
    // moved.pdf is named in its record but never written, which stands for a file moved away. The
    // failed record names no file at all.
    h.open(0, 1,
           Json::array(
               {record("http://127.0.0.1:1/report final.pdf", "Completed", file.toStdString()),
                record("http://127.0.0.1:1/moved.pdf", "Completed", kept.filePath("moved.pdf").toStdString()),
                record("http://127.0.0.1:1/failed.zip", "Error")}));
    show_window(h);
    DownloadTable *table = h.window->table;
    table->setCurrentCell(row, 1);
    if (way == "double-click") {
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell_center(table, row, 1));
    } else if (way == "menu") {
        QMenu *menu = open_menu(table, row);
        QVERIFY(menu);
        // The menu's default entry is the one a double-click carries out.
        QCOMPARE(menu->defaultAction() ? menu->defaultAction()->text() : QString(), QString("Open File"));
        QVERIFY(choose(menu, "Open File"));
    } else {
        QTest::keyClick(table, Qt::Key_Return);
    }

    if (expected == "gone box") {
        QMessageBox *box = only_box();
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), QString("File Not Found"));
        QCOMPARE(box->text(),
                 QString("The file 'moved.pdf' could not be found. It may have been moved or deleted."));
        box->done(0);
    } else {
        QCOMPARE(h.boxes().size(), 0);
    }
    // Enter on the row opens a folder: once that call is in, every call before it is too.
    const QString folder = row == 0 ? kept.path() : h.download_dir();
    // In the Enter case the key was already pressed and its call is the marker. A second press
    // would leave one folder line too many in the comparison.
    if (way != "Enter") QTest::keyClick(table, Qt::Key_Return);
    QStringList calls = calls_up_to(folder);
    // The marker has to be last. For a double-click on row 0 the log is the file, then the folder,
    // so the file remains; for rows 1 and 2 nothing does.
    QCOMPARE(calls.takeLast(), folder);
    QCOMPARE(calls, expected == "file" ? QStringList{file} : QStringList{});
}

void TestRowInteraction::a_program_asks_before_it_runs_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<bool>("yes");
    QTest::newRow("an executable file, No") << "tool.run" << true << false;
    QTest::newRow("an executable file, Yes") << "tool.run" << true << true;
    // The launcher has no executable bit and still asks, so the question depends on more than the
    // permissions.
    QTest::newRow("a launcher entry, Yes") << "app.desktop" << false << true;
}

void TestRowInteraction::a_program_asks_before_it_runs() {
    if (file_manager_is_explorer())
        QSKIP("Windows opens files through the shell's file associations, where no stand-in records "
              "the call, and tells programs by their extension, not by an executable bit");
    QFETCH(QString, name);
    QFETCH(bool, executable);
    QFETCH(bool, yes);
    QTemporaryDir kept;
    const QString file = kept.filePath(name);
    write_random_file(file, 10);
    // The bit is added to the permissions the file has, as setPermissions replaces the whole set
    // and would otherwise take away reading and writing.
    if (executable) QFile::setPermissions(file, QFile::permissions(file) | QFile::ExeOwner);
    WindowHarness h;
    h.open(
        0, 1,
        Json::array({record("http://127.0.0.1:1/" + name.toStdString(), "Completed", file.toStdString())}));
    show_window(h);
    DownloadTable *table = h.window->table;
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell_center(table, 0, 1));
    QMessageBox *box = only_box();
    QVERIFY(box);
    QCOMPARE(box->windowTitle(), QString("Run Program?"));
    QCOMPARE(box->text(), QString("'%1' is a program: opening it runs it. Run it now?").arg(name));
    // No is the default, so Enter pressed without reading the question runs nothing.
    QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
    box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
    // Enter opens the folder whatever was answered, and this call comes after the one for the
    // file. With No the marker has to be the only line, with Yes the file comes before it.
    table->setCurrentCell(0, 1);
    QTest::keyClick(table, Qt::Key_Return);
    QStringList calls = calls_up_to(kept.path());
    calls.removeLast();
    QCOMPARE(calls, yes ? QStringList{file} : QStringList{});
}

// The press on the icon acts; the double-click it is part of opens nothing more.
void TestRowInteraction::double_click_on_an_icon_is_the_icon_alone() {
    if (file_manager_is_explorer())
        QSKIP("explorer gets the file to select, over two lines, where this reads one folder a call");
    QTemporaryDir kept;
    const QString file = kept.filePath("report.pdf");
    write_random_file(file, 10);
    WindowHarness h;
    h.open(0, 1, Json::array({record("http://127.0.0.1:1/report.pdf", "Completed", file.toStdString())}));
    show_window(h);
    DownloadTable *table = h.window->table;
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {},
                       icon_center(table, 0, ActionDelegate::FOLDER_AREA));
    const QStringList calls = calls_up_to(kept.path());
    QVERIFY(!calls.isEmpty());
    // A double-click is made of two presses, and how many folder calls they lead to is left open.
    // Each line has to be the folder, so one for the file would fail.
    QCOMPARE(calls, QStringList(calls.size(), kept.path()));
    QVERIFY(!calls.contains(file));
}

void TestRowInteraction::pause_all_and_resume_all() {
    WindowHarness h;
    // Two slots, so that two downloads run side by side and the third one waits.
    h.open(2, 1, Json::array({record("http://127.0.0.1:1/done.zip", "Completed")}));
    show_window(h);
    h.window->add_download_to_queue(server.file("slow-all-a.bin", 900000));
    h.window->add_download_to_queue(server.file("slow-all-b.bin", 900000));
    h.window->add_download_to_queue(server.nginx.url("waits-all.bin"));
    // Rows: 0 queued, 1 and 2 running, 3 completed.
    QTRY_COMPARE_WITH_TIMEOUT(h.status(1), QString("Downloading"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(h.status(2), QString("Downloading"), 10000);
    DownloadTable *table = h.window->table;
    const auto statuses = [&h] {
        QStringList out;
        for (int r = 0; r < 4; ++r)
            out << h.status(r);
        return out;
    };
    // Pause All first, Resume All second. Each is enabled only while it has something to act on:
    // with downloads running and none paused the pair is true, false.
    const auto enabled = [](QMenu *menu) {
        return QList<bool>{entry(menu, "Pause All")->isEnabled(), entry(menu, "Resume All")->isEnabled()};
    };

    QMenu *menu = open_table_menu(table);
    QVERIFY(menu);
    QCOMPARE(entries(menu), (QStringList{"Add Links…", "Pause All", "Resume All", "Clear Completed"}));
    QCOMPARE(enabled(menu), (QList<bool>{true, false}));
    menu->close();
    // One paused by its icon stays paused.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                      icon_center(table, 2, ActionDelegate::PAUSE_AREA));
    QCOMPARE(h.status(2), QString("Paused"));
    // The menu is opened again after each change, as the entries are judged when it opens. One
    // running and one paused download enable both.
    menu = open_table_menu(table);
    QCOMPARE(enabled(menu), (QList<bool>{true, true}));
    QVERIFY(choose(menu, "Pause All"));
    // The waiting row and the completed one keep their statuses: Pause All changes what runs and
    // nothing else.
    QCOMPARE(statuses(), (QStringList{"Queued", "Paused", "Paused", "Completed"}));
    QCOMPARE(h.cell(1, 3), QString("Paused"));
    // Paused downloads keep their slots: the waiting one stays waiting.
    QTRY_VERIFY(h.window->_status_bar_label->text().startsWith(QString::fromUtf8("  ⬇  2 downloading")));
    menu = open_table_menu(table);
    QCOMPARE(enabled(menu), (QList<bool>{false, true}));
    QVERIFY(choose(menu, "Resume All"));
    // Resume All does not tell how a download was paused: row 2, paused by its icon earlier, runs
    // again as well.
    QCOMPARE(statuses(), (QStringList{"Queued", "Downloading", "Downloading", "Completed"}));

    // With a filter, what is shown only.
    QTest::keyClicks(h.window->_filter_field, "all-b");
    // "all-b" is found in slow-all-b.bin alone, row 1, since the one added later is higher. Row 2
    // runs too but is hidden, so Pause All has to leave it running.
    QCOMPARE(table->shown_rows(), QList<int>{1});
    menu = open_table_menu(table);
    QVERIFY(menu && choose(menu, "Pause All"));
    QCOMPARE(statuses(), (QStringList{"Queued", "Paused", "Downloading", "Completed"}));
}

void TestRowInteraction::clear_completed_data() {
    QTest::addColumn<QString>("answer"); // Yes, No, or the box closed
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("question");
    QTest::addColumn<QStringList>("left");
    // The rows top to bottom, the running download first. Completed are a, b and c, hence the 3 in
    // the question.
    const QStringList all{"slow-clear.bin", "a.bin", "failed.bin", "b.bin", "held.bin", "c.bin"};
    const QString three = "Remove 3 completed download(s) from the list? The files stay on disk.";
    QTest::newRow("Yes: every completed row goes")
        << "Yes"
        << "" << three << QStringList{"slow-clear.bin", "failed.bin", "held.bin"};
    QTest::newRow("No: nothing changes") << "No"
                                         << "" << three << all;
    QTest::newRow("closed: nothing changes") << "close"
                                             << "" << three << all;
    // The question counts what the filter shows, and a.bin and c.bin stay although they are
    // completed.
    QTest::newRow("filtered: those shown only")
        << "Yes"
        << "b.bin"
        << "Remove 1 completed download(s) from the list? The files stay on disk."
        << QStringList{"slow-clear.bin", "a.bin", "failed.bin", "held.bin", "c.bin"};
}

void TestRowInteraction::clear_completed() {
    QFETCH(QString, answer);
    QFETCH(QString, filter);
    QFETCH(QString, question);
    QFETCH(QStringList, left);
    QTemporaryDir kept;
    // c.bin has no file on disk and is cleared like the others: the status decides, not the file.
    for (const char *name : {"a.bin", "b.bin"})
        write_random_file(kept.filePath(name), 10);
    WindowHarness h;
    h.open(1, 1,
           Json::array({record("http://127.0.0.1:1/a.bin", "Completed", kept.filePath("a.bin").toStdString()),
                        record("http://127.0.0.1:1/failed.bin", "Error"),
                        record("http://127.0.0.1:1/b.bin", "Completed", kept.filePath("b.bin").toStdString()),
                        record("http://127.0.0.1:1/held.bin", "Paused"),
                        record("http://127.0.0.1:1/c.bin", "Completed")}));
    show_window(h);
    h.window->add_download_to_queue(server.file("slow-clear.bin", 600000));
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Downloading"), 10000);
    // Typed before the menu is opened, so the filter is in force when the command collects its
    // rows. An empty text types nothing and leaves the list complete.
    QTest::keyClicks(h.window->_filter_field, filter);

    QMenu *menu = open_table_menu(h.window->table);
    QVERIFY(menu && choose(menu, "Clear Completed"));
    QMessageBox *box = only_box();
    QVERIFY(box);
    QCOMPARE(box->windowTitle(), QString("Clear Completed"));
    QCOMPARE(box->text(), question);
    QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
    // Closing the box without a button has to count as No.
    if (answer == "close")
        box->done(0);
    else
        box->button(answer == "Yes" ? QMessageBox::Yes : QMessageBox::No)->click();

    QStringList names;
    for (const Json &r : h.window->downloads)
        names << QString::fromStdString(r["filename"].get<std::string>());
    QCOMPARE(names, left);
    // rowCount() includes the rows a filter hides, so it equals the number of records in the
    // filtered case too: five, with none of them matching any more.
    QCOMPARE(h.window->table->rowCount(), int(left.size()));
    QCOMPARE(h.status(0), QString("Downloading")); // the running one goes on
    // The history file says the same, and the files stay.
    if (answer == "Yes") {
        // The file is read right after the answer, with the window still open, so the shorter list
        // has to be saved by the command and not at exit.
        const Json saved = load_history(h.dir.filePath("appdata/Ferrowind/downloads.json"));
        QCOMPARE(saved.size(), std::size_t(left.size()));
    }
    QVERIFY(QFileInfo::exists(kept.filePath("a.bin")));
    QVERIFY(QFileInfo::exists(kept.filePath("b.bin")));
}

void TestRowInteraction::add_links_data() {
    QTest::addColumn<QString>("way");    // keys or menu
    QTest::addColumn<QString>("accept"); // OK or Ctrl+Enter
    // Opening and accepting are paired, not crossed: two rows cover two ways of each.
    QTest::newRow("Ctrl+Shift+N, then OK") << "keys"
                                           << "OK";
    QTest::newRow("Add Links… in the table's menu, then Ctrl+Enter") << "menu"
                                                                     << "Ctrl+Enter";
}

void TestRowInteraction::add_links() {
    QFETCH(QString, way);
    QFETCH(QString, accept);
    WindowHarness h;
    h.open(1, 1, Json::array({record("http://127.0.0.1:1/old.zip", "Completed")}));
    show_window(h);
    // Holds the one slot, so that the new rows stay queued.
    h.window->add_download_to_queue(server.file("slow-links.bin", 600000));
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Downloading"), 10000);
    // Without a link on the clipboard the dialog opens empty, which the count of 0 below relies
    // on. A link left by an earlier test would be filled in.
    QGuiApplication::clipboard()->setText("nothing to take");
    if (way == "keys") {
        QTest::keyClick(h.window->table, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    } else {
        QMenu *menu = open_table_menu(h.window->table);
        QVERIFY(menu && choose(menu, "Add Links…"));
    }
    QDialog *dialog = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        (dialog = h.window->findChild<QDialog *>("add_links_dialog")) && dialog->isVisible(), 5000);
    QCOMPARE(dialog->windowTitle(), QString("Add Links"));
    auto *field = dialog->findChild<QPlainTextEdit *>();
    auto *found = dialog->findChild<QLabel *>("links_found");
    auto *buttons = dialog->findChild<QDialogButtonBox *>();
    QVERIFY(field && found && buttons);
    QPushButton *ok = buttons->button(QDialogButtonBox::Ok);
    QCOMPARE(found->text(), QString("0 link(s) found"));
    // With no link in the text there is nothing to add, so OK stays disabled until one is found.
    QVERIFY(!ok->isEnabled());
    // The links stand in ordinary prose. The comma after one.bin and the closing bracket and full
    // stop after two.bin are not part of them, as the links compared further down show.
    QTest::keyClicks(field, "Get these: http://127.0.0.1:1/one.bin, and (https://127.0.0.1:1/two.bin).");
    field->appendPlainText(
        "ftp://127.0.0.1:1/not.bin http://127.0.0.1:1/one.bin\n\thttps://127.0.0.1:1/three.bin.");
    // Two from the first line, and three.bin without its full stop. The ftp link does not count,
    // nor does the second one.bin, which is there already.
    QCOMPARE(found->text(), QString("3 link(s) found"));
    QVERIFY(ok->isEnabled());
    // Enter starts a line in the field; the dialog stays.
    QTest::keyClick(field, Qt::Key_Return);
    QVERIFY(dialog->isVisible());
    if (accept == "OK")
        QTest::mouseClick(ok, Qt::LeftButton);
    else
        QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(!dialog->isVisible());

    // In order: the first one first in the queue, the last one on top.
    QCOMPARE(h.window->downloads.size(), std::size_t(5));
    QCOMPARE(h.url(0), QString("https://127.0.0.1:1/three.bin"));
    QCOMPARE(h.url(1), QString("https://127.0.0.1:1/two.bin"));
    QCOMPARE(h.url(2), QString("http://127.0.0.1:1/one.bin"));
    QCOMPARE(h.url(4), QString("http://127.0.0.1:1/old.zip"));
    // The queue runs opposite to the rows: each new row goes on top while its link goes to the end
    // of the queue. The running download has left the queue and is not in it.
    QStringList queue;
    for (const auto &pair : h.window->download_queue())
        queue << pair.second;
    QCOMPARE(queue, (QStringList{"http://127.0.0.1:1/one.bin", "https://127.0.0.1:1/two.bin",
                                 "https://127.0.0.1:1/three.bin"}));
    QCOMPARE(h.status(0), QString("Queued"));
    // Only the start of the line is compared, since the text after the bar is not what this test
    // is about.
    const QString line = h.window->_status_bar_label->text();
    QVERIFY2(line.startsWith("  3 link(s) added   |   "), qPrintable(line));
}

void TestRowInteraction::add_links_sends_video_links_to_the_format_choice() {
    WindowHarness h;
    h.open(0, 1);
    show_window(h);
    // One link of each kind in a single text: the dialog counts both alike and they part ways when
    // it is accepted.
    QGuiApplication::clipboard()->setText(
        "https://www.youtube.com/watch?v=abc\nhttp://127.0.0.1:1/plain.zip");
    QTest::keyClick(h.window->table, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    QDialog *dialog = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        (dialog = h.window->findChild<QDialog *>("add_links_dialog")) && dialog->isVisible(), 5000);
    // Copied links fill the field, unselected: a paste of them again adds nothing.
    QCOMPARE(dialog->findChild<QLabel *>("links_found")->text(), QString("2 link(s) found"));
    auto *field = dialog->findChild<QPlainTextEdit *>();
    // A selection would be replaced by the paste, and the count would stay at 2 for the wrong
    // reason. Unselected, the text is there twice and repeated links have to be counted once.
    QVERIFY(field && !field->textCursor().hasSelection());
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(dialog->findChild<QLabel *>("links_found")->text(), QString("2 link(s) found"));
    dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
    // The plain link is queued at once; the video link makes no row before its format is chosen.
    QCOMPARE(h.window->downloads.size(), std::size_t(1));
    QCOMPARE(h.url(0), QString("http://127.0.0.1:1/plain.zip"));
    VideoFormatDialog *choice = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((choice = h.window->findChild<VideoFormatDialog *>()) && choice->isVisible(),
                             5000);
    // The choice is turned down, and the status line still counts both links: it tells what was
    // taken from the dialog, not how many rows came of it.
    choice->reject();
    QVERIFY2(h.window->_status_bar_label->text().startsWith("  2 link(s) added"),
             qPrintable(h.window->_status_bar_label->text()));
}

// Makes the application object and runs the private slots as tests. The class is declared in a
// .cpp file, so the moc output has to be included at the end for its slots to be found.
QTEST_MAIN(TestRowInteraction)
#include "test_row_interaction.moc"
