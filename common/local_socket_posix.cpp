/*
 * Carries the hand-off channel's socket calls on Linux, for IPv4 TCP on the loopback address.
 * Sockets from open_stream never block, so a connect usually goes connect_loopback, then
 * wait_for_any for WRITABLE, then connect_result. Failures leave plain errno values, which
 * last_error must read before another call overwrites them. A pipe serves as the wake channel, and
 * its read end is waited on like a socket.
 */
#include "common/local_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::net {

namespace {
int fd(Socket s) {
    return static_cast<int>(s);
}

// The port must lie within 0 to 65535: the cast keeps the low 16 bits, so 65616 would become 80.
sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

short to_poll(short events) {
    return short(((events & READABLE) ? POLLIN : 0) | ((events & WRITABLE) ? POLLOUT : 0));
}

// Several bits can be set at once: a peer that hung up with data still unread gives READABLE |
// HUNG_UP, 1 + 4 = 5.
short from_poll(short revents) {
    return short(((revents & POLLIN) ? READABLE : 0) | ((revents & POLLOUT) ? WRITABLE : 0) |
                 ((revents & POLLHUP) ? HUNG_UP : 0) | ((revents & (POLLERR | POLLNVAL)) ? FAILED : 0));
}
} // namespace

int last_error() {
    return errno;
}

std::string error_text(int code) {
    return std::strerror(code);
}

bool error_is_refused(int code) {
    return code == ECONNREFUSED;
}

bool error_would_block(int code) {
    return code == EINPROGRESS || code == EAGAIN || code == EWOULDBLOCK;
}

bool error_is_interrupted(int code) {
    return code == EINTR;
}

bool accept_error_is_transient(int code) {
    return code == EINTR || code == ECONNABORTED || code == EPROTO || code == EPERM;
}

// The connection stays queued and the listener stays readable, so retrying at once would only
// spin.
bool accept_error_is_exhaustion(int code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

Socket open_stream() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return s < 0 ? NO_SOCKET : Socket(s);
}

void close_socket(Socket s) {
    if (s >= 0) ::close(fd(s));
}

// Call this before close_socket; data not yet sent is thrown away with the connection.
void reset_on_close(Socket s) {
    linger abort{};
    abort.l_onoff = 1;
    abort.l_linger = 0;
    setsockopt(fd(s), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

int connect_loopback(Socket s, int port) {
    const sockaddr_in addr = loopback(port);
    return ::connect(fd(s), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 ? 0 : errno;
}

// Ask only after the wait reports the socket ready: while the connect is still under way this also
// gives 0. Reading the error clears it.
int connect_result(Socket s) {
    int code = 0;
    socklen_t len = sizeof code;
    if (getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &code, &len) != 0) return errno;
    return code;
}

bool listen_loopback(Socket s, int port) {
    const sockaddr_in addr = loopback(port);
    return ::bind(fd(s), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 &&
           ::listen(fd(s), SOMAXCONN) == 0;
}

Socket accept_connection(Socket listener) {
    // On Linux the new socket does not take over the listener's non-blocking mode, so a receive on
    // it waits for data.
    const int s = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return s < 0 ? NO_SOCKET : Socket(s);
}

std::ptrdiff_t send_some(Socket s, const char *data, std::size_t length) {
    return ::send(fd(s), data, length, MSG_NOSIGNAL);
}

std::ptrdiff_t receive(Socket s, char *data, std::size_t length) {
    return ::recv(fd(s), data, length, 0);
}

void shutdown_send(Socket s) {
    ::shutdown(fd(s), SHUT_WR);
}

int wait_for_any(std::vector<Wait> &waits, int timeout_ms) {
    std::vector<pollfd> fds;
    fds.reserve(waits.size());
    // One pollfd for each entry keeps the indexes equal; poll skips a descriptor of -1 and leaves
    // its revents at 0.
    for (const Wait &w : waits)
        fds.push_back({w.socket < 0 ? -1 : fd(w.socket), to_poll(w.events), 0});
    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    for (std::size_t i = 0; i < waits.size(); ++i)
        waits[i].ready = n > 0 ? from_poll(fds[i].revents) : short(0);
    return n;
}

bool endpoints(Socket s, Ipv4End *local, Ipv4End *remote) {
    sockaddr_in ends[2]{};
    socklen_t len = sizeof ends[0];
    if (getsockname(fd(s), reinterpret_cast<sockaddr *>(&ends[0]), &len) != 0 || len != sizeof ends[0])
        return false;
    len = sizeof ends[1];
    if (getpeername(fd(s), reinterpret_cast<sockaddr *>(&ends[1]), &len) != 0 || len != sizeof ends[1])
        return false;
    // The address stays in network order, but the port is converted: 61111 is 0xEEB7, which a
    // little-endian machine would otherwise read as 0xB7EE, 47086.
    if (ends[0].sin_family != AF_INET || ends[1].sin_family != AF_INET) return false;
    *local = {ends[0].sin_addr.s_addr, ntohs(ends[0].sin_port)};
    *remote = {ends[1].sin_addr.s_addr, ntohs(ends[1].sin_port)};
    return true;
}

WakeChannel open_wake_channel() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return {};
    return {fds[0], fds[1]};
}

// The pipe does not block, so a full one drops the byte, which is harmless: it is already
// readable.
void wake(const WakeChannel &channel) {
    if (channel.write_end < 0) return;
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(fd(channel.write_end), &byte, 1);
}

void close_wake_channel(WakeChannel &channel) {
    close_socket(channel.read_end);
    close_socket(channel.write_end);
    // Forgetting the descriptors makes a second close do nothing, even if the system has reused
    // their numbers.
    channel = {};
}

} // namespace orvane::net
