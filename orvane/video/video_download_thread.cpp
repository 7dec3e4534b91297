#include "orvane/video/video_download_thread.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/app_paths.h"
#include "orvane/intake/links/link_predicates.h"
#include "orvane/platform/child_group.h"
#include "orvane/transfer/engine/rate_limiter.h"
#include "orvane/video/video_staging.h"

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

namespace fs = std::filesystem;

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

void VideoDownloadThread::_publish() {
    file_size = _counters.file_size;
    // The extractor keeps to the speed limit itself; its bytes still come out
    // of the budget that the other downloads share.
    if (const std::int64_t grown = _counters.total_downloaded - total_downloaded; grown > 0)
        shared_rate_limiter().charge(grown);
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
    if (download_path.isEmpty()) throw VideoError(QStringLiteral("No download folder is set."));
    const std::string folder_utf8 = QDir(download_path).absolutePath().toStdString();
    std::unique_ptr<VideoStaging> staging;
    try {
        staging = std::make_unique<VideoStaging>(folder_utf8);
    } catch (const std::exception &e) {
        throw VideoError(QString::fromUtf8(e.what()));
    }
    const QString work = QString::fromStdString(staging->path());

    ExtractorRequest request;
    request.url = QString::fromStdString(clean_video_url(url.toStdString()));
    request.download_folder = work;
    request.format_expression = format_expression;
    request.is_audio_mp3 = is_audio_mp3;
    request.ffmpeg_path = ffmpeg_path;
    // The limit as it stands now: the extractor takes no change while it runs.
    request.rate_limit = shared_rate_limiter().limit();
    if (JsRuntimes runtimes = available_js_runtimes(); !runtimes.isEmpty() && extractor_offers_js_runtimes())
        request.js_runtimes = std::move(runtimes);

    QProcess process;
    process.setProgram(ExtractorCommand::program());
    process.setArguments(ExtractorCommand::arguments(request));
    process.setStandardInputFile(QProcess::nullDevice());
    process.setWorkingDirectory(work);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    env.insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8"));
    // FFmpeg's and Python's own temporary files stay in the staging folder too.
    env.insert(QStringLiteral("TMPDIR"), work);
    process.setProcessEnvironment(env);
    // One request reaches the extractor and its FFmpeg together. The staging
    // folder stays locked while either lives, also after Orvane is gone (a
    // next start leaves it until then); Orvane gone (it does not wait for
    // running downloads at exit), they stop too.
    ChildGroup group(process, staging->lock_descriptor(), true);
    process.start();
    if (!process.waitForStarted(30000)) {
        process.kill();
        process.waitForFinished(1000);
        throw VideoError(QStringLiteral("The media extractor (%1) could not be started: %2")
                             .arg(ExtractorCommand::program(), process.errorString()));
    }
    group.started();
    _extractor_pid = process.processId();

    LineSplitter out_lines, err_lines;
    std::optional<QString> last_error, last_warning;
    QElapsedTimer since_report;
    since_report.start();
    bool last_was_complete = false;
    const auto on_report = [&](std::string_view line) {
        const ExtractorReport report = ExtractorCommand::parse_line(line);
        if (report.kind == ExtractorReport::Kind::progress ||
            report.kind == ExtractorReport::Kind::complete) {
            since_report.restart();
            last_was_complete = report.kind == ExtractorReport::Kind::complete;
            converting = false;
        }
        _counters.apply(report);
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
        // Streams done and nothing reported for a while: joining or converting.
        if (last_was_complete && since_report.elapsed() >= CONVERTING_AFTER_MS) converting = true;
    };

    bool interrupted = false;
    QDeadlineTimer grace;
    while (process.state() != QProcess::NotRunning) {
        QElapsedTimer waited;
        waited.start();
        if (!process.waitForReadyRead(POLL_MS) && process.state() != QProcess::NotRunning &&
            waited.elapsed() < POLL_MS / 2)
            process.waitForFinished(POLL_MS); // output closed early: wait for the end instead
        drain();
        if (_cancelled && !interrupted) {
            interrupted = true;
            grace = QDeadlineTimer(INTERRUPT_GRACE_MS);
            // SIGINT, not SIGTERM: the extractor ends its FFmpeg child on it,
            // and the signal reaches that child directly as well.
            group.interrupt();
        } else if (interrupted && grace.hasExpired()) {
            group.kill();
        }
    }
    drain();
    out_lines.flush(on_report);
    err_lines.flush(on_diagnostic);
    _publish();
    // Nothing of its group (an FFmpeg child above all) goes on running on its own.
    if (interrupted) group.reap();
    _extractor_pid = 0;
    converting = false;
    if (_cancelled) return; // the staging folder goes with everything in it

    if (process.exitStatus() != QProcess::NormalExit)
        throw VideoError(last_error.value_or(QStringLiteral("The media extractor ended unexpectedly.")));
    if (process.exitCode() != 0)
        throw VideoError(last_error.value_or(
            QStringLiteral("The media extractor failed (exit code %1).").arg(process.exitCode())));

    // Only a file the extractor made in this download's own folder is a result;
    // it is looked at, and moved, through the folder's handle.
    const auto result_in_folder = [&](const fs::path &file) -> std::optional<std::int64_t> {
        if (!staging->holds(utf8_from_path(file))) return std::nullopt;
        return staging->file_size(utf8_from_path(file.filename()));
    };
    const auto deliver = [&](const std::string &name) {
        const std::optional<std::int64_t> size = staging->file_size(name);
        if (!size) throw VideoError(QStringLiteral("Output file not found"));
        if (_cancelled) return;
        std::string placed;
        try {
            placed = staging->move_out(name);
        } catch (const std::exception &e) {
            throw VideoError(QString::fromUtf8(e.what()));
        }
        // Gone before the row says Completed: whoever looks at the folder then
        // finds the file alone.
        staging.reset();
        Q_EMIT finished(row, QString::fromStdString(placed), *size);
    };
    // The printed final path is the result. When it is missing, the join or
    // the conversion could not run: loose stream files are no result.
    if (_counters.printed_path) {
        const fs::path printed = path_from_utf8(*_counters.printed_path);
        if (result_in_folder(printed)) return deliver(utf8_from_path(printed.filename()));
        throw VideoError(last_error.value_or(last_warning.value_or(QStringLiteral("Output file not found"))));
    }

    std::optional<fs::path> remembered;
    if (_counters._final_filepath) remembered = path_from_utf8(*_counters._final_filepath);
    if (is_audio_mp3 && remembered) {
        fs::path mp3 = *remembered;
        mp3.replace_extension(".mp3");
        if (result_in_folder(mp3)) remembered = mp3;
    }
    if (remembered && result_in_folder(*remembered)) {
        if (_counters.completed_files > 1 && !is_audio_mp3)
            throw VideoError(last_error.value_or(last_warning.value_or(
                QStringLiteral("The downloaded streams could not be joined into one file."))));
        return deliver(utf8_from_path(remembered->filename()));
    }

    // No name from the extractor: the newest file of the staging folder,
    // which holds only what this run wrote.
    std::optional<std::string> newest;
    try {
        newest = staging->newest_file([](const std::string &name) { return is_partial(path_from_utf8(name)); });
    } catch (const std::exception &e) {
        throw VideoError(QString::fromUtf8(e.what()));
    }
    if (!newest) throw VideoError(QStringLiteral("Output file not found"));
    deliver(*newest);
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
