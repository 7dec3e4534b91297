/*
 * Cuts a size into adjoining inclusive ranges by integer division, in ascending order.
 */
#include "orvane/transfer/engine/byte_ranges.h"

#include <algorithm>

namespace orvane {

std::vector<ByteRange> split_ranges(std::int64_t size, int count) {
    std::vector<ByteRange> ranges;
    if (size <= 0) return ranges;
    const std::int64_t n = std::min<std::int64_t>(std::max(count, 1), size);
    const std::int64_t q = size / n;
    ranges.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n - 1; ++i)
        ranges.push_back({i * q, i * q + q - 1});
    // Ends at size - 1, not at a multiple of q: 10 bytes in 3 ranges give 0-2, 3-5, 6-9.
    ranges.push_back({(n - 1) * q, size - 1});
    return ranges;
}

} // namespace orvane
