// The probe's and a range answer's header values, as a server may send them:
// the size, the plan of ranges made from it, the validator, and whether an
// answer's Content-Range is taken for the range asked.
//
// Input: the values of Content-Length, Accept-Ranges, ETag, Last-Modified and
// Content-Range, one a line; a last line holds the number of connections (and
// picks the byte a resumed part asks from).
#include "orvane/transfer/engine/response_headers.h"
#include "orvane/transfer/engine/byte_ranges.h"
#include "orvane/transfer/engine/download_engine.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"

namespace {

// A header that is absent reads as nothing; an empty line as an empty value.
std::optional<std::string> header(const std::vector<std::string_view> &lines, std::size_t i) {
    if (i >= lines.size()) return std::nullopt;
    return std::string(lines[i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const auto content_length = header(lines, 0);
    const auto accept_ranges = header(lines, 1);
    const auto etag = header(lines, 2);
    const auto last_modified = header(lines, 3);
    const auto content_range = header(lines, 4);
    int connections = 8;
    if (lines.size() > 5) {
        const auto n = orvane::parse_content_length(lines[5].substr(0, 3));
        if (n) connections = static_cast<int>(*n);
    }

    const std::string validator = orvane::range_validator(etag, last_modified);
    FUZZ_CHECK(validator.empty() || validator == etag || validator == last_modified);
    FUZZ_CHECK(validator.rfind("W/", 0) != 0 || validator == last_modified);

    const auto length = content_length ? orvane::parse_content_length(*content_length) : std::nullopt;
    if (length) {
        FUZZ_CHECK(*length >= 0);
        // Digits with leading zeros read as the same number.
        FUZZ_CHECK(std::to_string(*length).size() <= content_length->size());
    }
    if (!length || *length <= 0 || !orvane::accepts_byte_ranges(accept_ranges)) return 0;

    const auto ranges = orvane::split_ranges(*length, std::clamp(connections, 1, orvane::MAX_CONNECTIONS));
    FUZZ_CHECK(!ranges.empty() && ranges.size() <= static_cast<std::size_t>(orvane::MAX_CONNECTIONS));
    std::int64_t next = 0;
    for (const auto &range : ranges) {
        FUZZ_CHECK(range.first == next && range.last >= range.first);
        next = range.last + 1;
    }
    FUZZ_CHECK(next == *length);

    for (const auto &range : ranges) {
        const std::string exact =
            "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/";
        FUZZ_CHECK(
            orvane::content_range_matches(exact + std::to_string(*length), range.first, range.last, *length));
        FUZZ_CHECK(orvane::content_range_matches(exact + "*", range.first, range.last, *length));
        if (content_range &&
            orvane::content_range_matches(*content_range, range.first, range.last, *length)) {
            // Taken only when it names these bytes of this total.
            FUZZ_CHECK(*content_range == exact + std::to_string(*length) || *content_range == exact + "*");
        }
        if (content_range) orvane::content_range_matches(*content_range, range.first, range.last, -1);
    }

    // A part resumed after a dropped connection asks from its first missing
    // byte to the end.
    const auto &last_part = ranges.back();
    const std::int64_t resume = last_part.first + connections % last_part.length();
    const std::string from = "bytes " + std::to_string(resume) + "-";
    const std::string whole = from + std::to_string(*length - 1) + "/" + std::to_string(*length);
    FUZZ_CHECK(orvane::content_range_matches(whole, resume, -1, *length));
    FUZZ_CHECK(orvane::content_range_matches(whole, resume, -1, -1));
    if (content_range && orvane::content_range_matches(*content_range, resume, -1, *length))
        FUZZ_CHECK(*content_range == whole);
    if (content_range && orvane::content_range_matches(*content_range, resume, -1, -1))
        FUZZ_CHECK(content_range->rfind(from, 0) == 0 && content_range->find('/') > from.size());
    return 0;
}
