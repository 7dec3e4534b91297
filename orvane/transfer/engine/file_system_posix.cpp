#include "orvane/transfer/engine/file_system.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane/transfer/engine/file_names.h"

namespace orvane {

NameRules host_name_rules() {
    return NameRules::posix;
}

} // namespace orvane

namespace orvane::fs {
namespace {

// A fresh name can be taken again between our removal and our creation; a few
// tries, then the system's EEXIST.
constexpr int CREATE_TRIES = 4;

} // namespace

int create_fresh(const std::string &path) {
    for (int attempt = 0; attempt < CREATE_TRIES; ++attempt) {
        // O_EXCL never follows a link, not even a dangling one.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    }
    errno = EEXIST;
    return -1;
}

int open_read(const std::string &path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}
int open_write(const std::string &path) {
    return ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
}
bool close(int fd) {
    return ::close(fd) == 0 || errno == EINTR;
}

std::ptrdiff_t write_some(int fd, const char *data, std::size_t length) {
    return ::write(fd, data, length);
}
std::ptrdiff_t read_at(int fd, char *data, std::size_t length, std::int64_t offset) {
    return ::pread(fd, data, length, static_cast<off_t>(offset));
}
std::ptrdiff_t write_at(int fd, const char *data, std::size_t length, std::int64_t offset) {
    return ::pwrite(fd, data, length, static_cast<off_t>(offset));
}
std::int64_t end_offset(int fd) {
    return ::lseek(fd, 0, SEEK_END);
}

std::ptrdiff_t copy_range(int in, std::int64_t &in_offset, int out, std::int64_t &out_offset,
                          std::size_t length) {
    off_t from = static_cast<off_t>(in_offset), to = static_cast<off_t>(out_offset);
    const ssize_t n = ::copy_file_range(in, &from, out, &to, length, 0);
    in_offset = from;
    out_offset = to;
    return n;
}

void reserve(int fd, std::int64_t length) {
#ifdef FALLOC_FL_KEEP_SIZE
    if (fd >= 0 && length > 0) (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
#else
    (void)fd;
    (void)length;
#endif
}

bool replace(const std::string &from, const std::string &to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}
bool remove(const std::string &path) {
    return ::unlink(path.c_str()) == 0;
}

int move_no_replace(const std::string &from, const std::string &to) {
#ifdef __linux__
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // A hard link is never made over an existing entry.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    const int e = errno;
    if (e == EEXIST) return EEXIST;
    if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS) return e;
    // A file system without either (FAT): the caller's claim and this look are the guard.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0 || errno != ENOENT) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int try_lock_file(const std::string &path) {
    for (int attempt = 0; attempt < CREATE_TRIES; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            // A link planted at the lock's name: a real lock file is never one.
            if (errno == ELOOP && ::unlink(path.c_str()) == 0) continue;
            return -1;
        }
        struct stat held {};
        const int stat_error = ::fstat(fd, &held) != 0 ? errno : S_ISREG(held.st_mode) ? 0 : EINVAL;
        if (stat_error != 0) {
            ::close(fd);
            errno = stat_error;
            return -1;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        // Its last holder may have removed the file between our open and our lock;
        // then the lock is on a name nobody sees, and the new file is the one to lock.
        struct stat now {};
        if (::lstat(path.c_str(), &now) == 0 && now.st_ino == held.st_ino && now.st_dev == held.st_dev)
            return fd;
        ::close(fd);
    }
    errno = EWOULDBLOCK;
    return -1;
}

void unlock_file(int fd, const std::string &path) {
    ::unlink(path.c_str());
    ::close(fd);
}

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) != 0;
}

long name_max(const std::string &folder) {
    return ::pathconf(folder.c_str(), _PC_NAME_MAX);
}

std::int64_t available_bytes(const std::string &folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return -1;
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

} // namespace orvane::fs
