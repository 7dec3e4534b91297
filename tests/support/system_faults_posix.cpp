/*
 * Produces operating-system conditions for tests on Linux: a capped file size, small or read-only
 * mounts, special files, and a program killed at the moment it creates a file. Most helpers wrap
 * one or two system calls and turn the result into a bool or an empty value, so a caller can tell
 * when the condition could not be set up. FileSizeLimit changes state of the whole process and
 * undoes it on destruction. The file-creation helpers both read inotify records and compare names
 * with a prefix in the file system's encoding.
 */
#include "tests/support/system_faults.h"

#include <QFile>
#include <csignal>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace orvane::test {
namespace {
QByteArray native(const QString &path) {
    return QFile::encodeName(path);
}
} // namespace

// Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft one
// again without privileges.
FileSizeLimit::FileSizeLimit(std::int64_t bytes) {
    rlimit old{};
    if (::getrlimit(RLIMIT_FSIZE, &old) != 0) return;
    _saved = old.rlim_cur;
    // By default SIGXFSZ ends the process. When it is ignored, a write past the limit fails with
    // EFBIG, an error the code under test can handle.
    _old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old;
    limited.rlim_cur = static_cast<rlim_t>(bytes);
    _active = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
}

FileSizeLimit::~FileSizeLimit() {
    if (!_active) return;
    // Read again so that the hard limit is passed back as it stands now; only the soft value comes
    // from the constructor.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    old.rlim_cur = static_cast<rlim_t>(_saved);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The handler returns after the limit is lifted, so no write in between can meet the limit
    // with the default action in place.
    std::signal(SIGXFSZ, _old_handler);
}

bool mount_tmpfs(const QString &folder, const QString &size, bool read_only) {
    const QByteArray options = "size=" + size.toLatin1();
    return ::mount("tmpfs", native(folder).constData(), "tmpfs", read_only ? MS_RDONLY : 0,
                   options.constData()) == 0;
}

void unmount(const QString &folder) {
    ::umount(native(folder).constData());
}

bool make_fifo(const QString &path) {
    return ::mkfifo(native(path).constData(), 0600) == 0;
}

bool make_zero_device(const QString &path) {
    // Character device major 1, minor 5 is the one Linux uses for /dev/zero.
    return ::mknod(native(path).constData(), S_IFCHR | 0600, makedev(1, 5)) == 0;
}

bool make_symlink(const QString &target, const QString &link_path) {
    return ::symlink(native(target).constData(), native(link_path).constData()) == 0;
}

QString account_home() {
    const passwd *account = ::getpwuid(::getuid());
    // getpwuid gives null when the user has no account entry; the result is then an empty string.
    return account && account->pw_dir ? QString::fromLocal8Bit(account->pw_dir) : QString();
}

bool make_read_only_for_others(const QString &path) {
    if (::chmod(native(path).constData(), 0400) != 0) return false;
    // Mode 0400 leaves reading to the owner. Root would still be that owner, so for root the file
    // also goes to uid and gid 65534.
    return ::geteuid() != 0 || ::chown(native(path).constData(), 65534, 65534) == 0;
}

std::optional<FileIdentity> file_identity(const QString &path) {
    struct stat s {};
    // lstat describes a symbolic link itself, not its target, so replacing a file by a link shows
    // up as a different identity.
    if (::lstat(native(path).constData(), &s) != 0) return std::nullopt;
    return FileIdentity{s.st_ino, s.st_uid, s.st_gid, s.st_mode};
}

bool trust_in_system_store(const QString &) {
    return false;
}

// Empty when the folder cannot be watched, true when a matching name appeared, false when none did
// before the wait ended. The timeout applies to each poll, so an unrelated entry in the folder
// starts it anew.
std::optional<bool> kill_when_created(const QString &program, const QStringList &arguments,
                                      const QString &folder, const QString &name_prefix, int timeout_ms) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0) return std::nullopt;
    // The watch is set before the fork; an entry created early by the child would otherwise be
    // missed. IN_MOVED_TO also catches a file renamed into the folder.
    if (::inotify_add_watch(watch, native(folder).constData(), IN_CREATE | IN_MOVED_TO) < 0) {
        ::close(watch);
        return std::nullopt;
    }
    // One processor for both: the watcher's wake-up then runs before the idle child does.
    cpu_set_t saved{}, one{};
    const bool pinned = ::sched_getaffinity(0, sizeof saved, &saved) == 0;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    // The child inherits this affinity through fork.
    if (pinned) ::sched_setaffinity(0, sizeof one, &one);
    std::vector<QByteArray> args{native(program)};
    for (const QString &a : arguments)
        args.push_back(a.toLocal8Bit());
    // These pointers refer to the buffers in args, which must stay unchanged until execv. The list
    // ends with the null that execv requires.
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        sched_param idle{};
        ::sched_setscheduler(0, SCHED_IDLE, &idle);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    const QByteArray prefix = native(name_prefix);
    bool seen = false;
    alignas(inotify_event) char events[4096];
    while (child > 0 && !seen) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, timeout_ms) != 1) break;
        const ssize_t n = ::read(watch, events, sizeof events);
        if (n <= 0) break;
        for (char *at = events; at < events + n && !seen;) {
            const auto *e = reinterpret_cast<const inotify_event *>(at);
            seen = e->len > 0 && QByteArray(e->name).startsWith(prefix);
            // Records vary in size: the 16-byte header is followed by len bytes of NUL-padded
            // name. With len 16 the next record begins 32 bytes on.
            at += sizeof(inotify_event) + e->len;
        }
    }
    // The child is killed after a timeout too, and waitpid reaps it, so it has ended before the
    // result is returned.
    if (child > 0) {
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    if (pinned) ::sched_setaffinity(0, sizeof saved, &saved);
    ::close(watch);
    return seen;
}

struct CreationCounter::Impl {
    int fd = -1;
    QByteArray prefix;
    int count = 0;
};

CreationCounter::CreationCounter(const QString &folder, const QString &name_prefix)
    : _impl(std::make_unique<Impl>()) {
    _impl->prefix = QFile::encodeName(name_prefix);
    // Non-blocking, so that count() can empty the queue and return instead of waiting for the next
    // event.
    _impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_impl->fd >= 0 && ::inotify_add_watch(_impl->fd, native(folder).constData(), IN_CREATE) < 0) {
        ::close(_impl->fd);
        _impl->fd = -1;
    }
}

CreationCounter::~CreationCounter() {
    if (_impl->fd >= 0) ::close(_impl->fd);
}

bool CreationCounter::active() const {
    return _impl->fd >= 0;
}

// The kernel queues events between calls; each call drains them and adds the matches to the
// running total. Without a watch the read fails at once and the total stays 0.
int CreationCounter::count() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(_impl->fd, buffer, sizeof buffer)) > 0;)
        for (char *at = buffer; at < buffer + n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(at);
            if (e->len > 0 && QByteArray(e->name).startsWith(_impl->prefix)) ++_impl->count;
            at += sizeof(inotify_event) + e->len;
        }
    return _impl->count;
}

} // namespace orvane::test
