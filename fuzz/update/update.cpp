// An update manifest as the service may answer, with the versions it is
// compared against: the offer taken from it, the order of versions, and the
// usage ping made from texts of the same kind.
//
// Input: the running version, a second version, then the manifest body, the
// first two one a line.
#include "orvane/update/update_manifest.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_check.h"

namespace {

std::string_view take_line(std::string_view &text) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    const std::string_view current = take_line(rest);
    const std::string_view other = take_line(rest);
    const std::string_view body = rest;

    // A strict order: never newer than itself, never both ways, transitive.
    FUZZ_CHECK(!orvane::_is_newer(current, current));
    const bool up = orvane::_is_newer(other, current);
    FUZZ_CHECK(!(up && orvane::_is_newer(current, other)));

    if (const auto offer = orvane::read_update_manifest(body, current)) {
        FUZZ_CHECK(orvane::_is_newer(offer->version, current));
        // JSON text never holds a NUL byte.
        FUZZ_CHECK(body.find('\0') == std::string_view::npos);
        const auto manifest = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
        FUZZ_CHECK(manifest.is_object());
        if (manifest.contains("version")) FUZZ_CHECK(manifest["version"] == offer->version);
        if (up && orvane::_is_newer(offer->version, other))
            FUZZ_CHECK(orvane::_is_newer(offer->version, current));
        if (orvane::_is_newer(other, offer->version)) FUZZ_CHECK(orvane::_is_newer(other, current));
    }

    // The ping carries the texts exactly, as one JSON object.
    // At most five characters of the locale name, cut between characters.
    const std::string lang = orvane::ping_lang(other);
    FUZZ_CHECK(lang.size() <= 20 && other.substr(0, lang.size()) == lang);
    if (const auto ping = orvane::ping_body(current, other, body.substr(0, 64), lang)) {
        const auto sent = nlohmann::json::parse(*ping, nullptr, false);
        FUZZ_CHECK(sent.is_object() && sent.size() == 4);
        FUZZ_CHECK(sent["install_id"] == std::string(current) && sent["version"] == std::string(other));
        FUZZ_CHECK(sent["os"] == std::string(body.substr(0, 64)) && sent["lang"] == lang);
        for (const char c : *ping)
            FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
    }
    return 0;
}
