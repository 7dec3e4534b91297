/*
 * Wraps Winsock for IPv4 TCP behind the same int sockets as on Linux. handle() and number()
 * convert at each call, and tcp_socket() is the one place a new socket is created, after startup()
 * has loaded Winsock. Accepted sockets come from a listener made that way.
 */
#include "tests/support/sockets.h"

#include <algorithm>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace orvane::test::net {
namespace {
void startup() {
    // The static's initialiser runs once even if several threads arrive together; later calls just
    // pass through.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

SOCKET handle(int s) {
    // -1 widens to INVALID_SOCKET, so a call given no_socket fails and does not reach another
    // handle.
    return static_cast<SOCKET>(s);
}

int number(SOCKET s) {
    // SOCKET is unsigned, so failure cannot be tested with "< 0"; it is turned into -1 here for
    // the callers' checks.
    return s == INVALID_SOCKET ? no_socket : static_cast<int>(s);
}

bool address_of(const std::string &address, int port, sockaddr_in *out) {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<u_short>(port));
    // Only numeric IPv4 addresses give 1; a host name is refused.
    return ::inet_pton(AF_INET, address.c_str(), &out->sin_addr) == 1;
}

int tcp_socket() {
    startup();
    // Not inherited: a child process holding a test's socket would keep it open.
    return number(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
}
} // namespace

int listen_on(const std::string &address, int port, int backlog) {
    sockaddr_in a;
    if (!address_of(address, port, &a)) return no_socket;
    const int s = tcp_socket();
    if (s == no_socket) return no_socket;
    // Windows' SO_REUSEADDR would let two servers share a port: the exclusive
    // form keeps a port one listener's, as on Linux.
    const BOOL yes = TRUE;
    ::setsockopt(handle(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&yes),
                 sizeof yes);
    // Either failure closes the socket, so a caller that gets no_socket has nothing to release.
    if (::bind(handle(s), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(handle(s), backlog) != 0) {
        ::closesocket(handle(s));
        return no_socket;
    }
    return s;
}

int local_port(int s) {
    sockaddr_in a{};
    int length = sizeof a;
    if (::getsockname(handle(s), reinterpret_cast<sockaddr *>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

int unconnected_socket() {
    // Goes through tcp_socket() so that Winsock is loaded even when this is a test's first socket
    // call.
    return tcp_socket();
}

int connect_to(const std::string &address, int port) {
    sockaddr_in a;
    if (!address_of(address, port, &a)) return no_socket;
    const int s = tcp_socket();
    if (s == no_socket) return no_socket;
    if (::connect(handle(s), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        ::closesocket(handle(s));
        return no_socket;
    }
    return s;
}

bool wait_readable(int s, int timeout_ms) {
    // A pending connection on a listener is reported as POLLRDNORM too, so accept_within can use
    // the same wait.
    WSAPOLLFD p{handle(s), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, timeout_ms) > 0;
}

int accept_within(int listener, int timeout_ms) {
    // The listener is blocking; without this wait, accept could hang past timeout_ms.
    if (!wait_readable(listener, timeout_ms)) return no_socket;
    return number(::accept(handle(listener), nullptr, nullptr));
}

long send_some(int s, const char *data, std::size_t length) {
    // Winsock takes the length as an int, so one call moves at most 1 GiB, and the count also fits
    // Windows' 32-bit long. send_all makes up the rest: 3 GiB takes at least three rounds.
    return ::send(handle(s), data, static_cast<int>(std::min<std::size_t>(length, 1 << 30)), 0);
}

long recv_some(int s, char *buffer, std::size_t length) {
    // A failure is SOCKET_ERROR, which is -1, and so keeps the negative result callers expect; 0
    // is the peer's end.
    return ::recv(handle(s), buffer, static_cast<int>(std::min<std::size_t>(length, 1 << 30)), 0);
}

void shutdown_write(int s) {
    ::shutdown(handle(s), SD_SEND);
}

void shutdown_both(int s) {
    ::shutdown(handle(s), SD_BOTH);
}

void close(int s) {
    // Lets callers pass on the result of a failed open without checking it.
    if (s != no_socket) ::closesocket(handle(s));
}

bool send_all(int s, const char *data, std::size_t length) {
    while (length > 0) {
        const long n = send_some(s, data, length);
        // Bytes sent before a failure are not reported, so after false the connection cannot be
        // resumed at a known point.
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace orvane::test::net
