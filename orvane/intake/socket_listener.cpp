#include "orvane/intake/socket_listener.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/handoff.h"
#include "common/local_socket.h"
#include "common/peer_owner.h"
#include "orvane/intake/handoff_parse.h"

namespace orvane {

namespace {
std::string last_error_text() {
    return net::error_text(net::last_error());
}

// Connections held at once; more wait in the queue, as they would for a
// listener serving one at a time, so that silent peers cannot use up the
// process's descriptors.
constexpr std::size_t MAX_WAITING = 64;
constexpr int EXHAUSTED_RETRY_MS = 100;
} // namespace

SocketListener::SocketListener(int port_, QObject *parent)
    : QThread(parent)
    , port(port_) {
    const net::WakeChannel wake = net::open_wake_channel();
    _wake_read = wake.read_end;
    _wake_write = wake.write_end;
}

SocketListener::~SocketListener() {
    if (isRunning()) {
        stop();
        wait();
    }
    net::WakeChannel wake{_wake_read, _wake_write};
    net::close_wake_channel(wake);
}

void SocketListener::wake_waits() {
    net::wake({_wake_read, _wake_write});
}

void SocketListener::stop() {
    running = false;
    wake_waits();
    // Wakes the accept; refused when the listener has already ended.
    HandoffConnection wake;
    wake.connect_to(port, HANDOFF_TIMEOUT_MS, nullptr);
}

void SocketListener::run() {
    net::Socket listener = net::NO_SOCKET;
    // Connections accepted and vouched for, each waiting for its one read
    // until its own deadline.
    struct Waiting {
        net::Socket socket;
        std::chrono::steady_clock::time_point deadline;
    };
    std::vector<Waiting> waiting;
    // Closing first would leave this end in TIME_WAIT on the fixed port for a
    // minute, and without address reuse the next Orvane could not bind it. Even a
    // served sender may not have half-closed yet when its message has been read,
    // so every connection ends with a reset, which leaves nothing behind. Senders
    // have nothing left to receive.
    const auto drop = [](net::Socket s) {
        net::reset_on_close(s);
        net::close_socket(s);
    };
    try {
        listener = net::open_stream();
        if (listener == net::NO_SOCKET) {
            std::cout << "Socket listener OSError: " << last_error_text() << std::endl;
            return;
        }
        // No address reuse: a port someone else holds must fail here. The
        // system's largest backlog lets bursts of senders queue, not fail.
        if (!net::listen_loopback(listener, port)) {
            std::cout << "Socket listener OSError: " << last_error_text() << std::endl;
            net::close_socket(listener);
            return;
        }
        bool listening = true;
        std::chrono::steady_clock::time_point accept_again{};
        while (listening && running) {
            // One wait over the listening socket, the stop channel and every
            // connection still owed its read: a silent peer delays nobody.
            const auto now = std::chrono::steady_clock::now();
            const bool accepting = waiting.size() < MAX_WAITING && now >= accept_again;
            std::vector<net::Wait> waits;
            // Left out, it is waited on as nothing.
            waits.push_back({accepting ? listener : net::NO_SOCKET, net::READABLE, 0});
            if (_wake_read >= 0) waits.push_back({_wake_read, net::READABLE, 0});
            const std::size_t first_connection = waits.size();
            int timeout_ms = -1;
            if (!accepting && waiting.size() < MAX_WAITING)
                timeout_ms = int(std::chrono::ceil<std::chrono::milliseconds>(accept_again - now).count());
            for (const Waiting &w : waiting) {
                waits.push_back({w.socket, net::READABLE, 0});
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(w.deadline - now).count();
                const int ms = left < 0 ? 0 : static_cast<int>(left);
                if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = ms;
            }
            const int ready = net::wait_for_any(waits, timeout_ms);
            if (ready < 0 && net::error_is_interrupted(net::last_error())) continue;
            if (ready < 0) {
                std::cout << "Socket listener OSError: " << last_error_text() << std::endl;
                break;
            }
            if (!running) break; // stop()'s wake-up, and whatever came with it, is not served

            // Data first: what arrived is served before anything expires.
            const auto after = std::chrono::steady_clock::now();
            std::vector<Waiting> still;
            still.reserve(waiting.size());
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                const short revents = waits[first_connection + i].ready;
                if (revents & (net::READABLE | net::HUNG_UP | net::FAILED)) {
                    serve(waiting[i].socket);
                    drop(waiting[i].socket);
                } else if (after >= waiting[i].deadline) {
                    drop(waiting[i].socket);
                } else {
                    still.push_back(waiting[i]);
                }
            }
            waiting = std::move(still);

            if (!accepting || !(waits[0].ready & net::READABLE)) continue;
            // Every connection in the queue at once, each looked at while
            // its peer is still there to be asked who it is.
            while (waiting.size() < MAX_WAITING) {
                const net::Socket connection = net::accept_connection(listener);
                if (connection == net::NO_SOCKET) {
                    const int code = net::last_error();
                    if (net::error_would_block(code)) break;
                    if (net::accept_error_is_transient(code)) continue;
                    if (net::accept_error_is_exhaustion(code)) {
                        accept_again =
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(EXHAUSTED_RETRY_MS);
                        break;
                    }
                    std::cout << "Socket listener OSError: " << net::error_text(code) << std::endl;
                    listening = false;
                    break;
                }
                // Another user's process must not push links into this
                // user's window; a peer whose owner cannot be told is
                // treated the same.
                if (peer_owner(static_cast<int>(connection)) != PeerOwner::same_user) {
                    drop(connection);
                    continue;
                }
                waiting.push_back({connection, std::chrono::steady_clock::now() +
                                                   std::chrono::milliseconds(HANDOFF_TIMEOUT_MS)});
            }
        }
    } catch (const std::exception &e) {
        std::cout << "Socket listener error: " << e.what() << std::endl;
    }
    for (const Waiting &w : waiting)
        drop(w.socket);
    net::close_socket(listener);
}

void SocketListener::serve(long long connection) {
    char buffer[HANDOFF_MAX_BYTES];
    const auto n = net::receive(connection, buffer, sizeof buffer);
    if (n <= 0) return; // empty connection, or reset by the peer
    std::optional<HandoffRequest> request =
        parse_handoff_message(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!request) return;
    const QString url = QString::fromStdString(request->url);
    if (request->video)
        Q_EMIT new_video_url_received(url);
    else
        Q_EMIT new_url_received(url, request->credentials);
}

} // namespace orvane
