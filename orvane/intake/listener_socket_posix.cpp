#include <algorithm>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "common/handoff.h"
#include "orvane/intake/listener_socket.h"

namespace orvane {

std::size_t listener_connection_budget() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 4, 4, 1024);
}

bool write_acknowledgement(long long socket) {
    const auto n =
        ::send(static_cast<int>(socket), HANDOFF_ACK.data(), HANDOFF_ACK.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(HANDOFF_ACK.size());
}

// Nothing left unacknowledged in our queue: the peer's system has it, and
// keeps it readable after a reset.
bool acknowledgement_arrived(long long socket) {
    int unacknowledged = 0;
    return ::ioctl(static_cast<int>(socket), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
}

} // namespace orvane
