#include "orvane/video/video_staging.h"

#include "orvane/transfer/engine/claimed_move.h"
#include "orvane/video/video_staging_internal.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvane {

using namespace staging_internal;

struct VideoStaging::Native {
    int download_fd = -1; // the download folder
    int staging_fd = -1;  // the hidden folder
    int work_fd = -1;     // this download's own folder; holds the lock
    std::string work_name;
    std::string staging_path;
    bool kept = false;
};

namespace {

std::string system_text(int error_number) {
    return std::generic_category().message(error_number);
}

void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// The folder `name` of `parent_fd`, opened without following a link, when it is
// this user's and nobody else can write in it; -1 with errno ENOENT when it is
// not there. Throws for anything else.
int open_private_folder(int parent_fd, const char *name, const std::string &shown) {
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT) return -1;
        struct stat entry {};
        if (::fstatat(parent_fd, name, &entry, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(entry.st_mode)) throw refused(shown, "it is a symbolic link");
            if (!S_ISDIR(entry.st_mode)) throw refused(shown, "it is not a folder");
        }
        throw refused(shown, system_text(e));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        throw refused(shown, system_text(e));
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        throw refused(shown, "it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        ::close(fd);
        throw refused(shown, "other users can write in it (mode " + mode_text(st.st_mode) + ")");
    }
    return fd;
}

// Removes the entry `name` of `parent_fd` and, for a folder, everything in it,
// through handles only: a link is removed itself, never followed.
void remove_tree_at(int parent_fd, const std::string &name, int depth = 0) {
    const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(parent_fd, name.c_str(), 0);
        return;
    }
    if (DIR *dir = ::fdopendir(fd)) {
        std::vector<std::string> names;
        while (const dirent *entry = ::readdir(dir)) {
            const std::string n = entry->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        for (const std::string &n : names) {
            struct stat st {};
            if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode) && depth < 64)
                remove_tree_at(fd, n, depth + 1);
            else
                ::unlinkat(fd, n.c_str(), 0);
        }
        ::closedir(dir); // closes fd
    } else {
        ::close(fd);
    }
    ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

// The names in the folder of `fd`, read through a descriptor of its own.
std::vector<std::string> entries_of(int fd, int *error = nullptr) {
    std::vector<std::string> names;
    const int copy = ::dup(fd);
    DIR *dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (error) *error = errno;
        if (copy >= 0) ::close(copy);
        return names;
    }
    ::rewinddir(dir); // the copy shares its offset with fd
    while (const dirent *entry = ::readdir(dir)) {
        const std::string n = entry->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(dir);
    return names;
}

bool is_plain_name(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Moves `from` of `from_fd` onto `to` of `to_fd` only while nothing has that name.
int move_no_replace_at(int from_fd, const std::string &from, int to_fd, const std::string &to) {
#ifdef __linux__
    if (::renameat2(from_fd, from.c_str(), to_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    if (::linkat(from_fd, from.c_str(), to_fd, to.c_str(), 0) == 0) {
        ::unlinkat(from_fd, from.c_str(), 0);
        return 0;
    }
    const int e = errno;
    if (e == EEXIST) return EEXIST;
    if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS) return e;
    // A file system without either (FAT): the claim and this look are the guard.
    struct stat st {};
    if (::fstatat(to_fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return EEXIST;
    return ::renameat(from_fd, from.c_str(), to_fd, to.c_str()) == 0 ? 0 : errno;
}

bool take_lock(int fd) {
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

} // namespace

VideoStaging::VideoStaging(const std::string &download_folder)
    : _download_folder(download_folder)
    , _native(std::make_unique<Native>()) {
    Native &n = *_native;
    try {
        open_folders();
    } catch (...) {
        close_fd(n.work_fd);
        close_fd(n.staging_fd);
        close_fd(n.download_fd);
        throw;
    }
    _path = n.staging_path + "/" + n.work_name;
}

void VideoStaging::open_folders() {
    Native &n = *_native;
    const std::string &download_folder = _download_folder;
    std::error_code ec;
    std::filesystem::create_directories(download_folder, ec);
    if (ec) throw folder_error(download_folder, system_text(ec.value()));
    n.download_fd = ::open(download_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (n.download_fd < 0) throw folder_error(download_folder, system_text(errno));
    n.staging_path = (std::filesystem::path(download_folder) / STAGING_FOLDER).string();
    // The hidden folder may vanish between our mkdir and ours inside it, when the
    // last download of another thread removes it: then once more.
    for (int attempt = 0; attempt < 4 && n.work_fd < 0; ++attempt) {
        if (::mkdirat(n.download_fd, STAGING_FOLDER, 0700) != 0 && errno != EEXIST)
            throw folder_error(download_folder, system_text(errno));
        n.staging_fd = open_private_folder(n.download_fd, STAGING_FOLDER, n.staging_path);
        if (n.staging_fd < 0) continue;
        int e = EEXIST;
        for (int tries = 0; tries < 100 && e == EEXIST; ++tries) {
            n.work_name = random_name(WORK_PREFIX);
            e = ::mkdirat(n.staging_fd, n.work_name.c_str(), 0700) == 0 ? 0 : errno;
        }
        if (e == 0) {
            n.work_fd =
                ::openat(n.staging_fd, n.work_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            e = n.work_fd < 0 ? errno : 0;
        }
        if (e == 0) break;
        close_fd(n.staging_fd);
        if (e != ENOENT) throw folder_error(download_folder, system_text(e));
    }
    if (n.work_fd < 0) throw folder_error(download_folder, system_text(ENOENT));
    take_lock(n.work_fd);
}

VideoStaging::~VideoStaging() {
    Native &n = *_native;
    if (n.staging_fd >= 0 && !n.kept) remove_tree_at(n.staging_fd, n.work_name);
    close_fd(n.work_fd); // lets go of the lock once nothing is left to find
    if (n.staging_fd >= 0) {
        close_fd(n.staging_fd);
        ::unlinkat(n.download_fd, STAGING_FOLDER, AT_REMOVEDIR); // fails harmlessly while anything is inside
    }
    close_fd(n.download_fd);
}

int VideoStaging::lock_descriptor() const {
    return _native->work_fd;
}

std::optional<std::int64_t> VideoStaging::file_size(const std::string &name) const {
    struct stat st {};
    if (!is_plain_name(name) || ::fstatat(_native->work_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return std::nullopt;
    return std::int64_t(st.st_size);
}

std::optional<std::string>
VideoStaging::newest_file(const std::function<bool(const std::string &name)> &skip) const {
    const int fd = _native->work_fd;
    struct stat folder {};
    if (::fstat(fd, &folder) != 0) throw std::runtime_error(system_text(errno));
    // Removed under us: no entry can be in it any more.
    if (folder.st_nlink == 0) throw std::runtime_error(system_text(ENOENT));
    int error = 0;
    const std::vector<std::string> names = entries_of(fd, &error);
    if (error != 0) throw std::runtime_error(system_text(error));
    std::optional<std::string> newest;
    timespec newest_time{};
    for (const std::string &name : names) {
        struct stat st {};
        if (skip(name) || ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        const timespec t = st.st_mtim;
        if (!newest || t.tv_sec > newest_time.tv_sec ||
            (t.tv_sec == newest_time.tv_sec && t.tv_nsec > newest_time.tv_nsec)) {
            newest = name;
            newest_time = t;
        }
    }
    return newest;
}

std::string VideoStaging::move_out(const std::string &name) {
    Native &n = *_native;
    try {
        return move_into_folder(_download_folder, name, [&](const std::string &candidate) {
            return move_no_replace_at(n.work_fd, name, n.download_fd, candidate);
        });
    } catch (const std::exception &e) {
        // Never lost with the folder: the folder stays under a name no clean-up takes.
        n.kept = true;
        std::string where = _path;
        for (int tries = 0; tries < 100; ++tries) {
            const std::string kept = random_name(KEPT_PREFIX);
            if (move_no_replace_at(n.staging_fd, n.work_name, n.staging_fd, kept) == 0) {
                where = n.staging_path + "/" + kept;
                break;
            }
        }
        throw kept_error(e.what(), where + "/" + name);
    }
}

int remove_stale_staging(const std::string &download_folder, int wait_ms) {
    // By its path: one descriptor at most, as a start may run short of them.
    const std::string staging_path = download_folder + "/" + VideoStaging::STAGING_FOLDER;
    int staging_fd = -1;
    try {
        staging_fd = open_private_folder(AT_FDCWD, staging_path.c_str(), staging_path);
    } catch (const std::exception &) {
        // Not ours to clean: nothing of it is touched.
    }
    if (staging_fd < 0) return 0;
    // A folder is held while its download's lock is; anything else named like
    // one (a file, a link) is nothing of a download.
    const auto try_remove = [staging_fd](const std::string &name) {
        const int fd = ::openat(staging_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT) remove_tree_at(staging_fd, name);
            return true;
        }
        const bool free = take_lock(fd);
        if (free) remove_tree_at(staging_fd, name);
        ::close(fd);
        return free;
    };
    std::vector<std::string> held;
    for (const std::string &name : entries_of(staging_fd))
        if (is_work_folder(name) && !try_remove(name)) held.push_back(name);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!held.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (auto it = held.begin(); it != held.end();)
            it = try_remove(*it) ? held.erase(it) : it + 1;
    }
    ::close(staging_fd);
    ::rmdir(staging_path.c_str()); // only an empty folder goes
    return int(held.size());
}

} // namespace orvane
