#include "orvane/intake/socket_listener.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/handoff.h"
#include "common/peer_owner.h"
#include "orvane/intake/handoff_parse.h"
#include "orvane/intake/listener_socket.h"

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
// minute, and without address reuse the next Orvane could not bind it. A
// connection that ends before its peer has hung up therefore ends with a
// reset, which leaves nothing behind.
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
// Out of descriptors: the queue keeps the connection until some are free.
bool accept_error_is_exhaustion() {
#ifdef _WIN32
    return WSAGetLastError() == WSAEMFILE || WSAGetLastError() == WSAENOBUFS;
#else
    return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
#endif
}

constexpr int EXHAUSTED_RETRY_MS = 100;
constexpr int SERVED_CHECK_MS = 5;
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
    // Connections accepted and vouched for, oldest first: each waits for its
    // one read until its deadline, then, once served and acknowledged, for
    // its peer to hang up and the acknowledgement to be the peer's, within a
    // deadline of its own.
    struct Waiting {
        socket_t socket;
        std::chrono::steady_clock::time_point deadline;
        bool served = false;
        bool hung_up = false;
    };
    std::deque<Waiting> waiting;
    std::size_t budget = listener_connection_budget();
    const auto drop = [](socket_t s) {
        close_with_reset(static_cast<long long>(s));
        close_socket(static_cast<long long>(s));
    };
    // Makes room for a newer peer: the one that has been silent longest (an
    // acknowledged one only when none is silent). A flood of silent peers
    // thus never keeps a sender that writes at once from being served.
    const auto evict_one = [&] {
        auto it = std::find_if(waiting.begin(), waiting.end(), [](const Waiting &w) { return !w.served; });
        if (it == waiting.end()) it = waiting.begin();
        drop(it->socket);
        waiting.erase(it);
    };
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
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listener < 0) {
#endif
            std::cout << "Socket listener OSError: " << last_error_text() << std::endl;
            return;
        }
#ifdef _WIN32
        u_long non_blocking = 1;
        ioctlsocket(listener, FIONBIO, &non_blocking);
#endif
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
        bool listening = true;
        std::chrono::steady_clock::time_point accept_again{};
        while (listening && running) {
            // One wait over the listening socket, the stop pipe and every
            // connection held: a silent peer delays nobody.
            const auto now = std::chrono::steady_clock::now();
            const bool accepting = now >= accept_again;
            std::vector<pollfd> waits;
            // Left out, it is polled as nothing (a negative descriptor).
            waits.push_back({accepting ? listener : INVALID_LISTENER, POLLIN, 0});
#ifndef _WIN32
            if (_wake_read >= 0) waits.push_back({static_cast<int>(_wake_read), POLLIN, 0});
#endif
            const std::size_t first_connection = waits.size();
            int timeout_ms = -1;
            if (!accepting)
                timeout_ms = int(std::chrono::ceil<std::chrono::milliseconds>(accept_again - now).count());
            for (const Waiting &w : waiting) {
                waits.push_back({w.socket, static_cast<short>(w.hung_up ? 0 : POLLIN), 0});
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(w.deadline - now).count();
                int ms = left < 0 ? 0 : static_cast<int>(left);
                // Nothing wakes us when the acknowledgement arrives.
                if (w.hung_up) ms = std::min(ms, SERVED_CHECK_MS);
                if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = ms;
            }
#ifdef _WIN32
            const int ready = WSAPoll(waits.data(), static_cast<ULONG>(waits.size()), timeout_ms);
#else
            const int ready = ::poll(waits.data(), waits.size(), timeout_ms);
            if (ready < 0 && errno == EINTR) continue;
#endif
            if (ready < 0) {
                std::cout << "Socket listener OSError: " << last_error_text() << std::endl;
                break;
            }
            if (!running) break; // stop()'s wake-up, and whatever came with it, is not served

            // Data first: what arrived is served before anything expires.
            const auto after = std::chrono::steady_clock::now();
            std::deque<Waiting> still;
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                Waiting w = waiting[i];
                const short revents = waits[first_connection + i].revents;
                if (w.served) {
                    if (!w.hung_up && (revents & (POLLIN | POLLHUP | POLLERR))) {
                        // Anything but the end of its data is not read: a
                        // reset ends it.
                        if (!peer_hung_up(static_cast<long long>(w.socket))) {
                            drop(w.socket);
                            continue;
                        }
                        w.hung_up = true;
                    }
                    if (w.hung_up && end_acknowledged(static_cast<long long>(w.socket))) continue;
                    if (after >= w.deadline)
                        drop(w.socket);
                    else
                        still.push_back(w);
                    continue;
                }
                if (revents & (POLLIN | POLLHUP | POLLERR)) {
                    if (!serve(static_cast<long long>(w.socket))) {
                        drop(w.socket);
                        continue;
                    }
                    w.served = true;
                    w.deadline = after + std::chrono::milliseconds(HANDOFF_TIMEOUT_MS);
                    still.push_back(w);
                } else if (after >= w.deadline) {
                    drop(w.socket);
                } else {
                    still.push_back(w);
                }
            }
            waiting = std::move(still);

            if (!accepting || !(waits[0].revents & POLLIN)) continue;
            // What is in the queue, each looked at while its peer is still
            // there to be asked who it is; at most a budget's worth before
            // the held ones are looked at again.
            for (std::size_t accepted = 0; accepted < budget;) {
#ifdef _WIN32
                const socket_t connection = ::accept(listener, nullptr, nullptr);
                if (connection == INVALID_SOCKET) {
                    if (WSAGetLastError() == WSAEWOULDBLOCK) break;
#else
                const socket_t connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
#endif
                    if (accept_error_is_transient()) continue;
                    if (accept_error_is_exhaustion()) {
                        // The process is out of descriptors: hold fewer from
                        // now on, and free one for this peer.
                        if (!waiting.empty()) {
                            budget = std::max<std::size_t>(1, waiting.size() / 2);
                            while (waiting.size() >= budget)
                                evict_one();
                            continue;
                        }
                        accept_again =
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(EXHAUSTED_RETRY_MS);
                        break;
                    }
                    std::cout << "Socket listener OSError: " << last_error_text() << std::endl;
                    listening = false;
                    break;
                }
                ++accepted;
                // Another user's process must not push links into this
                // user's window; a peer whose owner cannot be told is
                // treated the same.
                if (peer_owner(static_cast<int>(connection)) != PeerOwner::same_user) {
                    drop(connection);
                    continue;
                }
                while (waiting.size() >= budget)
                    evict_one();
                waiting.push_back({connection, std::chrono::steady_clock::now() +
                                                   std::chrono::milliseconds(HANDOFF_TIMEOUT_MS)});
            }
        }
    } catch (const std::exception &e) {
        std::cout << "Socket listener error: " << e.what() << std::endl;
    }
    for (const Waiting &w : waiting)
        drop(w.socket);
    close_socket(static_cast<long long>(listener));
}

bool SocketListener::serve(long long connection) {
    const auto s = static_cast<socket_t>(connection);
    char buffer[HANDOFF_MAX_BYTES];
    const auto n = ::recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) return false; // empty connection, or reset by the peer
    std::optional<HandoffRequest> request =
        parse_handoff_message(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!request) return false;
    const QString url = QString::fromStdString(request->url);
    if (request->video)
        Q_EMIT new_video_url_received(url);
    else
        Q_EMIT new_url_received(url, request->credentials);
    // Handed to the window by now: the link is ours, whether or not the
    // sender stays to hear it.
    write_acknowledgement(connection);
    return true;
}

bool SocketListener::peer_hung_up(long long connection) {
    char sink[256];
    return ::recv(static_cast<socket_t>(connection), sink, sizeof sink, 0) == 0;
}

} // namespace orvane
