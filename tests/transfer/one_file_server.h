/*
 * Serves one fixed body from a background thread that lives as long as the object. The constructor
 * finds a free port and starts the thread; serve() waits for connections in short steps, and
 * answer() handles one from request to close. The sockets are treated as non-blocking: each read
 * or write follows a bounded wait, and "would block" means try again. A port() of 0 means that no
 * listener could be set up and no thread runs.
 */
#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the tests that run on both
// systems (tests/support is POSIX): every HEAD or GET of any path gets the
// same body, with its length and no range support, so the engine takes its
// single-stream road. One connection at a time, closed after each answer.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/local_socket.h"

namespace orvane::test {

class OneFileServer {
public:
    explicit OneFileServer(std::string body)
        : _body(std::move(body)) {
        using namespace orvane::net;
        // The clock picks a start between 40000 and 59999, so servers started at different moments
        // rarely begin at the same port. Each failed port moves on by one, and after 65001 the
        // search ends.
        for (int port = 40000 + int(std::chrono::steady_clock::now().time_since_epoch().count() % 20000);
             _listener == NO_SOCKET || _port == 0; ++port) {
            _listener = open_stream();
            if (_listener == NO_SOCKET) return;
            if (listen_loopback(_listener, port)) {
                _port = port;
                break;
            }
            close_socket(_listener);
            _listener = NO_SOCKET;
            if (port > 65000) return;
        }
        // Started last, once the listener and port are set, because serve() uses the listener
        // without a lock.
        _thread = std::thread([this] { serve(); });
    }
    ~OneFileServer() {
        // The flag must be set before the join. serve() looks at it at least every 50 ms when
        // idle, but an answer in progress may first run to its 5-second deadline.
        _stop = true;
        if (_thread.joinable()) _thread.join();
        net::close_socket(_listener);
    }
    int port() const { return _port; }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(_port) + path;
    }

private:
    void serve() {
        using namespace orvane::net;
        while (!_stop) {
            std::vector<Wait> waits{{_listener, READABLE, 0}};
            if (wait_for_any(waits, 50) <= 0) continue;
            const Socket c = accept_connection(_listener);
            if (c == NO_SOCKET) continue;
            answer(c);
            close_socket(c);
        }
    }

    void answer(net::Socket c) {
        using namespace orvane::net;
        std::string request;
        // One deadline covers reading, writing and the final wait together. A client that never
        // finishes its headers uses it up, and the writing loop below is then skipped.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            std::vector<Wait> waits{{c, READABLE, 0}};
            if (wait_for_any(waits, 100) <= 0) continue;
            const auto n = receive(c, buf, sizeof buf);
            if (n < 0 && error_would_block(last_error())) continue;
            // 0 means the client closed, a negative value a real error; neither leaves anyone to
            // answer.
            if (n <= 0) return;
            request.append(buf, std::size_t(n));
        }
        // True only when the request starts with "HEAD ". Such a reply still states the body's
        // full length but carries no body; any other method gets both.
        const bool head = request.rfind("HEAD ", 0) == 0;
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(_body.size()) + "\r\nConnection: close\r\n\r\n";
        if (!head) reply += _body;
        std::size_t done = 0;
        while (done < reply.size() && std::chrono::steady_clock::now() < deadline) {
            // A call may take only part of the data; done keeps the position, and the next call
            // goes on from there.
            const auto n = send_some(c, reply.data() + done, reply.size() - done);
            if (n > 0) {
                done += std::size_t(n);
                continue;
            }
            if (n < 0 && !error_would_block(last_error())) return;
            std::vector<Wait> waits{{c, WRITABLE, 0}};
            wait_for_any(waits, 100);
        }
        // Ends only the sending side, so the client sees the end of the reply while this side can
        // still read.
        shutdown_send(c);
        // Until the client has read and closed: a close now could reset it.
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<Wait> waits{{c, READABLE, 0}};
            if (wait_for_any(waits, 100) <= 0) continue;
            const auto n = receive(c, buf, sizeof buf);
            if (n < 0 && error_would_block(last_error())) continue;
            if (n <= 0) return;
        }
    }

    std::string _body;
    net::Socket _listener = net::NO_SOCKET;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

} // namespace orvane::test
