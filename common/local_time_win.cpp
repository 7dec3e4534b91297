/*
 * Converts through localtime_s, which takes the result first and returns 0 on success.
 */
#include "common/local_time.h"

namespace orvane {

std::tm local_time(std::time_t seconds) {
    std::tm local{};
    if (localtime_s(&local, &seconds) != 0) return std::tm{};
    return local;
}

} // namespace orvane
