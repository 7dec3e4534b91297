/*
 * Keeps the host's log in the app data folder. A write finds or makes that folder, stamps the text
 * with the current local time and hands one finished line to append_log_line with the size bound.
 * Both the write and the removal of the old log swallow exceptions, so neither can end a run.
 */
#include "navolet/host_log.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include "common/app_paths.h"
#include "common/local_time.h"
#include "navolet/log_file.h"

namespace fs = std::filesystem;

namespace navolet {

fs::path get_log_dir() {
    const std::string dir = orvane::app_data_path();
    if (!orvane::ensure_folder(dir)) return {};
    return orvane::path_from_utf8(dir);
}

void remove_old_log() {
    try {
        const fs::path dir = get_log_dir();
        if (dir.empty()) return;
        std::error_code ec;
        fs::remove(dir / OLD_LOG_NAME, ec);
    } catch (...) {
    }
}

std::string log_line(const std::string &text, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps the fraction between 0 and 999999 even before 1970: a
    // quarter second before the epoch splits into second -1 and 750000 microseconds.
    const auto us = floor<microseconds>(when);
    const auto whole = floor<seconds>(us);
    const long long micros = (us - whole).count();
    const std::time_t seconds_since_epoch = system_clock::to_time_t(whole);
    const std::tm local = orvane::local_time(seconds_since_epoch);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = "[";
    line += stamp;
    if (micros != 0) {
        char fraction[24];
        std::snprintf(fraction, sizeof fraction, ".%06lld", micros);
        line += fraction;
    }
    line += "] ";
    line += text;
    line += "\r\n";
    return line;
}

void write_log(const std::string &text) noexcept {
    try {
        const fs::path dir = get_log_dir();
        if (dir.empty()) return;
        append_log_line(dir / LOG_NAME, log_line(text, std::chrono::system_clock::now()), LOG_MAX_BYTES);
    } catch (...) {
    }
}

} // namespace navolet
