#include "common/unix_tcp_table.h"

#include <cstdio>

namespace orvane {

// Addresses there are the raw 32-bit value in hex, ports in host order.
std::optional<unsigned long> uid_in_tcp_table(const std::string &table, const net::Ipv4End &self,
                                              const net::Ipv4End &other) {
    std::FILE *f = std::fopen(table.c_str(), "r");
    if (!f) return std::nullopt;
    std::optional<unsigned long> found;
    char line[512];
    if (!std::fgets(line, sizeof line, f)) { // header
        std::fclose(f);
        return std::nullopt;
    }
    while (std::fgets(line, sizeof line, f)) {
        unsigned long local_addr, local_port, remote_addr, remote_port, timer, row_uid;
        // sl local rem st tx_queue:rx_queue tr:tm->when retrnsmt uid
        if (std::sscanf(line, " %*d: %lx:%lx %lx:%lx %*x %*x:%*x %lx:%*x %*x %lu", &local_addr, &local_port,
                        &remote_addr, &remote_port, &timer, &row_uid) != 6)
            continue;
        if (local_addr == self.address && local_port == self.port && remote_addr == other.address &&
            remote_port == other.port) {
            // Timer 3 marks a socket its process has already closed: the
            // kernel shows 0 for its owner.
            if (timer != 3) found = row_uid;
            break;
        }
    }
    std::fclose(f);
    return found;
}

} // namespace orvane
