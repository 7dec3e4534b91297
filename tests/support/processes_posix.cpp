/*
 * Signals a test's child processes and runs part of a test as another user. The child made by
 * fork_as_other_user drops its rights before the body runs, a ChildReport made before the fork
 * carries one int back through a pipe, and wait_child collects the exit status by polling.
 */
#include "tests/support/loopback.h"
#include "tests/support/processes.h"

#include <chrono>
#include <csignal>
#include <grp.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvane::test {

int signal_number(UnixSignal which) {
    switch (which) {
    case UnixSignal::term:
        return SIGTERM;
    case UnixSignal::interrupt:
        return SIGINT;
    case UnixSignal::hang_up:
        return SIGHUP;
    case UnixSignal::kill:
        return SIGKILL;
    }
    return 0;
}

bool send_signal(qint64 pid, UnixSignal which) {
    // kill() takes 0 and negative numbers as process groups or everything, so a pid of a process
    // that never started must not get through.
    return pid > 0 && ::kill(static_cast<pid_t>(pid), signal_number(which)) == 0;
}

bool can_run_as_other_user() {
    return ::geteuid() == 0;
}

pid_t fork_as_other_user(const std::function<int()> &body) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The user goes last: after setuid the child no longer has the right to change its groups.
    // _exit skips the exit handlers and buffered output copied from the parent.
    if (::setgroups(0, nullptr) != 0 || ::setgid(OTHER_UID) != 0 || ::setuid(OTHER_UID) != 0) ::_exit(99);
    ::_exit(body());
}

ChildReport::ChildReport() {
    if (::pipe(_fds) != 0) _fds[0] = _fds[1] = -1;
}

ChildReport::~ChildReport() {
    for (const int fd : _fds)
        if (fd >= 0) ::close(fd);
}

bool ChildReport::send(int value) {
    return ::write(_fds[1], &value, sizeof value) == sizeof value;
}

std::optional<int> ChildReport::receive() {
    // With this copy open, a child that died without sending would leave read() waiting for good;
    // closed, read() sees the end and the result is nullopt.
    if (_fds[1] >= 0) ::close(_fds[1]);
    _fds[1] = -1;
    int value = 0;
    if (_fds[0] < 0 || ::read(_fds[0], &value, sizeof value) != sizeof value) return std::nullopt;
    return value;
}

int wait_child(pid_t pid, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // A child ended by SIGKILL (9) gives 137, as in a shell.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace orvane::test
