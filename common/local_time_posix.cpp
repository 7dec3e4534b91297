/*
 * Converts through localtime_r, which fills the caller's struct rather than shared storage.
 */
#include "common/local_time.h"

namespace orvane {

std::tm local_time(std::time_t seconds) {
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return std::tm{};
    return local;
}

} // namespace orvane
