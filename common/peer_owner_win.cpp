#include "common/peer_owner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2 before windows.h, iphlpapi after both.
#include <iphlpapi.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/local_socket.h"
#include "common/process_user_win.h"
#include "common/unix_tcp_table.h"

namespace orvane {

namespace {
struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h) CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The process the system's table names for the socket whose local end is
// `self`; 0 when the table names none.
bool owning_pid(const net::Ipv4End &self, const net::Ipv4End &other, DWORD *pid) {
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
        // Ports sit in the low 16 bits, in network order.
        if (r.dwLocalAddr == self.address && (r.dwLocalPort & 0xffff) == htons(self.port) &&
            r.dwRemoteAddr == other.address && (r.dwRemotePort & 0xffff) == htons(other.port)) {
            *pid = r.dwOwningPid;
            return true;
        }
    }
    return false;
}

PeerOwner owner_of_process(DWORD pid) {
    std::vector<char> ours = current_user_sid();
    if (ours.empty()) return PeerOwner::unknown;
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    // A process of another user is often not ours to open at all.
    if (!process) return GetLastError() == ERROR_ACCESS_DENIED ? PeerOwner::other_user : PeerOwner::unknown;
    std::vector<char> theirs = process_user_sid(process.get());
    if (theirs.empty()) return PeerOwner::other_user;
    return EqualSid(ours.data(), theirs.data()) ? PeerOwner::same_user : PeerOwner::other_user;
}

bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Wine's own path into the Unix file system, there even without a Z: drive.
constexpr const char UNIX_ROOT[] = "\\\\?\\unix";

// This process's effective Unix uid, from the kernel's view of it.
std::optional<unsigned long> own_unix_uid() {
    std::FILE *f = std::fopen((std::string(UNIX_ROOT) + "\\proc\\self\\status").c_str(), "r");
    if (!f) return std::nullopt;
    std::optional<unsigned long> uid;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long real = 0, effective = 0;
        if (std::sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) {
            uid = effective;
            break;
        }
    }
    std::fclose(f);
    return uid;
}
} // namespace

PeerOwner peer_owner(int socket_fd) {
    net::Ipv4End local, remote;
    if (!net::endpoints(socket_fd, &local, &remote)) return PeerOwner::unknown;
    // Wine names no process for loopback sockets. They are the Unix system's
    // own sockets there, and its table names their owner: the Unix user, who
    // is the Windows user of every program of this Wine. Its own table is not
    // asked first: it looks for owners through every descriptor of every
    // process, which behind a few dozen held peers outlasts a sender's wait.
    if (!under_wine()) {
        // The other end's socket: its local address is our remote one.
        DWORD pid = 0;
        const bool listed = owning_pid(remote, local, &pid);
        return listed && pid != 0 ? owner_of_process(pid) : PeerOwner::unknown;
    }
    const auto theirs = uid_in_tcp_table(std::string(UNIX_ROOT) + "\\proc\\net\\tcp", remote, local);
    const auto ours = own_unix_uid();
    if (!theirs || !ours) return PeerOwner::unknown;
    return *theirs == *ours ? PeerOwner::same_user : PeerOwner::other_user;
}

} // namespace orvane
