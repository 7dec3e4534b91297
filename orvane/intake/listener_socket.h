#pragma once

#include <cstddef>

namespace orvane {

// How many connections the hand-off listener holds at once: a share of the
// descriptors this process may open, so that silent peers cannot starve the
// downloads and the saves of theirs.
std::size_t listener_connection_budget();

// Writes the acknowledgement on an accepted connection without waiting and
// without a signal; false when it did not go out whole.
bool write_acknowledgement(long long socket);

// Ends an acknowledged connection whose peer has hung up, leaving nothing on
// the fixed port that could keep the next Orvane from binding it, and
// nothing that takes the acknowledgement from the peer. False, leaving it
// open, until that can be done (ask again soon).
bool end_acknowledged(long long socket);

} // namespace orvane
