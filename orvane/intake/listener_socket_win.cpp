#include <winsock2.h>

#include "common/handoff.h"
#include "orvane/intake/listener_socket.h"

namespace orvane {

// Windows sockets are not counted against a descriptor limit.
std::size_t listener_connection_budget() {
    return 256;
}

// The accepted socket inherits the listener's non-blocking mode.
bool write_acknowledgement(long long socket) {
    const int n =
        ::send(static_cast<SOCKET>(socket), HANDOFF_ACK.data(), static_cast<int>(HANDOFF_ACK.size()), 0);
    return n == static_cast<int>(HANDOFF_ACK.size());
}

// A plain close: Windows drops what its receiver has not read when a reset
// comes. The peer closed first, so this end does not linger.
bool end_acknowledged(long long socket) {
    closesocket(static_cast<SOCKET>(socket));
    return true;
}

} // namespace orvane
