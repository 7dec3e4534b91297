#include <algorithm>
#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/handoff.h"
#include "orvane/intake/listener_socket.h"

namespace orvane {

namespace {
std::size_t open_descriptors() {
    DIR *fds = ::opendir("/proc/self/fd");
    if (!fds) return 16;
    std::size_t n = 0;
    while (const dirent *entry = ::readdir(fds))
        if (entry->d_name[0] != '.') ++n;
    ::closedir(fds);
    return n - 1; // the listing's own
}
} // namespace

// Half of what is still free: the rest of the process, and the owner check of
// each peer (which reads a file), keep the other half.
std::size_t listener_connection_budget() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    const std::size_t total = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t used = open_descriptors();
    return std::clamp<std::size_t>(used < total ? (total - used) / 2 : 0, 1, 1024);
}

bool write_acknowledgement(long long socket) {
    const auto n =
        ::send(static_cast<int>(socket), HANDOFF_ACK.data(), HANDOFF_ACK.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(HANDOFF_ACK.size());
}

// A reset, once nothing of ours is left unacknowledged: the peer's system
// has the acknowledgement and keeps it readable after the reset. A plain
// close would leave this end closing on the port for a while.
bool end_acknowledged(long long socket) {
    const int s = static_cast<int>(socket);
    int unacknowledged = 0;
    if (::ioctl(s, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) return false;
    linger abort{};
    abort.l_onoff = 1;
    abort.l_linger = 0;
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(s);
    return true;
}

} // namespace orvane
