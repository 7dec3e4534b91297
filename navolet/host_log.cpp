/*
 * Appends time-stamped lines to a size-limited log in the app data folder. Each write finds the
 * folder anew, checks the file's size, then opens, writes and closes it, so no handle or other
 * state is kept between calls. Exceptions end inside the functions that write or delete, so
 * logging can't stop the caller.
 */
#include "navolet/host_log.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include "common/app_paths.h"

namespace fs = std::filesystem;

namespace navolet {

fs::path get_log_dir() {
    const std::string dir = orvane::app_data_path();
    if (!orvane::ensure_folder(dir)) return {};
    return fs::path(dir);
}

void remove_old_log() {
    try {
        const fs::path dir = get_log_dir();
        if (dir.empty()) return;
        std::error_code ec;
        // With the error code a failed removal doesn't throw; a file that is already gone isn't an
        // error.
        fs::remove(dir / OLD_LOG_NAME, ec);
    } catch (...) {
    }
}

std::string log_line(const std::string &text, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto us = floor<microseconds>(when);
    const auto whole = floor<seconds>(us);
    // Floor, unlike truncation, keeps the fraction non-negative before 1970 too: -0.25 s becomes
    // second -1 plus 750000 microseconds.
    const long long micros = (us - whole).count();
    const std::time_t seconds_since_epoch = system_clock::to_time_t(whole);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds_since_epoch);
#else
    localtime_r(&seconds_since_epoch, &local);
#endif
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
        const fs::path path = dir / LOG_NAME;
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(path, ec);
        // A missing file sets ec and so is opened for appending, which creates it. A log of
        // exactly LOG_MAX_BYTES still grows by one line before it is emptied.
        const bool empty_first = !ec && size > LOG_MAX_BYTES;
        // Binary: the line end is CR LF on every system, never translated.
        std::ofstream out(path, std::ios::binary | (empty_first ? std::ios::trunc : std::ios::app));
        if (!out) return;
        out << log_line(text, std::chrono::system_clock::now());
    } catch (...) {
    }
}

} // namespace navolet
