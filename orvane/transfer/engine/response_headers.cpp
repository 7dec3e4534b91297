/*
 * Reads and compares the header texts that decide how a file can be fetched in ranges. Matching is
 * strict: a value that does not have the expected form counts as missing or as a mismatch. Nothing
 * is kept between calls.
 */
#include "orvane/transfer/engine/response_headers.h"

namespace orvane {

std::optional<std::int64_t> parse_content_length(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        // Tests before multiplying, so value never overflows: after 922337203685477580 a 7 still
        // fits (INT64_MAX), while an 8 gives nothing.
        if (c < '0' || c > '9' || value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool accepts_byte_ranges(const std::optional<std::string> &accept_ranges) {
    return accept_ranges && *accept_ranges == "bytes";
}

std::string range_validator(const std::optional<std::string> &etag,
                            const std::optional<std::string> &last_modified) {
    // "W/" marks a weak ETag, which does not promise identical bytes and so cannot vouch for a
    // range.
    if (etag && !etag->empty() && etag->rfind("W/", 0) != 0) return *etag;
    if (last_modified && !last_modified->empty()) return *last_modified;
    return {};
}

bool content_range_matches(std::string_view content_range, std::int64_t first, std::int64_t last,
                           std::int64_t total) {
    if (last < 0) { // asked up to the end: the total may be unknown
        const std::string from = "bytes " + std::to_string(first) + "-";
        if (content_range.substr(0, from.size()) != from) return false;
        const std::string_view rest = content_range.substr(from.size());
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos || slash == 0) return false;
        for (const char c : rest.substr(0, slash))
            if (c < '0' || c > '9') return false;
        // With first 100 and total 1000 only "bytes 100-999/1000" passes.
        return total < 0 || content_range == from + std::to_string(total - 1) + "/" + std::to_string(total);
    }
    const std::string asked = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/";
    if (content_range.substr(0, asked.size()) != asked) return false;
    const std::string_view tail = content_range.substr(asked.size());
    // "*" passes even when the total is known.
    return tail == "*" || total < 0 || tail == std::to_string(total);
}

} // namespace orvane
