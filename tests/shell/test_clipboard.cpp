// The clipboard prompt with a real X clipboard: Xvfb of its own, xclip as the
// program that copies, trayer so that the window can be closed to the tray.
#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

#include "orvane/intake/clipboard_monitor.h"
#include "orvane/intake/download_prompt_bubble.h"
#include "orvane/platform/platform.h"
#include "orvane/shell/ferrowind_app.h"
#include "orvane/state/persistence.h"
#include "orvane/video/dialog/video_format_dialog.h"
#include "tests/support/x11_session.h"

using namespace orvane;

namespace {
// Copies text as another program would, and waits until Qt has been told of
// the change and reads it back.
bool copy(const QString &text) {
    // Created before the copy starts, so the change cannot come and go unnoticed.
    QSignalSpy changed(QGuiApplication::clipboard(), &QClipboard::dataChanged);
    QProcess xclip;
    xclip.start("xclip", {"-selection", "clipboard"});
    if (!xclip.waitForStarted()) return false;
    xclip.write(text.toUtf8());
    // xclip reads its input up to the end, so without this it would not take the selection. It
    // then serves the text from a background process while the one started here exits, which is
    // what the wait below sees.
    xclip.closeWriteChannel();
    if (!xclip.waitForFinished(10000)) return false;
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        // Both conditions are needed. When the same text is copied twice, the text alone would
        // match before the new copy has arrived, and a signal alone might belong to an earlier
        // change.
        if (!changed.isEmpty() && QGuiApplication::clipboard()->text() == text) return true;
        // Runs the event loop, through which Qt learns of the new clipboard owner.
        QTest::qWait(20);
    }
    return false;
}

// Dismisses message boxes that a test left behind, such as those of a failed download, so that
// they do not stay open into the next test.
void close_boxes() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w)) box->done(0);
}

// Loopback addresses, so a download started from them does not leave the machine. Their extensions
// are among those that the monitor offers.
const QString A = "http://127.0.0.1:9/a.zip";
const QString B = "http://127.0.0.1:9/b.pdf";
} // namespace

// Each test gets a fresh window from init() and drives it through the real clipboard with copy().
// The temporary directory, with its settings file, is shared by all of them.
class TestClipboard : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    // Declared after the directory, so it would be destroyed before the files it uses; cleanup()
    // normally resets it earlier.
    std::unique_ptr<FerrowindApp> w;
    // The links that the monitor reported in the current test, in order, repeats included.
    QStringList offered;

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void sequences_data();
    void sequences();
    void poll_finds_a_copied_link();
    void accepting_an_older_bubble_reoffers_the_newer_link();
    void look_data();
    void look();
    void bubble_place_and_countdown();
    void bubble_without_compositor_shows_only_its_card_data();
    void bubble_without_compositor_shows_only_its_card();
    void download_shows_window_closed_to_tray_and_queues();
    void download_of_a_video_link_takes_the_video_road_data();
    void download_of_a_video_link_takes_the_video_road();
    void setting_off_stops_prompts();
};

// Prepares what the window finds when it is constructed. The variables and the settings file must
// be in place before init() creates the first one, or it would use the real user's directories.
void TestClipboard::initTestCase() {
    QVERIFY2(test::X11Session::wait_for_tray(20000), "no system tray appeared");
    qputenv("APPDATA", dir.filePath("appdata").toUtf8());
    qputenv("HOME", dir.filePath("home").toUtf8());
    QDir().mkpath(dir.filePath("appdata/Ferrowind"));
    QDir().mkpath(dir.filePath("dl"));
    Json s = Json::object();
    s["download_path"] = dir.filePath("dl").toStdString();
    save_settings(s, dir.filePath("appdata/Ferrowind/settings.json"));
}

void TestClipboard::init() {
    // Without this, downloads queued by one test would be loaded by the next, which expects an
    // empty list or its own entry at index 0.
    QFile::remove(dir.filePath("appdata/Ferrowind/downloads.json"));
    // Replaces a link left by the previous test before watching begins.
    QVERIFY(copy("nothing yet"));
    w = std::make_unique<FerrowindApp>();
    w->start_clipboard_monitor(); // a normal start: watching begins here
    QVERIFY(w->_clipboard_monitor->is_running());
    offered.clear();
    // The connection ends with the monitor when cleanup() destroys the window, so they do not pile
    // up over the tests.
    connect(w->_clipboard_monitor, &ClipboardMonitor::url_detected, this,
            [this](const QString &u) { offered << u; });
}

void TestClipboard::cleanup() {
    close_boxes();
    for (DownloadPromptBubble *b : w->_prompt_bubbles)
        b->reject();
    // A closing bubble may need turns of the event loop before it leaves the list, so the window
    // is destroyed after the list has emptied.
    QTRY_VERIFY_WITH_TIMEOUT(w->_prompt_bubbles.isEmpty(), 5000);
    w.reset();
}

void TestClipboard::sequences_data() {
    QTest::addColumn<QString>("at_start");
    QTest::addColumn<QStringList>("copies");
    QTest::addColumn<QStringList>("expected");
    // The monitor remembers the last link it saw and offers a link when it differs from that one.
    // What is on the clipboard when watching begins counts as seen.
    QTest::newRow("on the clipboard at start: never") << A << QStringList{A} << QStringList{};
    QTest::newRow("A twice: one") << "" << QStringList{A, A} << QStringList{A};
    // Text that is no link leaves the remembered one in place, so the second A is not new. In the
    // next case B takes its place, and A is offered again.
    QTest::newRow("A, plain text, A: one") << "" << QStringList{A, "just words", A} << QStringList{A};
    QTest::newRow("A, B, A: three") << "" << QStringList{A, B, A} << QStringList{A, B, A};
    QTest::newRow("trimmed") << "" << QStringList{"  \n" + A + " \t\n"} << QStringList{A};
    // A web page, a scheme other than http, a path without a file name and a link without a
    // scheme: none of them brings a bubble.
    QTest::newRow("not worth a prompt")
        << "" << QStringList{"http://h/page.html", "ftp://h/a.zip", "http://h/dir/", "h/a.zip"}
        << QStringList{};
}

void TestClipboard::sequences() {
    QFETCH(QString, at_start);
    QFETCH(QStringList, copies);
    QFETCH(QStringList, expected);
    if (!at_start.isEmpty()) {
        QVERIFY(copy(at_start));
        w->apply_clipboard_monitor_setting(); // watching starts again: what is there counts as seen
    }
    for (const QString &text : copies) {
        QVERIFY(copy(text));
        // The monitor's own timer may have polled while copy() was waiting. That does no harm: a
        // link already seen is not offered twice.
        w->_clipboard_monitor->_check(); // one poll per copy, not left to timing
    }
    QCOMPARE(offered, expected);
    // One bubble for each offer, in the order of the copies; a later link does not replace an
    // earlier bubble.
    QCOMPARE(w->_prompt_bubbles.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(w->_prompt_bubbles[i]->url, expected[i]);
}

// The one test of a copied link that leaves both the polling and the bubble to the monitor's
// timer, with no direct call of _check().
void TestClipboard::poll_finds_a_copied_link() {
    QVERIFY(copy(A));
    QTRY_COMPARE_WITH_TIMEOUT(offered, QStringList{A}, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(w->_prompt_bubbles.size(), 1, 5000);
    QVERIFY(w->_prompt_bubbles[0]->isVisible());
}

// Accepting makes the accepted link the last one seen. Here that is A while the clipboard still
// holds B, so the next poll finds B different and offers it once more.
void TestClipboard::accepting_an_older_bubble_reoffers_the_newer_link() {
    QVERIFY(copy(A));
    w->_clipboard_monitor->_check();
    QVERIFY(copy(B));
    w->_clipboard_monitor->_check();
    QCOMPARE(w->_prompt_bubbles.size(), 2);
    DownloadPromptBubble *older = w->_prompt_bubbles[0];
    QCOMPARE(older->url, A);
    older->download_button->click();
    QCOMPARE(w->_clipboard_monitor->_last_url, A);
    w->_clipboard_monitor->_check();
    // The parentheses keep the commas in the braces from splitting the macro's arguments.
    QCOMPARE(offered, (QStringList{A, B, B}));
    // The accepted bubble has gone; the other two stay.
    QTRY_COMPARE_WITH_TIMEOUT(w->_prompt_bubbles.size(), 2, 5000);
}

void TestClipboard::look_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("glyph");
    QTest::addColumn<QString>("accent");
    // 38 letters and ".zip" make 42 characters, the longest name shown whole; the next line is one
    // longer.
    const QString n42 = QString(38, 'n') + ".zip";
    const QString n43 = QString(39, 'n') + ".zip";
    QTest::newRow("42 characters: whole")
        << "http://h/" + n42 << n42 << "h" << QString::fromUtf8("⊞") << "#f57c00";
    QTest::newRow("43 characters: 42 and an ellipsis")
        << "http://h/" + n43 << n43.left(42) + QString::fromUtf8("…") << "h" << QString::fromUtf8("⊞")
        << "#f57c00";
    // The emoji is one character but two UTF-16 units. The name has 43 characters, and the first
    // 42, the emoji and 41 more, stay before the ellipsis. Counting units would cut one letter too
    // many.
    QTest::newRow("43 with a character beyond the BMP")
        << "http://h/" + QString::fromUtf8("😀") + n42
        << QString::fromUtf8("😀") + n42.left(41) + QString::fromUtf8("…") << "h" << QString::fromUtf8("⊞")
        << "#f57c00";
    // Nothing follows the last slash, so the host takes the place of the name.
    QTest::newRow("video link ending in /: the host")
        << "https://www.youtube.com/"
        << "www.youtube.com"
        << "www.youtube.com" << QString::fromUtf8("▶") << "#e53935";
    // The host alone makes this a video link, as the name has no extension. In the two cases after
    // it the extension decides, whatever its case.
    QTest::newRow("video host, any name") << "https://vimeo.com/12345"
                                          << "12345"
                                          << "vimeo.com" << QString::fromUtf8("▶") << "#e53935";
    QTest::newRow("video file") << "http://h/clip.WebM"
                                << "clip.WebM"
                                << "h" << QString::fromUtf8("▶") << "#e53935";
    QTest::newRow("audio") << "http://h/song.FLAC"
                           << "song.FLAC"
                           << "h" << QString::fromUtf8("♪") << "#8e24aa";
    QTest::newRow("two extensions: the last") << "http://h/a.tar.gz"
                                              << "a.tar.gz"
                                              << "h" << QString::fromUtf8("⊞") << "#f57c00";
    QTest::newRow("document") << "http://h/r.xlsx"
                              << "r.xlsx"
                              << "h" << QString::fromUtf8("📄") << "#1565c0";
    QTest::newRow("anything else") << "http://h/setup.exe"
                                   << "setup.exe"
                                   << "h" << QString::fromUtf8("⬇") << "#1976d2";
    // The query is dropped from the name, while the percent escape stays as written. The host line
    // keeps user, port and upper case letters.
    QTest::newRow("escapes kept, host as written")
        << "http://User@Host.Example:8080/My%20File.pdf?x=1"
        << "My%20File.pdf"
        << "User@Host.Example:8080" << QString::fromUtf8("📄") << "#1565c0";
    // The literal holds a single backslash, which separates the name just as a slash does.
    QTest::newRow("backslash ends a segment") << "http://h/dir\\file.mp3"
                                              << "file.mp3"
                                              << "h" << QString::fromUtf8("♪") << "#8e24aa";
}

// Builds the bubble on its own, without the monitor and without showing it, since its texts and
// style sheets are set by the constructor.
void TestClipboard::look() {
    QFETCH(QString, url);
    QFETCH(QString, shown);
    QFETCH(QString, host);
    QFETCH(QString, glyph);
    QFETCH(QString, accent);
    DownloadPromptBubble bubble(url);
    QCOMPARE(bubble.name_label->text(), shown);
    QVERIFY(bubble.host_label);
    QCOMPARE(bubble.host_label->text(), host);
    QCOMPARE(bubble.findChild<QLabel *>("icon")->text(), glyph);
    // The semicolon belongs to the check: without it the longer values tested below, which begin
    // with the same accent, would match as well.
    QVERIFY2(bubble.download_button->styleSheet().contains("background: " + accent + ";"),
             qPrintable(bubble.download_button->styleSheet()));
    QVERIFY(bubble.download_button->styleSheet().contains("background: " + accent + "dd;"));
    QVERIFY(bubble.findChild<QLabel *>("icon")->styleSheet().contains("background: " + accent + "18;"));
}

void TestClipboard::bubble_place_and_countdown() {
    QVERIFY(copy(A));
    w->_clipboard_monitor->_check();
    QCOMPARE(w->_prompt_bubbles.size(), 1);
    DownloadPromptBubble *b = w->_prompt_bubbles[0];
    QVERIFY(QTest::qWaitForWindowExposed(b));
    // Window types share bits, so the type is compared as a whole under the mask; a flag test
    // could also accept another type that contains the bits of Tool.
    const Qt::WindowFlags flags = b->windowFlags();
    QVERIFY(flags.testFlag(Qt::FramelessWindowHint) && flags.testFlag(Qt::WindowStaysOnTopHint) &&
            (flags & Qt::WindowType_Mask) == Qt::Tool);
    QVERIFY(b->testAttribute(Qt::WA_ShowWithoutActivating));
    // This X server runs no compositor: a transparent margin would paint black,
    // so the card's rounded outline is the window's shape instead.
    QVERIFY(!window_system_shows_transparency());
    QVERIFY(!b->testAttribute(Qt::WA_TranslucentBackground));
    const QRect card = b->findChild<QFrame *>("card")->geometry();
    QVERIFY(!b->mask().isEmpty());
    QVERIFY(b->mask().contains(card.center()));
    QVERIFY(!b->mask().contains(card.topLeft())); // a rounded corner
    QVERIFY(!b->mask().contains(card.topRight()));
    QVERIFY(!b->mask().contains(QPoint(2, 2))); // the margin around the card
    // Without a parent the bubble does not depend on the main window being visible, which may be
    // closed to the tray.
    QVERIFY(b->parent() == nullptr);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QCOMPARE(b->width(), 320);
    // 20 pixels in from the last column of the usable area: on one that is 1024 wide and starts at
    // 0, x is 1023 - 320 - 20 = 683. The height works the same way with a distance of 52.
    QCOMPARE(b->x(), area.left() + area.width() - 1 - 320 - 20);
    QCOMPARE(b->y(), area.top() + area.height() - 1 - b->height() - 52);
    QCOMPARE(b->geometry(), b->frameGeometry()); // frameless: the place is the card's
    QVERIFY(!b->isActiveWindow());               // it took no focus

    QSignalSpy finished(b, &QDialog::finished);
    // The ticks are called directly with no event loop in between, so the timer adds none of its
    // own. After fourteen the bar shows 1, and the fifteenth closes the bubble as rejected.
    for (int i = 0; i < 14; ++i)
        b->_tick();
    QCOMPARE(b->countdown_bar->value(), 1);
    QVERIFY(finished.isEmpty());
    b->_tick();
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished[0][0].toInt(), int(QDialog::Rejected));
    QTRY_VERIFY_WITH_TIMEOUT(w->_prompt_bubbles.isEmpty(), 5000);
    // Ignored: the link stays the last one seen.
    w->_clipboard_monitor->_check();
    // Running out of time does not make the monitor forget the link, so the poll above brings no
    // second offer.
    QCOMPARE(offered, QStringList{A});
}

void TestClipboard::bubble_without_compositor_shows_only_its_card_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QColor>("card_ground");
    QTest::newRow("light") << false << QColor("#ffffff");
    QTest::newRow("dark") << true << QColor("#292a2d");
}

// What the X server shows where the bubble is: the card with its rounded
// corners, and around it the desktop, with no band of the window's own ground.
void TestClipboard::bubble_without_compositor_shows_only_its_card() {
    QFETCH(bool, dark);
    QFETCH(QColor, card_ground);
    QVERIFY(!window_system_shows_transparency());
    QScreen *screen = QGuiApplication::primaryScreen();
    const QRect area = screen->geometry();
    // One pixel from the screen's lower left corner, taken before the bubble appears, serves as
    // the colour of the desktop. Comparing with it assumes a plain background.
    const QRgb desktop = screen->grabWindow(0, area.left(), area.bottom(), 1, 1).toImage().pixel(0, 0);

    QVERIFY(copy(A));
    w->_clipboard_monitor->_check();
    QCOMPARE(w->_prompt_bubbles.size(), 1);
    DownloadPromptBubble *b = w->_prompt_bubbles[0];
    // Sets the light or dark look explicitly, so the result does not depend on the look the bubble
    // was created with.
    b->apply_look(dark);
    QVERIFY(QTest::qWaitForWindowExposed(b));
    QVERIFY(!b->card()->graphicsEffect()); // a shadow would need what lies behind the window

    const QRect card = b->card()->geometry();
    QImage shown;
    // Takes a new picture on each try and reports whether the card has been painted yet, since
    // being exposed does not mean that the pixels are there. The last picture stays in shown for
    // the checks below.
    const auto grab = [&] {
        shown = screen->grabWindow(0, b->x(), b->y(), b->width(), b->height()).toImage();
        return shown.pixel(card.center()) == card_ground.rgb();
    };
    QTRY_VERIFY_WITH_TIMEOUT(grab(), 5000);
    // Compares names of the form #rrggbb, which leave out alpha and read well in a failure
    // message.
    const auto at = [&](int x, int y) { return QColor(shown.pixel(x, y)).name(); };
    const QString ground = QColor(desktop).name();
    // The margins below, beside and above the card.
    for (int x = 0; x < b->width(); x += 4) {
        QCOMPARE(at(x, card.bottom() + 3), ground);
        QCOMPARE(at(x, b->height() - 1), ground);
        QCOMPARE(at(x, 1), ground);
    }
    for (int y = 0; y < b->height(); y += 4) {
        QCOMPARE(at(1, y), ground);
        QCOMPARE(at(b->width() - 2, y), ground);
    }
    // All four corners rounded.
    for (const QPoint corner : {card.topLeft() + QPoint(1, 1), card.topRight() + QPoint(-1, 1),
                                card.bottomLeft() + QPoint(1, -1), card.bottomRight() + QPoint(-1, -1)})
        QCOMPARE(at(corner.x(), corner.y()), ground);
}

void TestClipboard::download_shows_window_closed_to_tray_and_queues() {
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    // With a tray present, closing hides the window while the application and its monitor go on,
    // which the following lines rely on.
    w->close();
    QVERIFY(!w->isVisible());
    QVERIFY(copy(A));
    w->_clipboard_monitor->_check();
    QCOMPARE(w->_prompt_bubbles.size(), 1);
    QVERIFY(w->_prompt_bubbles[0]->isVisible());
    w->_prompt_bubbles[0]->download_button->click();
    QVERIFY(w->isVisible());
    // The list started empty, as init() removed the saved one, so the new entry is at index 0.
    QCOMPARE(QString::fromStdString(w->downloads[0]["url"].get<std::string>()), A);
    QTRY_VERIFY_WITH_TIMEOUT(w->_prompt_bubbles.isEmpty(), 5000);
}

void TestClipboard::download_of_a_video_link_takes_the_video_road_data() {
    QTest::addColumn<bool>("choose");
    QTest::newRow("a format chosen") << true;
    QTest::newRow("the choice cancelled") << false;
}

// The format choice opens over the bubble, which stays on screen with its
// countdown stopped until the choice is made or cancelled.
void TestClipboard::download_of_a_video_link_takes_the_video_road() {
    QFETCH(bool, choose);
    const QString video = "https://www.youtube.com/watch?v=abc";
    QVERIFY(copy(video));
    w->_clipboard_monitor->_check();
    QCOMPARE(w->_prompt_bubbles.size(), 1);
    // A guarded pointer, because the bubble may be deleted during the waits below; it then reads
    // as null instead of dangling.
    QPointer<DownloadPromptBubble> bubble = w->_prompt_bubbles[0];
    bubble->download_button->click();
    QVERIFY(w->isVisible());
    QVERIFY(w->downloads.empty()); // not queued as an ordinary file
    // The click has returned with the dialog open, so the choice does not block and the test can
    // go on to operate it.
    auto *dialog = w->findChild<VideoFormatDialog *>();
    QVERIFY(dialog && dialog->isVisible()); // the format choice
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    // Remembered before a wait of more than one second, the length of a tick, to show that the
    // countdown stands still.
    const int countdown = bubble->_countdown;
    QTest::qWait(1300); // a tick of the countdown would have come
    QVERIFY(bubble && bubble->isVisible());
    QCOMPARE(bubble->_countdown, countdown);
    QVERIFY(!bubble->timer->isActive());
    // Mapped on the X server, not only shown to Qt.
    QVERIFY(QTest::qWaitForWindowExposed(bubble.data()));
    if (choose) {
        dialog->button_group()->button(2)->setChecked(true); // 480p: needs no FFmpeg
        // Return accepts the checked format and Escape, below, cancels. Either way the bubble has
        // to close and leave the list, but a download is added in the first case alone.
        QTest::keyClick(dialog, Qt::Key_Return);
    } else {
        QTest::keyClick(dialog, Qt::Key_Escape);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!bubble || !bubble->isVisible(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(w->_prompt_bubbles.isEmpty(), 5000);
    QCOMPARE(w->downloads.size(), std::size_t(choose ? 1 : 0));
    // The worker has to end before cleanup() destroys the window it reports to. The boxes that its
    // failure may have opened are then closed.
    if (choose) {
        // The row's worker fails fast here (no network); wait for it to end.
        QTRY_VERIFY_WITH_TIMEOUT(
            QString::fromStdString(w->downloads[0]["status"].get<std::string>()) != "Downloading", 30000);
        close_boxes();
    }
}

void TestClipboard::setting_off_stops_prompts() {
    w->settings["clipboard_monitor"] = false;
    // Changing the setting has no effect on a running monitor by itself; this call starts or stops
    // it to match.
    w->apply_clipboard_monitor_setting();
    QVERIFY(!w->_clipboard_monitor->is_running());
    QVERIFY(copy(A));
    QTest::qWait(2 * ClipboardMonitor::POLL_MS + 200); // two polls would have seen it
    QCOMPARE(offered, QStringList{});

    w->settings["clipboard_monitor"] = true;
    w->apply_clipboard_monitor_setting();
    QVERIFY(w->_clipboard_monitor->is_running());
    QTest::qWait(2 * ClipboardMonitor::POLL_MS + 200);
    // Switching back on works like a fresh start: A, copied in the meantime, counts as seen. B
    // then shows that the monitor really is watching again.
    QCOMPARE(offered, QStringList{}); // what was there when it came back on
    QVERIFY(copy(B));
    QTRY_COMPARE_WITH_TIMEOUT(offered, QStringList{B}, 5000);

    // The background start respects the setting too.
    w->settings["clipboard_monitor"] = false;
    FerrowindApp quiet(std::nullopt, true);
    // The second window has a settings object of its own, so it does not see the change made to
    // the first one and needs the value set before its monitor is asked to start.
    quiet.settings["clipboard_monitor"] = false;
    quiet.start_clipboard_monitor();
    quiet.show();
    // Neither the start nor showing the window may set the monitor going while the setting is off.
    QVERIFY(!quiet._clipboard_monitor->is_running());
}

// Takes the place of QTEST_MAIN, because the tests need an X server and a system tray;
// initTestCase() waits for the tray before anything else.
int main(int argc, char **argv) {
    return test::run_with_x11_tray<TestClipboard>(argc, argv);
}

#include "test_clipboard.moc"
