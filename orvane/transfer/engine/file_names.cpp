/*
 * Turns link text and wanted names into file names that fit a byte limit and the system's naming
 * rules. A name from a link is the part after the last slash, filtered code point by code point,
 * with letters and digits looked up in a table of ranges. Fitting and numbering split a name into
 * stem and extension, so that the stem gives way first. The functions share no mutable state, and
 * lengths count UTF-8 bytes, not characters.
 */
#include "orvane/transfer/engine/file_names.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>

namespace orvane {
namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};

constexpr CodeRange ALNUM_RANGES[] = {
#include "orvane/transfer/engine/unicode_alnum_table.inc"
};

bool is_alnum(char32_t c) {
    // Finds the first range that starts after c; only the one before it can hold c, which needs a
    // table sorted by first and free of overlaps.
    const auto it = std::upper_bound(std::begin(ALNUM_RANGES), std::end(ALNUM_RANGES), c,
                                     [](char32_t v, const CodeRange &r) { return v < r.first; });
    return it != std::begin(ALNUM_RANGES) && c <= std::prev(it)->last;
}

// Decodes one UTF-8 sequence at `pos`; returns its length, or 0 for an invalid
// byte (over-long forms, surrogates and values past U+10FFFF are invalid).
std::size_t decode_utf8(const std::string &s, std::size_t pos, char32_t &out) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    std::size_t len;
    char32_t cp;
    if (b0 < 0x80) {
        out = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (pos + len > s.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    // Indexed by sequence length: the bytes C0 AF would give 0x2F, below the two-byte minimum of
    // 0x80, and are refused as an over-long form.
    static constexpr char32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN_FOR_LENGTH[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

} // namespace

std::string sanitize_file_name(const std::string &text) {
    std::string kept;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(text, pos, cp);
        if (len == 0) {
            // Skips one byte only, so that a valid character right after a broken one is still
            // kept.
            ++pos;
            continue;
        }
        if (cp == '.' || cp == '_' || cp == '-' || is_alnum(cp)) kept.append(text, pos, len);
        pos += len;
    }
    return kept;
}

std::string file_name_from_url(const std::string &url) {
    const std::size_t slash = url.rfind('/');
    std::string tail = slash == std::string::npos ? url : url.substr(slash + 1);
    tail = tail.substr(0, tail.find('?'));
    std::string name = sanitize_file_name(tail);
    // "." and ".." would name the folder itself or its parent.
    if (name.find_first_not_of('.') == std::string::npos) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        name = "downloaded_file_" +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    }
    return name;
}

// Leading dots do not start an extension: ".profile" is all stem, as is a name of dots alone,
// while "a.tar.gz" splits into "a.tar" and ".gz".
NameParts split_extension(const std::string &name) {
    const std::size_t lead = name.find_first_not_of('.');
    if (lead == std::string::npos) return {name, {}};
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < lead) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

std::string numbered_name(const std::string &name, int i) {
    const NameParts parts = split_extension(name);
    return parts.stem + " (" + std::to_string(i) + ")" + parts.extension;
}

namespace {

// The longest prefix of `text` of at most `max_bytes` that does not end inside
// a UTF-8 sequence.
std::string utf8_prefix(const std::string &text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    // text[cut] is the first byte left out; while it is a continuation byte, the cut sits inside a
    // character and moves back.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

// Changes ASCII letters only, whatever the locale, so the UTF-8 bytes of the superscript digits
// stay comparable.
char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_device_name(const std::string &base) {
    std::string upper;
    for (const char c : base)
        upper += ascii_upper(c);
    static const char *const FIXED[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char *fixed : FIXED)
        if (upper == fixed) return true;
    if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0))
        return false;
    const std::string number = upper.substr(3);
    // The system counts the superscript digits one to three as digits here.
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

} // namespace

// With a limit of 10, "abcdef.txt" and the insert " (1)" need 14 bytes; insert and extension take
// 8, so the stem keeps 2: "ab (1).txt".
std::string fit_name(const std::string &name, std::size_t max_bytes, const std::string &insert) {
    const NameParts parts = split_extension(name);
    if (parts.stem.size() + insert.size() + parts.extension.size() <= max_bytes)
        return parts.stem + insert + parts.extension;
    std::string fitted;
    if (insert.size() + parts.extension.size() < max_bytes)
        fitted = utf8_prefix(parts.stem, max_bytes - insert.size() - parts.extension.size()) + insert +
                 parts.extension;
    // True when no byte of the stem is left, because insert and extension fill the limit or the
    // first character is too wide: the whole name is then cut from its end.
    if (fitted.empty() || fitted.size() == insert.size() + parts.extension.size())
        fitted = utf8_prefix(parts.stem + insert + parts.extension, max_bytes);
    // Never the folder itself or its parent.
    if (fitted.empty() || fitted == "." || fitted == "..") fitted = "_";
    return fitted;
}

std::string name_for_rules(const std::string &name, NameRules rules) {
    if (rules != NameRules::windows) return name;
    std::string out = name;
    while (!out.empty() && (out.back() == '.' || out.back() == ' '))
        out.pop_back();
    if (out.empty()) return "_";
    // The system looks at the part before the first dot, blanks before it ignored.
    const std::size_t dot = out.find('.');
    std::string base = out.substr(0, dot);
    std::size_t base_end = base.find_last_not_of(' ');
    base_end = base_end == std::string::npos ? 0 : base_end + 1;
    // The underscore goes before any blanks that end the base: "aux .txt" has base_end 3 and
    // becomes "aux_ .txt", which no longer matches a device name.
    if (is_device_name(base.substr(0, base_end))) out.insert(base_end, "_");
    return out;
}

} // namespace orvane
