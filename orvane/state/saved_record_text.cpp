#include "orvane/state/json_read.h"

#include <cstring>

// What a save writes for a record, decided from the bytes: the writer's layout
// (one member a line, eight spaces in, ": " between key and value), strings in
// the one spelling the writer gives each character, and integers as plain
// digits. Anything the writer would spell otherwise makes the answer "no".

namespace orvane::persistence_internal {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1; // capitals are not the writer's
}

// Four lowercase hex digits at p (end permitting); -1 otherwise.
long hex4(const char *p, const char *end) {
    if (end - p < 4) return -1;
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_digit(p[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// A string at p in the writer's spelling; returns the byte after its closing
// quote, or nullptr.
const char *saved_string(const char *p, const char *end) {
    if (p == end || *p != '"') return nullptr;
    ++p;
    while (p < end) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') return p + 1;
        if (c < 0x20 || c >= 0x7f) return nullptr; // the writer escapes these
        if (c != '\\') {
            ++p;
            continue;
        }
        if (end - p < 2) return nullptr;
        const char e = p[1];
        if (std::strchr("\"\\bfnrt", e) && e != '\0') {
            p += 2;
            continue;
        }
        if (e != 'u') return nullptr; // "\/" and the like: the writer has no such spelling
        const long v = hex4(p + 2, end);
        if (v < 0) return nullptr;
        p += 6;
        if (v < 0x20) {
            if (v == 0x08 || v == 0x09 || v == 0x0a || v == 0x0c || v == 0x0d) return nullptr;
        } else if (v < 0x7f) {
            return nullptr; // printable: written as itself
        } else if (v >= 0xd800 && v <= 0xdbff) {
            if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
            const long low = hex4(p + 2, end);
            if (low < 0xdc00 || low > 0xdfff) return nullptr;
            p += 6;
        } else if (v >= 0xdc00 && v <= 0xdfff) {
            return nullptr;
        }
    }
    return nullptr;
}

// An integer ("0", or digits without a leading zero, maybe negative), true,
// false, null or a string; returns the byte after it, or nullptr.
const char *saved_scalar(const char *p, const char *end) {
    if (p == end) return nullptr;
    if (*p == '"') return saved_string(p, end);
    for (const char *word : {"true", "false", "null"}) {
        const std::size_t n = std::strlen(word);
        if (std::size_t(end - p) >= n && std::memcmp(p, word, n) == 0) return p + n;
    }
    const char *digits = *p == '-' ? p + 1 : p;
    if (digits == end || *digits < '0' || *digits > '9') return nullptr;
    if (*digits == '0') {
        // "-0" reads as 0 and is written so.
        return digits == p ? digits + 1 : nullptr;
    }
    const char *q = digits;
    while (q < end && *q >= '0' && *q <= '9')
        ++q;
    // A fraction or an exponent: a float, which the writer may spell otherwise.
    if (q < end && (*q == '.' || *q == 'e' || *q == 'E')) return nullptr;
    return q;
}

bool starts_with(const char *p, const char *end, std::string_view s) {
    return std::size_t(end - p) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
}

} // namespace

bool is_saved_record_text(std::string_view text) {
    if (text == "{}") return true;
    const char *p = text.data();
    const char *const end = p + text.size();
    constexpr std::string_view OPEN = "{\n        ", NEXT = ",\n        ", CLOSE = "\n    }";
    if (!starts_with(p, end, OPEN)) return false;
    p += OPEN.size();
    // Keys so far, to tell a repeated one: the reader keeps one member of a
    // name, so the writer would write fewer. One spelling per character makes
    // equal bytes equal keys.
    constexpr int MAX_KEYS = 32;
    std::string_view keys[MAX_KEYS];
    int key_count = 0;
    for (;;) {
        const char *key_end = saved_string(p, end);
        if (!key_end) return false;
        const std::string_view key(p, std::size_t(key_end - p));
        for (int i = 0; i < key_count; ++i)
            if (keys[i] == key) return false;
        if (key_count == MAX_KEYS) return false; // no record of ours has so many: made, not checked
        keys[key_count++] = key;
        p = key_end;
        if (!starts_with(p, end, ": ")) return false;
        p = saved_scalar(p + 2, end);
        if (!p) return false;
        if (starts_with(p, end, NEXT)) {
            p += NEXT.size();
            continue;
        }
        return std::size_t(end - p) == CLOSE.size() && starts_with(p, end, CLOSE);
    }
}

} // namespace orvane::persistence_internal
