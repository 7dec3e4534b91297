#include "common/handoff.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/local_socket.h"
#include "common/peer_owner.h"

namespace orvane {

namespace {
std::string json_string(const std::string &text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Control characters could end a header line or a cookie-file field.
bool clean_text(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

// A string member, or empty when absent; false for any other type.
bool take_string(const nlohmann::json &object, const char *key, std::string &into) {
    const auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return clean_text(into);
}

bool take_bool(const nlohmann::json &object, const char *key, bool &into) {
    const auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_boolean()) return false;
    into = it->get<bool>();
    return true;
}

std::optional<HandoffCookie> read_cookie(const nlohmann::json &value) {
    if (!value.is_object()) return std::nullopt;
    HandoffCookie cookie;
    if (!take_string(value, "name", cookie.name) || !take_string(value, "value", cookie.value) ||
        !take_string(value, "domain", cookie.domain) || !take_string(value, "path", cookie.path) ||
        !take_bool(value, "secure", cookie.secure) || !take_bool(value, "host_only", cookie.host_only))
        return std::nullopt;
    if (cookie.domain.starts_with('.')) cookie.domain.erase(0, 1);
    if (cookie.path.empty()) cookie.path.push_back('/');
    if (cookie.name.empty() || cookie.name.find_first_of(";= ") != std::string::npos) return std::nullopt;
    if (cookie.value.find(';') != std::string::npos) return std::nullopt;
    if (cookie.domain.empty() || cookie.domain.find_first_of("/; ") != std::string::npos) return std::nullopt;
    if (!cookie.path.starts_with('/') || cookie.path.find(';') != std::string::npos) return std::nullopt;
    if (const auto it = value.find("expires"); it != value.end()) {
        if (!it->is_number()) return std::nullopt;
        const double seconds = it->get<double>();
        // Far-future dates and fractions as the browser gives them.
        if (seconds < 0) return std::nullopt;
        cookie.expires = seconds >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(seconds);
    }
    return cookie;
}
} // namespace

std::string handoff_message(const std::string &url) {
    return "{\"url\": " + json_string(url) + "}";
}

std::string handoff_message(const std::string &url, const HandoffCredentials &credentials) {
    if (credentials.empty()) return handoff_message(url);
    std::string out = "{\"url\": " + json_string(url);
    if (!credentials.referrer.empty()) out += ", \"referrer\": " + json_string(credentials.referrer);
    if (!credentials.user_agent.empty()) out += ", \"user_agent\": " + json_string(credentials.user_agent);
    if (!credentials.cookies.empty()) {
        out += ", \"cookies\": [";
        bool first = true;
        for (const HandoffCookie &c : credentials.cookies) {
            if (!first) out += ", ";
            first = false;
            out += "{\"name\": " + json_string(c.name) + ", \"value\": " + json_string(c.value) +
                   ", \"domain\": " + json_string(c.domain) + ", \"path\": " + json_string(c.path) +
                   ", \"secure\": " + (c.secure ? "true" : "false") +
                   ", \"host_only\": " + (c.host_only ? "true" : "false");
            if (c.expires != 0) out += ", \"expires\": " + std::to_string(c.expires);
            out += '}';
        }
        out += ']';
    }
    out += '}';
    return out;
}

std::optional<HandoffCredentials> read_handoff_credentials(const nlohmann::json &message) {
    if (!message.is_object()) return std::nullopt;
    HandoffCredentials out;
    if (!take_string(message, "referrer", out.referrer) ||
        !take_string(message, "user_agent", out.user_agent))
        return std::nullopt;
    if (const auto it = message.find("cookies"); it != message.end()) {
        if (!it->is_array()) return std::nullopt;
        for (const nlohmann::json &value : *it) {
            auto cookie = read_cookie(value);
            if (!cookie) return std::nullopt;
            out.cookies.push_back(std::move(*cookie));
        }
    }
    return out;
}

std::string handoff_size_error(const std::string &message) {
    if (message.size() <= HANDOFF_MAX_BYTES) return {};
    return "the hand-off message is " + std::to_string(message.size()) +
           " bytes long, more than the limit of " + std::to_string(HANDOFF_MAX_BYTES) + " bytes";
}

namespace {
using Clock = std::chrono::steady_clock;

std::string timeout_text(int timeout_ms) {
    return "the port did not answer within " + std::to_string(timeout_ms) + " ms";
}

// Waits for `events` until the deadline (none when timeout_ms < 0). 1 ready,
// 0 timed out, -1 failed (net::last_error() set).
int wait_for(net::Socket s, short events, Clock::time_point deadline, int timeout_ms) {
    for (;;) {
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return 0;
            wait_ms = static_cast<int>(left);
        }
        std::vector<net::Wait> waits{{s, events, 0}};
        const int n = net::wait_for_any(waits, wait_ms);
        if (n < 0 && net::error_is_interrupted(net::last_error())) continue;
        if (n < 0) return -1;
        if (n > 0) return 1;
        if (timeout_ms >= 0) return 0;
    }
}
} // namespace

HandoffConnection::~HandoffConnection() {
    close();
}

void HandoffConnection::close() {
    if (fd_ < 0) return;
    net::close_socket(fd_);
    fd_ = -1;
}

ConnectResult HandoffConnection::connect_to(int port, int timeout_ms, std::string *error) {
    close();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    const net::Socket s = net::open_stream();
    if (s == net::NO_SOCKET) {
        if (error) *error = net::error_text(net::last_error());
        return ConnectResult::failed;
    }
    fd_ = s;
    // Windows reports a closed loopback port only after its SYN retries (about
    // a second): a bound must leave room for that.
    int code = net::connect_loopback(s, port);
    if (code != 0 && net::error_would_block(code)) {
        const int ready = wait_for(s, net::WRITABLE, deadline, timeout_ms);
        if (ready == 0) {
            if (error) *error = timeout_text(timeout_ms);
            close();
            return ConnectResult::failed;
        }
        code = ready < 0 ? net::last_error() : net::connect_result(s);
    }
    if (code != 0) {
        if (error) *error = net::error_text(code);
        close();
        return net::error_is_refused(code) ? ConnectResult::refused : ConnectResult::failed;
    }
    // A listener we cannot vouch for must not see our link; to the caller it is
    // as if nobody listened.
    if (peer_owner(static_cast<int>(s)) != PeerOwner::same_user) {
        if (error) *error = "the port is held by another user";
        close();
        return ConnectResult::refused;
    }
    return ConnectResult::connected;
}

SendResult HandoffConnection::send_message(const std::string &bytes, int timeout_ms, std::string *error) {
    if (fd_ < 0) {
        if (error) *error = "not connected";
        return SendResult::not_sent;
    }
    if (std::string too_long = handoff_size_error(bytes); !too_long.empty()) {
        if (error) *error = too_long;
        return SendResult::not_sent;
    }
    const net::Socket s = fd_;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = net::send_some(s, bytes.data() + done, bytes.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        const int code = net::last_error();
        if (net::error_is_interrupted(code)) continue;
        if (!net::error_would_block(code)) {
            if (error) *error = net::error_text(code);
            return SendResult::not_sent;
        }
        const int ready = wait_for(s, net::WRITABLE, deadline, timeout_ms);
        if (ready <= 0) {
            if (error) *error = ready == 0 ? timeout_text(timeout_ms) : net::error_text(net::last_error());
            return SendResult::not_sent;
        }
    }
    net::shutdown_send(s);
    // Written is not taken: the listener may be too busy to read it before we
    // give up, and then drops it with the closed connection.
    const auto ack_deadline = Clock::now() + std::chrono::milliseconds(HANDOFF_ACK_TIMEOUT_MS);
    std::string reply;
    char buffer[64];
    while (reply.size() < HANDOFF_ACK.size()) {
        const int ready = wait_for(s, net::READABLE, ack_deadline, HANDOFF_ACK_TIMEOUT_MS);
        if (ready == 0) {
            if (error)
                *error = "Orvane did not confirm that it took the link within " +
                         std::to_string(HANDOFF_ACK_TIMEOUT_MS) + " ms";
            return SendResult::unconfirmed;
        }
        const auto n = ready < 0 ? -1 : net::receive(s, buffer, sizeof buffer);
        if (n > 0) {
            reply.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0) {
            const int code = net::last_error();
            if (net::error_is_interrupted(code) || net::error_would_block(code)) continue;
        }
        break;
    }
    if (reply.compare(0, HANDOFF_ACK.size(), HANDOFF_ACK) == 0) return SendResult::acknowledged;
    if (error) *error = "the listener hung up without confirming that it took the link";
    return SendResult::unconfirmed;
}

} // namespace orvane
