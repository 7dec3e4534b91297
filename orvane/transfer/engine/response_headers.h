#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The values of the response headers the engine decides on; pure functions.

// Content-Length: decimal digits only, within 64 bits; nothing otherwise.
std::optional<std::int64_t> parse_content_length(std::string_view text);

// Accept-Ranges: segments only for exactly "bytes".
bool accepts_byte_ranges(const std::optional<std::string> &accept_ranges);

// The If-Range validator: a strong ETag, else Last-Modified, else empty.
std::string range_validator(const std::optional<std::string> &etag,
                            const std::optional<std::string> &last_modified);

// Content-Range: exactly "bytes FIRST-LAST/TOTAL", where TOTAL may be "*" and
// any total is accepted when `total` is below 0. `last` below 0 (asked up to the
// end): "bytes FIRST-" and any last byte, of `total` when it is known.
bool content_range_matches(std::string_view content_range, std::int64_t first, std::int64_t last,
                           std::int64_t total);

} // namespace orvane
