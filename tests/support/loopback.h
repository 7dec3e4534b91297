#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

// Plain sockets on 127.0.0.1 and a second user, for tests of the hand-off
// channel that must look below Qt (owner checks, half-closes, silent peers).
// Sockets are ints on both systems (see sockets.h).
namespace orvane::test {

inline constexpr int OTHER_UID = 65534; // nobody

// A listening socket on 127.0.0.1:port (0: any free port, read back into
// *bound_port). -1 on failure.
int listen_loopback(int port, int backlog, int *bound_port = nullptr);
// A blocking client connected to 127.0.0.1:port, or -1.
int connect_loopback(int port);
// Accepts one connection within timeout_ms, or -1.
int accept_within(int listen_fd, int timeout_ms);
// Everything until the peer closes or timeout_ms passes.
std::string read_until_close(int fd, int timeout_ms);
bool write_all(int fd, const std::string &bytes);
void close_socket(int fd);
void shutdown_write(int fd); // the peer reads its end; this side may still read
bool readable_within(int fd, int timeout_ms);

// Whether fork_as_other_user can work here (root on Linux; never on Windows).
bool can_run_as_other_user();

// Runs body in a forked child that has dropped to OTHER_UID (we are root);
// the child exits with body's result. Only plain system calls belong in body.
pid_t fork_as_other_user(const std::function<int()> &body);
// The child's exit status, or -1 when it has not ended within timeout_ms
// (then it is killed).
int wait_child(pid_t pid, int timeout_ms);

// One number from a forked child to its parent (a port it listens on). Made
// before the fork; the parent calls receive(), which closes its writing end.
class ChildReport {
public:
    ChildReport();
    ~ChildReport();
    ChildReport(const ChildReport &) = delete;
    ChildReport &operator=(const ChildReport &) = delete;
    bool send(int value); // in the child
    std::optional<int> receive();

private:
    int _fds[2] = {-1, -1};
};

// A socket that was never connected (for calls that must refuse one).
int unconnected_socket();

} // namespace orvane::test
