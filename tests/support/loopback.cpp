#include "tests/support/loopback.h"

#include <chrono>

#include "tests/support/sockets.h"

namespace orvane::test {

int listen_loopback(int port, int backlog, int *bound_port) {
    const int s = net::listen_on("127.0.0.1", port, backlog);
    // With port 0 the system picks a free port, and this is how the caller learns which.
    if (s != net::no_socket && bound_port) *bound_port = net::local_port(s);
    return s;
}

int connect_loopback(int port) {
    return net::connect_to("127.0.0.1", port);
}

int accept_within(int listen_fd, int timeout_ms) {
    return net::accept_within(listen_fd, timeout_ms);
}

std::string read_until_close(int fd, int timeout_ms) {
    std::string out;
    // One deadline covers all the reads, so a peer that sends a byte now and then can't prolong
    // the call.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        // Timeout, close and error all return what has arrived so far; the caller can't tell them
        // apart.
        if (left <= 0 || !net::wait_readable(fd, static_cast<int>(left))) return out;
        char buf[8192];
        const long n = net::recv_some(fd, buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool write_all(int fd, const std::string &bytes) {
    return net::send_all(fd, bytes.data(), bytes.size());
}

void close_socket(int fd) {
    net::close(fd);
}

void shutdown_write(int fd) {
    net::shutdown_write(fd);
}

bool readable_within(int fd, int timeout_ms) {
    return net::wait_readable(fd, timeout_ms);
}

int unconnected_socket() {
    return net::unconnected_socket();
}

} // namespace orvane::test
