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
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

enum class Lookup { found, ask_the_table, none };

// One exact lookup through the kernel's socket diagnostics: a hash lookup,
// where reading /proc/net/tcp walks every bucket of the table (milliseconds
// per call on a busy machine).
Lookup uid_from_diag(const sockaddr_in &self, const sockaddr_in &other, unsigned long *uid) {
    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return Lookup::ask_the_table;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    query.request.id.idiag_sport = self.sin_port;
    query.request.id.idiag_dport = other.sin_port;
    query.request.id.idiag_src[0] = self.sin_addr.s_addr;
    query.request.id.idiag_dst[0] = other.sin_addr.s_addr;
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    Lookup result = Lookup::ask_the_table;
    if (::sendto(nl, &query, sizeof query, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) ==
        ssize_t(sizeof query)) {
        alignas(nlmsghdr) char answer[8192];
        pollfd p{nl, POLLIN, 0};
        const ssize_t n = ::poll(&p, 1, 1000) > 0 ? ::recv(nl, answer, sizeof answer, 0) : -1;
        const auto *h = reinterpret_cast<const nlmsghdr *>(answer);
        if (n >= ssize_t(sizeof(nlmsghdr)) && NLMSG_OK(h, std::size_t(n))) {
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto *e = reinterpret_cast<const nlmsgerr *>(NLMSG_DATA(h));
                // No such socket is an answer; anything else (an old kernel,
                // diagnostics not built in) leaves it to the table.
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error == -ENOENT)
                    result = Lookup::none;
            } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                       h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto *m = reinterpret_cast<const inet_diag_msg *>(NLMSG_DATA(h));
                if (m->idiag_timer == 3) {
                    result = Lookup::none; // closed by its process: no owner left
                } else if (m->idiag_state == TCP_SYN_RECV) {
                    result = Lookup::ask_the_table; // not yet accepted: the table names the listener's owner
                } else {
                    *uid = m->idiag_uid;
                    result = Lookup::found;
                }
            }
        }
    }
    ::close(nl);
    return result;
}
} // namespace

PeerOwner peer_owner(int socket_fd) {
    Endpoints ends;
    if (!endpoints_of(socket_fd, &ends)) return PeerOwner::unknown;
    // The other end's socket: its local address is our remote one. A
    // connection still waiting in a listener's queue is listed under the
    // listener's owner, which is the owner that matters.
    unsigned long uid = 0;
    const Lookup quick = uid_from_diag(ends.remote, ends.local, &uid);
    if (quick == Lookup::none) return PeerOwner::unknown;
    if (quick == Lookup::ask_the_table && !uid_from_proc(ends.remote, ends.local, &uid))
        return PeerOwner::unknown;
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
