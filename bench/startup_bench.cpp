// Start-up cost of the main window with a long history: process start to the
// window shown, and peak memory. Also writes histories for the runs.
//   orvane-startup-bench --generate N FILE
//   orvane-startup-bench [--screenshot PNG]   (APPDATA picks the history)
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sys/resource.h>
#include <unistd.h>

#include "common/app_paths.h"
#include "orvane/i18n/translations.h"
#include "orvane/shell/ferrowind_app.h"
#include "orvane/state/persistence.h"

using namespace orvane;

namespace {
// Both values count from boot, so their difference is the age of the process: a start at tick
// 123456 with 100 ticks a second is 1234.56 s, and an uptime of 1235.80 s then gives 1.24 s.
double seconds_since_process_start() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The program name in parentheses may itself hold spaces or a ')', so fields are counted only
    // after the last one; the first word there is field 3.
    const auto close = text.rfind(')');
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    for (int i = 3; i <= 22; ++i) {
        rest >> field;
        if (i == 22) start_ticks = std::stoull(field);
    }
    std::ifstream up("/proc/uptime");
    double uptime = 0;
    up >> uptime;
    return uptime - double(start_ticks) / double(sysconf(_SC_CLK_TCK));
}

int generate(long n, const char *path) {
    const char *statuses[] = {"Completed", "Completed", "Completed", "Error", "Paused", "Downloading"};
    Json list = Json::array();
    for (long i = 0; i < n; ++i) {
        Json r = Json::object();
        r["url"] = "https://downloads.example.com/files/archive-" + std::to_string(i) + ".zip";
        r["filename"] = "archive-" + std::to_string(i) + ".zip";
        r["status"] = statuses[i % 6];
        // Sizes run from 1 MiB to 900 MiB and then repeat: record 899 gets 900 MiB, record 900
        // gets 1 MiB again.
        r["size"] = 1048576LL * (i % 900 + 1);
        r["filepath"] = "/home/user/Downloads/archive-" + std::to_string(i) + ".zip";
        // The day stays within 10 to 27, so it has two digits and exists in the month.
        r["date_added"] = "2026-11-" + std::to_string(10 + i % 18) + "T12:34:56.123456";
        r["duration"] = "1m 30s";
        list.push_back(std::move(r));
    }
    return save_history(list, QString::fromUtf8(path)) ? 0 : 1;
}
} // namespace

int main(int argc, char *argv[]) {
    if (argc == 4 && std::strcmp(argv[1], "--generate") == 0) return generate(std::atol(argv[2]), argv[3]);
    const char *screenshot = argc == 3 && std::strcmp(argv[1], "--screenshot") == 0 ? argv[2] : nullptr;

    ensure_folder(app_data_path());
    set_current_language(detect_language());
    // Qt sees only the program name, not the bench's own options. It keeps references to both
    // variables, so they must live as long as app.
    int qt_argc = 1;
    char *qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    auto *window = new FerrowindApp(std::nullopt, false);
    window->show();
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!window->windowHandle() || !window->windowHandle()->isExposed()) return;
        // Stopped before events are processed, or a further tick could enter this handler again.
        poll.stop();
        QApplication::processEvents(); // let the first paint happen
        // The time is taken before the memory query and the screenshot, so neither counts as
        // start-up.
        const double shown = seconds_since_process_start();
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        // Linux gives ru_maxrss in KiB, hence the division by 1024.
        std::printf("records=%d shown_after_s=%.3f peak_rss_mib=%.1f\n", window->table->rowCount(), shown,
                    double(usage.ru_maxrss) / 1024.0);
        if (screenshot) window->grab().save(QString::fromUtf8(screenshot));
        // _Exit flushes no stdio buffers and runs no destructors, so the result line must be
        // pushed out first.
        std::fflush(stdout);
        std::_Exit(0);
    });
    poll.start();
    return app.exec();
}
