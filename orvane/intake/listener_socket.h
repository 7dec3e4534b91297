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

// Whether the peer's system holds the whole acknowledgement, so that a reset
// can end the connection without taking it from the peer. Where a reset would
// (Windows drops what its receiver has not read), never: the connection ends
// once the peer has hung up.
bool acknowledgement_arrived(long long socket);

} // namespace orvane
