#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Plain functions over texts: no Qt, no I/O, callable from any thread.

// True when `remote` names a newer version than `current`. Both are split at
// every dot; each part must be a decimal whole number (blanks around it and a
// sign before the digits allowed), else the answer is false. The first differing
// number decides; with all shared numbers equal the longer sequence is newer.
// Numbers of any length compare exactly.
bool _is_newer(std::string_view remote, std::string_view current);

// What a manifest announces.
struct UpdateOffer {
    std::string version;
    std::string download_url; // empty when absent
    std::string notes;        // rich text, empty when absent
    std::string signature;    // base64, empty when absent or not a string
};

// The offer of a manifest body (UTF-8 JSON) when it announces a version newer
// than `current`; nothing for every other body: not JSON, not an object, an
// empty object, no newer version, `version`, `download_url` or `notes` present
// but not a string, nesting deeper than any manifest needs.
std::optional<UpdateOffer> read_update_manifest(std::string_view body, std::string_view current);

// The one-line usage ping: {"install_id": ..., "version": ..., "os": ..., "lang": ...}
// with ", " and ": ", every character outside ASCII as a lower-case \u escape
// (surrogate pairs past U+FFFF). Nothing when a value is not valid UTF-8.
std::optional<std::string> ping_body(std::string_view install_id, std::string_view version,
                                     std::string_view os, std::string_view lang);

// The `lang` value from a locale name: its first five characters, empty for
// none and for the "C" and "POSIX" locales.
std::string ping_lang(std::string_view locale_name);

} // namespace orvane
