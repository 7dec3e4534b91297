// Any text as a link: the predicates and clean_video_url, with the
// promises they make about their results.
#include "orvane/intake/links/link_predicates.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"

namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() ||
           (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view link(reinterpret_cast<const char *>(data), size);

    if (const auto parts = orvane::split_link(link)) {
        FUZZ_CHECK(inside(parts->scheme, link) && inside(parts->authority, link) &&
                   inside(parts->path, link) && inside(parts->params, link) && inside(parts->query, link) &&
                   inside(parts->fragment, link));
        FUZZ_CHECK(parts->authority.empty() || parts->has_authority);
    }

    const bool video = orvane::is_video_url(link);
    if (video) FUZZ_CHECK(orvane::split_link(link).has_value());

    if (orvane::is_clipboard_worthy(link))
        FUZZ_CHECK(starts_with(link, "http://") || starts_with(link, "https://"));

    if (orvane::is_http_link(link)) {
        FUZZ_CHECK(orvane::split_link(link).has_value());
        for (const unsigned char c : link)
            FUZZ_CHECK(c > ' ' && c != 0x7f);
    }

    // As a text with links in it: each one found is a link, taken from the
    // text as it stands, and comes once.
    const auto found = orvane::find_http_links(link);
    for (std::size_t i = 0; i < found.size(); ++i) {
        FUZZ_CHECK(orvane::is_http_link(found[i]));
        FUZZ_CHECK(link.find(found[i]) != std::string_view::npos);
        for (std::size_t k = 0; k < i; ++k)
            FUZZ_CHECK(found[k] != found[i]);
    }

    const std::string cleaned = orvane::clean_video_url(link);
    if (cleaned != link) {
        // A rewrite always names one video on one of the two hosts it writes.
        FUZZ_CHECK(video);
        FUZZ_CHECK(starts_with(cleaned, "https://www.youtube.com/watch?v=") ||
                   starts_with(cleaned, "https://youtu.be/"));
        FUZZ_CHECK(orvane::is_video_url(cleaned));
    }
    return 0;
}
