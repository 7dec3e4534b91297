#pragma once

#include <cstdint>
#include <vector>

namespace orvane {

struct ByteRange {
    std::int64_t first; // both ends included
    std::int64_t last;
    std::int64_t length() const { return last - first + 1; }
    bool operator==(const ByteRange &) const = default;
};

// Splits [0, size) into `count` ranges of size / count bytes, the last one taking
// the remainder. A size smaller than `count` gets one range per byte instead, so no
// range is ever empty or reversed; a size of 0 (or less) gets no range at all.
// `count` below 1 counts as 1.
std::vector<ByteRange> split_ranges(std::int64_t size, int count);

} // namespace orvane
