#pragma once

namespace orvane {

enum class PeerOwner { same_user, other_user, unknown };

// The owner of the other end of a connected IPv4 loopback TCP socket, compared
// with the user this process runs as. `unknown` when the system does not say
// (the socket is not connected, or the kernel's table has no matching entry).
// Windows names the owner through the process in its TCP table; under Wine,
// whose table names no process for loopback sockets, through the Unix
// kernel's table and uid. Any thread; reads the table once per call.
PeerOwner peer_owner(int socket_fd);

} // namespace orvane
