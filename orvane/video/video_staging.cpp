#include "orvane/video/video_staging.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/app_paths.h"
#include "orvane/video/staging_folder.h"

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
    stdfs::remove(path_from_utf8(folder), ec); // fails harmlessly while anything is inside
}

} // namespace

VideoStaging::VideoStaging(const std::string &download_folder) {
    std::error_code ec;
    stdfs::create_directories(path_from_utf8(download_folder), ec);
    if (ec) throw folder_error(download_folder, ec.value());
    _parent = utf8_from_path(path_from_utf8(download_folder) / STAGING_FOLDER);
    _path = make_private_folder(_parent);
    if (_path.empty()) throw folder_error(download_folder, errno);
    _lock_fd = hold_folder(_path);
}

VideoStaging::~VideoStaging() {
    remove_tree(path_from_utf8(_path));
    release_folder(_lock_fd);
    remove_if_empty(_parent);
}

bool VideoStaging::holds(const std::string &file) const {
    std::error_code ec;
    const stdfs::path p = stdfs::absolute(path_from_utf8(file), ec).lexically_normal();
    if (ec) return false;
    return p.parent_path() == stdfs::absolute(path_from_utf8(_path), ec).lexically_normal() &&
           p.filename() != "..";
}

int remove_stale_staging(const std::string &download_folder, int wait_ms) {
    const stdfs::path parent = path_from_utf8(download_folder) / VideoStaging::STAGING_FOLDER;
    std::error_code ec;
    if (stdfs::symlink_status(parent, ec).type() != stdfs::file_type::directory) return 0;
    std::vector<stdfs::path> held;
    for (stdfs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const int fd = hold_folder(utf8_from_path(it->path()));
        if (fd >= 0) {
            remove_tree(it->path());
            release_folder(fd);
        } else if (errno == EWOULDBLOCK || errno == EAGAIN) {
            held.push_back(it->path());
        } else {
            remove_tree(it->path()); // a link, a file, or no hold to ask for: nothing of a running download
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!held.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (auto it = held.begin(); it != held.end();) {
            const int fd = hold_folder(utf8_from_path(*it));
            if (fd >= 0 || errno == ENOENT) {
                remove_tree(*it);
                release_folder(fd);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
    }
    remove_if_empty(utf8_from_path(parent));
    return int(held.size());
}

} // namespace orvane
