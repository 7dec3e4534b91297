// orvane-get: the download engine on the command line.
#include "common/version.h"
#include "orvane/transfer/engine/download_engine.h"
#include "orvane/transfer/engine/file_system.h"
#include "orvane/transfer/engine/path_claims.h"

#include "console.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr const char *USAGE =
    "usage: orvane-get URL [-n CONNECTIONS] [-o FOLDER] [--rename|--overwrite]\n"
    "                  [--header NAME:VALUE]... [--cookie-file FILE]\n"
    "  -n CONNECTIONS        parallel connections, 1 to 64 (default 8)\n"
    "  -o FOLDER             folder for the file (default: the current folder)\n"
    "  --rename              save as \"name (1).ext\" and so on if the name is taken\n"
    "  --overwrite           replace a file of the same name\n"
    "  --header NAME:VALUE   send this header with every request (repeatable)\n"
    "  --cookie-file FILE    send the cookies of this Netscape cookie file, each only\n"
    "                        to the host, path and scheme it belongs to\n"
    "  --version             print the version\n";

// Ctrl+C or a plain kill: the download stops and takes its part files and lock
// with it. A second one ends the program at once.
std::atomic<bool> interrupted{false};
// A signal handler may touch an atomic only if it is lock-free: with a lock inside, it could
// interrupt the holder and wait for ever.
static_assert(std::atomic<bool>::is_always_lock_free);

// Does no more than set the flag whose address start_download is given; the stopping happens
// there, outside the handler. Restoring the default action is what lets the second signal end the
// program.
extern "C" void on_interrupt(int signal_number) {
    interrupted = true;
    std::signal(signal_number, SIG_DFL);
}

// Returns 2, the exit status for a wrong command line, apart from 1 for a failed download.
int usage_error(const std::string &message) {
    std::fprintf(stderr, "orvane-get: %s\n%s", message.c_str(), USAGE);
    return 2;
}

// Divides until the number is below 1024 or the last unit is reached: 1536 gives "1.5 KiB", 1023
// stays "1023 B". The limit on `unit` keeps it inside UNITS, so larger amounts stay in TiB.
std::string human_bytes(double bytes) {
    static const char *UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4)
        bytes /= 1024, ++unit;
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, UNITS[unit]);
    return text;
}

// Redraws one status line on the terminal a few times a second, apart from the
// transfer threads, which only add to a counter.
class ProgressLine {
public:
    std::atomic<std::int64_t> received{0};
    // Stays -1 until the size callback in main sets it. For anything not above 0 _draw leaves out
    // total and percentage, which also avoids a division by zero.
    std::atomic<std::int64_t> size{-1};

    void start() {
        // Set before the thread exists, since _draw reads it there.
        _begin = std::chrono::steady_clock::now();
        _thread = std::thread([this] {
            std::unique_lock lock(_mutex);
            while (!_stop) {
                // The mutex is free only during this wait. There is no predicate, so a wait cut
                // short by stop() is still followed by one drawing, with the last figures, before
                // the loop sees _stop.
                _wake.wait_for(lock, std::chrono::milliseconds(250));
                _draw();
            }
        });
    }
    void stop() {
        // Not joinable means never started or already stopped. So a second call does nothing, and
        // without a terminal no stray line break is written.
        if (!_thread.joinable()) return;
        {
            // Without the lock the flag could be set and the wake-up sent between the thread's
            // test of _stop and its wait, which would then run its full time.
            const std::lock_guard lock(_mutex);
            _stop = true;
        }
        _wake.notify_all();
        _thread.join();
        std::fputc('\n', stderr);
    }
    // Destroying a std::thread that is still joinable ends the program, so it is joined here if
    // nobody called stop().
    ~ProgressLine() { stop(); }

private:
    void _draw() {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - _begin).count();
        const std::int64_t got = received, total = size;
        std::string line = human_bytes(static_cast<double>(got));
        if (total > 0) {
            char percent[16];
            std::snprintf(percent, sizeof percent, " %5.1f%%",
                          100.0 * static_cast<double>(got) / static_cast<double>(total));
            line += " of " + human_bytes(static_cast<double>(total)) + percent;
        }
        // The average since start(), not the speed of the moment: 10 MiB after 4 seconds shows 2.5
        // MiB/s.
        if (seconds > 0) line += "  " + human_bytes(static_cast<double>(got) / seconds) + "/s";
        // The carriage return goes back over the old line, and padding to 60 columns wipes what a
        // longer one left there.
        std::fprintf(stderr, "\r%-60s", line.c_str());
        std::fflush(stderr);
    }

    std::thread _thread;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stop = false;
    std::chrono::steady_clock::time_point _begin;
};

} // namespace

int main(int argc, char **argv) {
    orvane::set_up_console();
    const std::vector<std::string> args = orvane::utf8_arguments(argc, argv);
    std::string url, folder = ".";
    int connections = 8;
    // `ask` here means that neither option was given. No question follows: a name already taken
    // ends the run with status 1.
    auto action = orvane::OverwriteAction::ask;
    orvane::RequestCredentials credentials;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("orvane-get %s\n", orvane::APP_VERSION);
            return 0;
        } else if (arg == "--header") {
            if (i + 1 >= args.size()) return usage_error(arg + " needs a value");
            std::string line = args[++i];
            const auto colon = line.find(':');
            // "Name:value" travels as "Name: value"; the value itself is never echoed.
            if (colon != std::string::npos && colon + 1 < line.size() && line[colon + 1] != ' ')
                line.insert(colon + 1, " ");
            if (!orvane::is_extra_header_line(line))
                return usage_error("--header takes NAME:VALUE, a header name without spaces and a value "
                                   "without line breaks (Range and If-Range are the engine's own)");
            credentials.headers.push_back(line);
        } else if (arg == "--cookie-file") {
            if (i + 1 >= args.size()) return usage_error(arg + " needs a value");
            credentials.cookie_file = args[++i];
            if (credentials.cookie_file.empty()) return usage_error("--cookie-file needs a file name");
        } else if (arg == "-n" || arg == "-o") {
            if (i + 1 >= args.size()) return usage_error(arg + " needs a value");
            const std::string value = args[++i];
            if (arg == "-o") {
                folder = value;
                continue;
            }
            std::size_t used = 0;
            try {
                // stoi stops at the first character that is no digit: "8x" gives 8 with `used` at
                // 1, and comparing that with the length 2 refuses it.
                connections = std::stoi(value, &used);
            } catch (const std::exception &) {
                used = 0;
            }
            if (used != value.size() || connections < 1 || connections > orvane::MAX_CONNECTIONS)
                return usage_error("-n takes a number from 1 to " + std::to_string(orvane::MAX_CONNECTIONS));
        } else if (arg == "--rename" || arg == "--overwrite") {
            const auto chosen =
                arg == "--rename" ? orvane::OverwriteAction::rename : orvane::OverwriteAction::overwrite;
            // The same option twice is accepted; only the two together are refused.
            if (action != orvane::OverwriteAction::ask && action != chosen)
                return usage_error("--rename and --overwrite exclude each other");
            action = chosen;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage_error("unknown option " + arg);
        } else if (url.empty()) {
            url = arg;
        } else {
            return usage_error("only one URL, please");
        }
    }
    if (url.empty()) return usage_error("no URL given");

    orvane::global_init();
    // Worked out once here, so that the claim, the test for an existing file and the engine all
    // start from the same name.
    const std::string name = orvane::fitted_file_name(folder, orvane::file_name_from_url(url));
    const std::filesystem::path target = std::filesystem::path(folder) / name;
    // Outside the try block, so that the handler below can still stop it.
    ProgressLine progress;
    try {
        // Held through the download, so that another download (of any process) that
        // arrives at this name sees it as taken.
        orvane::PathClaim claim;
        if (action == orvane::OverwriteAction::ask) {
            orvane::ensure_download_folder(folder);
            // Claimed before looking for the file: the other way round, another download could
            // take the name between the two steps.
            claim = orvane::PathClaim(target.string());
            if (!claim.held()) {
                std::fprintf(stderr, "orvane-get: %s is being written by another download (use --rename)\n",
                             orvane::path_text(orvane::utf8_path(folder) / orvane::utf8_path(name)).c_str());
                return 1;
            }
            std::error_code ec;
            // symlink_status does not follow links, so a link whose target is gone also counts as
            // a taken name. With `ec` an error while looking does not throw.
            if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
                std::fprintf(stderr, "orvane-get: %s already exists (use --rename or --overwrite)\n",
                             orvane::path_text(orvane::utf8_path(folder) / orvane::utf8_path(name)).c_str());
                return 1;
            }
        }
        if (orvane::fs::stderr_is_terminal()) progress.start();
        // Until here a signal has its default effect and ends the program at once.
        std::signal(SIGINT, on_interrupt);
        std::signal(SIGTERM, on_interrupt);
        // The two callbacks only write atomics, which the drawing thread reads without further
        // locking.
        const orvane::DownloadResult result = orvane::start_download(
            url, folder, connections, [&](std::int64_t length) { progress.received.fetch_add(length); },
            action, name, [&](std::int64_t size) { progress.size = size; }, credentials, &interrupted);
        // Ends the status line with its line break before the path is printed.
        progress.stop();
        // Only the path goes to standard output, while progress and errors go to standard error,
        // so a script can capture it. The name is taken from the result, as --rename can make it
        // differ from `name`.
        std::printf(
            "%s\n",
            orvane::path_text(orvane::utf8_path(folder) / orvane::utf8_path(result.file_name)).c_str());
        return 0;
    } catch (const std::exception &e) {
        progress.stop();
        // Once a signal has come, whatever exception ends the download is reported as the
        // interruption. 130 is the shell's 128 plus 2 for SIGINT, and SIGTERM gives the same
        // status here.
        if (interrupted) {
            std::fputs("orvane-get: interrupted\n", stderr);
            return 130;
        }
        std::fprintf(stderr, "orvane-get: %s\n", e.what());
        return 1;
    }
}
