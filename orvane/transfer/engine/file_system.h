#pragma once

// The engine's few calls into the operating system's files, in one place: POSIX
// in file_system_posix.cpp, the Windows C runtime and Win32 in file_system_win.cpp.
// Descriptors are plain ints on both; paths are UTF-8. Calls that fail return -1
// (or false) and leave the reason in errno.

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::fs {

// Replaces whatever entry is named `path` (a file, a symbolic link, a dangling
// link) with a new empty file opened for writing, never writing through a link.
// A folder of that name is not removed: the call fails with EISDIR.
int create_fresh(const std::string &path);
int open_read(const std::string &path);
int open_write(const std::string &path); // an existing file, never through a link
bool close(int fd);

// Like write(2) and pread(2)/pwrite(2): a short count is possible, -1 on failure.
std::ptrdiff_t write_some(int fd, const char *data, std::size_t length);
std::ptrdiff_t read_at(int fd, char *data, std::size_t length, std::int64_t offset);
std::ptrdiff_t write_at(int fd, const char *data, std::size_t length, std::int64_t offset);
std::int64_t end_offset(int fd); // the file's size, -1 on failure

// Copies up to `length` bytes inside the kernel, advancing both offsets. -1 with
// errno ENOSYS, EXDEV, EOPNOTSUPP, EINVAL or EPERM: copy through a buffer instead.
std::ptrdiff_t copy_range(int in, std::int64_t &in_offset, int out, std::int64_t &out_offset,
                          std::size_t length);
bool copy_range_unsupported(int error_number);

// Reserves room for `length` bytes without changing the size. Best effort.
void reserve(int fd, std::int64_t length);

// Moves `from` onto `to`, replacing the entry named `to` itself (a link there is
// replaced, not followed).
bool replace(const std::string &from, const std::string &to);
bool remove(const std::string &path);
// Removes the entries named `pattern` followed by 0 .. count - 1, where there
// are any; best effort. Linux takes a folder's lock for an unlink even of a
// missing name, and other downloads are making their parts in that folder, so
// it looks before it unlinks.
void remove_numbered(const std::string &pattern, int count);
// Moves `from` to `to` only while no entry is named `to`: 0 once moved, EEXIST
// when one is (nothing changed), another errno value else.
int move_no_replace(const std::string &from, const std::string &to);

// An exclusive advisory lock on `path`, made if missing and never through a link;
// held until unlock_file. Returns a descriptor, or -1: errno EWOULDBLOCK when
// another descriptor (of any process) holds it, another value when it cannot be made.
int try_lock_file(const std::string &path);
// Removes the lock file while still holding it, then lets go.
void unlock_file(int fd, const std::string &path);

bool stderr_is_terminal();

// The longest entry name, in bytes, that the file system of `folder` takes; -1
// when it cannot tell (a missing folder, no such limit).
long name_max(const std::string &folder);

// The bytes this user may still write on the file system of `folder`; -1 when
// it cannot tell.
std::int64_t available_bytes(const std::string &folder);

} // namespace orvane::fs
