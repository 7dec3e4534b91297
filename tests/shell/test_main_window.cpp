#include <QAction>
#include <QDir>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QToolBar>
#include <QtTest>

#include "orvane/presentation/row_progress.h"
#include "orvane/shell/ferrowind_app.h"
#include "orvane/state/persistence.h"
#include "orvane/transfer/download_thread.h"

using namespace orvane;

namespace {
void write_history(const QString &appdata, const Json &list) {
    // The folder is made here because the window, which would otherwise create it, does not exist
    // yet.
    QDir().mkpath(appdata + "/Ferrowind");
    QVERIFY(save_history(list, appdata + "/Ferrowind/downloads.json"));
}

// Ends message boxes that are still around after a test, such as one raised by a failed download,
// so they cannot reach into the next.
void close_boxes() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w)) box->done(0);
}
} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

    void use_fresh_appdata(const QString &name) {
        qputenv("APPDATA", dir.filePath(name).toUtf8());
        qputenv("HOME", dir.filePath(name + "-home").toUtf8());
        qputenv("USERPROFILE", dir.filePath(name + "-home").toUtf8()); // Windows' home
    }

private Q_SLOTS:
    void cleanup() { close_boxes(); }
    void window_layout();
    void rows_from_history();
    void empty_history_is_ready();
    void start_removes_what_killed_saves_left();
    void add_new_dialog_trims_data();
    void add_new_dialog_trims();
    void window_comes_back_as_left_data();
    void window_comes_back_as_left();
    void window_place_from_the_file_data();
    void window_place_from_the_file();
};

void TestMainWindow::window_layout() {
    use_fresh_appdata("layout");
    FerrowindApp w;
    QCOMPARE(w.windowTitle(), QString("Halcyra Orvane v2.5.1"));
    QCOMPARE(w.geometry().size(), QSize(1000, 600));
    QVERIFY(!w.windowIcon().isNull());

    auto *toolbar = w.findChild<QToolBar *>();
    QVERIFY(toolbar);
    QCOMPARE(toolbar->windowTitle(), QString("Main Toolbar"));
    QCOMPARE(toolbar->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    QCOMPARE(toolbar->contextMenuPolicy(), Qt::PreventContextMenu);
    QVERIFY(!toolbar->toggleViewAction()->isVisible());
    QStringList texts;
    for (QAction *a : toolbar->actions())
        if (!a->isSeparator() && !a->text().isEmpty()) texts << a->text();
    QCOMPARE(texts, (QStringList{"Add New", "Delete Selected", "Settings"}));
    QVERIFY(toolbar->findChild<QLabel *>() != nullptr);

    DownloadTable *t = w.table;
    QCOMPARE(t->columnCount(), 9);
    const QStringList headers{"Actions", "File Name", "Size",     "Status",    "Progress",
                              "Speed",   "Time Left", "Duration", "Date Added"};
    const int widths[] = {150, -1, 80, 105, 120, 85, 85, 70, 115};
    for (int c = 0; c < 9; ++c) {
        QCOMPARE(t->horizontalHeaderItem(c)->text(), headers[c]);
        if (widths[c] > 0) {
            // The least width; wider where a text of the language needs it.
            QVERIFY2(t->columnWidth(c) >= widths[c], qPrintable(headers[c]));
            QVERIFY(t->horizontalHeader()->sectionResizeMode(c) != QHeaderView::Stretch);
        }
    }
    QCOMPARE(t->horizontalHeader()->sectionResizeMode(1), QHeaderView::Stretch);
    QCOMPARE(t->verticalHeader()->defaultSectionSize(), 42);
    QCOMPARE(t->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(t->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(t->editTriggers(), QAbstractItemView::NoEditTriggers);
    QVERIFY(w.progress_timer->isActive());
    QCOMPARE(w.progress_timer->interval(), 200);
}

void TestMainWindow::rows_from_history() {
    use_fresh_appdata("history");
    Json list = Json::array();
    list.push_back(Json{{"url", "http://h/only-url"}});
    list.push_back(Json{{"url", "http://h/b.zip"},
                        {"filename", "b.zip"},
                        {"status", "Error"},
                        {"size", 3145728},
                        {"filepath", ""},
                        {"date_added", now_iso_local().toStdString()}});
    list.push_back(Json{{"url", "http://h/c.zip"},
                        {"filename", "c.zip"},
                        {"status", "Downloading"},
                        {"size", "wrong type"},
                        {"date_added", "not a date"},
                        {"duration", "1m 30s"}});
    list.push_back(Json{{"url", "http://h/d"},
                        {"filename", "d"},
                        {"status", "Paused"},
                        {"size", 5368709120LL},
                        {"date_added", "2020-02-03T04:05:06"}});
    write_history(dir.filePath("history"), list);

    FerrowindApp w;
    DownloadTable *t = w.table;
    QCOMPARE(t->rowCount(), 4);
    auto cell = [t](int r, int c) { return t->item(r, c) ? t->item(r, c)->text() : QString("<no item>"); };

    // A record with only a link shows every default.
    QCOMPARE(cell(0, 1), QString("N/A"));
    QCOMPARE(cell(0, 2), QString("0.00 MB"));
    QCOMPARE(cell(0, 3), QString("Completed"));
    QCOMPARE(cell(0, 5), QString("--"));
    QCOMPARE(cell(0, 6), QString("--"));
    QCOMPARE(cell(0, 7), QString("--"));
    QCOMPARE(cell(0, 8), QString("N/A"));
    QCOMPARE(cell(0, 0), QString());
    QCOMPARE(cell(0, 4), QString("<no item>"));
    QCOMPARE(w._progress_bars()[0]->value(), 100);

    QCOMPARE(cell(1, 2), QString("3.00 MB"));
    QVERIFY2(cell(1, 8).startsWith("Today "), qPrintable(cell(1, 8)));
    QCOMPARE(w._progress_bars()[1]->value(), 0);
    // A running record from the last run reads as failed; a wrong-typed size reads as 0.
    QCOMPARE(cell(2, 3), QString("Error"));
    QCOMPARE(QString::fromStdString(w.downloads[2]["status"].get<std::string>()), QString("Error"));
    QCOMPARE(cell(2, 2), QString("0.00 MB"));
    QCOMPARE(cell(2, 7), QString("1m 30s"));
    QCOMPARE(cell(2, 8), QString("N/A"));
    QCOMPARE(cell(3, 3), QString("Paused"));
    QCOMPARE(cell(3, 2), QString("5120.00 MB"));
    QCOMPARE(cell(3, 8), QString("03 Feb 04:05"));

    // Rows are tinted for their status.
    QCOMPARE(t->item(1, 1)->background().color(), QColor(255, 220, 220));
    QCOMPARE(t->item(1, 1)->foreground().color(), QColor(150, 20, 20));
    QCOMPARE(t->item(3, 0)->background().color(), QColor(220, 220, 230));

    // The status line counts records: the one without a status is not counted as completed.
    QCOMPARE(w._status_bar_label->text(), QString::fromUtf8("  ✗  2 error   |   Total 4 items"));
    // The wrong-typed size is still in the file after a save.
    QVERIFY(w.save_history());
    const Json saved = load_history(w.download_history_file);
    QCOMPARE(QString::fromStdString(saved[2]["size"].get<std::string>()), QString("wrong type"));
}

void TestMainWindow::empty_history_is_ready() {
    use_fresh_appdata("empty");
    FerrowindApp w;
    QCOMPARE(w.table->rowCount(), 0);
    QCOMPARE(w._status_bar_label->text(), QString("  Ready"));
    QVERIFY2(!QFile::exists(w.settings_file), "settings are written at the first save, not at start");
    // The default folder follows HOME, so it appears beside this test's own data folder.
    QVERIFY2(QFileInfo(dir.filePath("empty-home/Downloads")).isDir(), "the default download folder exists");
}

void TestMainWindow::start_removes_what_killed_saves_left() {
    use_fresh_appdata("killed");
    const QString data = dir.filePath("killed/Ferrowind");
    write_history(dir.filePath("killed"),
                  Json::array({Json{{"url", "http://h/a"}, {"status", "Completed"}}}));
    const QByteArray text = "[]";
    const QStringList left = {"downloads.json.orvane-save-a1b2c3d4",
                              "settings.json.orvane-save-e5f6g7h8.Xy12Zw"};
    const QStringList kept = {"downloads.json", "downloads.json.backup", "settings.json.old"};
    for (const QString &name : left + kept.mid(1)) {
        QFile f(QDir(data).filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(text) == text.size());
    }
    FerrowindApp w;
    QCOMPARE(w.table->rowCount(), 1);
    QCOMPARE(QDir(data).entryList(QDir::Files | QDir::Hidden), kept);
}

void TestMainWindow::add_new_dialog_trims_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("queued"); // empty: nothing happens
    QTest::newRow("spaces around") << "   http://127.0.0.1:1/a.zip \t"
                                   << "http://127.0.0.1:1/a.zip";
    QTest::newRow("only spaces") << "    "
                                 << "";
    // Any text that is not blank is queued as it stands; a bad link has to fail later as a
    // download.
    QTest::newRow("not tested for being a link") << "just words"
                                                 << "just words";
}

void TestMainWindow::add_new_dialog_trims() {
    QFETCH(QString, typed);
    QFETCH(QString, queued);
    use_fresh_appdata("dialog");
    FerrowindApp w;
    // No folder: the download fails at once without touching the network.
    w.settings.erase("download_path");
    w.add_download_dialog();
    QInputDialog *dialog = w.findChild<QInputDialog *>();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QString("Add New Download"));
    QCOMPARE(dialog->labelText(), QString("Enter URL:"));
    // The dialog's layout caps its height at what its rows need, which the
    // system's font makes a little less than 100 on some systems.
    QCOMPARE(dialog->size(), QSize(600, qMin(100, dialog->maximumHeight())));
    dialog->setTextValue(typed);
    dialog->accept();
    if (queued.isEmpty()) {
        QCOMPARE(w.downloads.size(), std::size_t(0));
        return;
    }
    QCOMPARE(w.downloads.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(w.downloads[0]["url"].get<std::string>()), queued);
    // Let the worker fail and end before the window goes away.
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(w.downloads[0]["status"].get<std::string>()),
                              QString("Error"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(w.threads().value(0) && w.threads().value(0)->isFinished(), 10000);
}

void TestMainWindow::window_comes_back_as_left_data() {
    QTest::addColumn<bool>("maximized");
    QTest::newRow("moved and resized") << false;
    QTest::newRow("maximised") << true;
}

// Moved, resized (and maximised) in one run, back so in the next; a run that
// never showed the window leaves the place as it was.
void TestMainWindow::window_comes_back_as_left() {
    QFETCH(bool, maximized);
    const QString appdata = maximized ? "place-max" : "place";
    use_fresh_appdata(appdata);
    QDir().mkpath(dir.filePath(appdata + "/Ferrowind"));
    const QRect left(210, 130, 700, 450);
    {
        FerrowindApp w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.setGeometry(left);
        if (maximized) w.showMaximized();
        QTRY_COMPARE(w.isMaximized(), maximized);
        w.cleanup_on_exit();
    }
    const Json saved = load_settings(dir.filePath(appdata + "/Ferrowind/settings.json"))["window"];
    const Json expected = {{"x", 210}, {"y", 130}, {"width", 700}, {"height", 450}, {"maximized", maximized}};
    QCOMPARE(QString::fromStdString(saved.dump()), QString::fromStdString(expected.dump()));
    for (int run = 0; run < 2; ++run) {
        FerrowindApp w(std::nullopt, run == 0); // first a tray start that never shows it
        if (run == 0) {
            w.cleanup_on_exit();
            continue;
        }
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.isMaximized(), maximized);
        QCOMPARE(maximized ? w.normalGeometry() : w.geometry(), left);
    }
}

void TestMainWindow::window_place_from_the_file_data() {
    QTest::addColumn<QByteArray>("window"); // the settings value, as JSON
    QTest::addColumn<QRect>("place");
    const QRect first(100, 100, 1000, 600); // this screen (800 px) leaves no room to widen it
    QTest::newRow("none") << QByteArray("null") << first;
    QTest::newRow("as saved") << QByteArray(R"({"x": 50, "y": 60, "width": 640, "height": 480})")
                              << QRect(50, 60, 640, 480);
    QTest::newRow("screen gone: same size, first place")
        << QByteArray(R"({"x": 5000, "y": -4000, "width": 640, "height": 480})") << QRect(100, 100, 640, 480);
    QTest::newRow("too small to have been the window")
        << QByteArray(R"({"x": 50, "y": 60, "width": 10, "height": 480})") << first;
    QTest::newRow("wrong types") << QByteArray(R"({"x": "50", "y": 60.5, "width": 640, "height": true})")
                                 << first;
    QTest::newRow("absurd numbers") << QByteArray(
                                           R"({"x": 50, "y": 60, "width": 99999999999, "height": 480})")
                                    << first;
    QTest::newRow("not an object") << QByteArray(R"([50, 60, 640, 480])") << first;
}

// A hand-edited or stale place: used where it can be, else the first start's.
void TestMainWindow::window_place_from_the_file() {
    QFETCH(QByteArray, window);
    QFETCH(QRect, place);
    use_fresh_appdata("place-file");
    Json settings = Json::object();
    settings["window"] = Json::parse(window.toStdString());
    QDir().mkpath(dir.filePath("place-file/Ferrowind"));
    QVERIFY(save_settings(settings, dir.filePath("place-file/Ferrowind/settings.json")));
    FerrowindApp w;
    QCOMPARE(w.geometry(), place);
    QVERIFY(!w.isMaximized());
}

// Widgets need a full QApplication, which this macro creates.
QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
