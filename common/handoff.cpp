#include "common/handoff.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/peer_owner.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socket_t = SOCKET;
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using socket_t = int;
#endif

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

int last_error() {
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

std::string error_text(int code) {
#ifdef _WIN32
    return "socket error " + std::to_string(code);
#else
    return std::strerror(code);
#endif
}

bool is_refused(int code) {
#ifdef _WIN32
    return code == WSAECONNREFUSED;
#else
    return code == ECONNREFUSED;
#endif
}

bool would_block(int code) {
#ifdef _WIN32
    return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS;
#else
    return code == EINPROGRESS || code == EAGAIN || code == EWOULDBLOCK;
#endif
}

bool set_non_blocking(socket_t s) {
#ifdef _WIN32
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
#else
    const int flags = fcntl(s, F_GETFL, 0);
    return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
#endif
}

std::string timeout_text(int timeout_ms) {
    return "the port did not answer within " + std::to_string(timeout_ms) + " ms";
}

// Waits for `events` until the deadline (none when timeout_ms < 0). 1 ready,
// 0 timed out, -1 failed (errno / WSAGetLastError set).
int wait_for(socket_t s, short events, Clock::time_point deadline, int timeout_ms) {
    for (;;) {
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return 0;
            wait_ms = static_cast<int>(left);
        }
#ifdef _WIN32
        WSAPOLLFD p{s, events, 0};
        const int n = WSAPoll(&p, 1, wait_ms);
#else
        pollfd p{s, events, 0};
        const int n = ::poll(&p, 1, wait_ms);
        if (n < 0 && errno == EINTR) continue;
#endif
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
#ifdef _WIN32
    closesocket(static_cast<socket_t>(fd_));
#else
    ::close(static_cast<socket_t>(fd_));
#endif
    fd_ = -1;
}

ConnectResult HandoffConnection::connect_to(int port, int timeout_ms, std::string *error) {
    close();
#ifdef _WIN32
    static const bool wsa_ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!wsa_ready) {
        if (error) *error = "WSAStartup failed";
        return ConnectResult::failed;
    }
#endif
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    socket_t s = ::socket(AF_INET, SOCK_STREAM, 0);
#ifdef _WIN32
    if (s == INVALID_SOCKET) {
#else
    if (s < 0) {
#endif
        if (error) *error = error_text(last_error());
        return ConnectResult::failed;
    }
    fd_ = static_cast<long long>(s);
    if (!set_non_blocking(s)) {
        if (error) *error = error_text(last_error());
        close();
        return ConnectResult::failed;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Windows reports a closed loopback port only after its SYN retries (about
    // a second): a bound must leave room for that.
    int code = 0;
    if (::connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        code = last_error();
        if (would_block(code)) {
            const int ready = wait_for(s, POLLOUT, deadline, timeout_ms);
            if (ready == 0) {
                if (error) *error = timeout_text(timeout_ms);
                close();
                return ConnectResult::failed;
            }
            code = ready < 0 ? last_error() : 0;
            if (ready > 0) {
#ifdef _WIN32
                int len = sizeof code;
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&code), &len);
#else
                socklen_t len = sizeof code;
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, &code, &len) != 0) code = errno;
#endif
            }
        }
    }
    if (code != 0) {
        if (error) *error = error_text(code);
        close();
        return is_refused(code) ? ConnectResult::refused : ConnectResult::failed;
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
    const auto s = static_cast<socket_t>(fd_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    std::size_t done = 0;
    while (done < bytes.size()) {
#ifdef _WIN32
        const int n = ::send(s, bytes.data() + done, int(bytes.size() - done), 0);
#else
        const ssize_t n = ::send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
#endif
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        const int code = last_error();
#ifndef _WIN32
        if (code == EINTR) continue;
#endif
        if (!would_block(code)) {
            if (error) *error = error_text(code);
            return SendResult::not_sent;
        }
        const int ready = wait_for(s, POLLOUT, deadline, timeout_ms);
        if (ready <= 0) {
            if (error) *error = ready == 0 ? timeout_text(timeout_ms) : error_text(last_error());
            return SendResult::not_sent;
        }
    }
#ifdef _WIN32
    ::shutdown(s, SD_SEND);
#else
    ::shutdown(s, SHUT_WR);
#endif
    // Written is not taken: the listener may be too busy to read it before we
    // give up, and then drops it with the closed connection.
    const auto ack_deadline = Clock::now() + std::chrono::milliseconds(HANDOFF_ACK_TIMEOUT_MS);
    std::string reply;
    char buffer[64];
    while (reply.size() < HANDOFF_ACK.size()) {
        const int ready = wait_for(s, POLLIN, ack_deadline, HANDOFF_ACK_TIMEOUT_MS);
        if (ready == 0) {
            if (error)
                *error = "Orvane did not confirm that it took the link within " +
                         std::to_string(HANDOFF_ACK_TIMEOUT_MS) + " ms";
            return SendResult::unconfirmed;
        }
        const auto n = ready < 0 ? -1 : ::recv(s, buffer, sizeof buffer, 0);
        if (n > 0) {
            reply.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && would_block(last_error())) continue;
        break;
    }
    if (reply.compare(0, HANDOFF_ACK.size(), HANDOFF_ACK) == 0) return SendResult::acknowledged;
    if (error) *error = "the listener hung up without confirming that it took the link";
    return SendResult::unconfirmed;
}

} // namespace orvane
