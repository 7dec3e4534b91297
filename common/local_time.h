#pragma once

#include <ctime>

namespace orvane {

// The broken-down local time of `seconds` (thread-safe); all zero when the
// system cannot tell.
std::tm local_time(std::time_t seconds);

} // namespace orvane
