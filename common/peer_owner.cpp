#include "common/peer_owner.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2 before windows.h, iphlpapi after both.
#include <iphlpapi.h>
#include <memory>
#include <vector>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvane {

namespace {
struct Endpoints {
    sockaddr_in local{};
    sockaddr_in remote{};
};

bool endpoints_of(int socket_fd, Endpoints *out) {
#ifdef _WIN32
    using socklen = int;
    const SOCKET s = static_cast<SOCKET>(socket_fd);
#else
    using socklen = socklen_t;
    const int s = socket_fd;
#endif
    socklen len = sizeof out->local;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&out->local), &len) != 0 || len != sizeof out->local)
        return false;
    len = sizeof out->remote;
    if (getpeername(s, reinterpret_cast<sockaddr *>(&out->remote), &len) != 0 || len != sizeof out->remote)
        return false;
    return out->local.sin_family == AF_INET && out->remote.sin_family == AF_INET;
}
} // namespace

#ifndef _WIN32

namespace {
// The uid of the socket whose local end is `self` and whose remote end is
// `other`, from the kernel's table of this network namespace. Addresses there
// are the raw 32-bit value in hex, ports in host order.
bool uid_from_proc(const sockaddr_in &self, const sockaddr_in &other, unsigned long *uid) {
    std::FILE *f = std::fopen("/proc/net/tcp", "re");
    if (!f) return false;
    const unsigned long want_local_addr = self.sin_addr.s_addr;
    const unsigned long want_local_port = ntohs(self.sin_port);
    const unsigned long want_remote_addr = other.sin_addr.s_addr;
    const unsigned long want_remote_port = ntohs(other.sin_port);
    bool found = false;
    char line[512];
    if (!std::fgets(line, sizeof line, f)) { // header
        std::fclose(f);
        return false;
    }
    while (std::fgets(line, sizeof line, f)) {
        unsigned long local_addr, local_port, remote_addr, remote_port, timer, row_uid;
        // sl local rem st tx_queue:rx_queue tr:tm->when retrnsmt uid
        if (std::sscanf(line, " %*d: %lx:%lx %lx:%lx %*x %*x:%*x %lx:%*x %*x %lu", &local_addr, &local_port,
                        &remote_addr, &remote_port, &timer, &row_uid) != 6)
            continue;
        if (local_addr == want_local_addr && local_port == want_local_port &&
            remote_addr == want_remote_addr && remote_port == want_remote_port) {
            // Timer 3 marks a socket its process has already closed: the
            // kernel keeps the connection but no longer its owner, and shows 0.
            found = timer != 3;
            *uid = row_uid;
            break;
        }
    }
    std::fclose(f);
    return found;
}
} // namespace

PeerOwner peer_owner(int socket_fd) {
    Endpoints ends;
    if (!endpoints_of(socket_fd, &ends)) return PeerOwner::unknown;
    // The other end's socket: its local address is our remote one. A
    // connection still waiting in a listener's queue is listed under the
    // listener's owner, which is the owner that matters.
    unsigned long uid = 0;
    if (!uid_from_proc(ends.remote, ends.local, &uid)) return PeerOwner::unknown;
    return uid == static_cast<unsigned long>(geteuid()) ? PeerOwner::same_user : PeerOwner::other_user;
}

#else

namespace {
struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h) CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The user SID of a process's token, copied into `buffer`.
bool token_user(HANDLE process, std::vector<unsigned char> *buffer) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return false;
    Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
    if (size == 0) return false;
    buffer->resize(size);
    return GetTokenInformation(raw, TokenUser, buffer->data(), size, &size) != 0;
}

bool owning_pid(const sockaddr_in &self, const sockaddr_in &other, DWORD *pid) {
    ULONG size = 0;
    std::vector<unsigned char> table;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        table.resize(size ? size : sizeof(MIB_TCPTABLE_OWNER_PID));
        size = static_cast<ULONG>(table.size());
        rc = GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    }
    if (rc != NO_ERROR) return false;
    const auto *rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID &r = rows->table[i];
        // Ports sit in the low 16 bits, in network order, like sin_port.
        if (r.dwLocalAddr == self.sin_addr.s_addr && (r.dwLocalPort & 0xffff) == self.sin_port &&
            r.dwRemoteAddr == other.sin_addr.s_addr && (r.dwRemotePort & 0xffff) == other.sin_port) {
            *pid = r.dwOwningPid;
            return true;
        }
    }
    return false;
}
} // namespace

PeerOwner peer_owner(int socket_fd) {
    Endpoints ends;
    if (!endpoints_of(socket_fd, &ends)) return PeerOwner::unknown;
    DWORD pid = 0;
    if (!owning_pid(ends.remote, ends.local, &pid)) return PeerOwner::unknown;
    std::vector<unsigned char> ours, theirs;
    if (!token_user(GetCurrentProcess(), &ours)) return PeerOwner::unknown;
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    // A process of another user is often not ours to open at all.
    if (!process) return GetLastError() == ERROR_ACCESS_DENIED ? PeerOwner::other_user : PeerOwner::unknown;
    if (!token_user(process.get(), &theirs)) return PeerOwner::other_user;
    const auto *a = reinterpret_cast<const TOKEN_USER *>(ours.data());
    const auto *b = reinterpret_cast<const TOKEN_USER *>(theirs.data());
    return EqualSid(a->User.Sid, b->User.Sid) ? PeerOwner::same_user : PeerOwner::other_user;
}

#endif

} // namespace orvane
