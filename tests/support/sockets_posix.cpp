/*
 * Wraps the Berkeley calls for IPv4 TCP. Failures while making a socket come back as no_socket,
 * with a half-made one closed first. accept_within is built on wait_readable, and send_all on
 * send_some.
 */
#include "tests/support/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::test::net {
namespace {
bool address_of(const std::string &address, int port, sockaddr_in *out) {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<unsigned short>(port));
    return ::inet_pton(AF_INET, address.c_str(), &out->sin_addr) == 1;
}
} // namespace

int listen_on(const std::string &address, int port, int backlog) {
    sockaddr_in a;
    if (!address_of(address, port, &a)) return no_socket;
    // Setting close-on-exec at creation leaves no gap in which another thread could start a
    // program that inherits the socket.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return no_socket;
    // Lets a port be bound again while old connections on it are in TIME_WAIT; Linux still refuses
    // a second listener.
    const int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(s, backlog) != 0) {
        ::close(s);
        return no_socket;
    }
    return s;
}

int local_port(int s) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    // After a bind to port 0 this is where the number the kernel chose is found.
    if (::getsockname(s, reinterpret_cast<sockaddr *>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

int unconnected_socket() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int connect_to(const std::string &address, int port) {
    sockaddr_in a;
    if (!address_of(address, port, &a)) return no_socket;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return no_socket;
    if (::connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        ::close(s);
        return no_socket;
    }
    return s;
}

bool wait_readable(int s, int timeout_ms) {
    pollfd p{s, POLLIN, 0};
    // A hang-up or error also counts, and the next recv then returns at once. A failed or
    // interrupted poll reads as not ready.
    return ::poll(&p, 1, timeout_ms) > 0;
}

int accept_within(int listener, int timeout_ms) {
    if (!wait_readable(listener, timeout_ms)) return no_socket;
    // The flag is not taken over from the listener, so it is asked for again.
    const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return s < 0 ? no_socket : s;
}

long send_some(int s, const char *data, std::size_t length) {
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and by default
        // end the test program.
        const ssize_t n = ::send(s, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

long recv_some(int s, char *buffer, std::size_t length) {
    for (;;) {
        const ssize_t n = ::recv(s, buffer, length, 0);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

void shutdown_write(int s) {
    ::shutdown(s, SHUT_WR);
}

// Wakes a thread blocked in recv on this socket while the number stays taken until close().
void shutdown_both(int s) {
    ::shutdown(s, SHUT_RDWR);
}

void close(int s) {
    if (s >= 0) ::close(s);
}

bool send_all(int s, const char *data, std::size_t length) {
    while (length > 0) {
        const long n = send_some(s, data, length);
        // send may take only part: if 6 of 10 bytes go, the next round starts at byte 6 with 4
        // left.
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace orvane::test::net
