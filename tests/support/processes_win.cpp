#include "tests/support/loopback.h"
#include "tests/support/processes.h"

namespace orvane::test {

int signal_number(UnixSignal) {
    return 0;
}

bool send_signal(qint64, UnixSignal) {
    return false;
}

// A second account needs a logon of its own on Windows; under Wine every
// program runs as the one Unix user. Tests skip what needs one.
bool can_run_as_other_user() {
    return false;
}

pid_t fork_as_other_user(const std::function<int()> &) {
    return -1;
}

int wait_child(pid_t, int) {
    return -1;
}

ChildReport::ChildReport() = default;
ChildReport::~ChildReport() = default;

bool ChildReport::send(int) {
    return false;
}

std::optional<int> ChildReport::receive() {
    return std::nullopt;
}

} // namespace orvane::test
