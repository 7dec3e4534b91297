#include "common/instance_lock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace {
// Never through a link, never a descriptor a child keeps, never a wait on
// a named pipe planted in its place.
int open_lock_file(const std::string &path, int create, std::string *error) {
    constexpr int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(path.c_str(), O_RDWR | create | flags, 0600);
    // A folder this user may only read still has a lock to respect.
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path.c_str(), O_RDONLY | flags);
    if (fd < 0) {
        if (error) *error = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error) *error = "not a regular file";
        ::close(fd);
        return -1;
    }
    // Another user who can write into the folder could otherwise hold the
    // lock for ever, and every start would wait for an owner that is none.
    if (st.st_uid != ::geteuid()) {
        if (error) *error = "the file belongs to another user";
        ::close(fd);
        return -1;
    }
    return fd;
}

LockResult lock_now(int fd, std::string *error) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockResult::taken;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return LockResult::held;
        if (error) *error = std::strerror(errno);
        return LockResult::failed;
    }
}
} // namespace

std::string lock_path(const std::string &folder, const char *name) {
    return folder + "/" + name;
}

InstanceLock::~InstanceLock() {
    release();
}

LockResult InstanceLock::take(const std::string &path, std::string *error) {
    release();
    const int fd = open_lock_file(path, O_CREAT, error);
    if (fd < 0) return LockResult::failed;
    const LockResult r = lock_now(fd, error);
    if (r != LockResult::taken) {
        ::close(fd);
        return r;
    }
    handle_ = fd;
    const std::string id = std::to_string(current_process_id()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const auto n = ::pwrite(fd, id.data(), id.size(), 0);
    }
    return LockResult::taken;
}

void InstanceLock::release() {
    if (handle_ == -1) return;
    ::close(static_cast<int>(handle_)); // drops the lock
    handle_ = -1;
}

LockHolder lock_holder(const std::string &path) {
    const int fd = open_lock_file(path, 0, nullptr);
    if (fd < 0) return {};
    LockHolder out;
    if (lock_now(fd, nullptr) == LockResult::held) {
        out.held = true;
        char text[32] = {};
        const auto n = ::pread(fd, text, sizeof text - 1, 0);
        if (n > 0) out.pid = std::strtoll(text, nullptr, 10);
    }
    ::close(fd);
    return out;
}

long long current_process_id() {
    return static_cast<long long>(::getpid());
}

} // namespace orvane
