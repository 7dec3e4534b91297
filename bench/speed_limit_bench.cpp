// How close downloads keep to the shared speed limit: ordinary workers against
// a local nginx, every connection asking the one limiter, measured over 10 s.
// orvane-speed-limit-bench [SECONDS]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

#include "orvane/transfer/download_thread.h"
#include "orvane/transfer/engine/rate_limiter.h"

using namespace orvane;

namespace {

constexpr qint64 FILE_SIZE = 1024LL * 1024 * 1024; // never finishes within a run

// Port 0 makes the system pick an unused port. The probe stops listening when it goes out of scope
// on return, which leaves the port for nginx to bind.
int free_port() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// nginx of its own on 127.0.0.1, serving `root`.
class Nginx {
public:
    // Writes a config into the private folder, launches nginx on it and returns true only once a
    // TCP connection succeeds, so the caller can hand out URLs straight away.
    bool start(const QString &root) {
        _port = free_port();
        const QString conf = _dir.filePath("nginx.conf");
        QFile f(conf);
        if (!f.open(QIODevice::WriteOnly)) return false;
        // As root, the workers read the temporary folders only as root.
        f.write((::geteuid() == 0 ? QString("user root root;\n") : QString()).toUtf8());
        // "daemon off" keeps nginx as the direct child of _process, so the destructor's
        // terminate() reaches it. The pid file, error log and temp paths all lie in _dir and
        // vanish with it.
        f.write(QString("daemon off; pid %1/nginx.pid; error_log %1/error.log; worker_processes 2;\n"
                        "events { worker_connections 256; }\n"
                        "http { access_log off; client_body_temp_path %1; proxy_temp_path %1;\n"
                        "  fastcgi_temp_path %1; uwsgi_temp_path %1; scgi_temp_path %1;\n"
                        "  server { listen 127.0.0.1:%2; root %3; gzip off; sendfile on; } }\n")
                    .arg(_dir.path())
                    .arg(_port)
                    .arg(root)
                    .toUtf8());
        // Closing flushes the buffered text, so nginx reads a complete config.
        f.close();
        _process.start("nginx", {"-p", _dir.path(), "-c", conf});
        if (!_process.waitForStarted()) return false;
        QElapsedTimer waited;
        waited.start();
        // A started process is not yet a listening one: connecting is retried for up to 10 s.
        while (waited.elapsed() < 10000) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, quint16(_port));
            if (socket.waitForConnected(200)) return true;
            QThread::msleep(50);
        }
        return false;
    }
    // Runs before the members are destroyed, so the folder still exists while nginx shuts down.
    ~Nginx() {
        _process.terminate();
        _process.waitForFinished(5000);
    }
    QString url(const QString &name) const { return QString("http://127.0.0.1:%1/%2").arg(_port).arg(name); }

private:
    QTemporaryDir _dir;
    QProcess _process;
    int _port = 0;
};

// One group of parallel downloads of the same URL, started on construction and stopped on
// destruction. Each has its own folder, so equal file names cannot collide. The workers are
// declared after the folders and so are destroyed before them.
struct Run {
    std::vector<std::unique_ptr<QTemporaryDir>> folders;
    std::vector<std::unique_ptr<DownloadThread>> workers;

    Run(const QString &url, int downloads, int connections) {
        for (int i = 0; i < downloads; ++i) {
            folders.push_back(std::make_unique<QTemporaryDir>());
            workers.push_back(std::make_unique<DownloadThread>(url, i, folders.back()->path(), connections));
            // main() never enters an event loop, so a queued call to this thread would not be
            // delivered. The direct connection prints from whichever thread emits the error.
            QObject::connect(
                workers.back().get(), &DownloadWorker::error, workers.back().get(),
                [](int, const QString &message) {
                    std::fprintf(stderr, "download failed: %s\n", qPrintable(message));
                },
                Qt::DirectConnection);
            workers.back()->start();
        }
    }
    // All are cancelled before the first wait, so they wind down side by side instead of one after
    // another.
    ~Run() {
        for (auto &w : workers)
            w->cancel();
        for (auto &w : workers)
            w->wait();
    }
    // A running total since the start; callers subtract two readings to get a rate.
    qint64 moved() const {
        qint64 sum = 0;
        for (const auto &w : workers)
            sum += w->total_downloaded;
        return sum;
    }
};

// Bytes moved per second over `seconds`, and the slowest and fastest second.
struct Window {
    double rate = 0, slowest = 0, fastest = 0;
};
// Samples at whole seconds counted from the start, so a late wake-up does not shift later samples.
// A fraction in `seconds` is dropped: 2.5 gives two samples. It must be at least 1, or slowest
// keeps its huge starting value.
Window measure(const Run &run, double seconds) {
    QElapsedTimer clock;
    clock.start();
    const qint64 first = run.moved();
    qint64 last = first;
    Window w;
    w.slowest = 1e300;
    for (int s = 1; s <= int(seconds); ++s) {
        while (clock.elapsed() < s * 1000)
            QThread::msleep(5);
        const qint64 now = run.moved();
        w.slowest = std::min(w.slowest, double(now - last));
        w.fastest = std::max(w.fastest, double(now - last));
        last = now;
    }
    // Divides by the time really elapsed: 20480000 bytes in 10.0 s is 2048000 bytes/s, printed as
    // 2000.0 KB/s.
    w.rate = double(last - first) / (clock.elapsed() / 1000.0);
    return w;
}

// Gives up waiting for the first byte after 10 s and returns all the same; the measurement then
// shows a rate near zero.
void wait_until_moving(const Run &run) {
    QElapsedTimer clock;
    clock.start();
    while (run.moved() == 0 && clock.elapsed() < 10000)
        QThread::msleep(10);
    QThread::msleep(1000); // the probes done, every connection reading
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    global_init();
    // Text that is not a number converts to 0 and so becomes 2 s.
    const double seconds = argc > 1 ? std::max(2.0, QString(argv[1]).toDouble()) : 10;
    QTemporaryDir root;
    {
        QFile big(root.filePath("big.bin"));
        if (!big.open(QIODevice::WriteOnly) || !big.resize(FILE_SIZE)) return 1;
    }
    Nginx nginx;
    if (!nginx.start(root.path())) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    const QString url = nginx.url("big.bin");

    std::printf("Shared speed limit, %.0f s windows after 1 s of warm-up, loopback nginx\n\n", seconds);
    std::printf("%-28s %10s %10s %8s %12s %12s\n", "downloads x connections", "limit KB/s", "got KB/s",
                "ratio", "slowest 1 s", "fastest 1 s");
    struct Case {
        int downloads, connections;
        qint64 limit_kb;
    };
    for (const Case c :
         {Case{3, 4, 2000}, Case{1, 1, 2000}, Case{3, 4, 100}, Case{3, 8, 20000}, Case{1, 32, 500}}) {
        // Set before the workers exist, so none of their traffic runs under the previous case's
        // limit. The Run ends with each pass, leaving no old worker to draw on the shared limiter.
        shared_rate_limiter().set_limit(c.limit_kb * 1024);
        Run run(url, c.downloads, c.connections);
        wait_until_moving(run);
        const Window w = measure(run, seconds);
        std::printf("%-28s %10lld %10.1f %8.3f %12.1f %12.1f\n",
                    qPrintable(QString("%1 x %2").arg(c.downloads).arg(c.connections)), (long long)c.limit_kb,
                    w.rate / 1024, w.rate / double(c.limit_kb * 1024), w.slowest / 1024, w.fastest / 1024);
        std::fflush(stdout);
    }

    // A change reaches the running connections at once.
    std::printf("\nChanged while 3 x 4 run:\n");
    shared_rate_limiter().set_limit(2000 * 1024);
    {
        Run run(url, 3, 4);
        wait_until_moving(run);
        const Window before = measure(run, 3);
        shared_rate_limiter().set_limit(500 * 1024);
        // The second right after the change is measured apart, so a slow reaction shows here and
        // does not blur the settled rate.
        const Window first = measure(run, 1);
        const Window after = measure(run, 3);
        // Zero means no limit.
        shared_rate_limiter().set_limit(0);
        const Window lifted = measure(run, 1);
        std::printf("  at 2000 KB/s: %.1f KB/s; set to 500: first second %.1f KB/s, then %.1f KB/s;"
                    " lifted: %.1f MB/s\n",
                    before.rate / 1024, first.rate / 1024, after.rate / 1024, lifted.rate / 1048576);
    }
    shared_rate_limiter().set_limit(0);
    return 0;
}
