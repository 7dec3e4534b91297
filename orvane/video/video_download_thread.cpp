/*
 * Runs one download by starting the extractor as a child process, reading its two output streams
 * line by line and settling on one result file. run() turns an exception from _run_extractor()
 * into the error signal, unless the download was cancelled, which ends it without a further
 * signal. Report lines pass through a LineSplitter into _counters, and _publish() copies the
 * totals to the fields read from outside; diagnostic lines supply the text for a later failure.
 * The folder snapshot has to precede the process start, because the last way of finding the result
 * compares the folder with it.
 */
#include "orvane/video/video_download_thread.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "orvane/intake/links/link_predicates.h"

#ifndef Q_OS_WIN
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sys/types.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace orvane {

namespace {

// Holds the message as UTF-8, which run() relies on when it decodes what() for the error signal.
struct VideoError : std::runtime_error {
    explicit VideoError(const QString &text)
        : std::runtime_error(text.toStdString()) {}
};

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

QString from_utf8(const std::string &text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

namespace fs = std::filesystem;

// Time and size together decide whether an entry was touched: if both equal the snapshot's values,
// the entry is taken as unchanged by this run.
struct EntryState {
    fs::file_time_type written;
    std::uintmax_t size;
    bool operator==(const EntryState &) const = default;
};
using FolderSnapshot = std::map<fs::path, EntryState>;

// Anything but a regular file gets size 0, so for a folder the time alone shows a change. If an
// error is left at the end, the time becomes the earliest possible one, and the search for the
// newest entry then passes over it as too old.
EntryState state_of(const fs::directory_entry &entry) {
    std::error_code ec;
    const auto written = entry.last_write_time(ec);
    const auto size = entry.is_regular_file(ec) ? entry.file_size(ec) : 0;
    return {ec ? fs::file_time_type::min() : written, ec ? 0 : size};
}

// Keys are bare file names, the same form the later lookup uses. A folder that cannot be opened
// gives an empty map, so nothing in it counts as old; an error on the way keeps what was gathered
// so far.
FolderSnapshot snapshot(const fs::path &folder) {
    FolderSnapshot entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.emplace(it->path().filename(), state_of(*it));
    return entries;
}

// Only the last suffix counts: "clip.mp4.part" is partial, "clip.part.mp4" is not.
bool is_partial(const fs::path &name) {
    const auto ext = name.extension().string();
    return ext == ".part" || ext == ".ytdl";
}

// Splits a growing byte stream into lines; a line longer than the limit is
// dropped whole, so neither memory nor parsing grows with a runaway line.
class LineSplitter {
public:
    // Feeding "ab\ncd" calls on_line with "ab" and keeps "cd" until a later call brings its
    // newline. The view points into _pending, which is cleared right after the callback, so
    // on_line must copy what it wants to keep.
    template <typename F> void feed(const QByteArray &bytes, F &&on_line) {
        qsizetype from = 0;
        while (from < bytes.size()) {
            const qsizetype nl = bytes.indexOf('\n', from);
            const qsizetype end = nl < 0 ? bytes.size() : nl;
            if (!_skipping) {
                _pending.append(bytes.constData() + from, std::size_t(end - from));
                // A line of exactly MAX_LINE bytes still passes. One byte more starts skipping,
                // which lasts until the next newline, so the line after it is read normally.
                if (_pending.size() > ExtractorCommand::MAX_LINE) {
                    _pending.clear();
                    _skipping = true;
                }
            }
            if (nl < 0) break;
            if (!_skipping) on_line(std::string_view(_pending));
            _pending.clear();
            _skipping = false;
            from = nl + 1;
        }
    }
    // Delivers a last line that had no newline; call it once the stream has ended. The tail of an
    // overlong line is not delivered.
    template <typename F> void flush(F &&on_line) {
        if (!_skipping && !_pending.empty()) on_line(std::string_view(_pending));
        _pending.clear();
        _skipping = false;
    }

private:
    std::string _pending;
    // Can stay true from one feed() to the next, while the rest of an overlong line is still
    // arriving.
    bool _skipping = false;
};

#ifndef Q_OS_WIN
// Whether any process of the group is still running (zombies do not count).
bool group_running(pid_t group) {
    // Signal 0 delivers nothing and only tests for existence; the negative number addresses the
    // whole group. A zombie still answers to it, hence the scan below.
    if (::kill(-group, 0) != 0) return false;
#ifdef Q_OS_LINUX
    DIR *proc = ::opendir("/proc");
    // Without /proc zombies cannot be told apart, so the group counts as running and the waits in
    // end_group() end by their time limits.
    if (!proc) return true;
    bool running = false;
    while (dirent *entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        // A process can vanish between the listing and this read; it is then simply not running.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        // Reading starts after the last parenthesis: "12 (a) b) S 1 40" gives state S, parent 1
        // and group 40.
        if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == group && state != 'Z' && state != 'X') {
            running = true;
            break;
        }
    }
    ::closedir(proc);
    return running;
#else
    return true;
#endif
}

// The extractor has been interrupted; make sure nothing of its group (an
// FFmpeg child above all) goes on running on its own.
void end_group(pid_t group) {
    // Two seconds to leave unforced, then SIGKILL and up to two more for it to take effect. Both
    // waits are bounded so that a process that will not go cannot hold the worker thread for good.
    QDeadlineTimer grace(2000);
    while (group_running(group) && !grace.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!group_running(group)) return;
    ::kill(-group, SIGKILL);
    QDeadlineTimer last(2000);
    while (group_running(group) && !last.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
#endif

} // namespace

// The request values are const members set before the thread starts, so the worker can read them
// without a lock.
VideoDownloadThread::VideoDownloadThread(const QString &url, int row, const QString &download_path,
                                         const QString &format_expression, bool is_audio_mp3,
                                         const std::optional<QString> &ffmpeg_path, QObject *parent)
    : DownloadWorker(row, parent)
    , url(url)
    , download_path(download_path)
    , format_expression(format_expression)
    , is_audio_mp3(is_audio_mp3)
    , ffmpeg_path(ffmpeg_path) {}

// The worker alone touches _counters; this copy is what makes its totals visible outside. It runs
// after each drain and once more after the final flush.
void VideoDownloadThread::_publish() {
    file_size = _counters.file_size;
    total_downloaded = _counters.total_downloaded;
}

void VideoDownloadThread::run() {
    Q_EMIT started(row);
    // Must be set before _run_extractor(), which measures the age of files from it.
    start_time = unix_now();
    try {
        _run_extractor();
    } catch (const std::exception &e) {
        if (_cancelled) return;
        Q_EMIT error(row, QString::fromUtf8(e.what()));
    } catch (...) {
        if (_cancelled) return;
        Q_EMIT error(row, QStringLiteral("Unknown error"));
    }
}

void VideoDownloadThread::_run_extractor() {
    // QDir would take an empty path as the current folder.
    if (download_path.isEmpty()) throw VideoError(QStringLiteral("No download folder is set."));
    ExtractorRequest request;
    request.url = QString::fromStdString(clean_video_url(url.toStdString()));
    request.download_folder = download_path;
    request.format_expression = format_expression;
    request.is_audio_mp3 = is_audio_mp3;
    request.ffmpeg_path = ffmpeg_path;
    // The extractor is asked about this option only when a runtime was found; otherwise the
    // request keeps its default.
    if (JsRuntimes runtimes = available_js_runtimes(); !runtimes.isEmpty() && extractor_offers_js_runtimes())
        request.js_runtimes = std::move(runtimes);

    const fs::path folder(QDir(download_path).absolutePath().toStdString());
    const FolderSnapshot before = snapshot(folder);
    const double begun = start_time;

    QProcess process;
    process.setProgram(ExtractorCommand::program());
    process.setArguments(ExtractorCommand::arguments(request));
    // A child that tries to read input gets the end of the stream at once instead of waiting for
    // an answer.
    process.setStandardInputFile(QProcess::nullDevice());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without this Python holds back output to a pipe in blocks, and the counters would move in
    // jumps.
    env.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    // Printed paths are decoded with from_utf8(), so the child's encoding must not depend on the
    // locale.
    env.insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8"));
    process.setProcessEnvironment(env);
#ifndef Q_OS_WIN
    // A group of its own, so that one signal reaches the extractor and its
    // FFmpeg together.
    process.setChildProcessModifier([] {
        ::setpgid(0, 0);
#ifdef Q_OS_LINUX
        // Orvane gone (it does not wait for running downloads at exit): stop too.
        ::prctl(PR_SET_PDEATHSIG, SIGINT);
#endif
    });
#endif
    process.start();
    if (!process.waitForStarted(30000)) {
        // A start that ran into the 30-second limit may still be under way, so it is ended before
        // `process` goes out of scope.
        process.kill();
        process.waitForFinished(1000);
        throw VideoError(QStringLiteral("The media extractor (%1) could not be started: %2")
                             .arg(ExtractorCommand::program(), process.errorString()));
    }
    // Kept in a local because QProcess reports 0 once the child has ended, while end_group() still
    // needs the number. The child makes itself group leader, so this is the group's number too.
    const qint64 pid = process.processId();
    _extractor_pid = pid;

    LineSplitter out_lines, err_lines;
    // Each holds the latest line of its kind; messages below prefer the error to the warning.
    std::optional<QString> last_error, last_warning;
    const auto on_report = [this](std::string_view line) {
        _counters.apply(ExtractorCommand::parse_line(line));
    };
    const auto on_diagnostic = [&](std::string_view line) {
        if (auto text = ExtractorCommand::error_text(line))
            last_error = std::move(text);
        else if (auto warning = ExtractorCommand::warning_text(line))
            last_warning = std::move(warning);
    };
    const auto drain = [&] {
        out_lines.feed(process.readAllStandardOutput(), on_report);
        err_lines.feed(process.readAllStandardError(), on_diagnostic);
        _publish();
    };

    bool interrupted = false;
    QDeadlineTimer grace;
    while (process.state() != QProcess::NotRunning) {
        QElapsedTimer waited;
        waited.start();
        // With POLL_MS at 100, a false after less than 50 ms is no timeout. Going round again at
        // once would spin until the process ends.
        if (!process.waitForReadyRead(POLL_MS) && process.state() != QProcess::NotRunning &&
            waited.elapsed() < POLL_MS / 2)
            process.waitForFinished(POLL_MS); // output closed early: wait for the end instead
        drain();
        // Entered once per run; later passes keep draining output and watch the grace time.
        if (_cancelled && !interrupted) {
            interrupted = true;
            grace = QDeadlineTimer(INTERRUPT_GRACE_MS);
#ifndef Q_OS_WIN
            // SIGINT, not SIGTERM: the extractor ends its FFmpeg child on it,
            // and the signal reaches that child directly as well.
            ::kill(-pid_t(pid), SIGINT);
#else
            process.kill();
#endif
        } else if (interrupted && grace.hasExpired()) {
#ifndef Q_OS_WIN
            ::kill(-pid_t(pid), SIGKILL);
#endif
            process.kill();
        }
    }
    // Picks up bytes that came after the loop's last drain. The flushes must follow it, or a final
    // line without a newline would be cut in two.
    drain();
    out_lines.flush(on_report);
    err_lines.flush(on_diagnostic);
    _publish();
#ifndef Q_OS_WIN
    // The extractor can be gone while its FFmpeg child still runs in the group.
    if (interrupted) end_group(pid_t(pid));
#endif
    _extractor_pid = 0;
    // A cancel noticed only now counts as well: neither a result nor an error is reported.
    if (_cancelled) return;

    // Tested first because the exit code means nothing after a crash.
    if (process.exitStatus() != QProcess::NormalExit)
        throw VideoError(last_error.value_or(QStringLiteral("The media extractor ended unexpectedly.")));
    if (process.exitCode() != 0)
        throw VideoError(last_error.value_or(
            QStringLiteral("The media extractor failed (exit code %1).").arg(process.exitCode())));

    const auto report_file = [this](const QFileInfo &file) {
        Q_EMIT finished(row, file.fileName(), file.size());
    };
    // The printed final path is the result. When it is missing, the join or
    // the conversion could not run: loose stream files are no result.
    if (_counters.printed_path) {
        const QFileInfo printed(from_utf8(*_counters.printed_path));
        // A printed path that is no file is a failure; the searches below serve only runs that
        // printed none.
        if (printed.isFile()) return report_file(printed);
        throw VideoError(last_error.value_or(last_warning.value_or(QStringLiteral("Output file not found"))));
    }

    QString remembered = _counters._final_filepath ? from_utf8(*_counters._final_filepath) : QString();
    // The remembered name may be that of the file before conversion: "song.webm" loses five
    // characters and becomes "song.mp3", which is used only if it exists.
    if (is_audio_mp3 && !remembered.isEmpty()) {
        const QFileInfo source(remembered);
        const QString suffix = source.suffix();
        const QString mp3 = (suffix.isEmpty() ? remembered : remembered.chopped(suffix.size() + 1)) + ".mp3";
        if (QFileInfo(mp3).isFile()) remembered = mp3;
    }
    if (!remembered.isEmpty() && QFileInfo(remembered).isFile()) {
        // Several finished files without a printed path are separate streams, so a single one must
        // not pass as the whole video.
        if (_counters.completed_files > 1 && !is_audio_mp3)
            throw VideoError(last_error.value_or(last_warning.value_or(
                QStringLiteral("The downloaded streams could not be joined into one file."))));
        return report_file(QFileInfo(remembered));
    }

    // No name from the extractor: the newest entry written during this run.
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw VideoError(QString::fromStdString(ec.message()));
    // File times may count from another epoch than unix_now(), so the start is expressed as a
    // distance back from the file clock's present. With begun at 1000 and now at 1060 that is 61
    // seconds back; the extra second allows for coarsely rounded file times.
    const auto since =
        fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(
                                               std::chrono::duration<double>(unix_now() - begun + 1.0));
    std::optional<fs::directory_entry> newest;
    fs::file_time_type newest_time{};
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw VideoError(QString::fromStdString(ec.message()));
        const fs::path name = it->path().filename();
        if (is_partial(name)) continue;
        const EntryState now = state_of(*it);
        if (now.written < since) continue;
        // Drops a file finished just before the start, inside that extra second. A file
        // overwritten under its old name differs in time or size and stays in.
        if (const auto old = before.find(name); old != before.end() && old->second == now) continue;
        if (!newest || now.written > newest_time) {
            newest = *it;
            newest_time = now.written;
        }
    }
    if (!newest) throw VideoError(QStringLiteral("Output file not found"));
    report_file(QFileInfo(QString::fromStdString(newest->path().string())));
}

// Advances one unit, or two for a surrogate pair: with count 2, "a" and a paired character give 3
// units. A count of zero or less gives an empty string.
QString first_characters(const QString &text, int count) {
    qsizetype units = 0;
    for (int taken = 0; taken < count && units < text.size(); ++taken)
        units += text.at(units).isHighSurrogate() && units + 1 < text.size() ? 2 : 1;
    return text.left(units);
}

// With limit 10, a text of 10 characters is returned whole, and one of 12 becomes its first 7 and
// the dots.
QString elide_text(const QString &text, int limit) {
    const QString head = first_characters(text, limit);
    if (head.size() == text.size()) return text;
    return first_characters(text, limit - 3) + QStringLiteral("...");
}

// Given "a/watch?v=1" and the 720p option, the result is "[720p (MP4)] watch?v=1". Without a slash
// the whole text is used; after a trailing slash only the label remains.
QString video_display_name(const QString &url, const FormatOption &option) {
    const qsizetype slash = url.lastIndexOf(QLatin1Char('/'));
    const QString tail = slash < 0 ? url : url.mid(slash + 1);
    return QLatin1Char('[') + option.label_text() + QStringLiteral("] ") + first_characters(tail, 50);
}

} // namespace orvane
