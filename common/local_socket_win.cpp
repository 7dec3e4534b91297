/*
 * Carries the same socket calls over Winsock, for IPv4 TCP on the loopback address. open_stream
 * starts Winsock on first use, so a socket must come from it before the other calls can work. Its
 * sockets never block: a caller meets error_would_block, waits with wait_for_any and goes on.
 * Error codes are Winsock's own, not errno. There is no wake channel, so a thread that must notice
 * a stop request needs a bounded wait.
 */
#include "common/local_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <windows.h>

namespace orvane::net {

namespace {
// SOCKET is unsigned, and NO_SOCKET (-1) turns into INVALID_SOCKET, whose bits are all ones.
SOCKET sock(Socket s) {
    return static_cast<SOCKET>(s);
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// The static runs WSAStartup once, even when threads arrive together. A failure is remembered too:
// each later open_stream then gives NO_SOCKET.
bool started() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// A handle a child could inherit would keep the port bound after Orvane has
// gone (an installer started by the update, a file manager).
void not_inherited(SOCKET s) {
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

// HUNG_UP and FAILED are not passed on: WSAPoll reports them unasked and rejects a request that
// names them.
short to_poll(short events) {
    return short(((events & READABLE) ? POLLRDNORM : 0) | ((events & WRITABLE) ? POLLWRNORM : 0));
}

short from_poll(short revents) {
    return short(((revents & (POLLRDNORM | POLLRDBAND)) ? READABLE : 0) |
                 ((revents & POLLWRNORM) ? WRITABLE : 0) | ((revents & POLLHUP) ? HUNG_UP : 0) |
                 ((revents & (POLLERR | POLLNVAL)) ? FAILED : 0));
}
} // namespace

int last_error() {
    return WSAGetLastError();
}

std::string error_text(int code) {
    return "socket error " + std::to_string(code);
}

bool error_is_refused(int code) {
    return code == WSAECONNREFUSED;
}

// Winsock reports a non-blocking connect under way as WSAEWOULDBLOCK, where Linux says
// EINPROGRESS.
bool error_would_block(int code) {
    return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS;
}

bool error_is_interrupted(int) {
    return false; // no signals cut Winsock calls short
}

// WSAECONNRESET here means that a peer left before its connection was accepted; the listener
// itself still works.
bool accept_error_is_transient(int code) {
    return code == WSAECONNRESET || code == WSAEINTR;
}

bool accept_error_is_exhaustion(int code) {
    return code == WSAEMFILE || code == WSAENOBUFS;
}

Socket open_stream() {
    if (!started()) return NO_SOCKET;
    // The flag makes the handle non-inheritable from its creation, leaving no moment in which a
    // child started by another thread could get it.
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return NO_SOCKET;
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        // closesocket may overwrite the thread's error code, so the one that explains the failure
        // is kept and put back for last_error.
        const int code = WSAGetLastError();
        closesocket(s);
        WSASetLastError(code);
        return NO_SOCKET;
    }
    return Socket(s);
}

void close_socket(Socket s) {
    if (s >= 0) closesocket(sock(s));
}

void reset_on_close(Socket s) {
    linger abort{};
    abort.l_onoff = 1;
    abort.l_linger = 0;
    setsockopt(sock(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&abort), sizeof abort);
}

int connect_loopback(Socket s, int port) {
    const sockaddr_in addr = loopback(port);
    return ::connect(sock(s), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0
               ? 0
               : WSAGetLastError();
}

// Like its Linux twin, this means something only once the connect has finished.
int connect_result(Socket s) {
    int code = 0;
    int len = sizeof code;
    if (getsockopt(sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&code), &len) != 0)
        return WSAGetLastError();
    return code;
}

bool listen_loopback(Socket s, int port) {
    const sockaddr_in addr = loopback(port);
    // Without this another program could still bind the same port with
    // SO_REUSEADDR and take connections meant for us.
    BOOL exclusive = TRUE;
    setsockopt(sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&exclusive),
               sizeof exclusive);
    // Exclusive use must be asked for before bind; listen runs only after a successful bind, so
    // last_error tells of the step that failed.
    return ::bind(sock(s), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 &&
           ::listen(sock(s), SOMAXCONN) == 0;
}

Socket accept_connection(Socket listener) {
    const SOCKET s = ::accept(sock(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return NO_SOCKET;
    // accept has no flag for this, so inheritance is switched off right after.
    not_inherited(s);
    return Socket(s);
}

std::ptrdiff_t send_some(Socket s, const char *data, std::size_t length) {
    // Winsock takes the length as an int, so one call offers at most 1 GiB: of 3 GiB it sends
    // 1073741824 bytes or fewer, and the caller goes on from the count returned.
    const int chunk = length > (1u << 30) ? int(1u << 30) : int(length);
    return ::send(sock(s), data, chunk, 0);
}

std::ptrdiff_t receive(Socket s, char *data, std::size_t length) {
    const int chunk = length > (1u << 30) ? int(1u << 30) : int(length);
    return ::recv(sock(s), data, chunk, 0);
}

void shutdown_send(Socket s) {
    ::shutdown(sock(s), SD_SEND);
}

int wait_for_any(std::vector<Wait> &waits, int timeout_ms) {
    // WSAPoll takes no placeholder entries: only the real ones go in.
    std::vector<WSAPOLLFD> fds;
    // Maps each polled socket back to its entry: with waits of {none, A, B}, index is {1, 2}, so
    // the answer in fds[0] goes to waits[1].
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < waits.size(); ++i) {
        waits[i].ready = 0;
        if (waits[i].socket < 0) continue;
        fds.push_back({sock(waits[i].socket), to_poll(waits[i].events), 0});
        index.push_back(i);
    }
    // WSAPoll fails on an empty list, so the time is slept away instead. With a negative timeout
    // this never returns, so give a bound when all entries may be empty.
    if (fds.empty()) {
        Sleep(timeout_ms < 0 ? INFINITE : DWORD(timeout_ms));
        return 0;
    }
    const int n = WSAPoll(fds.data(), ULONG(fds.size()), timeout_ms);
    if (n > 0)
        for (std::size_t k = 0; k < fds.size(); ++k)
            waits[index[k]].ready = from_poll(fds[k].revents);
    return n;
}

bool endpoints(Socket s, Ipv4End *local, Ipv4End *remote) {
    sockaddr_in ends[2]{};
    int len = sizeof ends[0];
    if (getsockname(sock(s), reinterpret_cast<sockaddr *>(&ends[0]), &len) != 0 || len != sizeof ends[0])
        return false;
    len = sizeof ends[1];
    if (getpeername(sock(s), reinterpret_cast<sockaddr *>(&ends[1]), &len) != 0 || len != sizeof ends[1])
        return false;
    if (ends[0].sin_family != AF_INET || ends[1].sin_family != AF_INET) return false;
    *local = {ends[0].sin_addr.s_addr, ntohs(ends[0].sin_port)};
    *remote = {ends[1].sin_addr.s_addr, ntohs(ends[1].sin_port)};
    return true;
}

WakeChannel open_wake_channel() {
    return {};
}

// Nothing to signal: the waiting thread goes on when a socket is ready or its time is up.
void wake(const WakeChannel &) {}

void close_wake_channel(WakeChannel &channel) {
    channel = {};
}

} // namespace orvane::net
