#include "navolet/host_log.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
        fs::remove(dir / OLD_LOG_NAME, ec);
    } catch (...) {
    }
}

std::string log_line(const std::string &text, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto us = floor<microseconds>(when);
    const auto whole = floor<seconds>(us);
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

namespace {

#ifdef _WIN32
void append_line(const fs::path &path, const std::string &line) {
    // A link or anything but a plain file is left alone.
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(path, ec).type();
    if (type != fs::file_type::regular && type != fs::file_type::not_found) return;
    const std::uintmax_t size = fs::file_size(path, ec);
    const bool empty_first = !ec && size > LOG_MAX_BYTES;
    // Binary: the line end is CR LF on every system, never translated.
    std::ofstream out(path, std::ios::binary | (empty_first ? std::ios::trunc : std::ios::app));
    if (out) out << line;
}
#else
void append_line(const fs::path &path, const std::string &line) {
    // Never through a link, and never into a pipe or a device: opening a
    // pipe without a reader would wait for one for ever.
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) return;
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        (opened.st_size <= off_t(LOG_MAX_BYTES) || ::ftruncate(fd, 0) == 0)) {
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += std::size_t(n);
        }
    }
    ::close(fd);
}
#endif

} // namespace

void write_log(const std::string &text) noexcept {
    try {
        const fs::path dir = get_log_dir();
        if (dir.empty()) return;
        append_line(dir / LOG_NAME, log_line(text, std::chrono::system_clock::now()));
    } catch (...) {
    }
}

} // namespace navolet
