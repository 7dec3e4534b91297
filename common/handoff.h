#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

inline constexpr int APP_PORT = 61111;
inline constexpr std::size_t HANDOFF_MAX_BYTES = 4096;
// How long a sender waits for the listener at each step, and how long the
// listener waits for a connected peer's data.
inline constexpr int HANDOFF_TIMEOUT_MS = 2000;

// How deep a hand-off message may nest (its cookies are objects in an array);
// a deeper one is not one.
inline constexpr int HANDOFF_MAX_DEPTH = 8;

// One cookie the browser would send to the link. `domain` has no leading dot;
// host_only: that exact host only, otherwise its subdomains too.
struct HandoffCookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path = "/";
    bool secure = false;
    bool host_only = true;
    std::int64_t expires = 0; // seconds since the epoch; 0: a session cookie
    bool operator==(const HandoffCookie &) const = default;
};

// What the browser's request carried beyond the link. Travels beside "url" as
// the optional members "referrer", "user_agent" and "cookies"; a listener
// that knows only "url" and "video" ignores them.
struct HandoffCredentials {
    std::string referrer;
    std::string user_agent;
    std::vector<HandoffCookie> cookies;
    bool empty() const { return referrer.empty() && user_agent.empty() && cookies.empty(); }
    bool operator==(const HandoffCredentials &) const = default;
};

// The senders' form: {"url": "<link>"} with every non-ASCII character as a
// lowercase \u escape (surrogate pairs beyond U+FFFF). Invalid UTF-8 in the
// link is replaced by U+FFFD rather than failing.
std::string handoff_message(const std::string &url);
// The same with the credentials' members after "url" (only those that are not
// empty); without credentials exactly the form above.
std::string handoff_message(const std::string &url, const HandoffCredentials &credentials);

// The credentials' members of a parsed message object. Absent members are
// empty; nullopt when one is there in another form (a wrong type, a control
// character that could split a header or a cookie line, a cookie without a
// name or a domain, a path not starting with '/').
std::optional<HandoffCredentials> read_handoff_credentials(const nlohmann::json &message);

// A link holding NUL is refused on every road: no command line can carry it,
// and a request would cut it or send "%00".
inline bool link_holds_nul(std::string_view link) {
    return link.find('\0') != std::string_view::npos;
}

// Empty when the message fits the listener's single read; otherwise a line
// naming its length and the limit.
std::string handoff_size_error(const std::string &message);

// What the listener writes back on a connection once it has taken its
// message (handed it to the window), and only then: a sender reports a link
// delivered on these bytes alone. A sender that closes without reading still
// has its message taken.
inline constexpr std::string_view HANDOFF_ACK = "{\"ok\": true}\n";
// How long a sender waits for the acknowledgement once its message is written.
inline constexpr int HANDOFF_ACK_TIMEOUT_MS = 3000;

enum class SendResult {
    acknowledged, // the listener has taken the message
    not_sent,     // not written whole: the listener cannot have taken it
    unconfirmed,  // written, but not acknowledged: it may or may not have been taken
};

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

    // Writes the whole message, half-closes, and waits for the listener's
    // acknowledgement: HANDOFF_ACK_TIMEOUT_MS once the message is written
    // (timeout_ms bounds the write). Nothing is written when the message is
    // longer than HANDOFF_MAX_BYTES. Each result but `acknowledged` comes with
    // a text.
    SendResult send_message(const std::string &bytes, int timeout_ms, std::string *error);
    // True only when acknowledged.
    bool send_all(const std::string &bytes, int timeout_ms, std::string *error) {
        return send_message(bytes, timeout_ms, error) == SendResult::acknowledged;
    }
    bool send_all(const std::string &bytes, std::string *error = nullptr) {
        return send_all(bytes, -1, error);
    }

    void close();

private:
    long long fd_ = -1;
};

} // namespace orvane
