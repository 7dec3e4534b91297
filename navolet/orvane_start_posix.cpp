/*
 * Finds Orvane from navolet's own folder and spawns it as a process detached from navolet.
 * start_orvane first builds the argument list, then the file actions and attributes that take
 * effect in the child before Orvane runs. Only a successful spawn hands the pid to the watcher,
 * which polls it later.
 */
#include "navolet/orvane_start.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <vector>

#include "common/app_paths.h"

extern char **environ;

namespace fs = std::filesystem;

namespace navolet {

fs::path orvane_executable() {
    const std::string dir = orvane::executable_dir();
    if (dir.empty()) return {};
    // Works on the text alone: /usr/lib/orvane gives /usr/bin/orvane, whether or not that file
    // exists.
    return (fs::path(dir) / ".." / ".." / "bin" / "orvane").lexically_normal();
}

std::optional<std::string> path_for_log(const fs::path &path) {
    return path.string();
}

bool start_orvane(const fs::path &executable, const std::optional<std::string> &link, std::string *error,
                  StartedOrvane *started) {
    const std::string program = executable.string();
    // argv only borrows these bytes, so program and link must stay unchanged until posix_spawn
    // returns.
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    if (link) argv.push_back(const_cast<char *>(link->c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Whatever else the browser left open stays with navolet.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Ignored signals stay ignored across exec, and navolet ignores SIGPIPE; without this reset
    // Orvane would start that way too.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        // posix_spawn returns its error number, so the text comes from rc and not from errno.
        if (error) *error = std::strerror(rc);
        return false;
    }
    if (started) started->adopt(pid, nullptr);
    return true;
}

} // namespace navolet
