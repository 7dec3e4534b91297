// Orvane's video road against the media extractor alone, on local media.
//
//   orvane-video-bench OUT_DIR RUNS URL...
//
// For each link, RUNS interleaved rounds: the extractor alone on the command
// line (default console output, to /dev/null), then VideoDownloadThread with
// Orvane's own command line. Prints the median wall times and their ratio, the
// extractor's start-up alone (--version), the longest gap of a 5 ms timer on
// the GUI thread while the worker runs, and the CPU time this process spent
// (its own threads, not the extractor's). Then, for each link, the extractor's
// report lines are captured once and parsed again here: CPU per report and the
// share of one core over the download's wall time. And what a download's own
// folder costs: made, a file moved out of it into the download folder under
// the name claim, removed.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <vector>

#include "orvane/transfer/engine/claimed_move.h"
#include "orvane/video/extractor_command.h"
#include "orvane/video/video_download_thread.h"
#include "orvane/video/video_staging.h"

using namespace orvane;

namespace {

// Counts only children that have ended and been waited for, so a difference of two readings holds
// a child's time only once it has been reaped.
double children_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// Time of the calling thread alone, which separates the GUI thread's share from the worker's in
// run_worker.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
// Sorts its own copy and takes the upper middle for an even count: 1, 2, 3, 4 gives 3. No samples
// give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
// Deletes everything in the folder, and main calls it on OUT_DIR, so that must be a folder with
// nothing worth keeping.
void empty_folder(const QString &folder) {
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
}

// Shared by run_alone, run_worker and capture_reports, so all three ask for the same format and
// their times can be compared.
const QString FORMAT = QString(VideoDownloadThread::FORMAT_OPTIONS[0].format_expression.data());

double run_alone(const QString &url, const QString &folder, double *child_cpu) {
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    const double cpu0 = children_cpu_seconds();
    QElapsedTimer clock;
    clock.start();
    // The "--" ends the options, so a link that starts with a dash is still read as a link.
    p.start("yt-dlp", {"-f", FORMAT, "-P", folder, "--", url});
    // Waits up to ten minutes. The wait also reaps the child, which is what makes its CPU time
    // show up in the next reading.
    p.waitForFinished(600000);
    *child_cpu = children_cpu_seconds() - cpu0;
    return double(clock.nsecsElapsed()) / 1e9;
}

// wall and the three CPU values are in seconds, the gap in milliseconds. ok stays false unless the
// worker reports success.
struct WorkerRun {
    double wall = 0, cpu = 0, child_cpu = 0, gui_cpu = 0, longest_gap_ms = 0;
    bool ok = false;
};
// Runs the worker while this thread turns an event loop, as a GUI would, and the 5 ms timer in
// that loop shows how long the thread was held up.
WorkerRun run_worker(const QString &url, const QString &folder) {
    WorkerRun r;
    VideoDownloadThread worker(url, 0, folder, FORMAT, false, QString("/usr/bin/ffmpeg"));
    // This is the worker's own success signal with three arguments, not QThread::finished, which
    // ends the loop below after a failure too. With no context object, the lambda runs in the
    // thread that emits.
    QObject::connect(&worker, &DownloadWorker::finished, [&r](int, const QString &, qint64) { r.ok = true; });
    QObject::connect(&worker, &DownloadWorker::error,
                     [](int, const QString &m) { std::fprintf(stderr, "error: %s\n", qPrintable(m)); });
    QElapsedTimer gap;
    QTimer tick;
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        // Only the delay beyond the interval counts: ticks 12 ms apart give 7 ms. Early ticks come
        // out negative and lose to the initial 0.
        r.longest_gap_ms = std::max(r.longest_gap_ms, double(gap.nsecsElapsed()) / 1e6 - 5);
        gap.restart();
    });
    QEventLoop loop;
    // Emitted from the worker's thread, so the quit is queued to this one; even a worker that ends
    // at once cannot stop the loop before exec() has begun.
    QObject::connect(&worker, &QThread::finished, &loop, &QEventLoop::quit);
    const double cpu0 = process_cpu_seconds();
    const double child0 = children_cpu_seconds();
    const double gui0 = thread_cpu_seconds();
    QElapsedTimer clock;
    clock.start();
    // Must run before the first tick, which reads the elapsed time of this timer.
    gap.start();
    tick.start();
    worker.start();
    loop.exec();
    r.wall = double(clock.nsecsElapsed()) / 1e9;
    r.cpu = process_cpu_seconds() - cpu0;
    r.child_cpu = children_cpu_seconds() - child0;
    r.gui_cpu = thread_cpu_seconds() - gui0;
    QCoreApplication::processEvents(); // the queued notifications
    return r;
}

// Runs the extractor with the arguments ExtractorCommand builds and returns its output lines
// without the empty ones. The wall time goes to main as the base for the parsing share.
QStringList capture_reports(const QString &url, const QString &folder, double *wall) {
    ExtractorRequest request;
    request.url = url;
    request.download_folder = folder;
    request.format_expression = FORMAT;
    QProcess p;
    QElapsedTimer clock;
    clock.start();
    p.start(ExtractorCommand::program(), ExtractorCommand::arguments(request));
    // QProcess collects the output in memory during the wait, so it can be read whole afterwards.
    p.waitForFinished(600000);
    *wall = double(clock.nsecsElapsed()) / 1e9;
    return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s OUT_DIR RUNS URL...\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    // Text that is no number becomes 0 and is raised to 1, so each link has at least one sample.
    const int runs = std::max(1, atoi(argv[2]));

    std::vector<double> starts;
    for (int i = 0; i < 5; ++i) {
        QProcess p;
        QElapsedTimer clock;
        clock.start();
        p.start("yt-dlp", {"--version"});
        p.waitForFinished(60000);
        starts.push_back(double(clock.nsecsElapsed()) / 1e9);
    }
    std::printf("extractor start-up (--version): median %.3f s\n", median(starts));

    {
        empty_folder(out);
        std::vector<double> staged;
        for (int i = 0; i < 200; ++i) {
            QElapsedTimer clock;
            clock.start();
            {
                // The inner block ends the staging object's life before the clock is read, so its
                // clean-up is part of the measured time.
                VideoStaging staging(out.toStdString());
                const std::string file = staging.path() + "/clip.mp4";
                // An empty file keeps the cost of writing data out of the figure.
                if (std::FILE *f = std::fopen(file.c_str(), "wb")) std::fclose(f);
                move_into_folder(file, out.toStdString(), "clip.mp4");
            }
            staged.push_back(double(clock.nsecsElapsed()) / 1e6);
            // Done outside the measured time, so the next round finds the name free again.
            QFile::remove(QDir(out).filePath("clip.mp4"));
        }
        std::printf(
            "own folder per download (made, result moved under the name claim, removed): median %.3f ms\n",
            median(staged));
    }

    bool all_ok = true;
    for (int u = 3; u < argc; ++u) {
        const QString url = QString::fromLocal8Bit(argv[u]);
        std::vector<double> alone, ours, cpu, alone_cpu, ours_child_cpu, gui_cpu;
        double gap = 0;
        for (int i = 0; i < runs; ++i) {
            // Emptied before both runs of a round, or the second would find the first one's file
            // already there.
            empty_folder(out);
            double child = 0;
            alone.push_back(run_alone(url, out, &child));
            alone_cpu.push_back(child);
            empty_folder(out);
            const WorkerRun r = run_worker(url, out);
            // One failed worker run is enough to make the exit code 1, though the remaining runs
            // still go on.
            all_ok = all_ok && r.ok;
            ours.push_back(r.wall);
            cpu.push_back(r.cpu);
            ours_child_cpu.push_back(r.child_cpu);
            gui_cpu.push_back(r.gui_cpu);
            // The worst delay of all rounds is kept, since a median would hide a single long
            // stall.
            gap = std::max(gap, r.longest_gap_ms);
            if (qEnvironmentVariableIsSet("BENCH_VERBOSE"))
                std::printf("  run %d: alone %.3f s, Orvane %.3f s, GUI timer delay %.1f ms\n", i,
                            alone.back(), r.wall, r.longest_gap_ms);
        }
        // A ratio above 1 means Orvane took longer: 10.4 s against 10.0 s prints 1.040. Its own
        // CPU is set against its wall time, so 0.3 s in a 10 s run is 3.00 %.
        std::printf("%s\n  extractor alone: median %.3f s   Orvane: median %.3f s   ratio %.3f\n"
                    "  extractor CPU: alone median %.3f s   under Orvane median %.3f s   ratio %.3f\n"
                    "  Orvane's own CPU during a run: median %.3f s (%.2f %% of one core)\n"
                    "  longest GUI timer delay while running: %.1f ms (GUI thread CPU in the run, timer "
                    "included: median %.1f ms)\n",
                    qPrintable(url), median(alone), median(ours), median(ours) / median(alone),
                    median(alone_cpu), median(ours_child_cpu), median(ours_child_cpu) / median(alone_cpu),
                    median(cpu), 100 * median(cpu) / median(ours), gap, 1e3 * median(gui_cpu));

        empty_folder(out);
        double wall = 0;
        const QStringList lines = capture_reports(url, out, &wall);
        // Converted ahead of the timed loop, so only parsing and counting are measured.
        std::vector<std::string> raw;
        for (const QString &l : lines)
            raw.push_back(l.toStdString());
        const int repeat = 200;
        const double t0 = thread_cpu_seconds();
        std::int64_t sink = 0;
        for (int k = 0; k < repeat; ++k) {
            // Fresh counters for each pass, so every repeat does the work of one whole download.
            VideoCounters counters;
            for (const std::string &line : raw)
                counters.apply(ExtractorCommand::parse_line(line));
            // Summed and printed later, so the compiler cannot drop the parsing as unused work.
            sink += counters.total_downloaded;
        }
        const double per_run = (thread_cpu_seconds() - t0) / repeat;
        // For 500 lines and 0.001 s a pass this prints 1.000 ms and 2.00 us a line; over a 10 s
        // download that is 0.0100 % of a core.
        std::printf("  %zu report lines: parsing %.3f ms per download (%.2f us a line), %.4f %% of one core "
                    "over the %.2f s download (checksum %lld)\n",
                    raw.size(), per_run * 1e3, raw.empty() ? 0 : per_run * 1e6 / double(raw.size()),
                    100 * per_run / wall, wall, (long long)sink);
    }
    return all_ok ? 0 : 1;
}
