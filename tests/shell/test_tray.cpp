// The window with a real tray: Xvfb of its own, trayer as the panel, xdotool
// for the clicks a user makes on the icon and its menu.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QToolBar>
#include <QtTest>
#include <memory>

#include "common/handoff.h"
#include "orvane/intake/clipboard_monitor.h"
#include "orvane/intake/socket_listener.h"
#include "orvane/shell/download_notices.h"
#include "orvane/shell/ferrowind_app.h"
#include "orvane/state/persistence.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_files.h"
#include "tests/support/x11_session.h"

using namespace orvane;

namespace {
// Blocks until xdotool has ended, so no Qt event of this process is handled meanwhile; the effect
// of a click or key shows once the caller runs the event loop again. A program that cannot be
// started counts as false too, because execute() then returns a negative code.
bool xdotool(const QStringList &args) {
    return QProcess::execute("xdotool", args) == 0;
}

// Takes screen coordinates, so widget positions need mapToGlobal() first. Move and click go in one
// xdotool call. Button 1 is the left button and 3 the right one.
bool click_at(const QPoint &global, int button) {
    return xdotool({"mousemove", QString::number(global.x()), QString::number(global.y()), "click",
                    QString::number(button)});
}

// Right-clicks the icon and waits for its menu; null when it did not open.
// The panel may still be placing a newly embedded icon: click again then.
QMenu *open_tray_menu(QSystemTrayIcon *icon) {
    // An icon that is never embedded ends the function in the first pass after 10 s. With an
    // embedded icon each pass clicks once and gives the menu 3 s, so a menu that never opens costs
    // about 12 s.
    for (int attempt = 0; attempt < 4; ++attempt) {
        QDeadlineTimer embedded(10000);
        while (!embedded.hasExpired() && icon->geometry().isEmpty())
            QTest::qWait(50); // 0x0 until the panel has embedded it
        // The geometry is read again in each pass, so a panel that moved the icon between two
        // clicks is still hit at the icon's present centre.
        if (icon->geometry().isEmpty() || !click_at(icon->geometry().center(), 3)) return nullptr;
        QDeadlineTimer shown(3000);
        while (!shown.hasExpired()) {
            // This finds popups of the test's own process only, which is enough for a window
            // created here. The first test drives a separate process and has to look for X windows
            // instead.
            if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget()))
                if (menu->isVisible()) return menu;
            QTest::qWait(20);
        }
    }
    return nullptr;
}

// Uses a real mouse click instead of QAction::trigger(), so the menu's own input handling is
// tested as well. The text must match exactly; false means that no entry has it or that xdotool
// failed.
bool click_menu_entry(QMenu *menu, const QString &text) {
    for (QAction *a : menu->actions())
        if (a->text() == text) return click_at(menu->mapToGlobal(menu->actionGeometry(a).center()), 1);
    return false;
}

// A separate process owns the selection, so the window under test sees the clipboard change as it
// would when another program copies something.
bool set_clipboard(const QString &text) {
    QProcess xclip;
    xclip.start("xclip", {"-selection", "clipboard"});
    if (!xclip.waitForStarted()) return false;
    xclip.write(text.toUtf8());
    // xclip reads its input up to the end; without closing the channel it would go on waiting for
    // more text and waitForFinished() would time out.
    xclip.closeWriteChannel();
    // xclip stays in the background to serve the selection; its first
    // process ends once it has taken ownership.
    return xclip.waitForFinished(10000);
}

// The exit code is not looked at. A program that does not start, one that runs longer than 10 s
// and one that prints nothing give the same empty string, which the callers read as "no windows".
QString run_output(const QString &program, const QStringList &args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(10000)) return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Visible X windows whose name matches (a regular expression), or of a process.
QStringList find_windows(const QStringList &search) {
    // Gives one window id per entry. Dropping empty parts matters: an empty output would otherwise
    // become a list with one empty string, and the isEmpty() and size() checks of the callers
    // would count a window that is not there.
    return run_output("xdotool", QStringList{"search", "--onlyvisible"} + search)
        .split('\n', Qt::SkipEmptyParts);
}

// Reads the KEY=value lines of xdotool. X=100, Y=50, WIDTH=24 and HEIGHT=24 give a rectangle from
// (100, 50) to (123, 73). The moves keep the size and the setters keep the corner, so the order of
// the lines does not matter. A window that has gone gives an empty rectangle.
QRect window_rect(const QString &id) {
    QRect r;
    for (const QString &line : run_output("xdotool", {"getwindowgeometry", "--shell", id}).split('\n')) {
        const QStringList kv = line.split('=');
        if (kv.size() != 2) continue;
        const int v = kv[1].toInt();
        if (kv[0] == "X") r.moveLeft(v);
        if (kv[0] == "Y") r.moveTop(v);
        if (kv[0] == "WIDTH") r.setWidth(v);
        if (kv[0] == "HEIGHT") r.setHeight(v);
    }
    return r;
}

// Returns the ids of the first search that finds something, or an empty list once the time is up.
// Callers must therefore check isEmpty() before they use first().
QStringList wait_for_windows(const QStringList &search, int timeout_ms = 15000) {
    QDeadlineTimer deadline(timeout_ms);
    QStringList found;
    while (!deadline.hasExpired() && (found = find_windows(search)).isEmpty())
        QTest::qWait(50);
    return found;
}

// The tray's message on screen (Qt's own balloon on a panel without a
// notification service), or null.
QWidget *shown_balloon() {
    // QBalloonTip is private to Qt and has no public header, so it is recognised by its class name
    // instead of a cast. The search covers the whole process, so a balloon left open by an earlier
    // test would be found too.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->inherits("QBalloonTip") && w->isVisible()) return w;
    return nullptr;
}

QString texts_of(QWidget *widget) {
    QStringList texts;
    for (QLabel *label : widget->findChildren<QLabel *>())
        if (!label->text().isEmpty()) texts << label->text();
    return texts.join('|');
}

Json read_file(const QString &path) {
    QFile f(path);
    // A missing file gives a null value and broken JSON a discarded one, since parse() is told not
    // to throw. Neither passes is_object() or is_array(), so the tests check the kind before they
    // index.
    if (!f.open(QIODevice::ReadOnly)) return Json();
    return Json::parse(f.readAll().toStdString(), nullptr, false);
}
} // namespace

class TestTray : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    // Qt Test uses one object for all tests and data rows, so this number keeps rising and never
    // gives the same folder twice.
    int appdata_count = 0;

    // Has to run before the window or the program is created, which then finds these settings. It
    // returns the Ferrowind folder itself, where settings.json and downloads.json lie. The
    // download folder "dl" is the same for all tests.
    QString fresh_appdata() {
        const QString appdata = dir.filePath(QString("appdata%1").arg(++appdata_count));
        // The environment belongs to the whole process and is inherited by programs started later,
        // so this serves both a FerrowindApp made here and the separate orvane process.
        qputenv("APPDATA", appdata.toUtf8());
        qputenv("HOME", dir.filePath("home").toUtf8());
        QDir().mkpath(appdata + "/Ferrowind");
        QDir().mkpath(dir.filePath("dl"));
        Json s = Json::object();
        s["download_path"] = dir.filePath("dl").toStdString();
        s["num_threads"] = 1;
        save_settings(s, appdata + "/Ferrowind/settings.json");
        return appdata + "/Ferrowind";
    }

private Q_SLOTS:
    void initTestCase();
    // Qt Test runs the slots in the order of their declaration, so this one has to stay at the
    // top: later tests put tray icons of their own into the panel.
    void program_quits_at_first_quit_after_add_new();
    void close_hides_and_show_toggles();
    void quit_after_add_new_ends_at_once_and_saves();
    void tray_start_waits_for_first_show();
    void notice_when_a_download_ends_data();
    void notice_when_a_download_ends();
    void clicked_notice_selects_its_row_wherever_it_moved();
    void ten_ends_within_two_seconds_give_two_notices();
};

void TestTray::initTestCase() {
    // A failure in initTestCase() makes Qt Test skip all the other tests, so a missing panel is
    // reported once and not as a row of time-outs.
    QVERIFY2(test::X11Session::wait_for_tray(20000), "no system tray appeared");
}

// The program itself, driven as a user would: its own icon is the only one in
// the panel yet, so this runs first.
void TestTray::program_quits_at_first_quit_after_add_new() {
    QTemporaryDir www;
    // 50 << 20 is 52,428,800 bytes. At nginx's 100k, or 102,400 bytes a second, one connection
    // would need 512 s, so the download is still running when the program quits.
    QVERIFY(test::write_random_file(www.filePath("big.bin"), 50 << 20));
    test::NginxServer nginx;
    QVERIFY2(nginx.start(www.path(), "limit_rate 100k;"), qPrintable(nginx.error()));
    const QString ORVANE = QStringLiteral(ORVANE_BIN_DIR "/orvane");

    // The quit that only hid the window came in some runs, not all.
    for (int run = 0; run < 2; ++run) {
        const QString folder = fresh_appdata();
        QProcess orvane;
        orvane.start(ORVANE, {nginx.url("big.bin")});
        QVERIFY(orvane.waitForStarted());
        const QStringList main_window = wait_for_windows({"--name", "^Halcyra Orvane v"});
        QVERIFY(!main_window.isEmpty());
        // "Add New" sits right of the brand in the toolbar.
        const QRect frame = window_rect(main_window.first());
        // The button belongs to another process and cannot be looked up as an object, so the click
        // goes to a fixed point, 200 right and 22 down from the window's corner. A change of the
        // toolbar's layout has to be followed here.
        QVERIFY(click_at(frame.topLeft() + QPoint(200, 22), 1));
        QVERIFY(!wait_for_windows({"--name", "^Add New Download$"}).isEmpty());
        // The keys go to whichever window has the keyboard, which is why the dialog must be found
        // on screen first. Nothing is expected to listen on port 9, so the link fails quickly.
        QVERIFY(xdotool({"type", "http://127.0.0.1:9/x.zip"}));
        QVERIFY(xdotool({"key", "Return"}));
        QVERIFY(!wait_for_windows({"--name", "^Download Error$"}).isEmpty());
        QVERIFY(xdotool({"key", "Return"}));
        QDeadlineTimer gone(10000);
        while (!gone.hasExpired() && !find_windows({"--name", "^Download Error$"}).isEmpty())
            QTest::qWait(50);
        QVERIFY(find_windows({"--name", "^Download Error$"}).isEmpty());

        // Its tray icon: the small window of the process.
        QRect icon;
        QDeadlineTimer embedded(10000);
        while (!embedded.hasExpired() && icon.isEmpty()) {
            for (const QString &id : find_windows({"--pid", QString::number(orvane.processId())})) {
                const QRect r = window_rect(id);
                // The size separates the icon from the main window. The width check also drops
                // windows that vanished between the search and the query, for which window_rect()
                // gives an empty rectangle.
                if (r.width() > 0 && r.width() <= 64 && r.height() <= 64) icon = r;
            }
            if (icon.isEmpty()) QTest::qWait(50);
        }
        QVERIFY(!icon.isEmpty());
        const QStringList pid{"--pid", QString::number(orvane.processId())};
        // Counted before the click, because the menu is noticed only by the number of windows
        // going up.
        const qsizetype before = find_windows(pid).size();
        QVERIFY(click_at(icon.center(), 3));
        // The menu is one more window of the process; once up it has the keyboard.
        QTRY_VERIFY_WITH_TIMEOUT(find_windows(pid).size() > before, 10000);
        // In a freshly opened menu nothing is selected, so Up goes to the last entry. That is
        // "Quit", below "Show"; a new entry at the end of the menu would break this step.
        QVERIFY(xdotool({"key", "Up", "Return"}));
        QVERIFY2(orvane.waitForFinished(10000), "the first Quit did not end the program");
        QCOMPARE(orvane.exitCode(), 0);

        QVERIFY(read_file(folder + "/settings.json").is_object());
        // The newest download comes first: entry 0 is the link that failed and entry 1 is big.bin,
        // saved with the status it had when the program quit.
        const Json history = read_file(folder + "/downloads.json");
        QVERIFY(history.is_array() && history.size() == 2);
        QCOMPARE(history[1]["status"].get<std::string>(), std::string("Downloading"));
        HandoffConnection probe;
        // A refused connection, as opposed to one that times out, shows that nobody listens on the
        // port any more once the program has ended.
        QCOMPARE(probe.connect_to(APP_PORT, HANDOFF_TIMEOUT_MS, nullptr), ConnectResult::refused);
    }
}

void TestTray::close_hides_and_show_toggles() {
    fresh_appdata();
    FerrowindApp w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(w.close() == false); // refused: hidden instead
    QVERIFY(!w.isVisible());
    QVERIFY(w.tray_icon->isVisible());

    QMenu *menu = open_tray_menu(w.tray_icon);
    QVERIFY(menu);
    QCOMPARE(menu->actions().size(), 2);
    QCOMPARE(menu->actions()[0]->text(), QString("Show"));
    QCOMPARE(menu->actions()[1]->text(), QString("Quit"));
    QVERIFY(click_menu_entry(menu, "Show"));
    // The click travels through the X server and reaches the window only when events are handled,
    // so the result is polled for and not checked at once.
    QTRY_VERIFY_WITH_TIMEOUT(w.isVisible(), 10000);

    // "Show" on a visible window hides it.
    menu = open_tray_menu(w.tray_icon);
    QVERIFY(menu);
    QVERIFY(click_menu_entry(menu, "Show"));
    QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 10000);
    QVERIFY(w.tray_icon->isVisible());
}

void TestTray::quit_after_add_new_ends_at_once_and_saves() {
    const QString folder = fresh_appdata();
    QTemporaryDir www;
    QVERIFY(test::write_random_file(www.filePath("big.bin"), 50 << 20));
    test::NginxServer nginx;
    QVERIFY2(nginx.start(www.path(), "limit_rate 100k;"), qPrintable(nginx.error()));

    // Left on purpose: its download still runs when the event loop ends.
    auto *w = new FerrowindApp;
    // Started so that the quit has a listener to stop; further down the test checks that it has
    // finished and that the port is free.
    w->start_socket_listener();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    w->add_download_to_queue(nginx.url("big.bin"));
    // The quit has to meet a running transfer, so the test does not go on while the download is
    // merely queued.
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(w->downloads[0]["status"].get<std::string>()),
                              QString("Downloading"), 15000);

    // "Add New" with a link that fails, and its error box closed.
    QAction *add = nullptr;
    for (QAction *a : w->findChild<QToolBar *>()->actions())
        if (a->text() == "Add New") add = a;
    QVERIFY(add);
    add->trigger();
    QInputDialog *dialog = nullptr;
    // The assignment inside the condition is intended: each poll looks the dialog up again and
    // leaves the pointer set for the lines below. This works only if the action returns while its
    // dialog is still open.
    QTRY_VERIFY_WITH_TIMEOUT((dialog = w->findChild<QInputDialog *>()) && dialog->isVisible(), 10000);
    dialog->setTextValue("http://127.0.0.1:9/nothing.zip");
    dialog->accept();
    QMessageBox *box = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((box = w->findChild<QMessageBox *>()) && box->isVisible(), 15000);
    box->button(QMessageBox::Ok)->click();
    // Looks the box up anew instead of using the old pointer, which may dangle once the box is
    // deleted. Deleted and merely hidden both count as closed.
    QTRY_VERIFY_WITH_TIMEOUT(!w->findChild<QMessageBox *>() || !w->findChild<QMessageBox *>()->isVisible(),
                             10000);
    QVERIFY(w->isVisible());

    QMenu *menu = open_tray_menu(w->tray_icon);
    QVERIFY(menu);
    // Delayed until exec() runs, because a quit has no effect on an event loop that has not
    // started. The menu is already open at this point, and the same loop then handles the click.
    QTimer::singleShot(0, this, [menu] { click_menu_entry(menu, "Quit"); });
    // A quit that only hid the window would leave the loop running.
    QTimer::singleShot(15000, qApp, [] { QCoreApplication::exit(99); });
    QCOMPARE(qApp->exec(), 0);

    // Checked without any waiting: the listener must have ended by the time the event loop
    // returns.
    QVERIFY(w->socket_listener->isFinished());
    HandoffConnection probe;
    QCOMPARE(probe.connect_to(APP_PORT, HANDOFF_TIMEOUT_MS, nullptr), ConnectResult::refused);
    const Json settings = read_file(folder + "/settings.json");
    QVERIFY(settings.is_object());
    QCOMPARE(QString::fromStdString(settings["download_path"].get<std::string>()), dir.filePath("dl"));
    const Json history = read_file(folder + "/downloads.json");
    QVERIFY(history.is_array() && history.size() == 2);
    QCOMPARE(history[1]["status"].get<std::string>(), std::string("Downloading"));

    // The next start shows it as failed.
    w->hide();
    // No new fresh_appdata() here: the second window must read the files the first one has just
    // saved. The entry stored as "Downloading" has nothing running behind it any more and is
    // loaded as "Error", in the records as well as in the table.
    FerrowindApp next;
    QCOMPARE(QString::fromStdString(next.downloads[1]["status"].get<std::string>()), QString("Error"));
    QCOMPARE(next.table->item(1, 3)->text(), QString("Error"));
    nginx.stop();
}

void TestTray::tray_start_waits_for_first_show() {
    fresh_appdata();
    QVERIFY(set_clipboard("http://127.0.0.1:9/before.zip"));
    // With true as the second argument the window starts in the tray. Asking for the clipboard
    // monitor then has no effect until the first show(), which the checks after the wait confirm.
    FerrowindApp w(std::nullopt, true);
    w.start_clipboard_monitor();
    QList<qint64> update_at, ping_at;
    QElapsedTimer since_show;
    connect(&w, &FerrowindApp::update_check_due, this, [&] { update_at << since_show.elapsed(); });
    connect(&w, &FerrowindApp::usage_ping_due, this, [&] { ping_at << since_show.elapsed(); });

    QVERIFY(set_clipboard("http://127.0.0.1:9/hidden.zip"));
    QTest::qWait(6000); // longer than both delays and several polls
    QVERIFY(update_at.isEmpty() && ping_at.isEmpty());
    QVERIFY(!w._clipboard_monitor->is_running());
    QVERIFY(w._prompt_bubbles.isEmpty());

    since_show.start();
    w.show();
    QVERIFY(w._clipboard_monitor->is_running());
    // The ping comes later than the update check, 5 s against 3 s after show(), so once it has
    // arrived the update signal must be there too and can be compared without waiting.
    QTRY_COMPARE_WITH_TIMEOUT(ping_at.size(), 1, 10000);
    QCOMPARE(update_at.size(), 1);
    // Measured from show(), not from construction. The lower bounds leave 10 ms below 3 s and 5 s;
    // the upper ones allow 1.5 s for a busy machine.
    QVERIFY2(update_at[0] >= 2990 && update_at[0] < 4500, qPrintable(QString::number(update_at[0])));
    QVERIFY2(ping_at[0] >= 4990 && ping_at[0] < 6500, qPrintable(QString::number(ping_at[0])));
    // What was on the clipboard when watching began is not offered.
    QVERIFY(w._prompt_bubbles.isEmpty());

    w.hide();
    w.show();
    // Longer than the 5 s delay, so timers started again by the second show() would have fired and
    // raised the counts.
    QTest::qWait(5500);
    QCOMPARE(update_at.size(), 1);
    QCOMPARE(ping_at.size(), 1);
}

void TestTray::notice_when_a_download_ends_data() {
    QTest::addColumn<QString>("window"); // visible, hidden, minimised
    QTest::addColumn<bool>("notices_on");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("told"); // the message's title, empty for none
    QTest::newRow("closed to the tray, completed") << "hidden" << true << false << "Download completed";
    QTest::newRow("closed to the tray, failed") << "hidden" << true << true << "Download failed";
    QTest::newRow("minimised") << "minimised" << true << false << "Download completed";
    QTest::newRow("visible: nothing pops up") << "visible" << true << false << "";
    QTest::newRow("switched off") << "hidden" << false << false << "";
}

// The tray's message for a download that ends while nobody looks at the window.
void TestTray::notice_when_a_download_ends() {
    QFETCH(QString, window);
    QFETCH(bool, notices_on);
    QFETCH(bool, fails);
    QFETCH(QString, told);
    const QString folder = fresh_appdata();
    // The change has to be in the file before the window is created. Reading the settings and
    // saving them back keeps the download folder written by fresh_appdata().
    if (!notices_on) {
        Json s = read_file(folder + "/settings.json");
        s["download_notices"] = false;
        save_settings(s, folder + "/settings.json");
    }
    // A name of its own: the download folder is shared.
    const QString name = QString("report-%1.pdf").arg(appdata_count);
    QTemporaryDir www;
    QVERIFY(test::write_random_file(www.filePath(name), 100000));
    test::NginxServer nginx;
    QVERIFY2(nginx.start(www.path()), qPrintable(nginx.error()));
    FerrowindApp w;
    QList<QStringList> messages;
    // Connected before the download is added, so that no message can be missed. The list keeps
    // each one, which lets the comparison below catch a second message as well as a wrong one.
    connect(w._notices, &DownloadNotices::told, this, [&](const QString &title, const QString &text) {
        messages << QStringList{title, text};
    });
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    if (window == "hidden") QVERIFY(!w.close());
    if (window == "minimised") {
        w.showMinimized();
        // The window manager minimises the window in its own time. Without this wait the small
        // download could end while the window still counts as visible.
        QTRY_VERIFY(w.isMinimized());
    }
    w.add_download_to_queue(fails ? "http://127.0.0.1:9/" + name : nginx.url(name));
    const QString status = fails ? "Error" : "Completed";
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(w.downloads[0]["status"].get<std::string>()), status,
                              15000);
    if (fails) { // the failure's own box comes as before
        QMessageBox *box = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((box = w.findChild<QMessageBox *>()) && box->isVisible(), 10000);
        box->done(0);
    }
    // While a group is open a further message could still follow. After it has closed the list is
    // final, so "exactly one" and "none" can both be checked.
    QTRY_VERIFY_WITH_TIMEOUT(!w._notices->grouping(), 10000);
    if (told.isEmpty()) {
        QCOMPARE(messages, QList<QStringList>{});
        QVERIFY(!shown_balloon());
        return;
    }
    QCOMPARE(messages, (QList<QStringList>{{told, name}}));
    QWidget *balloon = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(balloon = shown_balloon(), 5000);
    QVERIFY2(texts_of(balloon).contains(told) && texts_of(balloon).contains(name),
             qPrintable(texts_of(balloon)));
    // Closed so that shown_balloon() does not find it in the next row, where perhaps no balloon
    // may appear.
    balloon->close();
}

// A click on the message brings the window up with the download's row selected,
// though newer rows have pushed it down meanwhile.
void TestTray::clicked_notice_selects_its_row_wherever_it_moved() {
    fresh_appdata();
    QTemporaryDir www;
    QVERIFY(test::write_random_file(www.filePath("photo.jpg"), 100000));
    test::NginxServer nginx;
    QVERIFY2(nginx.start(www.path()), qPrintable(nginx.error()));
    FerrowindApp w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(!w.close());
    const QString url = nginx.url("photo.jpg");
    w.add_download_to_queue(url);
    QWidget *balloon = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(balloon = shown_balloon(), 15000);
    // Added after the message is up, so the download moves from row 0 to row 3 while its balloon
    // is on screen. A notice that had kept the row number would select row 0, one of these
    // records.
    for (int i = 0; i < 3; ++i) {
        Json record = Json::object();
        record["url"] = "http://127.0.0.1:9/other" + std::to_string(i);
        record["status"] = "Completed";
        w.rows().insert_at_top(record);
    }
    QCOMPARE(QString::fromStdString(w.downloads[3]["url"].get<std::string>()), url);
    QVERIFY(click_at(balloon->mapToGlobal(balloon->rect().center()), 1));
    QTRY_VERIFY_WITH_TIMEOUT(w.isVisible(), 10000);
    const QModelIndexList selected = w.table->selectionModel()->selectedRows();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected[0].row(), 3);
    QCOMPARE(w.table->currentIndex().row(), 3);
}

void TestTray::ten_ends_within_two_seconds_give_two_notices() {
    const QString folder = fresh_appdata();
    Json s = read_file(folder + "/settings.json");
    // Lets all ten downloads run at the same time, so that their ends fall close together.
    s["concurrent_downloads"] = 10;
    save_settings(s, folder + "/settings.json");
    QTemporaryDir www;
    QStringList urls;
    test::NginxServer nginx;
    for (int i = 0; i < 10; ++i)
        QVERIFY(test::write_random_file(www.filePath(QString("part-%1.zip").arg(i)), 50000 + i));
    QVERIFY2(nginx.start(www.path()), qPrintable(nginx.error()));
    for (int i = 0; i < 10; ++i)
        urls << nginx.url(QString("part-%1.zip").arg(i));
    FerrowindApp w;
    QStringList titles;
    QElapsedTimer since_first;
    connect(w._notices, &DownloadNotices::told, this, [&](const QString &title, const QString &) {
        if (titles.isEmpty()) since_first.start();
        titles << title;
    });
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(!w.close());
    for (const QString &url : urls)
        w.add_download_to_queue(url);
    QTRY_VERIFY_WITH_TIMEOUT(w.rows().status_bar_text().contains("10 completed"), 15000);
    // Time from the first message until all ten were seen as completed. If it is shorter than
    // GROUP_MS, the ends belong to one group and the number of messages is exact.
    const qint64 span = since_first.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT(!w._notices->grouping(), 10000);
    // Ten ends within one group's time: the first alone, then all ten. (On a
    // machine slow enough to spread them wider, one more for each group.)
    QCOMPARE(titles.first(), QString("Download completed"));
    // The closing message counts the whole group, including the download already announced by
    // itself: ten and not nine.
    QCOMPARE(titles.last(), QString("10 downloads completed"));
    // Otherwise the number of messages has an upper bound: a span of 2.5 times GROUP_MS divides to
    // 2 and allows at most 4.
    if (span < DownloadNotices::GROUP_MS)
        QCOMPARE(titles.size(), 2);
    else
        QVERIFY(titles.size() <= 2 + span / DownloadNotices::GROUP_MS);
    QWidget *balloon = shown_balloon();
    QVERIFY(balloon);
    QVERIFY2(texts_of(balloon).contains("10 downloads completed"), qPrintable(texts_of(balloon)));
    // A click selects all ten.
    QVERIFY(click_at(balloon->mapToGlobal(balloon->rect().center()), 1));
    QTRY_VERIFY_WITH_TIMEOUT(w.isVisible(), 10000);
    QCOMPARE(w.table->selectionModel()->selectedRows().size(), 10);
}

int main(int argc, char **argv) {
    // Used instead of QTEST_MAIN because the X server has to be running before a QApplication can
    // be created on it.
    return test::run_with_x11_tray<TestTray>(argc, argv);
}

#include "test_tray.moc"
