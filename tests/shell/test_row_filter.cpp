// The filter at the right of the toolbar, driven through the window: the
// field and the status choice, their keys, and the commands on what is shown.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "orvane/presentation/table_delegates.h"
#include "tests/downloads/file_manager_stand_in.h"
#include "tests/downloads/window_harness.h"

using namespace orvane;
using namespace orvane::test;

namespace {

QPoint icon_center(DownloadTable *table, int view_row, int icon) {
    return ActionDelegate::_action_areas(
               table->visualRect(table->model()->index(view_row, 0)))[std::size_t(icon)]
        .center();
}

void show_window(WindowHarness &h) {
    h.window->show();
    QApplication::setActiveWindow(h.window.get());
    QVERIFY(QTest::qWaitForWindowActive(h.window.get()));
}

// Rows: 0 to 7, one of each kind the filter tells apart. A history brings
// no running rows back; live_statuses gives rows 4, 5 and 7 theirs.
Json mixed_history() {
    Json nameless = {{"url", "http://127.0.0.1:1/noname"}, {"status", "Waiting..."}};
    Json renamed = record("http://127.0.0.1:1/get?id=42", "Queued");
    renamed["filename"] = "Archive.tar";
    Json legacy = record("http://127.0.0.1:1/files/legacy.bin", "Completed");
    legacy.erase("status");
    return Json::array({record("http://127.0.0.1:1/files/Report-2026.PDF", "Completed"),
                        record("http://127.0.0.1:1/MIRROR/debian.iso", "Error"),
                        record("http://127.0.0.1:1/files/Ünïcode-Bericht.zip", "Completed"),
                        record("http://127.0.0.1:1/files/music.mp3", "Paused"), renamed, nameless, legacy,
                        record("http://127.0.0.1:1/files/stream.bin", "Downloading")});
}

// The row numbers the view's header shows, top to bottom.
QStringList row_numbers(DownloadTable *table) {
    QStringList numbers;
    for (int r = 0; r < table->model()->rowCount(); ++r)
        numbers << table->model()->headerData(r, Qt::Vertical).toString();
    return numbers;
}

// As the queue sets them on rows that wait, take their slot and run.
void live_statuses(WindowHarness &h) {
    h.rows().set_row_status(4, "Queued");
    h.rows().set_row_status(5, "Waiting...");
    h.rows().set_row_status(7, "Downloading");
}

} // namespace

class TestRowFilter : public QObject {
    Q_OBJECT
    SlowServer server;
    QTemporaryDir tools;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(server.start("60k"), qPrintable(server.nginx.error()));
        // A stand-in file manager that records how it was called.
        QVERIFY(install_file_manager_stand_in(
            tools.path(), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/calls.log\"\n"));
    }
    void shows_what_matches_data();
    void shows_what_matches();
    void keys();
    void keys_typed_in_the_field_stay_there();
    void find_opens_the_overflow_that_holds_the_field();
    void commands_act_on_what_is_shown();
    void hidden_rows_leave_the_selection();
    void rows_follow_the_filter_as_they_change();
};

void TestRowFilter::shows_what_matches_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("status"); // the choice as the user reads it
    QTest::addColumn<QList<int>>("shown");
    QTest::newRow("nothing typed, All: every row") << ""
                                                   << "All" << QList<int>{0, 1, 2, 3, 4, 5, 6, 7};
    QTest::newRow("the name, in any case") << "report-2026.pdf"
                                           << "All" << QList<int>{0};
    QTest::newRow("the link only") << "mirror/"
                                   << "All" << QList<int>{1};
    QTest::newRow("the name only, not in the link") << "ARCHIVE"
                                                    << "All" << QList<int>{4};
    QTest::newRow("beyond ASCII, in the other case")
        << QString::fromUtf8("ÜNÏCODE") << "All" << QList<int>{2};
    QTest::newRow("a nameless row shows N/A") << "n/a"
                                              << "All" << QList<int>{5};
    QTest::newRow("nothing matches") << "zzz"
                                     << "All" << QList<int>{};
    QTest::newRow("Completed, a record without a status too") << ""
                                                              << "Completed" << QList<int>{0, 2, 6};
    QTest::newRow("Downloading counts a waiting row") << ""
                                                      << "Downloading" << QList<int>{5, 7};
    QTest::newRow("Queued") << ""
                            << "Queued" << QList<int>{4};
    QTest::newRow("Paused") << ""
                            << "Paused" << QList<int>{3};
    QTest::newRow("Error") << ""
                           << "Error" << QList<int>{1};
    QTest::newRow("text and status together") << "/files/"
                                              << "Completed" << QList<int>{0, 2, 6};
}

void TestRowFilter::shows_what_matches() {
    QFETCH(QString, text);
    QFETCH(QString, status);
    QFETCH(QList<int>, shown);
    WindowHarness h;
    h.open(1, 1, mixed_history());
    live_statuses(h);
    show_window(h);
    QCOMPARE(h.window->_filter_field->placeholderText(), QString("Filter"));
    QCOMPARE(h.window->_filter_status->count(), 6);
    const int choice = h.window->_filter_status->findText(status);
    QVERIFY(choice >= 0);
    h.window->_filter_status->setCurrentIndex(choice);
    QTest::keyClicks(h.window->_filter_field, text);

    DownloadTable *table = h.window->table;
    QCOMPARE(table->shown_rows(), shown);
    // Rows keep the numbers of their records.
    QStringList numbers;
    for (int r : shown)
        numbers << QString::number(r + 1);
    QCOMPARE(row_numbers(table), numbers);
    QCOMPARE(table->rowCount(), 8); // nothing left the list
    for (int r = 0; r < 8; ++r)
        QCOMPARE(table->visualRect(table->view_index(r, 1)).isEmpty(), !shown.contains(r));
}

void TestRowFilter::keys() {
    WindowHarness h;
    h.open(1, 1, mixed_history());
    show_window(h);
    DownloadTable *table = h.window->table;
    QLineEdit *field = h.window->_filter_field;
    // The rows have the keys at first.
    QCOMPARE(QApplication::focusWidget(), table);
    QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(QApplication::focusWidget(), field);
    QTest::keyClicks(field, "iso");
    QCOMPARE(table->shown_rows(), QList<int>{1});
    QTest::keyClick(field, Qt::Key_Escape);
    QCOMPARE(field->text(), QString());
    QCOMPARE(table->shown_rows().size(), 8);

    // Ctrl+F again selects what is there, so that typing replaces it; Escape
    // from the table clears it as well.
    QTest::keyClicks(field, "mp3");
    table->setFocus();
    QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(field->selectedText(), QString("mp3"));
    QTest::keyClicks(field, "pdf");
    QCOMPARE(table->shown_rows(), QList<int>{0});
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Escape);
    QCOMPARE(field->text(), QString());
    QCOMPARE(table->shown_rows().size(), 8);
}

// A window too narrow for the toolbar puts the field into its overflow: Ctrl+F
// still reaches it.
void TestRowFilter::find_opens_the_overflow_that_holds_the_field() {
    WindowHarness h;
    h.open(1, 1, mixed_history());
    show_window(h);
    h.window->resize(420, h.window->height());
    QLineEdit *field = h.window->_filter_field;
    QTRY_VERIFY_WITH_TIMEOUT(!field->isVisible(), 5000);
    DownloadTable *table = h.window->table;
    table->setFocus();
    QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(QApplication::focusWidget(), field);
    QTest::keyClicks(field, "iso");
    QCOMPARE(table->shown_rows(), QList<int>{1});
}

// Delete, Enter and a paste edit the text; none reaches the rows behind it.
void TestRowFilter::keys_typed_in_the_field_stay_there() {
    WindowHarness h;
    h.open(1, 1, mixed_history());
    show_window(h);
    DownloadTable *table = h.window->table;
    table->setCurrentCell(0, 1);
    QLineEdit *field = h.window->_filter_field;
    QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(field, "isox");
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClick(field, Qt::Key_Home);
    QTest::keyClick(field, Qt::Key_Delete);
    QCOMPARE(field->text(), QString("so"));
    QGuiApplication::clipboard()->setText("http://127.0.0.1:1/pasted.zip");
    QTest::keyClick(field, Qt::Key_End);
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(field->text(), QString("sohttp://127.0.0.1:1/pasted.zip"));
    QCOMPARE(h.boxes().size(), 0);
    QCOMPARE(h.window->downloads.size(), std::size_t(8));
    // Enter goes on to the rows; it opens no folder. Enter there does.
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), table);
    field->clear();
    table->setCurrentCell(0, 1);
    QTest::keyClick(table, Qt::Key_Return);
    QFile log(tools.filePath("calls.log"));
    QTRY_VERIFY_WITH_TIMEOUT(log.exists(), 10000);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(log.readAll()).trimmed(), file_manager_call_for_folder(h.download_dir()));
}

// Keys, icons and the menu reach the records that are shown, whatever their number.
void TestRowFilter::commands_act_on_what_is_shown() {
    WindowHarness h;
    h.open(1, 1, mixed_history());
    show_window(h);
    DownloadTable *table = h.window->table;
    // Holds the one slot: a retried row waits in the queue. Rows move down by one.
    h.window->add_download_to_queue(server.file("slow-filter.bin", 600000));
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Downloading"), 10000);

    // The running one, shown alone as row 1 of the view... its pause icon pauses it.
    QTest::keyClicks(h.window->_filter_field, "slow-filter");
    QCOMPARE(table->shown_rows(), QList<int>{0});
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                      icon_center(table, 0, ActionDelegate::PAUSE_AREA));
    QCOMPARE(h.status(0), QString("Paused"));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                      icon_center(table, 0, ActionDelegate::PAUSE_AREA));
    QCOMPARE(h.status(0), QString("Downloading"));

    // The failed row is the first one shown: its retry icon retries it.
    h.window->_filter_field->clear();
    QTest::keyClicks(h.window->_filter_field, "debian");
    QCOMPARE(table->shown_rows(), QList<int>{2});
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                      icon_center(table, 0, ActionDelegate::RETRY_AREA));
    QCOMPARE(h.url(0), QString("http://127.0.0.1:1/MIRROR/debian.iso"));
    QCOMPARE(h.status(0), QString("Queued"));
    QCOMPARE(h.status(3), QString("Error"));
    // The new row matches as well and is shown on top.
    QCOMPARE(table->shown_rows(), (QList<int>{0, 3}));

    // Select all and the Delete key: only what is shown.
    h.window->_filter_field->clear();
    QTest::keyClicks(h.window->_filter_field, "/files/");
    const QList<int> files = table->shown_rows();
    QCOMPARE(files, (QList<int>{2, 4, 5, 8, 9}));
    table->setFocus();
    QTest::keyClick(table, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(table, Qt::Key_Delete);
    QMessageBox *box = only_box();
    QVERIFY(box);
    QCOMPARE(box->text(), QString("Are you sure you want to delete 5 item(s)?"));
    box->button(QMessageBox::Yes)->click();
    QStringList left;
    for (int r = 0; r < int(h.window->downloads.size()); ++r)
        left << h.url(r).section('/', -1);
    QCOMPARE(left, (QStringList{"debian.iso", "slow-filter.bin", "debian.iso", "get?id=42", "noname"}));
    QCOMPARE(table->shown_rows(), QList<int>{});
}

void TestRowFilter::hidden_rows_leave_the_selection() {
    WindowHarness h;
    h.open(1, 1, mixed_history());
    show_window(h);
    DownloadTable *table = h.window->table;
    table->setFocus();
    QTest::keyClick(table, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(table->selected_rows().size(), 8);
    QTest::keyClicks(h.window->_filter_field, "mp3");
    QCOMPARE(table->selected_rows(), QList<int>{3});
    // Back to every row: the others come back unselected.
    h.window->_filter_field->clear();
    QCOMPARE(table->selected_rows(), QList<int>{3});
    h.window->delete_selected_rows();
    QMessageBox *box = only_box();
    QVERIFY(box);
    QCOMPARE(box->text(), QString("Are you sure you want to delete 1 item(s)?"));
    box->button(QMessageBox::Yes)->click();
    QCOMPARE(h.window->downloads.size(), std::size_t(7));
}

// New rows, status changes and deletions are judged as they happen.
void TestRowFilter::rows_follow_the_filter_as_they_change() {
    WindowHarness h;
    h.open(1, 1, Json::array({record("http://127.0.0.1:1/files/old-fresh.zip", "Completed")}));
    show_window(h);
    DownloadTable *table = h.window->table;
    QTest::keyClicks(h.window->_filter_field, "fresh");
    QCOMPARE(table->shown_rows(), QList<int>{0});
    h.window->add_download_to_queue(server.file("slow-fresh.bin", 300000));
    h.window->add_download_to_queue(server.file("stale.bin", 1000));
    // Rows: 0 stale (waiting), 1 slow-fresh (running), 2 old-fresh.
    QCOMPARE(table->shown_rows(), (QList<int>{1, 2}));
    QCOMPARE(row_numbers(table), (QStringList{"2", "3"}));

    // Downloading only: the running one, until it completes.
    h.window->_filter_status->setCurrentIndex(h.window->_filter_status->findText("Downloading"));
    QTRY_COMPARE_WITH_TIMEOUT(table->shown_rows(), QList<int>{1}, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(h.status(1), QString("Completed"), 20000);
    QCOMPARE(table->shown_rows(), QList<int>{});
    h.window->_filter_status->setCurrentIndex(h.window->_filter_status->findText("Completed"));
    QCOMPARE(table->shown_rows(), (QList<int>{1, 2}));

    // A deletion renumbers what stays; the filter still matches by record.
    h.window->delete_selected_rows(2);
    QMessageBox *box = only_box();
    QVERIFY(box);
    box->button(QMessageBox::Yes)->click();
    QCOMPARE(table->shown_rows(), QList<int>{1});
    QCOMPARE(h.url(1), server.nginx.url("slow-fresh.bin"));
    h.window->_filter_status->setCurrentIndex(0);
    h.window->_filter_field->clear();
    QCOMPARE(table->shown_rows(), (QList<int>{0, 1}));

    // A row filled anew from a record with another name.
    QTest::keyClicks(h.window->_filter_field, "renamed");
    QCOMPARE(table->shown_rows(), QList<int>{});
    Json record = h.window->downloads[0];
    record["filename"] = "renamed.bin";
    h.window->update_table_row(0, record);
    QCOMPARE(table->shown_rows(), QList<int>{0});
}

QTEST_MAIN(TestRowFilter)
#include "test_row_filter.moc"
