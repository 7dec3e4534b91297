// One browser message handed to a running Orvane, 100 times: navolet's whole
// run and the time from its start until the link's row is in the window's
// table; then 100 more through /usr/bin/time for navolet's peak memory (a
// child of this large process would inherit its peak at exec, so wait4 here
// cannot tell). The window runs in
// this process, offscreen, with its real hand-off listener on the fixed port;
// the links point at a silent local port, so their downloads wait and no
// error boxes pile up.
//   APPDATA=... orvane-navolet-bench [RUNS]   (inside a network namespace: bench/navolet.sh)
#include <QApplication>
#include <QTcpServer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/app_paths.h"
#include "orvane/i18n/translations.h"
#include "orvane/shell/ferrowind_app.h"

extern char **environ;

using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {
double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Figures {
    std::vector<double> v;
    double at(double q) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))];
    }
};
} // namespace

int main(int argc, char *argv[]) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    ensure_folder(app_data_path());
    int qt_argc = 1;
    char *qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    set_current_language(detect_language());

    QTcpServer silent; // accepts and never answers: the downloads just wait
    if (!silent.listen(QHostAddress::LocalHost)) return 1;
    FerrowindApp window;
    window.show();
    window.start_socket_listener();
    QApplication::processEvents();

    const std::string navolet = std::string(ORVANE_BIN_DIR) + "/../lib/orvane/navolet";
    Clock::time_point row_at{};
    QObject::connect(window.table->model(), &QAbstractItemModel::rowsInserted,
                     [&] { row_at = Clock::now(); });

    Figures run_ms, rss_kib, row_ms;
    const bool have_time = ::access("/usr/bin/time", X_OK) == 0;
    const std::string rss_file = app_data_path() + "/navolet-rss.txt";
    for (int i = 0; i < runs * (have_time ? 2 : 1); ++i) {
        const bool measure_memory = i >= runs;
        const std::string body = "{\"url\":\"http://127.0.0.1:" + std::to_string(silent.serverPort()) +
                                 "/file-" + std::to_string(i) + ".bin\"}";
        const std::int32_t length = std::int32_t(body.size());
        std::string input(reinterpret_cast<const char *>(&length), 4);
        input += body;

        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return 1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        std::vector<char *> args;
        if (measure_memory)
            for (const char *a : {"/usr/bin/time", "-f", "%M", "-o", rss_file.c_str()})
                args.push_back(const_cast<char *>(a));
        args.push_back(const_cast<char *>(navolet.c_str()));
        args.push_back(nullptr);
        row_at = {};
        const auto started = Clock::now();
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return 1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        if (::write(in[1], input.data(), input.size()) != ssize_t(input.size())) return 1;
        ::close(in[1]);

        // The listener hands the link to this thread's event loop: keep it
        // turning, and take navolet's end on a thread of its own, so that the
        // window's work on the row never delays that reading.
        std::atomic<std::int64_t> ended_ns{0};
        std::thread reaper([pid, &ended_ns] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            ended_ns = Clock::now().time_since_epoch().count();
        });
        const auto deadline = started + std::chrono::seconds(10);
        while ((ended_ns == 0 || row_at == Clock::time_point{}) && Clock::now() < deadline)
            QApplication::processEvents(QEventLoop::AllEvents, 1);
        if (ended_ns == 0) kill(pid, SIGKILL);
        reaper.join();
        const Clock::time_point ended{Clock::duration(ended_ns.load())};
        if (row_at == Clock::time_point{}) {
            std::fprintf(stderr, "run %d: no row within 10 s\n", i);
            return 1;
        }
        if (measure_memory) {
            if (std::FILE *f = std::fopen(rss_file.c_str(), "r")) {
                double kib = 0;
                if (std::fscanf(f, "%lf", &kib) == 1) rss_kib.v.push_back(kib);
                std::fclose(f);
            }
            continue;
        }
        run_ms.v.push_back(ms(ended - started));
        row_ms.v.push_back(ms(row_at - started));
    }
    std::printf("runs=%d rows_in_table=%d\n", runs, window.table->rowCount());
    std::printf("navolet_run_ms median=%.2f p90=%.2f max=%.2f (target <= 10)\n", run_ms.at(0.5),
                run_ms.at(0.9), run_ms.at(1.0));
    if (!rss_kib.v.empty())
        std::printf("navolet_peak_rss_mib median=%.2f max=%.2f (target <= 4)\n", rss_kib.at(0.5) / 1024,
                    rss_kib.at(1.0) / 1024);
    else
        std::printf("navolet_peak_rss_mib: needs /usr/bin/time (bash scripts/install-deps.sh --bench)\n");
    std::printf("row_in_table_after_start_ms median=%.2f p90=%.2f max=%.2f (target <= 50)\n", row_ms.at(0.5),
                row_ms.at(0.9), row_ms.at(1.0));
    std::fflush(stdout);
    std::_Exit(0); // the waiting downloads are not awaited
}
