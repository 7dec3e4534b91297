/*
 * Serves loopback connections with one accepting thread and one worker per connection, and writes
 * replies with deliberate faults. Each accepted socket is listed in _client_fds and handed to the
 * Serve callback, which reads the request, may use answer(), and ends with finish(). _mutex guards
 * the socket and worker lists and pairs with _stop_cv. stop() sets the flag, shuts the listed
 * sockets and wakes the waits, then joins the acceptor before the workers.
 */
#include "tests/support/server_core.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "tests/support/sockets.h"

namespace orvane::test {
namespace {

std::string reason_for(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

std::string lower(std::string text) {
    // tolower is undefined for negative values, which a plain char above 127 can be; hence the
    // unsigned parameter.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trim(const std::string &text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    // For " bytes=0-9 " first is 1 and the last kept character is at 9, so 9 characters are taken.
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

} // namespace

// Keys are stored in lower case, so "Range" finds nothing. An absent header and an empty one look
// the same.
std::string RequestHead::header(const std::string &lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

void parse_request_head(const std::string &input, RequestHead &request) {
    const auto end_of_line = input.find("\r\n");
    if (end_of_line == std::string::npos) return;
    const std::string line = input.substr(0, end_of_line);
    const auto space = line.find(' ');
    request.method = line.substr(0, space);
    const auto second = line.find(' ', space + 1);
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    request.target = line.substr(space + 1, second - space - 1);
    std::size_t pos = end_of_line + 2;
    for (;;) {
        const auto next = input.find("\r\n", pos);
        // Ends at the blank line, or at a line without its end yet, so a half-received header is
        // not recorded.
        if (next == std::string::npos || next == pos) break;
        const std::string header = input.substr(pos, next - pos);
        const auto colon = header.find(':');
        if (colon != std::string::npos)
            request.headers[lower(header.substr(0, colon))] = trim(header.substr(colon + 1));
        pos = next + 2;
    }
}

ConnectionThreads::~ConnectionThreads() {
    stop();
}

bool ConnectionThreads::start(const std::string &address, Serve serve) {
    // Assigning to a std::thread that is still joinable ends the program, so an earlier run is
    // finished first.
    stop();
    _serve = std::move(serve);
    // Must be cleared before the acceptor starts, or its loop would end at once.
    _stopping = false;
    _listen_fd = net::listen_on(address, 0, 64);
    if (_listen_fd == net::no_socket) return false;
    _port = net::local_port(_listen_fd);
    _acceptor = std::thread([this] { _accept_loop(); });
    return true;
}

void ConnectionThreads::stop() {
    // A joinable acceptor is the sign of a running server; a second stop(), or one after a failed
    // start(), does nothing.
    if (!_acceptor.joinable()) return;
    {
        // Setting the flag under the lock means a wait_or_stop() cannot miss the wake-up between
        // its check and its sleep.
        const std::lock_guard lock(_mutex);
        _stopping = true;
        for (const int fd : _client_fds)
            net::shutdown_both(fd);
    }
    _stop_cv.notify_all();
    // Once the acceptor has ended, no worker can be added behind the swap below.
    _acceptor.join();
    std::vector<std::thread> workers;
    {
        // The workers are joined without the lock, because finish() needs it on their way out.
        const std::lock_guard lock(_mutex);
        workers.swap(_workers);
    }
    for (auto &worker : workers)
        worker.join();
    net::close(_listen_fd);
    _listen_fd = net::no_socket;
}

void ConnectionThreads::_accept_loop() {
    while (!_stopping) {
        // Nothing interrupts this wait, so 50 ms bounds how late the loop notices _stopping.
        const int fd = net::accept_within(_listen_fd, 50);
        if (fd == net::no_socket) continue;
        const std::lock_guard lock(_mutex);
        // Checked again under the lock: stop() may already have gone through _client_fds, and a
        // socket added now would not be shut.
        if (_stopping) {
            net::close(fd);
            break;
        }
        _client_fds.push_back(fd);
        _workers.emplace_back([this, fd] { _serve(fd); });
    }
}

bool ConnectionThreads::wait_or_stop(int ms) {
    std::unique_lock lock(_mutex);
    if (ms < 0) {
        _stop_cv.wait(lock, [this] { return _stopping.load(); });
        return false;
    }
    return !_stop_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return _stopping.load(); });
}

void ConnectionThreads::finish(int fd) {
    {
        // Off the list before it is closed: the system may reuse the number, and stop() would then
        // shut someone else's socket.
        const std::lock_guard lock(_mutex);
        _client_fds.erase(std::remove(_client_fds.begin(), _client_fds.end(), fd), _client_fds.end());
    }
    net::shutdown_both(fd);
    net::close(fd);
}

bool ConnectionThreads::answer(const FaultReply &reply, const std::string &method,
                               const std::function<bool(const char *, std::size_t)> &write) {
    bool alive = !reply.close_without_answer;
    if (alive && reply.stall_before_headers_ms != 0) alive = wait_or_stop(reply.stall_before_headers_ms);
    if (alive) {
        std::string head =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_for(reply.status) + "\r\n";
        bool has_length = false;
        for (const auto &[name, value] : reply.headers) {
            head += name + ": " + value + "\r\n";
            has_length = has_length || lower(name) == "content-length";
        }
        // The length announced is that of the whole body, even when cut_after shortens it: 100
        // bytes cut after 40 announce 100 and send 40, so the client sees a broken transfer.
        if (reply.auto_content_length && !has_length)
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        alive = write(head.data(), head.size());
    }
    // HEAD gets the same headers, length included, but no body.
    if (alive && method != "HEAD") {
        std::size_t count = reply.body.size();
        if (reply.cut_after >= 0)
            count = std::min<std::size_t>(count, static_cast<std::size_t>(reply.cut_after));
        alive = write(reply.body.data(), count);
    }
    if (alive && reply.stall_ms != 0) alive = wait_or_stop(reply.stall_ms);
    return alive;
}

} // namespace orvane::test
