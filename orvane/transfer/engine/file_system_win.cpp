/*
 * Carries out the engine's file operations on Windows, turning each UTF-8 path into UTF-16 and
 * calling the C runtime or Win32. Opens go through one helper that fixes the sharing and binary
 * flags, and the descriptors it yields serve the reading, writing and locking calls. Win32
 * failures are translated into errno values so that callers can test the same codes as on POSIX.
 * Apart from errno, the only state kept between calls is each descriptor's file position, which
 * positioned reads and writes move.
 */
#include "orvane/transfer/engine/file_system.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include "orvane/transfer/engine/file_names.h"

namespace orvane {

NameRules host_name_rules() {
    return NameRules::windows;
}

} // namespace orvane

namespace orvane::fs {
namespace {

// A fresh name can be taken again between our removal and our creation; a few
// tries, then the system's EEXIST.
constexpr int CREATE_TRIES = 4;

// Converts in two passes, the first only measuring. The byte count is passed explicitly, so n
// excludes a terminator: "é.txt" is 6 bytes and gives n = 5. Empty input returns early because
// MultiByteToWideChar rejects a length of zero.
std::wstring wide(const std::string &utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

int open_wide(const std::string &path, int flags) {
    int fd = -1;
    // _O_BINARY stops the runtime from translating line endings, which would change the bytes and
    // shift offsets. _SH_DENYNO lets other descriptors read and write the file meanwhile, but does
    // not share deletion.
    const errno_t e = _wsopen_s(&fd, wide(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                                _S_IREAD | _S_IWRITE);
    if (e != 0) {
        errno = e;
        return -1;
    }
    return fd;
}

void errno_from_last_error() {
    const DWORD e = GetLastError();
    // Lock and sharing violations both become EWOULDBLOCK, the value try_lock_file reports for a
    // lock held elsewhere. Codes not listed collapse into EIO.
    errno = e == ERROR_LOCK_VIOLATION || e == ERROR_SHARING_VIOLATION ? EWOULDBLOCK
            : e == ERROR_ACCESS_DENIED                                ? EACCES
            : e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND  ? ENOENT
            : e == ERROR_NOT_SAME_DEVICE                              ? EXDEV
                                                                      : EIO;
}
} // namespace

// Tries an exclusive create first and deletes the existing entry only after EEXIST, then tries
// again. An entry that vanishes before the delete is no error, since the next round can create the
// name.
int create_fresh(const std::string &path) {
    for (int attempt = 0; attempt < CREATE_TRIES; ++attempt) {
        const int fd = open_wide(path, _O_WRONLY | _O_CREAT | _O_EXCL);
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
    // _write takes an unsigned count but returns an int, so one call is capped at 1 GiB. A 3 GiB
    // request therefore writes at most 1 GiB, and the caller must continue from the returned
    // count.
    const unsigned chunk = length > (1u << 30) ? (1u << 30) : static_cast<unsigned>(length);
    return ::_write(fd, data, chunk);
}

// Each descriptor belongs to one thread, so seeking first is as good as pread.
std::ptrdiff_t read_at(int fd, char *data, std::size_t length, std::int64_t offset) {
    if (::_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
    const unsigned chunk = length > (1u << 30) ? (1u << 30) : static_cast<unsigned>(length);
    return ::_read(fd, data, chunk);
}
std::ptrdiff_t write_at(int fd, const char *data, std::size_t length, std::int64_t offset) {
    if (::_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
    return write_some(fd, data, length);
}
// Leaves the file position at the end, so a write_some that follows directly on this descriptor
// appends.
std::int64_t end_offset(int fd) {
    return ::_lseeki64(fd, 0, SEEK_END);
}

// Always fails with ENOSYS and leaves both offsets untouched, which sends callers to their
// buffered copy.
std::ptrdiff_t copy_range(int, std::int64_t &, int, std::int64_t &, std::size_t) {
    errno = ENOSYS;
    return -1;
}

void reserve(int, std::int64_t) {}

bool replace(const std::string &from, const std::string &to) {
    // MOVEFILE_COPY_ALLOWED is not given, so a move to another volume fails with EXDEV instead of
    // becoming a slow copy.
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    errno_from_last_error();
    return false;
}
bool remove(const std::string &path) {
    if (DeleteFileW(wide(path).c_str())) return true;
    errno_from_last_error();
    return false;
}

// Results are ignored, so a missing number does not stop the later ones, though errno may be left
// changed.
void remove_numbered(const std::string &pattern, int count) {
    for (int i = 0; i < count; ++i)
        remove(pattern + std::to_string(i));
}

int move_no_replace(const std::string &from, const std::string &to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail.
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), 0)) return 0;
    const DWORD e = GetLastError();
    // The code is returned, not stored in errno. A sharing violation ends up as EIO here, unlike
    // in replace, which reports EWOULDBLOCK.
    return e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS      ? EEXIST
           : e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? ENOENT
           : e == ERROR_ACCESS_DENIED                               ? EACCES
           : e == ERROR_NOT_SAME_DEVICE                             ? EXDEV
                                                                    : EIO;
}

int try_lock_file(const std::string &path) {
    const int fd = open_wide(path, _O_RDWR | _O_CREAT);
    if (fd < 0) return -1;
    OVERLAPPED whole{};
    // Locks one byte at offset 0, which works even on an empty file because a range may lie past
    // the end. Failing immediately turns a held lock into EWOULDBLOCK instead of a wait.
    if (!LockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)),
                    LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        errno_from_last_error();
        // Saved because _close may overwrite errno.
        const int e = errno;
        ::_close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// The close must come first: the descriptor was opened without delete sharing, so deleting while
// it is open would fail.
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

} // namespace orvane::fs
