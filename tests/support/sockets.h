#pragma once

#include <cstddef>
#include <string>

// TCP on the loopback net for the test servers and clients, one header for
// both systems: Berkeley sockets in sockets_posix.cpp, Winsock in
// sockets_win.cpp. A socket is an int (Winsock's handles fit one), -1 for none.
// No call raises SIGPIPE; sockets are not inherited by child processes.
namespace orvane::test::net {

inline constexpr int no_socket = -1;

// A bound and listening socket on ADDRESS:port (0: any free port), or -1.
int listen_on(const std::string &address, int port, int backlog);
// The port a socket is bound to, or 0.
int local_port(int s);
// A TCP socket, neither bound nor connected, or -1.
int unconnected_socket();
// A connected blocking client, or -1.
int connect_to(const std::string &address, int port);
// Whether s has something to read (or a new connection) within timeout_ms.
bool wait_readable(int s, int timeout_ms);
// One accepted connection within timeout_ms, or -1.
int accept_within(int listener, int timeout_ms);
// As send() and recv(): the bytes moved, 0 at the end, negative on failure.
long send_some(int s, const char *data, std::size_t length);
long recv_some(int s, char *buffer, std::size_t length);
bool send_all(int s, const char *data, std::size_t length);
void shutdown_write(int s);
void shutdown_both(int s);
void close(int s);

} // namespace orvane::test::net
