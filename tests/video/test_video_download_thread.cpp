// VideoDownloadThread with the real extractor and FFmpeg on media from our
// nginx: results, failures, cancelling, and the rules for finding the result.
#include <QCoreApplication>
#include <QRegularExpression>
#include <QtTest>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane/transfer/engine/rate_limiter.h"
#include "orvane/video/video_download_thread.h"
#include "orvane/video/video_staging.h"
#include "tests/support/test_files.h"
#include "tests/video/video_media.h"

using namespace orvane;
using namespace orvane::test;

namespace {

// Collects a worker's notifications on the test thread (queued).
struct Recorder : QObject {
    int started = 0;
    QList<QPair<QString, qint64>> finished;
    QStringList errors;
    // Call this before the worker starts, or early notifications are lost. With the recorder as
    // context, the slots run in its thread, and so only while that thread processes events.
    void attach(VideoDownloadThread *worker) {
        connect(worker, &DownloadWorker::started, this, [this](int) { ++started; });
        connect(worker, &DownloadWorker::finished, this, [this](int, const QString &name, qint64 size) {
            finished.append({name, size});
        });
        connect(worker, &DownloadWorker::error, this,
                [this](int, const QString &message) { errors << message; });
    }
    // Gives the whole outcome as one text, such as "finished a.webm 4" or "error Output file not
    // found". Several outcomes are joined with "; ", so an unexpected extra one breaks an exact
    // comparison.
    QString summary() const {
        QStringList parts;
        for (const auto &[name, size] : finished)
            parts << QString("finished %1 %2").arg(name).arg(size);
        for (const QString &e : errors)
            parts << "error " + e;
        return parts.join("; ");
    }
};

// Running (not zombie) processes of a process group: "pid comm" each.
QStringList processes_in_group(qint64 group) {
    QStringList found;
    DIR *proc = opendir("/proc");
    if (!proc) return found;
    while (dirent *e = readdir(proc)) {
        // Only entries that start with a digit are processes; the rest of /proc is system
        // information.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        // A process may end between the listing and this read, so an unreadable entry is skipped.
        if (!std::getline(stat, line)) continue;
        // The command name stands in parentheses and may itself contain spaces or a closing
        // parenthesis, so the last one in the line marks its end.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        // For "812 (ffmpeg) S 800 799 ..." this reads state S, parent 800 and group 799.
        if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        // A zombie has already ended and only waits for its parent to collect it, so it does not
        // count as running.
        if (pgrp == group && state != 'Z' && state != 'X')
            found << QString("%1 %2").arg(e->d_name,
                                          QString::fromStdString(line.substr(open + 1, close - open - 1)));
    }
    closedir(proc);
    return found;
}

constexpr const char QUIT_WHILE_DOWNLOADING[] = "--quit-while-downloading";

using Kept = QList<QPair<QString, QByteArray>>;

// The test rows pick their format by its position in this table, for example 2 for 480p, 4 for M4A
// and 5 for MP3. Reordering the table changes what those rows test.
const FormatOption &option(int index) {
    return VideoDownloadThread::FORMAT_OPTIONS[std::size_t(index)];
}

} // namespace

class TestVideoDownloadThread : public QObject {
    Q_OBJECT
    VideoMedia media;
    std::unique_ptr<QTemporaryDir> out;
    std::unique_ptr<VideoDownloadThread> worker;
    std::unique_ptr<Recorder> recorder;

    // Replaces the worker and recorder and connects them, but does not start the worker, so a test
    // can still prepare things. The returned pointer stays owned by the fixture. An empty folder
    // means the test's own output folder.
    VideoDownloadThread *make(const QString &url, int index, bool with_ffmpeg = true,
                              const QString &folder = {}) {
        const auto &o = option(index);
        worker = std::make_unique<VideoDownloadThread>(
            url, 3, folder.isEmpty() ? out->path() : folder, o.expression_text(), o.is_audio_mp3,
            with_ffmpeg ? std::optional<QString>(QStandardPaths::findExecutable("ffmpeg")) : std::nullopt);
        recorder = std::make_unique<Recorder>();
        recorder->attach(worker.get());
        return worker.get();
    }
    // Waits with qWait instead of blocking, because the recorder receives its notifications
    // through this thread's event loop. False means the worker still runs after the time limit;
    // cleanup() then stops it.
    bool run_to_end(int ms = 60000) {
        worker->start();
        QDeadlineTimer deadline(ms);
        while (!worker->isFinished() && !deadline.hasExpired())
            QTest::qWait(10);
        QTest::qWait(20); // the queued notifications
        return worker->isFinished();
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY2(media.start(), qPrintable(media.error)); }
    void init() { out = std::make_unique<QTemporaryDir>(); }
    void cleanup() {
        if (worker) {
            worker->cancel();
            worker->wait(20000);
        }
        worker.reset();
        recorder.reset();
    }
    void completes_data();
    void completes();
    void fails_with_the_extractor_text_data();
    void fails_with_the_extractor_text();
    void without_ffmpeg_data();
    void without_ffmpeg();
    void cancel_during_download();
    void speed_limit_reaches_the_extractor();
    void cancel_during_mp3_conversion();
    void quitting_orvane_stops_the_extractor();
    void crash_leaves_nothing_half_made_data();
    void crash_leaves_nothing_half_made();
    void result_rules_data();
    void result_rules();
    void a_shared_download_folder_data();
    void a_shared_download_folder();
    void a_shared_folder_with_the_real_extractor();
};

// The name column is a regular expression matched against the reported file name. The fragments
// column chooses which rule the counters must meet at the end.
void TestVideoDownloadThread::completes_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("option");
    QTest::addColumn<QString>("name"); // a pattern
    QTest::addColumn<QString>("streams");
    QTest::addColumn<bool>("fragments");

    QTest::newRow("progressive mp4") << "clip.mp4" << 0 << "^clip\\.mp4$"
                                     << "audio,video" << false;
    QTest::newRow("HLS, four segments") << "hls/index.m3u8" << 0 << "^index\\.mp4$"
                                        << "audio,video" << true;
    QTest::newRow("DASH, video and audio joined") << "dash/manifest.mpd" << 0 << "^manifest\\.mp4$"
                                                  << "audio,video" << true;
    QTest::newRow("MP3 extraction") << "clip.mp4" << 5 << "^clip\\.mp3$"
                                    << "audio" << false;
    QTest::newRow("a page with a video tag") << "page.html" << 0 << "^Page Title.*\\.mp4$"
                                             << "audio,video" << false;
    // Unbounded, 600 bytes of title fail with "File name too long".
    QTest::newRow("a title longer than a file name may be")
        << "long-title.html" << 0 << QString::fromUtf8("^é{100}.*\\.mp4$") << "audio,video" << false;
}

void TestVideoDownloadThread::completes() {
    QFETCH(QString, path);
    QFETCH(int, option);
    QFETCH(QString, name);
    QFETCH(QString, streams);
    QFETCH(bool, fragments);
    make(media.url(path), option);
    QVERIFY(run_to_end());
    QCOMPARE(recorder->started, 1);
    QVERIFY2(recorder->errors.isEmpty() && recorder->finished.size() == 1, qPrintable(recorder->summary()));
    const auto [file_name, size] = recorder->finished.first();
    QVERIFY2(QRegularExpression(name).match(file_name).hasMatch(), qPrintable(file_name));
    // The limit counts bytes, not characters: in UTF-8 an "é" takes two, so the 100 in the long
    // title already use 200 of the 255.
    QVERIFY(file_name.toUtf8().size() <= 255);
    const QString file = QDir(out->path()).filePath(file_name);
    QCOMPARE(size, QFileInfo(file).size());
    QCOMPARE(stream_kinds(file), streams);
    if (option == 5) QCOMPARE(audio_codec(file), QString("mp3"));
    // Nothing loose is left beside the result.
    QCOMPARE(folder_entries(out->path()), QStringList{file_name});
    // Counters: the fragment rule sizes from the first estimate times the
    // count, so the counter ends at or below it; a whole file ends at its size.
    QVERIFY(worker->total_downloaded > 0);
    if (fragments)
        QVERIFY(worker->file_size >= worker->total_downloaded);
    else
        QCOMPARE(worker->total_downloaded.load(), worker->file_size.load());
    // Compared with the source on the server, not with the result, because the MP3 row downloads
    // the same clip but ends with a converted file of another size.
    if (path == "clip.mp4")
        QCOMPARE(worker->total_downloaded.load(), QFileInfo(media.file("clip.mp4")).size());
    QVERIFY(worker->start_time > 0);
}

void TestVideoDownloadThread::fails_with_the_extractor_text_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("option");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("folder_is_a_file");
    QTest::newRow("a missing HLS segment fails instead of shortening the file")
        << "hls-missing/index.m3u8" << 0 << "fragment" << false;
    QTest::newRow("480p on a source without heights")
        << "clip.mp4" << 2 << "Requested format is not available" << false;
    QTest::newRow("M4A on a source without audio-only streams")
        << "clip.mp4" << 4 << "Requested format is not available" << false;
    QTest::newRow("a link that is not there") << "nothing.mp4" << 0 << "404" << false;
    QTest::newRow("a download folder that is a file") << "clip.mp4" << 0 << "Not a directory" << true;
}

void TestVideoDownloadThread::fails_with_the_extractor_text() {
    QFETCH(QString, path);
    QFETCH(int, option);
    QFETCH(QString, text);
    QFETCH(bool, folder_is_a_file);
    QString folder;
    if (folder_is_a_file) {
        folder = QDir(out->path()).filePath("plain-file");
        QFile f(folder);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    make(media.url(path), option, true, folder);
    QVERIFY(run_to_end());
    QVERIFY2(recorder->finished.isEmpty() && recorder->errors.size() == 1, qPrintable(recorder->summary()));
    if (!folder_is_a_file)
        QVERIFY2(recorder->errors.first().startsWith("ERROR: "), qPrintable(recorder->errors.first()));
    QVERIFY2(recorder->errors.first().contains(text), qPrintable(recorder->errors.first()));
    // Nothing half-made reaches the folder.
    if (!folder_is_a_file) QCOMPARE(folder_entries(out->path()), QStringList{});
}

void TestVideoDownloadThread::without_ffmpeg_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("option");
    QTest::addColumn<QString>("text");
    // The extractor itself calls these a success and leaves loose streams in
    // its folder; none of them reaches the download folder.
    QTest::newRow("a join") << "dash/manifest.mpd" << 0 << "ffmpeg is not installed";
    QTest::newRow("an MP3 conversion") << "clip.mp4" << 5 << "ffmpeg not found";
}

void TestVideoDownloadThread::without_ffmpeg() {
    QFETCH(QString, path);
    QFETCH(int, option);
    QFETCH(QString, text);
    BinFolder bin;
    QVERIFY(bin.link("yt-dlp"));
    PathOverride path_without_ffmpeg(bin.path());
    make(media.url(path), option, false);
    QVERIFY(run_to_end());
    QVERIFY2(recorder->finished.isEmpty() && recorder->errors.size() == 1, qPrintable(recorder->summary()));
    QVERIFY2(recorder->errors.first().contains(text), qPrintable(recorder->errors.first()));
    QCOMPARE(folder_entries(out->path()), QStringList{});
}

void TestVideoDownloadThread::cancel_during_download() {
    make(media.url("slow/clip.mp4"), 0);
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(worker->total_downloaded > 0, 20000);
    const qint64 group = worker->extractor_process_id();
    QVERIFY(group > 0);
    QVERIFY(!processes_in_group(group).isEmpty());
    QElapsedTimer clock;
    clock.start();
    worker->cancel();
    QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), 10000);
    qInfo("ended %lld ms after the cancel", clock.elapsed());
    QCOMPARE(processes_in_group(group), QStringList{});
    QTest::qWait(50);
    QCOMPARE(recorder->started, 1);
    QVERIFY2(recorder->finished.isEmpty() && recorder->errors.isEmpty(), qPrintable(recorder->summary()));
    // The partial file went with the download's own folder.
    QCOMPARE(folder_entries(out->path()), QStringList{});
}

// The extractor keeps to the limit itself: it is on its command line, in bytes
// per second.
void TestVideoDownloadThread::speed_limit_reaches_the_extractor() {
    shared_rate_limiter().set_limit(300 * 1024);
    make(media.url("slow/clip.mp4"), 0);
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(worker->extractor_process_id() > 0, 20000);
    QFile cmdline(QString("/proc/%1/cmdline").arg(worker->extractor_process_id()));
    shared_rate_limiter().set_limit(0);
    QVERIFY(cmdline.open(QIODevice::ReadOnly));
    const QList<QByteArray> args = cmdline.readAll().split('\0');
    const qsizetype at = args.indexOf("--limit-rate");
    QVERIFY2(at >= 0 && at + 1 < args.size(), qPrintable(args.join(' ')));
    QCOMPARE(args[at + 1], QByteArray("307200"));
}

void TestVideoDownloadThread::cancel_during_mp3_conversion() {
    make(media.url("long.m4a"), 5);
    worker->start();
    // Wait for FFmpeg at work inside the extractor's group.
    qint64 group = 0;
    QDeadlineTimer deadline(30000);
    bool converting = false;
    while (!converting && !deadline.hasExpired() && !worker->isFinished()) {
        group = worker->extractor_process_id();
        if (group > 0)
            for (const QString &p : processes_in_group(group))
                if (p.endsWith(" ffmpeg")) converting = true;
        if (!converting) QTest::qWait(10);
    }
    QVERIFY2(converting, qPrintable(recorder->summary()));
    QElapsedTimer clock;
    clock.start();
    worker->cancel();
    QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), 10000);
    qInfo("ended %lld ms after the cancel", clock.elapsed());
    QVERIFY2(processes_in_group(group).isEmpty(), qPrintable(processes_in_group(group).join(", ")));
    QTest::qWait(50);
    QVERIFY2(recorder->finished.isEmpty() && recorder->errors.isEmpty(), qPrintable(recorder->summary()));
    // Neither the source nor a cut MP3 is left for a later run to take as done.
    QCOMPARE(folder_entries(out->path()), QStringList{});
}

// Orvane does not wait for running downloads when it quits; neither the
// extractor nor its FFmpeg may go on on their own then (here: quitting during
// an MP3 conversion, when no output would tell the extractor that its reader
// is gone).
void TestVideoDownloadThread::quitting_orvane_stops_the_extractor() {
    QProcess orvane;
    orvane.start(QCoreApplication::applicationFilePath(),
                 {QUIT_WHILE_DOWNLOADING, media.url("long.m4a"), out->path(), "quit"});
    QVERIFY(orvane.waitForFinished(30000));
    bool ok = false;
    const qint64 group = QString::fromLatin1(orvane.readAllStandardOutput()).trimmed().toLongLong(&ok);
    QVERIFY2(ok && group > 0, qPrintable(orvane.readAllStandardError()));
    // Well before the conversion (seconds of work) could have ended by itself.
    QTRY_VERIFY_WITH_TIMEOUT(processes_in_group(group).isEmpty(), 2000);
}

// Orvane killed (-9) in the middle: what a next start does with the folder
// leaves neither the download's own folder nor anything half-made, also when
// it comes at once, while the extractor and FFmpeg are still ending.
void TestVideoDownloadThread::crash_leaves_nothing_half_made_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("mode");
    QTest::newRow("during a download") << "slow/clip.mp4"
                                       << "download";
    QTest::newRow("during an MP3 conversion") << "long.m4a"
                                              << "convert";
}

void TestVideoDownloadThread::crash_leaves_nothing_half_made() {
    QFETCH(QString, path);
    QFETCH(QString, mode);
    QFile mine(QDir(out->path()).filePath("clip.mp4"));
    QVERIFY(mine.open(QIODevice::WriteOnly));
    mine.write("the user's own");
    mine.close();
    QProcess orvane;
    orvane.start(QCoreApplication::applicationFilePath(),
                 {QUIT_WHILE_DOWNLOADING, media.url(path), out->path(), mode});
    QVERIFY(orvane.waitForFinished(30000));
    QCOMPARE(orvane.exitStatus(), QProcess::CrashExit);
    bool ok = false;
    const qint64 group = QString::fromLatin1(orvane.readAllStandardOutput()).trimmed().toLongLong(&ok);
    QVERIFY2(ok && group > 0, qPrintable(orvane.readAllStandardError()));
    const QString staging = QDir(out->path()).filePath(VideoStaging::STAGING_FOLDER);
    QCOMPARE(QDir(staging).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
    QCOMPARE(remove_stale_staging(out->path().toStdString(), 10000), 0);
    QCOMPARE(folder_entries(out->path()), QStringList{"clip.mp4"});
    QVERIFY(mine.open(QIODevice::ReadOnly));
    QCOMPARE(mine.readAll(), QByteArray("the user's own"));
    QTRY_VERIFY_WITH_TIMEOUT(processes_in_group(group).isEmpty(), 5000);
}

// A stand-in extractor for the runs the real one does not produce: it finds
// the folder after "-P home:", then runs the row's script there.
void TestVideoDownloadThread::result_rules_data() {
    QTest::addColumn<QByteArray>("before"); // run in the folder before the worker starts
    QTest::addColumn<QByteArray>("script"); // run in the folder by the stand-in
    QTest::addColumn<bool>("mp3");
    QTest::addColumn<QString>("result"); // "finished NAME SIZE" or "error TEXT"
    QTest::addColumn<Kept>("kept");      // files of the download folder that must stay as they are

    const QByteArray P = "printf '%s\\n' ";
    const QByteArray done = P + "'[orvane-progress] {\"status\": \"finished\", \"downloaded_bytes\": 4, "
                                "\"filename\": \"'\"$PWD\"'/";
    QTest::newRow("the remembered file") << QByteArray() << "printf 1234 > a.webm; " + done + "a.webm\"}'"
                                         << false << "finished a.webm 4" << Kept{};
    QTest::newRow("MP3: the remembered name with .mp3 when that exists")
        << QByteArray() << "printf 1234 > Song.webm; printf 123456 > Song.mp3; " + done + "Song.webm\"}'"
        << true << "finished Song.mp3 6" << Kept{};
    QTest::newRow("remembered file gone: the newest entry written now")
        << QByteArray("printf x > older.txt; touch -d '2 hours ago' older.txt")
        << done + "gone.f1.mp4\"}'; printf 12345 > joined.mkv" << false << "finished joined.mkv 5" << Kept{};
    QTest::newRow("an entry of the user's is never the result")
        << QByteArray("printf x > holiday.mp4") << done + "gone.mp4\"}'" << false
        << "error Output file not found" << Kept{};
    QTest::newRow("partial files are no result")
        << QByteArray() << QByteArray("printf 12 > v.mp4.part; printf 1 > v.mp4.ytdl") << false
        << "error Output file not found" << Kept{};
    QTest::newRow("an empty folder") << QByteArray() << QByteArray("true") << false
                                     << "error Output file not found" << Kept{};
    QTest::newRow("two loose streams and no final name")
        << QByteArray()
        << "printf 1234 > v.f1.mp4; printf 1234 > v.f2.m4a; " + done + "v.f1.mp4\"}'; " + done +
               "v.f2.m4a\"}'; echo 'WARNING: cannot join' >&2"
        << false << "error WARNING: cannot join" << Kept{};
    QTest::newRow("a printed final file that is missing")
        << QByteArray() << "printf 1234 > a.webm; " + P + "'[orvane-file] \"'\"$PWD\"'/a.mp3\"'" << true
        << "error Output file not found" << Kept{};
    QTest::newRow("the printed final file wins over a newer one")
        << QByteArray()
        << "printf 12 > final.mp4; " + P +
               "'[orvane-file] \"'\"$PWD\"'/final.mp4\"'; sleep 0.05; printf 1 > z.txt"
        << false << "finished final.mp4 2" << Kept{};
    QTest::newRow("a name taken in the download folder: the next free one, the old file kept")
        << QByteArray("printf old > a.webm; printf older > 'a (1).webm'")
        << "printf 1234 > a.webm; " + done + "a.webm\"}'" << false << "finished a (2).webm 4"
        << Kept{{"a.webm", "old"}, {"a (1).webm", "older"}};
    QTest::newRow("a printed path outside its own folder is never moved")
        << QByteArray("printf mine > holiday.mp4") << P + "'[orvane-file] \"'\"$PWD\"'/../../holiday.mp4\"'"
        << false << "error Output file not found" << Kept{{"holiday.mp4", "mine"}};
    QTest::newRow("the folder cannot be listed") << QByteArray() << QByteArray("rm -rf \"$PWD\"") << false
                                                 << "error No such file or directory" << Kept{};
    QTest::newRow("the last ERROR line is the text")
        << QByteArray()
        << QByteArray("echo 'ERROR: first' >&2; echo 'WARNING: w' >&2; echo 'ERROR: second' >&2; exit 1")
        << false << "error ERROR: second" << Kept{};
    QTest::newRow("a failure without an ERROR line")
        << QByteArray() << QByteArray("echo 'WARNING: w' >&2; exit 2") << false
        << "error The media extractor failed (exit code 2)." << Kept{};
    QTest::newRow("a runaway line and output without a last newline")
        << QByteArray()
        << QByteArray("head -c 300000 /dev/zero | tr '\\0' x; printf '\\n'; printf 1234 > a.mp4; printf '%s' "
                      "'[orvane-file] \"'\"$PWD\"'/a.mp4\"'")
        << false << "finished a.mp4 4" << Kept{};
}

void TestVideoDownloadThread::result_rules() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, script);
    QFETCH(bool, mp3);
    QFETCH(QString, result);
    QFETCH(Kept, kept);
    const QString folder = QDir(out->path()).filePath("dl");
    QDir().mkpath(folder);
    if (!before.isEmpty()) {
        QProcess sh;
        sh.setWorkingDirectory(folder);
        sh.start("/bin/sh", {"-c", QString::fromUtf8(before)});
        QVERIFY(sh.waitForFinished(5000));
    }
    BinFolder bin;
    QVERIFY(bin.script("yt-dlp", "while [ $# -gt 0 ]; do [ \"$1\" = -P ] && case \"$2\" in home:*) "
                                 "dir=\"${2#home:}\";; esac; shift; done\n"
                                 "cd \"$dir\" || exit 9\n" +
                                     script));
    PathOverride stand_in_first(bin.path() + ":" + QString::fromUtf8(qgetenv("PATH")));
    worker = std::make_unique<VideoDownloadThread>("https://v.example/x", 0, folder, "best", mp3);
    recorder = std::make_unique<Recorder>();
    recorder->attach(worker.get());
    QVERIFY(run_to_end(20000));
    QCOMPARE(recorder->summary(), result);
    // The result, if any, is in the download folder beside what was there, and
    // the download's own folder is gone.
    QStringList expected = QDir(folder).entryList(QDir::Files);
    QVERIFY(!folder_entries(folder).contains(VideoStaging::STAGING_FOLDER));
    if (result.startsWith("finished ")) {
        const QString name = result.mid(9).section(' ', 0, -2);
        QVERIFY2(expected.contains(name), qPrintable(expected.join(',')));
    }
    for (const auto &[name, content] : kept) {
        QFile f(QDir(folder).filePath(name));
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(name));
        QCOMPARE(f.readAll(), content);
    }
}

// A download folder that other users can write in (mode 1777, or 0777 without
// the sticky bit), with another user (65534) who plants the hidden folder
// before the download, or who tries to take the download's own folder over
// while the extractor runs: first moving it away and putting one of its own at
// its name, then, once the extractor wrote through the path, swapping its bytes
// in. The stand-in extractor writes through the path it was given, as the real
// one does. Also long names that are taken, and a result that cannot be placed.
void TestVideoDownloadThread::a_shared_download_folder_data() {
    QTest::addColumn<QString>("mode");          // of the download folder
    QTest::addColumn<QByteArray>("planted");    // run by the other user in the folder first
    QTest::addColumn<QByteArray>("own");        // run by us in the folder first
    QTest::addColumn<QByteArray>("takeover");   // by the other user, before the extractor writes
    QTest::addColumn<QByteArray>("swap");       // by the other user, after it wrote
    QTest::addColumn<QByteArray>("afterwards"); // by us, before the extractor ends
    QTest::addColumn<QString>("name");          // what the extractor writes
    QTest::addColumn<QString>("result");        // a pattern; {D} is the download folder
    QTest::addColumn<QStringList>("entries");   // of the download folder afterwards; empty: not checked

    const QByteArray take = "mv \"$DIR\" \"$DIR.gone\"; mkdir -m 777 \"$DIR\"";
    const QByteArray swap = "printf 'ATTACKER PAYLOAD' > \"$DIR/clip.mp4\"";
    const QString refused =
        "error Cannot use the staging folder \\{D\\}/\\.orvane-staging: %1\\. Remove it, or "
        "choose another download folder\\.";
    QTest::newRow("a private folder") << "0755" << QByteArray() << QByteArray() << QByteArray()
                                      << QByteArray() << QByteArray() << "clip.mp4"
                                      << "finished clip\\.mp4 14" << QStringList{"clip.mp4"};
    QTest::newRow("shared: the download's own folder cannot be taken over")
        << "1777" << QByteArray() << QByteArray() << take << swap << QByteArray() << "clip.mp4"
        << "finished clip\\.mp4 14" << QStringList{"clip.mp4"};
    QTest::newRow("shared: the hidden folder of another user is refused, nothing of it moved")
        << "1777" << QByteArray("mkdir -m 777 .orvane-staging && printf mine > .orvane-staging/clip.mp4")
        << QByteArray() << QByteArray() << QByteArray() << QByteArray() << "clip.mp4"
        << refused.arg("it belongs to another user \\(uid 65534\\)") << QStringList{".orvane-staging"};
    QTest::newRow("shared: a hidden folder of ours that others can write in")
        << "1777" << QByteArray() << QByteArray("mkdir .orvane-staging && chmod 777 .orvane-staging")
        << QByteArray() << QByteArray() << QByteArray() << "clip.mp4"
        << refused.arg("other users can write in it \\(mode 0777\\)") << QStringList{".orvane-staging"};
    QTest::newRow("shared: a link to the other user's folder")
        << "1777" << QByteArray("mkdir -m 777 theirs && ln -s theirs .orvane-staging") << QByteArray()
        << QByteArray() << QByteArray() << QByteArray() << "clip.mp4" << refused.arg("it is a symbolic link")
        << QStringList{".orvane-staging", "theirs"};
    QTest::newRow("a link of ours to a private folder of ours")
        << "0755" << QByteArray() << QByteArray("mkdir -m 700 mine && ln -s mine .orvane-staging")
        << QByteArray() << QByteArray() << QByteArray() << "clip.mp4" << refused.arg("it is a symbolic link")
        << QStringList{".orvane-staging", "mine"};
    QTest::newRow("shared: a file at its name")
        << "1777" << QByteArray("printf x > .orvane-staging") << QByteArray() << QByteArray() << QByteArray()
        << QByteArray() << "clip.mp4" << refused.arg("it is not a folder") << QStringList{".orvane-staging"};
    // Without the sticky bit the other user can move even our hidden folder away
    // and write its own at its path: the extractor then writes into that, but the
    // move goes from our folder's handle, so none of the other user's bytes land.
    QTest::newRow("writable by all, no sticky bit: the hidden folder moved away")
        << "0777" << QByteArray() << QByteArray()
        << QByteArray(
               "mv \"$D/.orvane-staging\" \"$D/moved\" && mkdir -m 777 \"$D/.orvane-staging\" \"$DIR\"")
        << swap << QByteArray() << "clip.mp4"
        << "error Output file not found" << QStringList{};

    const QString long_name = QString(246, 'a') + ".webm"; // 251 bytes
    const QString fitted = QString(238, 'a') + ".webm";    // what 243 bytes leave: the lock's suffix fits
    const QString numbered = QString(234, 'a') + " \\(1\\)\\.webm";
    QTest::newRow("a long name, its fitted form taken: numbered in as many bytes")
        << "0755" << QByteArray()
        << "printf old > " + long_name.toLatin1() + "; printf older > " + fitted.toLatin1() << QByteArray()
        << QByteArray() << QByteArray() << long_name << "finished " + numbered + " 14"
        << QStringList{QString(234, 'a') + " (1).webm", fitted, long_name};
    // An immutable download folder refuses the move even to root.
    QTest::newRow("a result that cannot be placed is kept, and the text says where")
        << "0755" << QByteArray() << QByteArray() << QByteArray() << QByteArray()
        << QByteArray("chattr +i \"$D\"") << "clip.mp4"
        << "error Cannot move the file into \\{D\\}: Operation not permitted\\. The downloaded file was kept "
           "as "
           "\\{D\\}/\\.orvane-staging/kept-\\w{6}/clip\\.mp4"
        << QStringList{".orvane-staging"};
}

void TestVideoDownloadThread::a_shared_download_folder() {
    QFETCH(QString, mode);
    QFETCH(QByteArray, planted);
    QFETCH(QByteArray, own);
    QFETCH(QByteArray, takeover);
    QFETCH(QByteArray, swap);
    QFETCH(QByteArray, afterwards);
    QFETCH(QString, name);
    QFETCH(QString, result);
    QFETCH(QStringList, entries);
    if (::geteuid() != 0) QSKIP("another user and an immutable folder need root");
    // The other user must reach the folder: the test's own folder lets it pass.
    QVERIFY(QFile::setPermissions(out->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                   QFile::ExeGroup | QFile::ExeOther));
    const QString folder = QDir(out->path()).filePath("shared");
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(mode.toUInt(nullptr, 8))), 0);
    const auto sh = [&folder](const QByteArray &script, bool other_user) {
        QProcess p;
        p.setWorkingDirectory(folder);
        if (other_user)
            p.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script});
        else
            p.start("/bin/sh", {"-c", script});
        return p.waitForFinished(5000) && p.exitCode() == 0;
    };
    if (!planted.isEmpty()) QVERIFY(sh(planted, true));
    if (!own.isEmpty()) QVERIFY(sh(own, false));

    BinFolder bin;
    QVERIFY(bin.script(
        "yt-dlp",
        "while [ $# -gt 0 ]; do [ \"$1\" = -P ] && case \"$2\" in home:*) dir=\"${2#home:}\";; esac; shift; "
        "done\n"
        "export DIR=\"$dir\" D=\"$(dirname \"$(dirname \"$dir\")\")\"\n"
        "as_other() { [ -z \"$1\" ] || setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c \"$1\" "
        "2>/dev/null; }\n"
        "as_other \"$TAKEOVER\"\n"
        "printf 'the real video' > \"$dir/$NAME\"\n"
        "as_other \"$SWAP\"\n"
        "sh -c \"$AFTERWARDS\"\n"
        "printf '%s\\n' '[orvane-file] \"'\"$dir/$NAME\"'\"'\n"));
    PathOverride stand_in_first(bin.path() + ":" + QString::fromUtf8(qgetenv("PATH")));
    qputenv("TAKEOVER", takeover);
    qputenv("SWAP", swap);
    qputenv("AFTERWARDS", afterwards);
    qputenv("NAME", name.toUtf8());
    worker = std::make_unique<VideoDownloadThread>("https://v.example/x", 0, folder, "best", false);
    recorder = std::make_unique<Recorder>();
    recorder->attach(worker.get());
    const bool ended = run_to_end(20000);
    for (const char *variable : {"TAKEOVER", "SWAP", "AFTERWARDS", "NAME"})
        qunsetenv(variable);
    const QString summary = recorder->summary();
    QStringList left = folder_entries(folder);
    const QString kept = summary.section(" kept as ", 1);
    // An immutable folder is undone before anything can fail.
    if (!afterwards.isEmpty()) QProcess::execute("chattr", {"-i", folder});
    QVERIFY(ended);
    const QString pattern =
        "^" + QString(result).replace("\\{D\\}", QRegularExpression::escape(folder)) + "$";
    QVERIFY2(QRegularExpression(pattern).match(summary).hasMatch(), qPrintable(summary + " / " + pattern));
    if (!entries.isEmpty()) QCOMPARE(left, entries);
    // No byte of the other user's is ever ours, and what it planted stays as it was.
    for (const QString &entry : left) {
        QFile f(QDir(folder).filePath(entry));
        if (QFileInfo(f).isFile() && f.open(QIODevice::ReadOnly))
            QVERIFY2(!f.readAll().contains("ATTACKER"), qPrintable(entry));
    }
    if (result.startsWith("finished")) {
        const QString placed = summary.mid(9).section(' ', 0, -2);
        QFile f(QDir(folder).filePath(placed));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("the real video"));
        QCOMPARE(QFileInfo(f).ownerId(), uint(::geteuid()));
    }
    if (!planted.isEmpty() && planted.contains("printf mine")) {
        QFile f(QDir(folder).filePath(".orvane-staging/clip.mp4"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("mine"));
    }
    if (!kept.isEmpty()) {
        // The kept file is there, and no clean-up of a next start takes it.
        QCOMPARE(remove_stale_staging(folder.toStdString(), 0), 0);
        QFile f(kept);
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(kept));
        QCOMPARE(f.readAll(), QByteArray("the real video"));
    }
}

// The real extractor in a shared folder: the control, and the other user's
// hidden folder refused before anything is fetched.
void TestVideoDownloadThread::a_shared_folder_with_the_real_extractor() {
    if (::geteuid() != 0) QSKIP("another user needs root");
    QVERIFY(QFile::setPermissions(out->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                   QFile::ExeGroup | QFile::ExeOther));
    const QString folder = QDir(out->path()).filePath("shared");
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 01777), 0);
    make(media.url("clip.mp4"), 0, true, folder);
    QVERIFY(run_to_end());
    QCOMPARE(recorder->summary(),
             QString("finished clip.mp4 %1").arg(QFileInfo(media.file("clip.mp4")).size()));
    QCOMPARE(folder_entries(folder), QStringList{"clip.mp4"});

    QVERIFY(QFile::remove(QDir(folder).filePath("clip.mp4")));
    QCOMPARE(QProcess::execute("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "mkdir", "-m",
                                           "777", QDir(folder).filePath(".orvane-staging")}),
             0);
    const int served = media.nginx.access_log().size();
    make(media.url("clip.mp4"), 0, true, folder);
    QVERIFY(run_to_end());
    QVERIFY2(recorder->summary().startsWith("error Cannot use the staging folder"),
             qPrintable(recorder->summary()));
    QCOMPARE(folder_entries(folder), QStringList{".orvane-staging"});
    QCOMPARE(media.nginx.access_log().size(), served);
}

// The child of quitting_orvane_stops_the_extractor and crash_leaves_nothing_half_made:
// starts a download (an MP3 one unless the mode is "download"), and once FFmpeg
// converts (or the first bytes came) prints the extractor's process id and ends
// at once: by itself ("quit") or by SIGKILL.
int quit_while_downloading(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const bool downloading = qstrcmp(argv[4], "download") == 0;
    VideoDownloadThread worker(QString::fromLocal8Bit(argv[2]), 0, QString::fromLocal8Bit(argv[3]),
                               downloading ? option(0).expression_text() : QString("bestaudio/best"),
                               !downloading, QStandardPaths::findExecutable("ffmpeg"));
    worker.start();
    const auto ready = [&worker, downloading] {
        const qint64 group = worker.extractor_process_id();
        if (group <= 0) return false;
        if (downloading) return worker.total_downloaded > 0;
        for (const QString &p : processes_in_group(group))
            if (p.endsWith(" ffmpeg")) return true;
        return false;
    };
    QDeadlineTimer deadline(20000);
    while (!ready() && !deadline.hasExpired())
        QThread::msleep(10);
    std::printf("%lld\n", (long long)worker.extractor_process_id());
    std::fflush(stdout);
    if (qstrcmp(argv[4], "quit") != 0) ::kill(::getpid(), SIGKILL);
    std::_Exit(0);
}

int main(int argc, char **argv) {
    if (argc == 5 && qstrcmp(argv[1], QUIT_WHILE_DOWNLOADING) == 0) return quit_while_downloading(argc, argv);
    QCoreApplication app(argc, argv);
    TestVideoDownloadThread test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_video_download_thread.moc"
