#pragma once

// The few socket calls of the hand-off channel, the same on both systems:
// Berkeley sockets on Linux, Winsock on Windows. A socket is a plain integer
// (-1 for none); calls that fail leave their code for last_error().

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::net {

using Socket = long long;
inline constexpr Socket NO_SOCKET = -1;

// Readiness bits of wait_for_any.
inline constexpr short READABLE = 1; // data, a connection to accept, or the peer's end
inline constexpr short WRITABLE = 2;
inline constexpr short HUNG_UP = 4;
inline constexpr short FAILED = 8;

struct Wait {
    Socket socket = NO_SOCKET; // NO_SOCKET: an entry that is never ready
    short events = 0;
    short ready = 0; // set by wait_for_any
};

// The calling thread's last socket error code.
int last_error();
std::string error_text(int code);
bool error_is_refused(int code);     // nobody listens on the port
bool error_would_block(int code);    // a non-blocking call that would wait (connect in progress too)
bool error_is_interrupted(int code); // a signal cut the call short: try again
// accept() failures that concern one connection, not the listening socket.
bool accept_error_is_transient(int code);
// Out of descriptors or buffers: connections wait in the queue until some are free.
bool accept_error_is_exhaustion(int code);

// A non-blocking IPv4 TCP socket that no child process inherits.
Socket open_stream();
void close_socket(Socket s);
// The next close sends a reset and leaves nothing in TIME_WAIT.
void reset_on_close(Socket s);

// 0 when connected at once, else the error code (error_would_block: in progress).
int connect_loopback(Socket s, int port);
// The error of a finished non-blocking connect; 0 when it succeeded.
int connect_result(Socket s);
// Binds 127.0.0.1:port without address reuse (a port someone else holds
// fails) and listens with the system's largest backlog. False: last_error().
bool listen_loopback(Socket s, int port);
// A connection from the queue, non-inheritable; NO_SOCKET when none or failed.
Socket accept_connection(Socket listener);

// Like send(2) without SIGPIPE, and recv(2): -1 on failure.
std::ptrdiff_t send_some(Socket s, const char *data, std::size_t length);
std::ptrdiff_t receive(Socket s, char *data, std::size_t length);
void shutdown_send(Socket s);

// Waits until any entry is ready or timeout_ms passes (< 0: no bound).
// The number of ready entries, 0 on time-out, -1 on failure.
int wait_for_any(std::vector<Wait> &waits, int timeout_ms);

struct Ipv4End {
    std::uint32_t address = 0; // network byte order, as in sockaddr_in
    std::uint16_t port = 0;    // host byte order
};
// Both ends of a connected IPv4 socket. False when either cannot be told.
bool endpoints(Socket s, Ipv4End *local, Ipv4End *remote);

// A way to end another thread's wait_for_any: the read end goes into its
// waits. Where the system has none (Windows), both ends stay NO_SOCKET and
// waits end only by their own bounds.
struct WakeChannel {
    Socket read_end = NO_SOCKET;
    Socket write_end = NO_SOCKET;
};
WakeChannel open_wake_channel();
void wake(const WakeChannel &channel);
void close_wake_channel(WakeChannel &channel);

} // namespace orvane::net
