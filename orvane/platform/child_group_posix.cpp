#include "orvane/platform/child_group.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace orvane {

namespace {
// Whether any process of the group is still running (zombies do not count).
bool group_running(pid_t group) {
    if (::kill(-group, 0) != 0) return false;
#ifdef Q_OS_LINUX
    DIR *proc = ::opendir("/proc");
    if (!proc) return true;
    bool running = false;
    while (dirent *entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == group && state != 'Z' && state != 'X') {
            running = true;
            break;
        }
    }
    ::closedir(proc);
    return running;
#else
    return true;
#endif
}
} // namespace

ChildGroup::ChildGroup(QProcess &process, int keep_fd, bool end_with_parent)
    : _process(process) {
    // A group of its own, so that one signal reaches the child and everything
    // it started together.
    process.setChildProcessModifier([keep_fd, end_with_parent] {
        ::setpgid(0, 0);
        if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
#ifdef Q_OS_LINUX
        if (end_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGINT);
#else
        (void)end_with_parent;
#endif
    });
}

ChildGroup::~ChildGroup() = default;

void ChildGroup::started() {
    _leader = _process.processId();
}

void ChildGroup::interrupt() {
    if (_leader > 0) ::kill(-pid_t(_leader), SIGINT);
}

void ChildGroup::kill() {
    if (_leader > 0) ::kill(-pid_t(_leader), SIGKILL);
    _process.kill();
}

void ChildGroup::reap() {
    if (_leader <= 0) return;
    const pid_t group = pid_t(_leader);
    QDeadlineTimer grace(2000);
    while (group_running(group) && !grace.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!group_running(group)) return;
    ::kill(-group, SIGKILL);
    QDeadlineTimer last(2000);
    while (group_running(group) && !last.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace orvane
