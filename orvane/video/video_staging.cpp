#include "orvane/video/video_staging.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orvane {
namespace {

namespace stdfs = std::filesystem;

std::runtime_error folder_error(const std::string &folder, int error_number) {
    return std::runtime_error("Cannot write in the download folder " + folder + ": " +
                              std::generic_category().message(error_number));
}

void remove_tree(const stdfs::path &path) {
    std::error_code ec;
    stdfs::remove_all(path, ec); // never follows a link: a link is removed itself
}

void remove_if_empty(const std::string &folder) {
    std::error_code ec;
    stdfs::remove(folder, ec); // fails harmlessly while anything is inside
}

#ifndef _WIN32
// An exclusive lock on the folder itself, never through a link; -1 when another
// holder has it or it is no folder.
int lock_folder(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
#endif

} // namespace

VideoStaging::VideoStaging(const std::string &download_folder) {
    std::error_code ec;
    stdfs::create_directories(download_folder, ec);
    if (ec) throw folder_error(download_folder, ec.value());
    _parent = (stdfs::path(download_folder) / STAGING_FOLDER).string();
#ifdef _WIN32
    for (int attempt = 0; attempt < 100 && _path.empty(); ++attempt) {
        stdfs::create_directory(_parent, ec);
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        const stdfs::path candidate = stdfs::path(_parent) / ("v" + std::to_string(stamp + attempt));
        if (stdfs::create_directory(candidate, ec)) _path = candidate.string();
    }
    if (_path.empty()) throw folder_error(download_folder, ec ? ec.value() : EEXIST);
#else
    // The hidden folder may vanish between our mkdir and mkdtemp, when the last
    // download of another thread removes it: then once more.
    for (int attempt = 0; attempt < 4 && _path.empty(); ++attempt) {
        if (::mkdir(_parent.c_str(), 0700) != 0 && errno != EEXIST)
            throw folder_error(download_folder, errno);
        struct stat parent {};
        if (::lstat(_parent.c_str(), &parent) != 0) continue;
        // A link or a file planted at its name is never written through.
        if (!S_ISDIR(parent.st_mode)) throw folder_error(download_folder, ENOTDIR);
        std::string pattern = _parent + "/v-XXXXXX";
        if (::mkdtemp(pattern.data())) {
            _path = pattern;
        } else if (errno != ENOENT) {
            throw folder_error(download_folder, errno);
        }
    }
    if (_path.empty()) throw folder_error(download_folder, ENOENT);
    _lock_fd = lock_folder(_path);
#endif
}

VideoStaging::~VideoStaging() {
    remove_tree(_path);
#ifndef _WIN32
    if (_lock_fd >= 0) ::close(_lock_fd);
#endif
    remove_if_empty(_parent);
}

bool VideoStaging::holds(const std::string &file) const {
    std::error_code ec;
    const stdfs::path p = stdfs::absolute(file, ec).lexically_normal();
    if (ec) return false;
    return p.parent_path() == stdfs::absolute(_path, ec).lexically_normal() && p.filename() != "..";
}

int remove_stale_staging(const std::string &download_folder, int wait_ms) {
    const stdfs::path parent = stdfs::path(download_folder) / VideoStaging::STAGING_FOLDER;
    std::error_code ec;
    if (stdfs::symlink_status(parent, ec).type() != stdfs::file_type::directory) return 0;
    std::vector<stdfs::path> held;
    for (stdfs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
#ifdef _WIN32
        remove_tree(it->path());
#else
        const int fd = lock_folder(it->path().string());
        if (fd >= 0) {
            remove_tree(it->path());
            ::close(fd);
        } else if (errno == EWOULDBLOCK || errno == EAGAIN) {
            held.push_back(it->path());
        } else {
            remove_tree(it->path()); // a link or a file: nothing of a download
        }
#endif
    }
#ifndef _WIN32
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!held.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (auto it = held.begin(); it != held.end();) {
            const int fd = lock_folder(it->string());
            if (fd >= 0 || errno == ENOENT) {
                remove_tree(*it);
                if (fd >= 0) ::close(fd);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
    }
#else
    (void)wait_ms;
#endif
    remove_if_empty(parent.string());
    return int(held.size());
}

} // namespace orvane
