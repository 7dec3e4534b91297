/*
 * Locks one byte of a file without waiting and writes the holder's process id at the file's start,
 * so others can learn that the lock is held and by whom. take and lock_holder both open the file
 * and then try the lock; take keeps the handle in handle_ until release, while lock_holder closes
 * its own before returning. Windows ties such a lock to the handle, so a second InstanceLock in
 * the same process finds it held too.
 */
#include "common/instance_lock.h"

#include <cstdlib>
#include <filesystem>
#include <windows.h>

namespace orvane {

namespace {
// The locked byte lies at 4 GiB, past the id at the start of the file:
// Windows keeps other processes from reading a locked range.
constexpr DWORD LOCKED_OFFSET_HIGH = 1;

std::string error_text(const char *what) {
    return std::string(what) + " failed (Windows error " + std::to_string(GetLastError()) + ")";
}

// Not inheritable: a child must not keep the lock after we end.
HANDLE open_lock_file(const std::string &path, DWORD disposition, std::string *error) {
    const std::wstring wide = std::filesystem::path(path).wstring();
    // Full sharing lets others open the file while the lock is held; otherwise lock_holder could
    // not get far enough to see the holder.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // Read access is enough for LockFileEx, so a file this user may not write can still be locked
    // or probed.
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && error) *error = error_text("opening the lock file");
    return h;
}

LockResult lock_now(HANDLE h, std::string *error) {
    OVERLAPPED at{};
    at.OffsetHigh = LOCKED_OFFSET_HIGH;
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return LockResult::taken;
    if (GetLastError() == ERROR_LOCK_VIOLATION) return LockResult::held;
    if (error) *error = error_text("LockFileEx");
    return LockResult::failed;
}
} // namespace

std::string lock_path(const std::string &folder, const char *name) {
    return (std::filesystem::path(folder) / name).string();
}

InstanceLock::~InstanceLock() {
    release();
}

LockResult InstanceLock::take(const std::string &path, std::string *error) {
    release();
    HANDLE h = open_lock_file(path, OPEN_ALWAYS, error);
    if (h == INVALID_HANDLE_VALUE) return LockResult::failed;
    const LockResult r = lock_now(h, error);
    if (r != LockResult::taken) {
        CloseHandle(h);
        return r;
    }
    handle_ = reinterpret_cast<long long>(h);
    const std::string id = std::to_string(current_process_id()) + "\r\n";
    DWORD written = 0;
    // The lock counts even when the id cannot be written, as on a handle opened for reading only.
    if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(h))
        WriteFile(h, id.data(), DWORD(id.size()), &written, nullptr);
    return LockResult::taken;
}

void InstanceLock::release() {
    if (handle_ == -1) return;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED at{};
    at.OffsetHigh = LOCKED_OFFSET_HIGH;
    // Closing the handle would free the byte too, but Windows does not promise how soon.
    UnlockFileEx(h, 0, 1, 0, &at);
    CloseHandle(h);
    handle_ = -1;
}

LockHolder lock_holder(const std::string &path) {
    HANDLE h = open_lock_file(path, OPEN_EXISTING, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    LockHolder out;
    if (lock_now(h, nullptr) == LockResult::held) {
        out.held = true;
        char text[32] = {};
        DWORD n = 0;
        if (ReadFile(h, text, sizeof text - 1, &n, nullptr) && n > 0)
            out.pid = std::strtoll(text, nullptr, 10);
    } else {
        // The probe may have just taken the byte itself, so it gives it back; after a failed try
        // there is nothing to undo.
        OVERLAPPED at{};
        at.OffsetHigh = LOCKED_OFFSET_HIGH;
        UnlockFileEx(h, 0, 1, 0, &at);
    }
    CloseHandle(h);
    return out;
}

long long current_process_id() {
    return static_cast<long long>(GetCurrentProcessId());
}

} // namespace orvane
