/*
 * Decides whether a manifest offers a newer version, and builds the JSON text of the usage ping.
 * Versions are compared as lists of numbers kept as digit text, so no number can overflow. The
 * ping side decodes UTF-8 one code point at a time, which both validates the input and yields the
 * values to escape. Malformed input comes back as false, an absent result or an empty text, not as
 * an exception from the JSON parser.
 */
#include "orvane/update/update_manifest.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/json_depth.h"

namespace orvane {
namespace {

// The digits are a view into the caller's text, so a Number must not outlive the string it was
// parsed from.
struct Number {
    bool negative = false;
    std::string_view digits; // no leading zeros; empty for zero
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Reads one part between dots: " +007 " gives the digits "7", while "", "+", "1 2" and "3b" give
// nothing.
std::optional<Number> parse_part(std::string_view part) {
    while (!part.empty() && is_blank(part.front()))
        part.remove_prefix(1);
    while (!part.empty() && is_blank(part.back()))
        part.remove_suffix(1);
    Number n;
    if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
        n.negative = part.front() == '-';
        part.remove_prefix(1);
    }
    if (part.empty()) return std::nullopt;
    for (const char c : part)
        if (c < '0' || c > '9') return std::nullopt;
    // compare() takes the longer digit text as the larger number, which holds only without leading
    // zeros.
    while (!part.empty() && part.front() == '0')
        part.remove_prefix(1);
    n.digits = part;
    if (n.digits.empty()) n.negative = false; // -0 is 0
    return n;
}

// Length decides first and text order only between equal lengths: "10" beats "9" because it has
// two digits. Between two negative numbers the result is turned round, so -10 is below -9.
int compare(const Number &a, const Number &b) {
    if (a.negative != b.negative) return a.negative ? -1 : 1;
    int magnitude = 0;
    if (a.digits.size() != b.digits.size())
        magnitude = a.digits.size() < b.digits.size() ? -1 : 1;
    else if (const int c = a.digits.compare(b.digits); c != 0)
        magnitude = c < 0 ? -1 : 1;
    return a.negative ? -magnitude : magnitude;
}

// Splits "1.10.0" into 1, 10 and 0. One bad part voids the whole version, including the empty part
// in "1..2" or after the dot in "1.".
std::optional<std::vector<Number>> parse_version(std::string_view text) {
    std::vector<Number> numbers;
    for (;;) {
        const auto dot = text.find('.');
        const auto n = parse_part(text.substr(0, dot));
        if (!n) return std::nullopt;
        numbers.push_back(*n);
        if (dot == std::string_view::npos) return numbers;
        text.remove_prefix(dot + 1);
    }
}

// Decodes one UTF-8 sequence at text[i]; false for anything not well formed.
bool next_code_point(std::string_view text, std::size_t &i, std::uint32_t &cp) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
    // break the range tests below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    int extra;
    std::uint32_t minimum;
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms of
        // ASCII.
        extra = 1, cp = b0 & 0x1F, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2, cp = b0 & 0x0F, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3, cp = b0 & 0x07, minimum = 0x10000;
    } else {
        return false;
    }
    // i + extra is the index of the last byte needed, so a sequence cut off by the end of the text
    // is refused before it is read.
    if (i + extra >= text.size()) return false;
    for (int k = 1; k <= extra; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The minimum refuses overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogate halves and
    // values past U+10FFFF are not characters either.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
    return true;
}

// Appends as it decodes, so after a false return out already holds an unfinished string and the
// caller has to drop it.
bool append_json_string(std::string &out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    const auto escape = [&](std::uint32_t unit) {
        out += "\\u";
        // Takes four bits at a time from the top, so 0xE9 is written as 00e9 with its leading
        // zeros.
        for (int shift = 12; shift >= 0; shift -= 4)
            out += HEX[(unit >> shift) & 0xF];
    };
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        if (!next_code_point(text, i, cp)) return false;
        switch (cp) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (cp < 0x20 || (cp >= 0x80 && cp <= 0xFFFF)) {
                escape(cp);
            } else if (cp > 0xFFFF) {
                // Splits the code point into a surrogate pair. U+1F600 leaves 0xF600, whose upper
                // bits 0x3D give d83d and whose lower ten bits 0x200 give de00.
                cp -= 0x10000;
                escape(0xD800 + (cp >> 10));
                escape(0xDC00 + (cp & 0x3FF));
            } else {
                out += static_cast<char>(cp);
            }
        }
    }
    out += '"';
    return true;
}

} // namespace

bool _is_newer(std::string_view remote, std::string_view current) {
    const auto a = parse_version(remote);
    const auto b = parse_version(current);
    if (!a || !b) return false;
    // "1.10" is newer than "1.9" since 10 is above 9, and "1.2.0" is newer than "1.2" through its
    // extra part.
    const std::size_t shared = std::min(a->size(), b->size());
    for (std::size_t i = 0; i < shared; ++i)
        if (const int c = compare((*a)[i], (*b)[i]); c != 0) return c > 0;
    return a->size() > b->size();
}

std::optional<UpdateOffer> read_update_manifest(std::string_view body, std::string_view current) {
    // A manifest is a flat object; anything nested this deep is not one, and
    // the bound keeps hostile input from costing a deep parse.
    if (!json_nesting_within(body, 32)) return std::nullopt;
    // The parser takes a NUL byte for the end of the input; JSON text never holds one.
    if (body.find('\0') != std::string_view::npos) return std::nullopt;
    // With exceptions switched off, a syntax error gives a discarded value, which the next line
    // tests.
    const nlohmann::json manifest = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object() || manifest.empty()) return std::nullopt;
    UpdateOffer offer;
    // A manifest without a version keeps this "0", which is not newer than a version such as
    // "1.0".
    offer.version = "0";
    // A missing key leaves the default and counts as success; only a value of another type returns
    // false and ends the reading.
    const auto take = [&](const char *key, std::string &into) {
        const auto it = manifest.find(key);
        if (it == manifest.end()) return true;
        if (!it->is_string()) return false;
        into = it->get<std::string>();
        return true;
    };
    if (!take("version", offer.version) || !take("download_url", offer.download_url) ||
        !take("notes", offer.notes))
        return std::nullopt;
    if (const auto it = manifest.find("signature"); it != manifest.end() && it->is_string())
        offer.signature = it->get<std::string>();
    if (!_is_newer(offer.version, current)) return std::nullopt;
    return offer;
}

std::optional<std::string> ping_body(std::string_view install_id, std::string_view version,
                                     std::string_view os, std::string_view lang) {
    std::string out = "{";
    const std::pair<const char *, std::string_view> members[] = {
        {"install_id", install_id}, {"version", version}, {"os", os}, {"lang", lang}};
    bool first = true;
    for (const auto &[name, value] : members) {
        if (!first) out += ", ";
        first = false;
        // The result can be ignored here because the names are ASCII literals, which always
        // decode.
        append_json_string(out, name);
        out += ": ";
        if (!append_json_string(out, value)) return std::nullopt;
    }
    out += '}';
    return out;
}

std::string ping_lang(std::string_view locale_name) {
    if (locale_name.empty() || locale_name == "C" || locale_name == "POSIX") return {};
    std::size_t i = 0;
    // Counts characters, not bytes, and i stops after a whole sequence, so the cut never splits
    // one. "en_US.UTF-8" gives "en_US"; a shorter name is kept whole, and a malformed character
    // among the first five gives an empty text.
    for (int count = 0; count < 5 && i < locale_name.size(); ++count) {
        std::uint32_t cp = 0;
        if (!next_code_point(locale_name, i, cp)) return {};
    }
    return std::string(locale_name.substr(0, i));
}

} // namespace orvane
