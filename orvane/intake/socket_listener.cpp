#include "orvane/intake/socket_listener.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/handoff.h"
#include "common/local_socket.h"
#include "common/peer_owner.h"
#include "orvane/intake/handoff_parse.h"
#include "orvane/intake/listener_socket.h"

namespace orvane {

namespace {
std::string last_error_text() {
    return net::error_text(net::last_error());
}

constexpr int EXHAUSTED_RETRY_MS = 100;
constexpr int SERVED_CHECK_MS = 5;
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
    // Connections accepted and vouched for, oldest first: each waits for its
    // one read until its deadline, then, once served and acknowledged, for
    // its peer to hang up and the acknowledgement to be the peer's, within a
    // deadline of its own.
    struct Waiting {
        net::Socket socket;
        std::chrono::steady_clock::time_point deadline;
        bool served = false;
        bool hung_up = false;
    };
    std::deque<Waiting> waiting;
    std::size_t budget = listener_connection_budget();
    // Closing first would leave this end in TIME_WAIT on the fixed port for a
    // minute, and without address reuse the next Orvane could not bind it.
    const auto drop = [](net::Socket s) {
        net::reset_on_close(s);
        net::close_socket(s);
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
            // One wait over the listening socket, the stop pipe and every
            // connection held: a silent peer delays nobody.
            const auto now = std::chrono::steady_clock::now();
            const bool accepting = now >= accept_again;
            std::vector<net::Wait> waits;
            // Left out, it is waited on as nothing.
            waits.push_back({accepting ? listener : net::NO_SOCKET, net::READABLE, 0});
            if (_wake_read >= 0) waits.push_back({_wake_read, net::READABLE, 0});
            const std::size_t first_connection = waits.size();
            int timeout_ms = -1;
            if (!accepting)
                timeout_ms = int(std::chrono::ceil<std::chrono::milliseconds>(accept_again - now).count());
            for (const Waiting &w : waiting) {
                waits.push_back({w.socket, static_cast<short>(w.hung_up ? 0 : net::READABLE), 0});
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(w.deadline - now).count();
                int ms = left < 0 ? 0 : static_cast<int>(left);
                // Nothing wakes us when the acknowledgement arrives.
                if (w.hung_up) ms = std::min(ms, SERVED_CHECK_MS);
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
            std::deque<Waiting> still;
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                Waiting w = waiting[i];
                const short revents = waits[first_connection + i].ready;
                if (w.served) {
                    if (!w.hung_up && (revents & (net::READABLE | net::HUNG_UP | net::FAILED))) {
                        // Anything but the end of its data is not read: a
                        // reset ends it.
                        if (!peer_hung_up(w.socket)) {
                            drop(w.socket);
                            continue;
                        }
                        w.hung_up = true;
                    }
                    if (w.hung_up && end_acknowledged(w.socket)) continue;
                    if (after >= w.deadline)
                        drop(w.socket);
                    else
                        still.push_back(w);
                    continue;
                }
                if (revents & (net::READABLE | net::HUNG_UP | net::FAILED)) {
                    if (!serve(w.socket)) {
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

            if (!accepting || !(waits[0].ready & net::READABLE)) continue;
            // What is in the queue, each looked at while its peer is still
            // there to be asked who it is; at most a budget's worth before
            // the held ones are looked at again.
            for (std::size_t accepted = 0; accepted < budget;) {
                const net::Socket connection = net::accept_connection(listener);
                if (connection == net::NO_SOCKET) {
                    const int code = net::last_error();
                    if (net::error_would_block(code)) break;
                    if (net::accept_error_is_transient(code)) continue;
                    if (net::accept_error_is_exhaustion(code)) {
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
                    std::cout << "Socket listener OSError: " << net::error_text(code) << std::endl;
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
    net::close_socket(listener);
}

bool SocketListener::serve(long long connection) {
    char buffer[HANDOFF_MAX_BYTES];
    const auto n = net::receive(connection, buffer, sizeof buffer);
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
    return net::receive(connection, sink, sizeof sink) == 0;
}

} // namespace orvane
