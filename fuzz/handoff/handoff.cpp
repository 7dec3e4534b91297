// Any bytes as what the hand-off listener's single read returned: the link
// and road it takes from them. And any text as a link handed over by a second
// start: what the sender writes must come back whole.
#include "orvane/intake/handoff_parse.h"

#include "common/handoff.h"
#include "orvane/intake/links/link_predicates.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_check.h"

namespace {

bool is_utf8(const std::string &text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error &) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char *>(data), size);

    if (const auto request = orvane::parse_handoff_message(bytes)) {
        // JSON text is UTF-8 and never holds a NUL byte.
        FUZZ_CHECK(is_utf8(bytes) && bytes.find('\0') == std::string::npos);
        FUZZ_CHECK(!orvane::link_holds_nul(request->url));
        const auto value = nlohmann::json::parse(bytes, nullptr, false);
        FUZZ_CHECK(value.is_object() && value.contains("url") && value["url"] == request->url);
        if (orvane::is_video_url(request->url)) FUZZ_CHECK(request->video);
        if (!value.contains("video")) FUZZ_CHECK(request->video == orvane::is_video_url(request->url));
    }

    const std::string sent = orvane::handoff_message(bytes);
    for (const char c : sent)
        FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
    const auto received = orvane::parse_handoff_message(sent);
    // A link holding NUL is refused on every road.
    if (orvane::link_holds_nul(bytes)) {
        FUZZ_CHECK(!received.has_value());
        return 0;
    }
    FUZZ_CHECK(received.has_value());
    if (is_utf8(bytes)) FUZZ_CHECK(received->url == bytes);
    FUZZ_CHECK(received->video == orvane::is_video_url(received->url));
    return 0;
}
