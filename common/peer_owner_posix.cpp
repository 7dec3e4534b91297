#include "common/peer_owner.h"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/local_socket.h"
#include "common/unix_tcp_table.h"

namespace orvane {

namespace {
enum class Lookup { found, ask_the_table, none };

// One exact lookup through the kernel's socket diagnostics: a hash lookup,
// where reading /proc/net/tcp walks every bucket of the table (milliseconds
// per call on a busy machine).
Lookup uid_from_diag(const net::Ipv4End &self, const net::Ipv4End &other, unsigned long *uid) {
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
    query.request.id.idiag_sport = htons(self.port);
    query.request.id.idiag_dport = htons(other.port);
    query.request.id.idiag_src[0] = self.address;
    query.request.id.idiag_dst[0] = other.address;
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
    net::Ipv4End local, remote;
    if (!net::endpoints(socket_fd, &local, &remote)) return PeerOwner::unknown;
    // The other end's socket: its local address is our remote one. A
    // connection still waiting in a listener's queue is listed under the
    // listener's owner, which is the owner that matters.
    unsigned long uid = 0;
    const Lookup quick = uid_from_diag(remote, local, &uid);
    if (quick == Lookup::none) return PeerOwner::unknown;
    if (quick == Lookup::ask_the_table) {
        const auto from_table = uid_in_tcp_table("/proc/net/tcp", remote, local);
        if (!from_table) return PeerOwner::unknown;
        uid = *from_table;
    }
    return uid == static_cast<unsigned long>(geteuid()) ? PeerOwner::same_user : PeerOwner::other_user;
}

} // namespace orvane
