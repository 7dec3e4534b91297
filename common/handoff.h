#pragma once

#include <cstddef>
#include <string>

namespace orvane {

inline constexpr int APP_PORT = 61111;
inline constexpr std::size_t HANDOFF_MAX_BYTES = 4096;

// The senders' form: {"url": "<link>"} with every non-ASCII character as a
// lowercase \u escape (surrogate pairs beyond U+FFFF). Invalid UTF-8 in the
// link is replaced by U+FFFD rather than failing.
std::string handoff_message(const std::string &url);

enum class ConnectResult {
    connected, // someone listens; the socket is open
    refused,   // nobody listens: this start is the first instance
    failed,    // anything else (time-out, access denied, reset)
};

// A connected IPv4 stream socket to 127.0.0.1:port, closed on destruction.
class HandoffConnection {
public:
    HandoffConnection() = default;
    ~HandoffConnection();
    HandoffConnection(const HandoffConnection &) = delete;
    HandoffConnection &operator=(const HandoffConnection &) = delete;

    ConnectResult connect_to(int port, std::string *error = nullptr);
    // Writes the whole message, looping over short writes; false (with the system's text) on failure.
    bool send_all(const std::string &bytes, std::string *error = nullptr);
    void close();

private:
    long long fd_ = -1;
};

} // namespace orvane
