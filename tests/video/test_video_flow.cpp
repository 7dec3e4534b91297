// The video road in the main window: the format dialog, the row and its
// worker next to the queue, FFmpeg first where a format needs it.
#include <QButtonGroup>
#include <QGroupBox>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

#include "orvane/presentation/row_progress.h"
#include "orvane/state/cell_texts.h"
#include "orvane/video/dialog/video_format_dialog.h"
#include "orvane/video/ffmpeg_provisioning.h"
#include "orvane/video/video_staging.h"
#include "tests/downloads/window_harness.h"
#include "tests/video/video_media.h"

using namespace orvane;
using namespace orvane::test;

namespace {

// Asks ffprobe for the container's duration and gives it in seconds, blocking for up to 20
// seconds. Empty or unreadable output turns into 0, which fails the strict "greater than 95
// percent" comparison that uses it.
double duration_of(const QString &file) {
    QProcess p;
    p.start(ffprobe_program(), {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file});
    p.waitForFinished(20000);
    return QString::fromLatin1(p.readAllStandardOutput()).trimmed().toDouble();
}

// Walks all top-level windows and keeps those that are a T, or derived from it, and are shown now.
// The visibility check matters because a dialog that was answered can live on, hidden, until it is
// deleted.
template <typename T> QList<T *> visible() {
    QList<T *> found;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *t = qobject_cast<T *>(w); t && t->isVisible()) found << t;
    return found;
}
// Null means either no visible T or more than one. Where the exact number matters, the tests
// compare visible<T>().size() instead.
template <typename T> T *only() {
    const auto all = visible<T>();
    return all.size() == 1 ? all.first() : nullptr;
}
// The text must match in full, so "Cancel" finds nothing else. Without a match the result is null,
// and most callers use it unchecked, so a renamed button has to be renamed here too.
QPushButton *button(QWidget *parent, const QString &text) {
    for (auto *b : parent->findChildren<QPushButton *>())
        if (b->text() == text) return b;
    return nullptr;
}
// Opens the format dialog for a link and chooses a row with Download.
bool choose(WindowHarness &h, const QString &url, int option) {
    // The dialog has to be up when this call returns, since the next line looks for it without
    // running the event loop. That holds as long as no other dialog is in the way; otherwise the
    // link waits and choose() can return false.
    h.window->handle_new_video_url(url);
    auto *dialog = only<VideoFormatDialog>();
    if (!dialog) return false;
    // The option is the button's id, which is also its index in FORMAT_OPTIONS: 0 is the best MP4,
    // 3 is 1080p, 5 is the MP3.
    dialog->button_group()->button(option)->setChecked(true);
    // True tells only that the dialog was answered. If the format needs FFmpeg and none is found,
    // a message box appears at this point and no row is added yet.
    button(dialog, "Download")->click();
    return true;
}
// Keeps the order of the buttons, so a comparison with a list checks the order of the options as
// well as their wording.
QStringList texts(const QList<QRadioButton *> &buttons) {
    QStringList t;
    for (auto *b : buttons)
        t << b->text();
    return t;
}

} // namespace

// The two servers start once and serve every test, while each window test builds its own
// WindowHarness and with it its own window and history. If initTestCase fails, Qt Test runs none
// of the tests.
class TestVideoFlow : public QObject {
    Q_OBJECT
    VideoMedia media;
    // Serves the plain, non-video downloads that compete with a video for the queue's slot.
    SlowServer ordinary;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(media.start(), qPrintable(media.error));
        QVERIFY2(ordinary.start("100k"), qPrintable(ordinary.nginx.error()));
    }
    // Qt Test calls this before each test and each data row. The found FFmpeg path is cached in a
    // global, so without the reset a path from an earlier test would hide the PATH that a later
    // one sets up.
    void init() { _cached_ffmpeg_path.reset(); }
    void dialog_layout();
    void dialog_answers_data();
    void dialog_answers();
    void video_row_beside_the_queue();
    void command_line_video_link_opens_the_format_choice();
    void each_kind_of_media_in_its_row_data();
    void each_kind_of_media_in_its_row();
    void ffmpeg_missing_without_winget();
    void ffmpeg_install_declined_or_failing_data();
    void ffmpeg_install_declined_or_failing();
    void ffmpeg_installed_then_every_waiting_request_starts();
    void a_download_never_harms_another_file_data();
    void a_download_never_harms_another_file();
    void video_links_wait_for_one_format_dialog();
    void a_start_removes_what_a_crash_left();
};

void TestVideoFlow::dialog_layout() {
    // 32 characters of address plus 29 of filler.
    const QString link = "https://www.youtube.com/watch?v=" + QString(29, 'q'); // 61 characters
    VideoFormatDialog dialog(link);
    QCOMPARE(dialog.windowTitle(), QString::fromUtf8("Download Video — Orvane"));
    QCOMPARE(dialog.minimumWidth(), 340);
    auto *label = dialog.findChild<QLabel *>("link");
    // 57 characters and three dots make 60, so the 61-character link is shortened. The
    // 38-character link in the command line test is shown whole.
    QCOMPARE(label->text(), link.left(57) + "...");
    QCOMPARE(label->styleSheet(), QString("color: gray; font-size: 10px;"));
    QVERIFY(label->wordWrap());
    const auto groups = dialog.findChildren<QGroupBox *>();
    QCOMPARE(groups.size(), 2);
    QCOMPARE(groups[0]->title(), QString("Video"));
    // Every option that needs FFmpeg carries the note's mark.
    QCOMPARE(texts(groups[0]->findChildren<QRadioButton *>()),
             (QStringList{"Best Quality (MP4) *", "720p (MP4) *", "480p (MP4)", "1080p (MP4) *"}));
    QCOMPARE(groups[1]->title(), QString("Audio Only"));
    QCOMPARE(texts(groups[1]->findChildren<QRadioButton *>()), (QStringList{"M4A (Audio)", "MP3 192kbps *"}));
    // Ties the ids of the buttons to the table: button n must show entry n, and the mark must be
    // there exactly when the entry needs FFmpeg. The option numbers in the other tests rest on
    // this order.
    for (int id = 0; id < 6; ++id) {
        const FormatOption &option = VideoDownloadThread::FORMAT_OPTIONS[std::size_t(id)];
        QVERIFY(dialog.button_group()->button(id)->text().startsWith(option.label_text()));
        QCOMPARE(dialog.button_group()->button(id)->text().endsWith(" *"), option.needs_ffmpeg);
    }
    QVERIFY(dialog.button_group()->exclusive());
    // Row 0 is chosen beforehand, which is why Enter alone accepts the best MP4.
    QCOMPARE(dialog.button_group()->checkedId(), 0);
    auto *note = dialog.findChild<QLabel *>("note");
    // Here FFmpeg comes from the distribution, never downloaded by Orvane.
    QCOMPARE(note->text(), QString("* Requires FFmpeg (install your distribution's package ffmpeg)"));
    QCOMPARE(note->styleSheet(), QString("color: gray; font-size: 10px;"));
    // The default button is the one that Return presses in a dialog.
    QVERIFY(button(&dialog, "Download")->isDefault());
    QVERIFY(!button(&dialog, "Cancel")->isDefault());
    // Download left of Cancel, both at the right.
    dialog.show();
    // The layout gives the buttons their final positions only once the dialog is shown, so x() is
    // compared after that.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(button(&dialog, "Download")->x() < button(&dialog, "Cancel")->x());
    QVERIFY(button(&dialog, "Download")->x() > dialog.width() / 3);
    // Markup in a link is shown as it is.
    VideoFormatDialog markup("https://x.com/<b>bold</b>");
    QCOMPARE(markup.findChild<QLabel *>("link")->textFormat(), Qt::PlainText);
}

// An empty "chosen" stands for a dialog that was left without a choice.
void TestVideoFlow::dialog_answers_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("chosen");
    QTest::newRow("Enter chooses the first row") << "enter" << int(QDialog::Accepted) << "best_mp4";
    QTest::newRow("another row and Download") << "mp3" << int(QDialog::Accepted) << "mp3";
    QTest::newRow("Cancel") << "cancel" << int(QDialog::Rejected) << "";
    QTest::newRow("Escape") << "escape" << int(QDialog::Rejected) << "";
}

void TestVideoFlow::dialog_answers() {
    QFETCH(QString, how);
    QFETCH(int, result);
    QFETCH(QString, chosen);
    VideoFormatDialog dialog("https://youtu.be/abc");
    // open() returns at once, unlike exec(), so the test can go on to send keys and clicks itself.
    dialog.open();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    if (how == "enter") QTest::keyClick(&dialog, Qt::Key_Return);
    if (how == "escape") QTest::keyClick(&dialog, Qt::Key_Escape);
    if (how == "cancel") button(&dialog, "Cancel")->click();
    if (how == "mp3") {
        dialog.button_group()->button(5)->click();
        button(&dialog, "Download")->click();
    }
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), result);
    // The id is passed with its length, so it need not end in a null character. No choice becomes
    // a null QString, which compares equal to the empty one in the table.
    QCOMPARE(dialog.chosen ? QString::fromUtf8(dialog.chosen->id.data(), dialog.chosen->id.size())
                           : QString(),
             chosen);
}

// Limit 1 and an ordinary download running: the video starts at once, then
// holds its slot against the queue until it completes.
void TestVideoFlow::video_row_beside_the_queue() {
    WindowHarness h;
    h.open(1);
    const QString first = ordinary.file("slow-first.bin", 150000);
    h.window->add_download_to_queue(first);
    // The ordinary download must already hold the only slot before the video is added, or the test
    // would not show that a video starts in spite of the limit.
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Downloading"), 10000);

    // Cancel adds nothing.
    h.window->handle_new_video_url(media.url("slow/clip.mp4"));
    QVERIFY(only<VideoFormatDialog>());
    button(only<VideoFormatDialog>(), "Cancel")->click();
    QCOMPARE(h.window->downloads.size(), std::size_t(1));

    h.window->handle_new_video_url(media.url("slow/clip.mp4"));
    QTest::keyClick(only<VideoFormatDialog>(), Qt::Key_Return);
    // New rows go in at the top: the video is row 0 now and the first download has moved to row 1.
    // When the second ordinary file is added, the order becomes second 0, video 1, first 2.
    QCOMPARE(h.window->downloads.size(), std::size_t(2));
    QCOMPARE(h.status(0), QString("Downloading"));
    QCOMPARE(h.cell(0, DownloadRows::COL_FILENAME), QString("[Best Quality (MP4)] clip.mp4"));
    // Two run at once under a limit of 1, because the video does not wait for a slot.
    QCOMPARE(h.window->active_downloads().size(), 2);
    // Index 0 belonged to the first download a moment ago. Finding the video's worker there shows
    // that the thread lookup moves along with the rows.
    QVERIFY(qobject_cast<VideoDownloadThread *>(h.window->threads().value(0)));
    QVERIFY(h.window->_status_bar_label->text().contains(QString::fromUtf8("⬇  2 downloading")));

    const QString second = ordinary.file("fast-second.bin", 5000);
    h.window->add_download_to_queue(second);
    // A video skips the queue itself but still counts against the limit, so this file has to wait.
    QCOMPARE(h.status(0), QString("Queued"));
    // The pause icon of the video row (now row 1) does nothing.
    h.window->toggle_pause(1);
    QCOMPARE(h.status(1), QString("Downloading"));

    // The bar moves and the speed shows while the video downloads.
    QTRY_VERIFY_WITH_TIMEOUT(h.window->_progress_bars()[1]->value() > 0, 10000);
    // Checked right after the first movement, so the bar must have been seen between 0 and 100 and
    // not have jumped to the end. The slow path of the media server leaves time for that.
    QVERIFY(h.window->_progress_bars()[1]->value() < 100);
    QTRY_VERIFY_WITH_TIMEOUT(h.cell(1, DownloadRows::COL_SPEED) != "--", 5000);

    // Row 2 is the first ordinary download. Its end would free the slot if the running video did
    // not count.
    QTRY_COMPARE_WITH_TIMEOUT(h.status(2), QString("Completed"), 20000);
    QCOMPARE(h.status(1), QString("Downloading"));
    QCOMPARE(h.status(0), QString("Queued")); // the video holds the only slot

    QTRY_COMPARE_WITH_TIMEOUT(h.status(1), QString("Completed"), 20000);
    QCOMPARE(h.cell(1, DownloadRows::COL_FILENAME), QString("clip.mp4"));
    QCOMPARE(h.window->_progress_bars()[1]->value(), 100);
    // With the video done nothing is active any more, and the waiting file gets its turn.
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Completed"), 10000);

    // The history file keeps the order of the rows, so entry 1 is the video.
    const Json saved = load_history(h.window->download_history_file);
    const Json &video = saved[1];
    QCOMPARE(QString::fromStdString(video["url"].get<std::string>()), media.url("slow/clip.mp4"));
    QCOMPARE(QString::fromStdString(video["filename"].get<std::string>()), QString("clip.mp4"));
    QCOMPARE(QString::fromStdString(video["status"].get<std::string>()), QString("Completed"));
    QCOMPARE(video["size"].get<std::int64_t>(), QFileInfo(media.file("clip.mp4")).size());
    QCOMPARE(QString::fromStdString(video["filepath"].get<std::string>()),
             QDir(h.download_dir()).filePath("clip.mp4"));
    QVERIFY(video.contains("duration") && video.contains("date_added"));
    QCOMPARE(sha256_of_file(QDir(h.download_dir()).filePath("clip.mp4")),
             sha256_of_file(media.file("clip.mp4")));
}

// "display" is the name in the row while the download runs, with the chosen format in front;
// "file" is the name on disk, which replaces it at the end. The two can differ in more than the
// prefix: the MP3 row starts as clip.mp4 and ends as clip.mp3.
void TestVideoFlow::each_kind_of_media_in_its_row_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("option");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("file");
    QTest::newRow("progressive mp4") << "clip.mp4" << 0 << "[Best Quality (MP4)] clip.mp4"
                                     << "clip.mp4";
    // A media playlist tells no height, so the height-bound options fail on it.
    QTest::newRow("HLS") << "hls/index.m3u8" << 0 << "[Best Quality (MP4)] index.m3u8"
                         << "index.mp4";
    QTest::newRow("DASH") << "dash/manifest.mpd" << 3 << "[1080p (MP4) *] manifest.mpd"
                          << "manifest.mp4";
    QTest::newRow("MP3") << "clip.mp4" << 5 << "[MP3 192kbps *] clip.mp4"
                         << "clip.mp3";
    QTest::newRow("a page with a video tag") << "page.html" << 0 << "[Best Quality (MP4)] page.html"
                                             << "Page Title (1).mp4";
}

void TestVideoFlow::each_kind_of_media_in_its_row() {
    QFETCH(QString, path);
    QFETCH(int, option);
    QFETCH(QString, display);
    QFETCH(QString, file);
    WindowHarness h;
    h.open();
    QVERIFY(choose(h, media.url(path), option));
    QCOMPARE(h.cell(0, DownloadRows::COL_FILENAME), display);
    // The record carries the provisional name too, until completion writes the real one, which is
    // checked further down.
    QCOMPARE(QString::fromStdString(h.window->downloads[0]["filename"].get<std::string>()), display);
    // Waits for any end, not for "Completed", so that a failed download shows its status in the
    // next line at once instead of using up the 30 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(h.status(0) != "Downloading", 30000);
    QCOMPARE(h.status(0), QString("Completed"));
    const QString on_disk = QDir(h.download_dir()).filePath(file);
    // The finished file must be the only entry: no partial files, separate streams or working
    // folder may stay behind.
    QCOMPARE(folder_entries(h.download_dir()), QStringList{file});
    QCOMPARE(h.cell(0, DownloadRows::COL_FILENAME), file);
    const Json record = load_history(h.window->download_history_file)[0];
    QCOMPARE(QString::fromStdString(record["filename"].get<std::string>()), file);
    QCOMPARE(record["size"].get<std::int64_t>(), QFileInfo(on_disk).size());
    QCOMPARE(QString::fromStdString(record["filepath"].get<std::string>()), on_disk);
    QCOMPARE(QString::fromStdString(record["url"].get<std::string>()), media.url(path));
    // The MP3 must have lost its video stream; the others need both kinds, which for DASH means
    // that the separate streams were joined.
    QCOMPARE(stream_kinds(on_disk), QString(option == 5 ? "audio" : "audio,video"));
}

void TestVideoFlow::command_line_video_link_opens_the_format_choice() {
    WindowHarness h;
    h.open();
    const QString link = "https://www.youtube.com/watch?v=abc123";
    // The window is replaced by one that gets the link in its constructor. The new window is built
    // before the assignment destroys the old one, so for a moment both exist.
    h.window = std::make_unique<FerrowindApp>(link);
    // Here the dialog may come only after the event loop has run, hence the timed wait instead of
    // a direct check.
    QTRY_VERIFY_WITH_TIMEOUT(only<VideoFormatDialog>(), 5000);
    QCOMPARE(only<VideoFormatDialog>()->findChild<QLabel *>("link")->text(), link);
    QVERIFY(h.window->isVisible());
    button(only<VideoFormatDialog>(), "Cancel")->click();
    QCOMPARE(h.window->downloads.size(), std::size_t(0));
}

void TestVideoFlow::ffmpeg_missing_without_winget() {
    BinFolder bin;
    QVERIFY(bin.link("yt-dlp"));
    // PATH now leads to a folder that holds yt-dlp alone, so neither ffmpeg nor winget can be
    // found through it.
    PathOverride path(bin.path());
    WindowHarness h;
    h.open();
    QVERIFY(choose(h, media.url("clip.mp4"), 0));
    QMessageBox *box = only<QMessageBox>();
    QVERIFY(box);
    QCOMPARE(box->windowTitle(), QString("FFmpeg Required"));
    QCOMPARE(box->icon(), QMessageBox::Information);
    QCOMPARE(box->textFormat(), Qt::RichText);
    QVERIFY2(box->text().startsWith("<b>FFmpeg is required for this format.</b><br><br>"),
             qPrintable(box->text()));
    QVERIFY2(box->text().contains("<code style=\"background:#f0f0f0;padding:4px;\">ffmpeg</code>"),
             qPrintable(box->text()));
    // Without winget there is nothing to install with, so the box offers only OK. With winget
    // present, the next test expects two buttons.
    QCOMPARE(box->buttons().size(), 1);
    QCOMPARE(box->buttons().first()->text(), QString("OK"));
    // A link that arrives meanwhile waits for the answer.
    h.window->handle_new_video_url(media.url("clip.mp4"));
    // Gives the event loop time in which a dialog opened too early would show up.
    QTest::qWait(50);
    QVERIFY(!only<VideoFormatDialog>());
    box->buttons().first()->click();
    QCOMPARE(h.window->downloads.size(), std::size_t(0));
    // Answering the box releases the waiting link, and its dialog opens without another call.
    QTRY_VERIFY_WITH_TIMEOUT(only<VideoFormatDialog>(), 5000);
    button(only<VideoFormatDialog>(), "Cancel")->click();

    // A format without FFmpeg needs no box and starts at once.
    QVERIFY(choose(h, media.url("clip.mp4"), 2));
    QCOMPARE(h.window->downloads.size(), std::size_t(1));
    QVERIFY(!only<QMessageBox>() || only<QMessageBox>()->windowTitle() != "FFmpeg Required");
}

void TestVideoFlow::ffmpeg_install_declined_or_failing_data() {
    QTest::addColumn<QByteArray>("winget");
    QTest::addColumn<bool>("install");
    QTest::addColumn<QString>("failure");
    QTest::newRow("declined") << QByteArray("exit 0") << false << "";
    QTest::newRow("winget fails")
        << QByteArray("echo 'No package found matching input criteria.' >&2; exit 5") << true
        << "Could not install FFmpeg:\n\nNo package found matching input criteria.\n\n"
           "Please install it manually and restart Orvane.";
}

void TestVideoFlow::ffmpeg_install_declined_or_failing() {
    QFETCH(QByteArray, winget);
    QFETCH(bool, install);
    QFETCH(QString, failure);
    BinFolder bin;
    QVERIFY(bin.link("yt-dlp"));
    QVERIFY(bin.script("winget", winget));
    PathOverride path(bin.path());
    WindowHarness h;
    h.open();
    // Option 5, the MP3, needs FFmpeg, so the box comes before any row.
    QVERIFY(choose(h, media.url("clip.mp4"), 5));
    QMessageBox *box = only<QMessageBox>();
    QVERIFY(box);
    QCOMPARE(box->windowTitle(), QString("FFmpeg Required"));
    QVERIFY(box->text().contains("FFmpeg will be installed automatically via winget."));
    QCOMPARE(box->buttons().size(), 2);
    button(box, install ? "Install FFmpeg" : "Cancel")->click();
    // Declining ends the request at once: no progress dialog and no row.
    if (!install) {
        QVERIFY(!only<QProgressDialog>());
        QCOMPARE(h.window->downloads.size(), std::size_t(0));
        return;
    }
    // Both boxes are of the same class, so the title tells the failure from the question that was
    // just answered.
    QTRY_VERIFY_WITH_TIMEOUT(only<QMessageBox>() && only<QMessageBox>()->windowTitle() != "FFmpeg Required",
                             10000);
    box = only<QMessageBox>();
    QCOMPARE(box->windowTitle(), QString("FFmpeg Installation Failed"));
    QCOMPARE(box->icon(), QMessageBox::Warning);
    // What winget wrote to its error output is quoted in the message.
    QCOMPARE(box->text(), failure);
    QVERIFY(!only<QProgressDialog>());
    QCOMPARE(h.window->downloads.size(), std::size_t(0));
    // A failed installation must leave no path in the cache.
    QCOMPARE(_cached_ffmpeg_path, std::nullopt);
}

// The installation waits for a go; a second request made meanwhile waits for
// it instead of starting a second run, and both start once FFmpeg is there.
void TestVideoFlow::ffmpeg_installed_then_every_waiting_request_starts() {
    QTemporaryDir local;
    // Follows the folder layout that winget uses for packages below LOCALAPPDATA, since FFmpeg is
    // looked for there after the installation.
    const QString pkg =
        local.filePath(QString("Microsoft/WinGet/Packages/") + FFMPEG_PACKAGE_ID + "_test/bin");
    BinFolder bin;
    QVERIFY(bin.link("yt-dlp"));
    // The script notes each run as a line in "runs", then checks for the file "go" every 0.05
    // seconds, at most 400 times or about 20 seconds. Then it creates the package folder with
    // links to the system's ffmpeg and ffprobe. The tools are called by full path because PATH
    // holds only the test's own folder.
    QVERIFY(bin.script("winget",
                       "echo run >> \"$LOCALAPPDATA/runs\"\n"
                       "n=0; while [ ! -e \"$LOCALAPPDATA/go\" ] && [ $n -lt 400 ]; do /bin/sleep 0.05; "
                       "n=$((n+1)); done\n"
                       "/bin/mkdir -p '" +
                           pkg.toUtf8() + "' && /bin/ln -s /usr/bin/ffmpeg /usr/bin/ffprobe '" +
                           pkg.toUtf8() + "'"));
    PathOverride path(bin.path());
    const QByteArray saved_local = qgetenv("LOCALAPPDATA");
    // The script inherits this variable and the window's search reads it too, so both work in the
    // temporary folder. It must be set before the installation starts.
    qputenv("LOCALAPPDATA", local.path().toUtf8());
    WindowHarness h;
    h.open();

    QVERIFY(choose(h, media.url("dash/manifest.mpd"), 0));
    button(only<QMessageBox>(), "Install FFmpeg")->click();
    QProgressDialog *progress = only<QProgressDialog>();
    QVERIFY(progress);
    QCOMPARE(progress->windowTitle(), QString("Installing FFmpeg"));
    QCOMPARE(progress->labelText(), QString("Installing FFmpeg via winget..."));
    // A maximum of 0 makes Qt show a busy bar without a percentage.
    QCOMPARE(progress->maximum(), 0);
    QCOMPARE(progress->windowModality(), Qt::WindowModal);
    // Once "runs" exists the script is really running, so the Escape below arrives in the middle
    // of the installation.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local.filePath("runs")), 10000);
    // Escape does not close it while the installation runs.
    QTest::keyClick(progress, Qt::Key_Escape);
    QVERIFY(progress->isVisible());

    QVERIFY(choose(h, media.url("clip.mp4"), 5));
    QVERIFY(!only<QMessageBox>()); // no second question
    QCOMPARE(visible<QProgressDialog>().size(), 1);
    // Neither request has a row yet; both wait for FFmpeg.
    QCOMPARE(h.window->downloads.size(), std::size_t(0));

    // Creating the file ends the script's loop and lets the installation finish.
    QFile go(local.filePath("go"));
    QVERIFY(go.open(QIODevice::WriteOnly));
    go.close();
    QTRY_COMPARE_WITH_TIMEOUT(h.window->downloads.size(), std::size_t(2), 20000);
    QVERIFY(!only<QProgressDialog>());
    // The path comes from the package folder and not from PATH, which still has no ffmpeg.
    QCOMPARE(_cached_ffmpeg_path, std::optional<QString>(pkg + "/ffmpeg"));
    QTRY_COMPARE_WITH_TIMEOUT(h.status(0), QString("Completed"), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(h.status(1), QString("Completed"), 30000);
    // The second request is the newer row: the MP3; the join below it.
    QCOMPARE(h.cell(0, DownloadRows::COL_FILENAME), QString("clip.mp3"));
    QCOMPARE(h.cell(1, DownloadRows::COL_FILENAME), QString("manifest.mp4"));
    QCOMPARE(stream_kinds(QDir(h.download_dir()).filePath("manifest.mp4")), QString("audio,video"));
    QCOMPARE(audio_codec(QDir(h.download_dir()).filePath("clip.mp3")), QString("mp3"));
    QFile runs(local.filePath("runs"));
    QVERIFY(runs.open(QIODevice::ReadOnly));
    // A second run would have added a second line.
    QCOMPARE(runs.readAll(), QByteArray("run\n")); // one winget run
    qputenv("LOCALAPPDATA", saved_local);
}

// Each row starts two downloads whose names or sources could collide. "second_status" belongs to
// the second request, and "files" is the complete sorted content of the folder, so a leftover or a
// lost file fails the test.
void TestVideoFlow::a_download_never_harms_another_file_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<int>("first_option");
    QTest::addColumn<QString>("second");
    QTest::addColumn<int>("second_option");
    QTest::addColumn<QString>("when"); // "after" the first completed, "together" 0.8 s later, or
                                       // "deleted converting": the first row deleted during its conversion
    QTest::addColumn<QStringList>("files"); // the download folder at the end
    QTest::addColumn<QString>("second_status");
    QTest::newRow("a cut conversion is never taken as done")
        << "long.m4a" << 5 << "long.m4a" << 5 << "deleted converting" << QStringList{"long.mp3"}
        << "Completed";
    QTest::newRow("an MP3 of a link keeps the earlier video of it")
        << "clip.mp4" << 0 << "clip.mp4" << 5 << "after" << QStringList{"clip.mp3", "clip.mp4"}
        << "Completed";
    QTest::newRow("two downloads of one link at once")
        << "slow/clip.mp4" << 0 << "slow/clip.mp4" << 0 << "together"
        << QStringList{"clip (1).mp4", "clip.mp4"} << "Completed";
    QTest::newRow("a broken stream beside a finished one of that title")
        << "hls/index.m3u8" << 0 << "hls-missing/index.m3u8" << 0 << "after" << QStringList{"index.mp4"}
        << "Error";
}

void TestVideoFlow::a_download_never_harms_another_file() {
    QFETCH(QString, first);
    QFETCH(int, first_option);
    QFETCH(QString, second);
    QFETCH(int, second_option);
    QFETCH(QString, when);
    QFETCH(QStringList, files);
    QFETCH(QString, second_status);
    WindowHarness h;
    h.open();
    // Reads the path at the time of the call. The number is the current row, so the first download
    // is row 0 here and row 1 once the second has been added.
    const auto record_file = [&h](int row) {
        return QString::fromStdString(h.window->downloads[std::size_t(row)]["filepath"].get<std::string>());
    };
    QVERIFY(choose(h, media.url(first), first_option));
    QByteArray first_digest;
    if (when == "after") {
        QTRY_VERIFY_WITH_TIMEOUT(h.status(0) != "Downloading", 30000);
        QCOMPARE(h.status(0), QString("Completed"));
        // Taken before the second download exists, to prove at the end that the first file was not
        // touched.
        first_digest = sha256_of_file(record_file(0));
    } else if (when == "together") {
        QTest::qWait(800);
    } else {
        // The row says what happens instead of freezing at its last figures.
        QTRY_COMPARE_WITH_TIMEOUT(h.cell(0, DownloadRows::COL_TIMELEFT),
                                  QString::fromUtf8(DownloadRows::VIDEO_CONVERTING_TEXT), 30000);
        QCOMPARE(h.cell(0, DownloadRows::COL_SPEED), QString("--"));
        QCOMPARE(h.cell(0, DownloadRows::COL_SIZE), size_text(QFileInfo(media.file(first)).size()));
        // A conversion reports no percentage, so the bar turns into a busy one.
        QCOMPARE(h.window->_progress_bars()[0]->maximum(), 0);
        // Removes the row while its conversion runs. The same link is then requested again, and a
        // half-written MP3 from the first attempt must not pass for the result.
        h.rows().remove_rows({0});
        QCOMPARE(h.window->downloads.size(), std::size_t(0));
    }
    QVERIFY(choose(h, media.url(second), second_option));
    // 1 after a deletion, otherwise 2. With one row, both status checks below look at row 0.
    const int rows = int(h.window->downloads.size());
    QTRY_VERIFY_WITH_TIMEOUT(h.status(0) != "Downloading" && h.status(rows - 1) != "Downloading", 90000);
    // The second request is the newest and so always row 0.
    QCOMPARE(h.status(0), second_status);
    if (rows == 2) QCOMPARE(h.status(1), QString("Completed"));
    QCOMPARE(folder_entries(h.download_dir()), files);
    if (second_status == "Error") {
        QCOMPARE(h.cell(0, DownloadRows::COL_SPEED), QString("--"));
        QCOMPARE(h.cell(0, DownloadRows::COL_TIMELEFT), QString("--"));
    }

    // Each completed row's record names a file of its own, whole.
    QStringList named;
    for (int row = 0; row < rows; ++row) {
        if (h.status(row) != "Completed") continue;
        const QString file = record_file(row);
        named << QFileInfo(file).fileName();
        QCOMPARE(h.window->downloads[std::size_t(row)]["size"].get<std::int64_t>(), QFileInfo(file).size());
        // Row 0 is the second request and row 1, if there is one, the first; format and source are
        // picked accordingly.
        const bool mp3 = (row == 0 ? second_option : first_option) == 5;
        const QString source = media.file(row == 0 ? second : first);
        if (mp3) {
            QCOMPARE(audio_codec(file), QString("mp3"));
            // The length of an MP3 can differ a little from its source, so 95 percent is enough:
            // for a 100-second source it must exceed 95 seconds. A conversion cut off halfway
            // falls well short.
            QVERIFY2(duration_of(file) > 0.95 * duration_of(source), qPrintable(file));
        } else if (source.endsWith(".mp4")) {
            // An MP4 source is stored unconverted and must match byte for byte. A stream is put
            // together from pieces, so for it only the kinds of streams are compared.
            QCOMPARE(sha256_of_file(file), sha256_of_file(source));
        } else {
            QCOMPARE(stream_kinds(file), QString("audio,video"));
        }
        // The last row is the first download, whose file must still have the earlier digest. The
        // digest is empty unless that download had completed before the second began.
        if (row == rows - 1 && !first_digest.isEmpty()) QCOMPARE(sha256_of_file(file), first_digest);
    }
    named.sort();
    named.removeDuplicates();
    // Two rows that name the same file would shrink to one entry here. With a failed second
    // download only the first row counts.
    QCOMPARE(named.size(), second_status == "Error" ? 1 : rows);
}

// A flood of video links opens one format dialog at a time, in the order the
// links came, and loses none.
void TestVideoFlow::video_links_wait_for_one_format_dialog() {
    WindowHarness h;
    h.open();
    constexpr int COUNT = 300;
    // All 300 links are handed over before any dialog is answered: the first opens its dialog and
    // the other 299 wait.
    for (int i = 0; i < COUNT; ++i)
        h.window->handle_new_video_url(QString("https://www.youtube.com/watch?v=%1").arg(i));
    for (int i = 0; i < COUNT; ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(only<VideoFormatDialog>(), 5000);
        QCOMPARE(visible<VideoFormatDialog>().size(), 1);
        auto *dialog = only<VideoFormatDialog>();
        QCOMPARE(dialog->findChild<QLabel *>("link")->text(),
                 QString("https://www.youtube.com/watch?v=%1").arg(i));
        // At this moment links 2 to 299 are still waiting, so the late one must come after 299,
        // which is checked below the loop.
        if (i == 1) {
            // One that arrives meanwhile goes to the back.
            h.window->handle_new_video_url("https://www.youtube.com/watch?v=late");
        }
        // Closing the dialog is what lets the next link in line open its own.
        dialog->reject();
    }
    QTRY_VERIFY_WITH_TIMEOUT(only<VideoFormatDialog>(), 5000);
    QCOMPARE(only<VideoFormatDialog>()->findChild<QLabel *>("link")->text(),
             QString("https://www.youtube.com/watch?v=late"));
    only<VideoFormatDialog>()->reject();
    // Time for a surplus dialog to appear, if a link had been queued twice.
    QTest::qWait(50);
    QVERIFY(visible<VideoFormatDialog>().isEmpty());
    QCOMPARE(h.window->downloads.size(), std::size_t(0));
}

// What a crash left in the download folder goes at the next start; the
// folder of a download that still runs stays.
void TestVideoFlow::a_start_removes_what_a_crash_left() {
    WindowHarness h;
    const QString staging = QDir(h.download_dir()).filePath(VideoStaging::STAGING_FOLDER);
    // The nested folder and the partial file make sure that the cleanup removes a folder with
    // content, not just an empty one.
    QVERIFY(QDir().mkpath(staging + "/v-crashed/sub"));
    QFile part(staging + "/v-crashed/clip.mp4.part");
    QVERIFY(part.open(QIODevice::WriteOnly));
    part.write("half");
    part.close();
    // Stands for a download in progress: its folder counts as in use while this object lives. It
    // has to exist before open(), because the start of the window triggers the cleanup.
    auto running = std::make_unique<VideoStaging>(h.download_dir().toStdString());
    h.open();
    // The removal may finish after open() has returned, so the test waits for it.
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(staging + "/v-crashed"), 5000);
    QVERIFY(QFileInfo(QString::fromStdString(running->path())).isDir());
    // Ending the object removes its folder, and after that the download folder must be empty
    // again, the shared staging folder included.
    running.reset();
    QCOMPARE(folder_entries(h.download_dir()), QStringList{});
}

// Supplies main() with a QApplication, which the widgets need. The moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestVideoFlow)
#include "test_video_flow.moc"
