#pragma once

#include <optional>
#include <string>

#include "common/local_socket.h"

namespace orvane {

// The owner (uid) of the socket whose local end is `self` and whose remote end
// is `other`, from the Linux kernel's table of TCP sockets (/proc/net/tcp
// format) in the file named `table`. nullopt when the file cannot be read,
// no row matches, or its process has already closed the socket (the kernel
// keeps the connection then, but no longer its owner). Read by the Linux
// build, and by the Windows build under Wine, whose sockets are the Unix ones.
std::optional<unsigned long> uid_in_tcp_table(const std::string &table, const net::Ipv4End &self,
                                              const net::Ipv4End &other);

} // namespace orvane
