#include "common/handoff.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socket_t = SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using socket_t = int;
#endif

namespace orvane {

std::string handoff_message(const std::string &url) {
    const std::string link =
        nlohmann::json(url).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    return "{\"url\": " + link + "}";
}

namespace {
std::string last_error_text() {
#ifdef _WIN32
    return "socket error " + std::to_string(WSAGetLastError());
#else
    return std::strerror(errno);
#endif
}

bool last_error_is_refused() {
#ifdef _WIN32
    return WSAGetLastError() == WSAECONNREFUSED;
#else
    return errno == ECONNREFUSED;
#endif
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

ConnectResult HandoffConnection::connect_to(int port, std::string *error) {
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
    socket_t s = ::socket(AF_INET, SOCK_STREAM, 0);
#ifdef _WIN32
    if (s == INVALID_SOCKET) {
#else
    if (s < 0) {
#endif
        if (error) *error = last_error_text();
        return ConnectResult::failed;
    }
    fd_ = static_cast<long long>(s);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
        return ConnectResult::connected;
    const bool refused = last_error_is_refused();
    if (error) *error = last_error_text();
    close();
    return refused ? ConnectResult::refused : ConnectResult::failed;
}

bool HandoffConnection::send_all(const std::string &bytes, std::string *error) {
    if (fd_ < 0) {
        if (error) *error = "not connected";
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
#ifdef _WIN32
        int n = ::send(static_cast<socket_t>(fd_), bytes.data() + done, int(bytes.size() - done), 0);
#else
        ssize_t n =
            ::send(static_cast<socket_t>(fd_), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
#endif
        if (n < 0) {
#ifndef _WIN32
            if (errno == EINTR) continue;
#endif
            if (error) *error = last_error_text();
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace orvane
