/*
 * Polls a spawned child without blocking and keeps its status, since a child can be reaped only
 * once.
 */
#include <cerrno>
#include <sys/types.h>
#include <sys/wait.h>

#include "navolet/orvane_start.h"

namespace navolet {

StartedOrvane::~StartedOrvane() = default;

void StartedOrvane::adopt(long long pid, void *) {
    pid_ = pid;
}

std::optional<int> StartedOrvane::exit_status() {
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    pid_t done;
    do
        done = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    while (done < 0 && errno == EINTR);
    if (done == static_cast<pid_t>(pid_))
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

} // namespace navolet
