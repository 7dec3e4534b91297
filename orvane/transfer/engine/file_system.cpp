#include "orvane/transfer/engine/file_system.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace orvane::fs {
namespace {

// A fresh name can be taken again between our removal and our creation; a few
// tries, then the system's EEXIST.
constexpr int CREATE_TRIES = 4;

#ifdef _WIN32
// The first conversion call only measures, the second fills the string. An empty input returns
// early because MultiByteToWideChar treats a length of zero as an error.
std::wstring wide(const std::string &utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Binary mode keeps the runtime from translating line ends, so byte counts and offsets match the
// file. The runtime returns its error as a value, which is copied to errno for callers.
int open_wide(const std::string &path, int flags) {
    int fd = -1;
    const errno_t e = _wsopen_s(&fd, wide(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                                _S_IREAD | _S_IWRITE);
    if (e != 0) {
        errno = e;
        return -1;
    }
    return fd;
}

// Has to run directly after the failed Win32 call, since a later call may overwrite the last
// error. Lock and sharing violations both become EWOULDBLOCK, the value that tells a caller of
// try_lock_file that the lock is held.
void errno_from_last_error() {
    const DWORD e = GetLastError();
    errno = e == ERROR_LOCK_VIOLATION || e == ERROR_SHARING_VIOLATION ? EWOULDBLOCK
            : e == ERROR_ACCESS_DENIED                                ? EACCES
            : e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND  ? ENOENT
            : e == ERROR_NOT_SAME_DEVICE                              ? EXDEV
                                                                      : EIO;
}
#endif

} // namespace

#ifdef _WIN32

int create_fresh(const std::string &path) {
    for (int attempt = 0; attempt < CREATE_TRIES; ++attempt) {
        const int fd = open_wide(path, _O_WRONLY | _O_CREAT | _O_EXCL);
        // Only an existing entry leads on to removal and another try; success and other errors go
        // straight back to the caller.
        if (fd >= 0 || errno != EEXIST) return fd;
        const std::wstring name = wide(path);
        const DWORD attributes = GetFileAttributesW(name.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            errno = EISDIR;
            return -1;
        }
        // DeleteFileW removes a symbolic link itself, not its target.
        if (!DeleteFileW(name.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
            errno_from_last_error();
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

int open_read(const std::string &path) {
    return open_wide(path, _O_RDONLY);
}
int open_write(const std::string &path) {
    return open_wide(path, _O_WRONLY);
}
bool close(int fd) {
    return ::_close(fd) == 0;
}

std::ptrdiff_t write_some(int fd, const char *data, std::size_t length) {
    // The runtime's count is an unsigned int but its result is a signed int, so a chunk of at most
    // 1 GiB keeps a successful count positive. A 3 GiB request therefore takes at least three
    // calls, and the caller must loop.
    const unsigned chunk = length > (1u << 30) ? (1u << 30) : static_cast<unsigned>(length);
    return ::_write(fd, data, chunk);
}

// Each descriptor belongs to one thread, so seeking first is as good as pread.
std::ptrdiff_t read_at(int fd, char *data, std::size_t length, std::int64_t offset) {
    // This moves the descriptor's own position, so a later write_some on it continues from
    // wherever this read ended.
    if (::_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
    const unsigned chunk = length > (1u << 30) ? (1u << 30) : static_cast<unsigned>(length);
    return ::_read(fd, data, chunk);
}
std::ptrdiff_t write_at(int fd, const char *data, std::size_t length, std::int64_t offset) {
    if (::_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
    return write_some(fd, data, length);
}
std::int64_t end_offset(int fd) {
    // Leaves the position at the end of the file as a side effect.
    return ::_lseeki64(fd, 0, SEEK_END);
}

std::ptrdiff_t copy_range(int, std::int64_t &, int, std::int64_t &, std::size_t) {
    // ENOSYS is among the codes that copy_range_unsupported accepts, so a caller that asks it
    // falls back to a buffer.
    errno = ENOSYS;
    return -1;
}

void reserve(int, std::int64_t) {}

bool replace(const std::string &from, const std::string &to) {
    // Without a flag that allows copying, a move to another volume fails, and the error arrives as
    // EXDEV.
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    errno_from_last_error();
    return false;
}
bool remove(const std::string &path) {
    if (DeleteFileW(wide(path).c_str())) return true;
    errno_from_last_error();
    return false;
}

int move_no_replace(const std::string &from, const std::string &to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail.
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), 0)) return 0;
    const DWORD e = GetLastError();
    if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return EEXIST;
    errno_from_last_error(); // a missing folder is ENOENT here too
    return errno;
}

int try_lock_file(const std::string &path) {
    const int fd = open_wide(path, _O_RDWR | _O_CREAT);
    if (fd < 0) return -1;
    OVERLAPPED whole{};
    // Locks one byte at offset 0, taken from the zeroed OVERLAPPED. Windows allows a lock beyond
    // the end of a file, so an empty lock file works.
    if (!LockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)),
                    LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        errno_from_last_error();
        // Closing may change errno, so the reason for the failure is kept across it.
        const int e = errno;
        ::_close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void unlock_file(int fd, const std::string &path) {
    ::_close(fd);                    // closing lets go of the lock
    DeleteFileW(wide(path).c_str()); // fails harmlessly while another process has it open
}

bool stderr_is_terminal() {
    return ::_isatty(::_fileno(stderr)) != 0;
}

long name_max(const std::string &) {
    return 255; // UTF-16 units; a name in UTF-8 bytes is never shorter
}

// The folder's own volume (std::filesystem::space asks about its drive's root,
// which a folder mounted from another volume is not on).
std::int64_t available_bytes(const std::string &folder) {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(wide(folder).c_str(), &available, nullptr, nullptr)) return -1;
    return static_cast<std::int64_t>(available.QuadPart);
}

#else

int create_fresh(const std::string &path) {
    for (int attempt = 0; attempt < CREATE_TRIES; ++attempt) {
        // O_EXCL never follows a link, not even a dangling one.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
        // ENOENT means that someone else removed the entry first, which is just as good, so the
        // loop goes on. On Linux unlink refuses a folder with EISDIR, and that value reaches the
        // caller.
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
    // On Linux the descriptor is already released when close is interrupted. Closing it again
    // could hit a number that another thread has just been given.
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
    // Passing offsets by pointer leaves both descriptors' positions untouched; the kernel advances
    // the local copies by the count it returns.
    const ssize_t n = ::copy_file_range(in, &from, out, &to, length, 0);
    in_offset = from;
    out_offset = to;
    return n;
}

void reserve(int fd, std::int64_t length) {
#ifdef FALLOC_FL_KEEP_SIZE
    // Allocates blocks but keeps the visible size, so an unfinished file does not look complete.
    // The result is dropped because writing works without the reservation.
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
        // Only a regular file may serve as a lock; a device or pipe of that name is refused with
        // EINVAL.
        const int stat_error = ::fstat(fd, &held) != 0 ? errno : S_ISREG(held.st_mode) ? 0 : EINVAL;
        if (stat_error != 0) {
            ::close(fd);
            errno = stat_error;
            return -1;
        }
        // The lock belongs to this open file, not to the process, so a second open within the same
        // process is refused too.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        // Its last holder may have removed the file between our open and our lock;
        // then the lock is on a name nobody sees, and the new file is the one to lock.
        struct stat now {};
        // Compares the locked file with what the name means now. If A unlinks and closes after B
        // has opened the same file, B locks an inode without a name; the lookup then fails or
        // shows another inode, and B tries again.
        if (::lstat(path.c_str(), &now) == 0 && now.st_ino == held.st_ino && now.st_dev == held.st_dev)
            return fd;
        ::close(fd);
    }
    // The file was replaced on each try, so others are busy with the lock and it is reported as
    // held.
    errno = EWOULDBLOCK;
    return -1;
}

// The name goes first, while the lock is held. In the opposite order another process could lock
// the file in between and then have its name removed.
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

#endif

// These codes say that this kernel or this pair of files cannot do the copy. Others, such as EIO
// or ENOSPC, are real failures that a buffered copy would not cure.
bool copy_range_unsupported(int error_number) {
    return error_number == EXDEV || error_number == ENOSYS || error_number == EOPNOTSUPP ||
           error_number == EINVAL || error_number == EPERM;
}

} // namespace orvane::fs
