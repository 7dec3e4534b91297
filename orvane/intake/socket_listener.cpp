#include "orvane/intake/socket_listener.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "common/handoff.h"
#include "common/peer_owner.h"
#include "orvane/intake/handoff_parse.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socket_t = SOCKET;
constexpr socket_t INVALID_LISTENER = INVALID_SOCKET;
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using socket_t = int;
constexpr socket_t INVALID_LISTENER = -1;
#endif

namespace orvane {

namespace {
std::string last_error_text() {
#ifdef _WIN32
    return "socket error " + std::to_string(WSAGetLastError());
#else
    return std::strerror(errno);
#endif
}

void close_socket(long long s) {
    if (s < 0) return;
#ifdef _WIN32
    closesocket(static_cast<socket_t>(s));
#else
    ::close(static_cast<socket_t>(s));
#endif
}

// Closing first would leave this end in TIME_WAIT on the fixed port for a
// minute, and without address reuse the next Orvane could not bind it. Even a
// served sender may not have half-closed yet when its message has been read,
// so every connection ends with a reset, which leaves nothing behind. Senders
// have nothing left to receive.
void close_with_reset(long long s) {
    linger abort{};
    abort.l_onoff = 1;
    abort.l_linger = 0;
    setsockopt(static_cast<socket_t>(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&abort),
               sizeof abort);
}

// Connection-level failures that say nothing about the listening socket.
bool accept_error_is_transient() {
#ifdef _WIN32
    const int e = WSAGetLastError();
    return e == WSAECONNRESET || e == WSAEINTR;
#else
    return errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM;
#endif
}
} // namespace

SocketListener::SocketListener(int port_, QObject *parent)
    : QThread(parent)
    , port(port_) {
#ifndef _WIN32
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        _wake_read = fds[0];
        _wake_write = fds[1];
    }
#endif
}

SocketListener::~SocketListener() {
    if (isRunning()) {
        stop();
        wait();
    }
#ifndef _WIN32
    close_socket(_wake_read);
    close_socket(_wake_write);
#endif
}

void SocketListener::wake_waits() {
#ifndef _WIN32
    if (_wake_write >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(static_cast<int>(_wake_write), &byte, 1);
    }
#endif
}

void SocketListener::stop() {
    running = false;
    wake_waits();
    // Wakes the accept; refused when the listener has already ended.
    HandoffConnection wake;
    wake.connect_to(port, HANDOFF_TIMEOUT_MS, nullptr);
}

void SocketListener::run() {
    socket_t listener = INVALID_LISTENER;
    try {
#ifdef _WIN32
        static const bool wsa_ready = [] {
            WSADATA data;
            return WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }();
        (void)wsa_ready;
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listener == INVALID_SOCKET) {
#else
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) {
#endif
            std::cout << "Socket listener OSError: " << last_error_text() << std::endl;
            return;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<unsigned short>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // No address reuse: a port someone else holds must fail here. The
        // system's largest backlog lets bursts of senders queue, not fail.
        if (::bind(listener, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(listener, SOMAXCONN) != 0) {
            std::cout << "Socket listener OSError: " << last_error_text() << std::endl;
            close_socket(static_cast<long long>(listener));
            return;
        }
        while (running) {
#ifdef _WIN32
            const socket_t connection = ::accept(listener, nullptr, nullptr);
            if (connection == INVALID_SOCKET) {
#else
            const socket_t connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
#endif
                if (accept_error_is_transient()) continue;
                std::cout << "Socket listener OSError: " << last_error_text() << std::endl;
                break;
            }
            // stop()'s wake-up, or whatever came with it, is not served.
            if (running) serve(static_cast<long long>(connection));
            close_with_reset(static_cast<long long>(connection));
            close_socket(static_cast<long long>(connection));
        }
    } catch (const std::exception &e) {
        std::cout << "Socket listener error: " << e.what() << std::endl;
    }
    close_socket(static_cast<long long>(listener));
}

bool SocketListener::serve(long long connection) {
    const auto s = static_cast<socket_t>(connection);
    // Another user's process must not push links into this user's window; a
    // peer whose owner cannot be told is treated the same.
    if (peer_owner(static_cast<int>(s)) != PeerOwner::same_user) return false;

        // A silent peer gets a bounded wait; stop() ends it at once.
#ifdef _WIN32
    WSAPOLLFD waits[1] = {{s, POLLIN, 0}};
    if (WSAPoll(waits, 1, HANDOFF_TIMEOUT_MS) <= 0) return false;
#else
    pollfd waits[2] = {{s, POLLIN, 0}, {static_cast<int>(_wake_read), POLLIN, 0}};
    const nfds_t count = _wake_read >= 0 ? 2 : 1;
    int ready;
    do {
        ready = ::poll(waits, count, HANDOFF_TIMEOUT_MS);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || !(waits[0].revents & (POLLIN | POLLHUP | POLLERR))) return false;
#endif
    char buffer[HANDOFF_MAX_BYTES];
    const auto n = ::recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) return true; // empty connection, or reset by the peer
    const std::optional<HandoffRequest> request =
        parse_handoff_message(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!request) return true;
    const QString url = QString::fromStdString(request->url);
    if (request->video)
        Q_EMIT new_video_url_received(url);
    else
        Q_EMIT new_url_received(url);
    return true;
}

} // namespace orvane
