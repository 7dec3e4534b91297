#pragma once

#include <cstddef>
#include <string>

namespace orvane {

inline constexpr int APP_PORT = 61111;
inline constexpr std::size_t HANDOFF_MAX_BYTES = 4096;
// How long a sender waits for the listener at each step, and how long the
// listener waits for a connected peer's data.
inline constexpr int HANDOFF_TIMEOUT_MS = 2000;

// The senders' form: {"url": "<link>"} with every non-ASCII character as a
// lowercase \u escape (surrogate pairs beyond U+FFFF). Invalid UTF-8 in the
// link is replaced by U+FFFD rather than failing.
std::string handoff_message(const std::string &url);

// Empty when the message fits the listener's single read; otherwise a line
// naming its length and the limit.
std::string handoff_size_error(const std::string &message);

enum class ConnectResult {
    connected, // a listener of this user answers; the socket is open
    refused,   // nobody listens, or the listener belongs to another user
    failed,    // anything else (time-out, access denied, reset)
};

// A connected IPv4 stream socket to 127.0.0.1:port, closed on destruction.
class HandoffConnection {
public:
    HandoffConnection() = default;
    ~HandoffConnection();
    HandoffConnection(const HandoffConnection &) = delete;
    HandoffConnection &operator=(const HandoffConnection &) = delete;

    // timeout_ms < 0 leaves the wait to the system. A listener whose owner is
    // another user, or cannot be told, counts as no listener: `refused`.
    ConnectResult connect_to(int port, int timeout_ms, std::string *error);
    ConnectResult connect_to(int port, std::string *error = nullptr) { return connect_to(port, -1, error); }

    // Writes the whole message, then half-closes and waits (within the same
    // bound) for the listener to hang up: while this end stays open the
    // listener can still tell who sent it. False, with a text, when the message
    // is longer than HANDOFF_MAX_BYTES (nothing is written) or the write fails
    // or does not finish in time.
    bool send_all(const std::string &bytes, int timeout_ms, std::string *error);
    bool send_all(const std::string &bytes, std::string *error = nullptr) {
        return send_all(bytes, -1, error);
    }

    void close();

private:
    long long fd_ = -1;
};

} // namespace orvane
