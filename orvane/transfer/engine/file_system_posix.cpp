#include "orvane/transfer/engine/file_system.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

// The folder that holds `path`, and the entry's name in it.
std::string folder_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}
std::string name_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

#ifdef O_TMPFILE
// New files are made without a name and then linked under it: the folder's
// lock, which every download making its parts in that folder waits for, is then
// held only to add the name, not while the file system looks for a free inode.

// An unnamed file on the file system of `path`'s folder; -1 where none can be
// made (a file system or system without them).
int unnamed_file_beside(const std::string &path, int access, mode_t mode) {
    return ::open(folder_of(path).c_str(), O_TMPFILE | access | O_CLOEXEC, mode);
}

// Gives the unnamed file `fd` the name `path`: 0, else the errno (EEXIST when
// an entry has the name; a link is never made over one, nor through one).
int link_as(int fd, const std::string &path) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}
#endif

} // namespace

int create_fresh(const std::string &path) {
#ifdef O_TMPFILE
    if (const int fd = unnamed_file_beside(path, O_WRONLY, 0666); fd >= 0) {
        int e = EEXIST;
        for (int attempt = 0; attempt < CREATE_TRIES && e == EEXIST; ++attempt) {
            e = link_as(fd, path);
            if (e == EEXIST && ::unlink(path.c_str()) != 0 && errno != ENOENT) e = errno;
        }
        if (e == 0) return fd;
        // A file system may make unnamed files and yet refuse to link them:
        // the making by name below has the last word, and its errno.
        ::close(fd);
    }
#endif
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

void remove_numbered(const std::string &pattern, int count) {
    const std::string stem = name_of(pattern);
    const int dir = ::open(folder_of(pattern).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < count; ++i) {
        if (dir < 0) {
            ::unlink((pattern + std::to_string(i)).c_str());
            continue;
        }
        const std::string name = stem + std::to_string(i);
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) continue;
        ::unlinkat(dir, name.c_str(), 0);
    }
    if (dir >= 0) ::close(dir);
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
#ifdef O_TMPFILE
    // A lock file not there yet is locked before it has its name.
    if (const int fd = unnamed_file_beside(path, O_RDWR, 0644); fd >= 0) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && link_as(fd, path) == 0) return fd;
        ::close(fd);
    }
#endif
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
