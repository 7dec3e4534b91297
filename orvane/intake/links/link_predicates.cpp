#include "orvane/intake/links/link_predicates.h"

#include <cstdint>
#include <unordered_set>

namespace orvane {

namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Call it only after is_hex has accepted the character. Setting bit 0x20 folds upper case to
// lower, so 'F' (0x46) becomes 'f' (0x66) and gives 15.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// ASCII only: host names on the wire are ASCII, and a locale must not change
// what a link means.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return ascii_lower(a) == ascii_lower(b);
}

bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Each turn of the loop reads one number and the dot after it. "1.2.3." fails because the fourth
// number has no digits, and "1.2.3.4.5" fails at the dot that follows the fourth.
bool valid_ipv4(std::string_view s) {
    int octets = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        while (i < s.size() && is_digit(s[i]))
            ++i;
        std::size_t len = i - start;
        // No leading zeros: "01" is not a dec-octet.
        if (len == 0 || len > 3 || (len > 1 && s[start] == '0')) return false;
        // With three digits at most, the value cannot pass 999, so the sum cannot overflow.
        int value = 0;
        for (std::size_t k = start; k < i; ++k)
            value = value * 10 + (s[k] - '0');
        if (value > 255) return false;
        ++octets;
        if (i == s.size()) break;
        if (s[i] != '.' || octets == 4) return false;
        ++i;
    }
    return octets == 4;
}

// Counts 16-bit groups in a ":"-separated run; an IPv4 tail counts as two.
bool ipv6_groups(std::string_view part, bool ipv4_tail_allowed, int &count) {
    count = 0;
    // An empty side of "::" is valid and counts no groups; this is what lets "::1" and "::"
    // through.
    if (part.empty()) return true;
    std::size_t pos = 0;
    while (true) {
        std::size_t colon = part.find(':', pos);
        std::string_view piece = part.substr(pos, colon == std::string_view::npos ? part.npos : colon - pos);
        bool last = colon == std::string_view::npos;
        if (last && ipv4_tail_allowed && piece.find('.') != std::string_view::npos) {
            if (!valid_ipv4(piece)) return false;
            count += 2;
        } else {
            // An empty piece means a stray single colon at either end, as in "1:"; the "::" has
            // already been cut out by valid_ipv6.
            if (piece.empty() || piece.size() > 4) return false;
            for (char c : piece)
                if (!is_hex(c)) return false;
            count += 1;
        }
        if (last) return true;
        pos = colon + 1;
    }
}

bool valid_ipv6(std::string_view s) {
    std::size_t gap = s.find("::");
    int head = 0, tail = 0;
    if (gap == std::string_view::npos) return ipv6_groups(s, true, head) && head == 8;
    // Searching from gap + 1 rather than gap + 2 also catches three colons in a row, as in
    // "1:::2".
    if (s.find("::", gap + 1) != std::string_view::npos) return false;
    // The part before the gap may not end in an IPv4 address, because that form is allowed only at
    // the very end of the whole address.
    return ipv6_groups(s.substr(0, gap), false, head) && ipv6_groups(s.substr(gap + 2), true, tail) &&
           head + tail <= 7;
}

// ZoneID = 1*( unreserved / pct-encoded ), written after "%25".
bool valid_zone(std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
            // Steps over the two hex digits; the loop's own increment then passes the "%".
            i += 2;
        } else if (!is_unreserved(s[i])) {
            return false;
        }
    }
    return true;
}

// IP-literal: IPv6address, IPv6address "%25" ZoneID, or
// IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ), "v" in either case.
bool valid_ip_literal(std::string_view s) {
    if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
        std::size_t i = 1;
        while (i < s.size() && is_hex(s[i]))
            ++i;
        // Needs at least one hex digit after the "v", then a dot, then at least one character:
        // "v1.a" passes, "v.a" and "v1." do not.
        if (i == 1 || i >= s.size() || s[i] != '.' || i + 1 == s.size()) return false;
        for (++i; i < s.size(); ++i)
            if (!is_unreserved(s[i]) && !is_sub_delim(s[i]) && s[i] != ':') return false;
        return true;
    }
    // "fe80::1%25eth0" splits into the address "fe80::1" and the zone "eth0". A "%" not followed
    // by "25" stays in the address and fails there.
    std::size_t zone = s.find("%25");
    if (zone != std::string_view::npos)
        return valid_ipv6(s.substr(0, zone)) && valid_zone(s.substr(zone + 3));
    return valid_ipv6(s);
}

// A host without brackets passes unexamined. For "user@[::1]:80" the part after "@" is "[::1]:80",
// the literal handed on is "::1", and what follows the bracket must be empty or begin with ":".
bool authority_brackets_ok(std::string_view authority) {
    bool open = authority.find('[') != std::string_view::npos;
    bool close = authority.find(']') != std::string_view::npos;
    if (!open && !close) return true;
    if (open != close) return false;
    // Brackets belong to the host, which follows the last "@"; one in the user
    // information leaves the host without a valid literal.
    std::size_t at = authority.rfind('@');
    std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host_port.empty() || host_port[0] != '[') return false;
    std::size_t end = host_port.find(']');
    if (end == std::string_view::npos) return false;
    std::string_view after = host_port.substr(end + 1);
    if (!after.empty() && after[0] != ':') return false;
    return valid_ip_literal(host_port.substr(1, end - 1));
}

// Appends bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD.
void append_repaired_utf8(std::string &out, std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto b = static_cast<std::uint8_t>(bytes[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        int need = 0;
        // These bounds apply to the second byte alone; later bytes take the full 0x80 to 0xBF. The
        // narrower ranges below shut out overlong forms (after 0xE0 and 0xF0), surrogates (after
        // 0xED) and values above U+10FFFF (after 0xF4).
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b == 0xE0) {
            need = 2, lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            need = 2;
        } else if (b == 0xED) {
            need = 2, hi = 0x9F; // no surrogates
        } else if (b == 0xF0) {
            need = 3, lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need = 3;
        } else if (b == 0xF4) {
            need = 3, hi = 0x8F;
        } else {
            // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot begin a sequence, so each is replaced by
            // itself.
            out += REPLACEMENT;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= bytes.size()) {
                ok = false;
                break;
            }
            auto c = static_cast<std::uint8_t>(bytes[j]);
            if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) {
                ok = false;
                break;
            }
        }
        if (ok)
            out += bytes.substr(i, j - i);
        else
            out += REPLACEMENT;
        // For E2 82 41 the loop stops at 41: the first two bytes become one U+FFFD and "A" is
        // kept. Since j is at least i + 1, the scan always moves on.
        i = j; // the byte that broke the sequence starts the next one
    }
}

// Form field decoding: "+" is a space, "%XX" a byte, a "%" without two hex
// digits stays as it is; the bytes are then read as UTF-8.
std::string decode_form_component(std::string_view s) {
    // Bytes are gathered first and repaired afterwards, because one character may span several
    // escapes: "%C3%A9" is two bytes but a single "é".
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            bytes += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            bytes += s[i];
        }
    }
    std::string out;
    out.reserve(bytes.size());
    append_repaired_utf8(out, bytes);
    return out;
}

// The first non-empty "v" field of a query read as form data.
std::optional<std::string> first_v_field(std::string_view query) {
    std::size_t pos = 0;
    // The "<=" admits one last empty field when the query is empty or ends in "&"; it has no "=",
    // so it is passed over and the loop ends.
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        std::string_view field = query.substr(pos, amp == std::string_view::npos ? query.npos : amp - pos);
        std::size_t eq = field.find('=');
        // "v=&v=abc" gives "abc", since a field with nothing after its "=" is skipped. The name is
        // decoded before it is compared, so "%76=abc" counts as "v" too.
        if (eq != std::string_view::npos && eq + 1 < field.size() &&
            decode_form_component(field.substr(0, eq)) == "v")
            return decode_form_component(field.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return std::nullopt;
}

// Lower case, one leading "www." gone.
std::string normalised_host(std::string_view authority) {
    std::string host = ascii_lower(authority);
    if (host.starts_with("www.")) host.erase(0, 4);
    return host;
}

std::string watch_link(std::string_view id) {
    return "https://www." + std::string(YOUTUBE_DOMAIN) + "/watch?v=" + std::string(id);
}

// A "v" field in the query wins; failing that, the first two non-empty path segments are tried, so
// "/shorts/abc" becomes a watch link for "abc". Other query fields and the fragment are dropped.
// Nothing is returned when neither form fits, and the caller then keeps the link as it was.
std::optional<std::string> clean_youtube(const LinkParts &parts) {
    if (auto v = first_v_field(parts.query)) return watch_link(*v);
    std::string_view segments[2];
    int found = 0;
    std::string_view path = parts.path;
    std::size_t pos = 0;
    while (found < 2 && pos < path.size()) {
        std::size_t slash = path.find('/', pos);
        std::string_view seg = path.substr(pos, slash == std::string_view::npos ? path.npos : slash - pos);
        // Skipping empty segments makes "//embed//abc" read the same as "/embed/abc".
        if (!seg.empty()) segments[found++] = seg;
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    if (found == 2 &&
        (segments[0] == "embed" || segments[0] == "shorts" || segments[0] == "live" || segments[0] == "v"))
        return watch_link(segments[1]);
    return std::nullopt;
}

} // namespace

bool is_video_domain(std::string_view name) {
    return std::binary_search(VIDEO_DOMAINS.begin(), VIDEO_DOMAINS.end(), name);
}

// The extension must be lower case and carry its dot: ".mp4" is found, "mp4" is not.
bool is_downloadable_extension(std::string_view extension) {
    return std::binary_search(DOWNLOADABLE_EXTENSIONS.begin(), DOWNLOADABLE_EXTENSIONS.end(), extension);
}

std::optional<LinkParts> split_link(std::string_view link) {
    LinkParts parts;
    std::string_view rest = link;

    std::size_t colon = link.find(':');
    // The text before the first colon is a scheme only if it starts with a letter and holds
    // nothing but scheme characters. In "//host:80/x" the colon belongs to the port, and in
    // "a/b:c" the "/" rules a scheme out.
    if (colon != std::string_view::npos && colon > 0 && is_alpha(link[0])) {
        bool scheme_chars = true;
        for (std::size_t i = 1; i < colon; ++i) {
            char c = link[i];
            if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
                scheme_chars = false;
                break;
            }
        }
        if (scheme_chars) {
            parts.scheme = link.substr(0, colon);
            rest = link.substr(colon + 1);
        }
    }

    if (rest.starts_with("//")) {
        parts.has_authority = true;
        rest.remove_prefix(2);
        std::size_t end = rest.find_first_of("/?#");
        parts.authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (!authority_brackets_ok(parts.authority)) return std::nullopt;
    }

    // The fragment is cut before the query because a "?" after "#" belongs to the fragment:
    // "/a#b?c" has the fragment "b?c" and no query.
    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        parts.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        parts.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    parts.path = rest;

    if (parts.scheme.empty() || iequals(parts.scheme, "http") || iequals(parts.scheme, "https")) {
        std::size_t last_slash = parts.path.rfind('/');
        // Looks for ";" in the last segment alone: "/a;1/b;2" gives the path "/a;1/b" and the
        // params "2".
        std::size_t semi = parts.path.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
        if (semi != std::string_view::npos) {
            parts.params = parts.path.substr(semi + 1);
            parts.path = parts.path.substr(0, semi);
        }
    }
    return parts;
}

bool is_video_url(std::string_view link) {
    try {
        auto parts = split_link(link);
        if (!parts) return false;
        std::string host = normalised_host(parts->authority);
        // A view into host, which therefore has to stay alive and unchanged until the lookups are
        // done.
        std::string_view name = host;
        if (name.empty()) return false;
        // "a.b.vimeo.com" is tried whole, then as "b.vimeo.com", then as "vimeo.com", which
        // matches. "notvimeo.com" is tried whole and then as "com", so it does not.
        if (is_video_domain(name)) return true;
        // Any name below a listed domain: a "." must stand right before it.
        for (std::size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1))
            if (is_video_domain(name.substr(dot + 1))) return true;
        return false;
    } catch (...) {
        return false;
    }
}

bool is_clipboard_worthy(std::string_view text) {
    try {
        if (!text.starts_with("http://") && !text.starts_with("https://")) return false;
        // Video links are accepted first because their paths seldom end in a file extension, which
        // everything after this line demands.
        if (is_video_url(text)) return true;
        auto parts = split_link(text);
        if (!parts) return false;
        // Lower-cased so that "/A.ZIP" matches the table. Query and fragment are not looked at, so
        // "?file=a.zip" does not count.
        std::string path = ascii_lower(parts->path);
        std::size_t sep = path.find_last_of("/\\");
        std::string_view segment = path;
        if (sep != std::string::npos) segment.remove_prefix(sep + 1);
        std::size_t dot = segment.rfind('.');
        if (dot == std::string_view::npos) return false;
        // Leading dots name a hidden file, not an extension.
        if (segment.find_first_not_of('.') >= dot) return false;
        // The last dot decides: "a.tar.gz" is looked up as ".gz".
        return is_downloadable_extension(segment.substr(dot));
    } catch (...) {
        return false;
    }
}

bool is_http_link(std::string_view text) {
    try {
        const std::string scheme = ascii_lower(text.substr(0, 8));
        if (!scheme.starts_with("http://") && !scheme.starts_with("https://")) return false;
        // The character is unsigned so that UTF-8 bytes from 0x80 up pass; as negative values they
        // would be taken for control characters.
        for (const unsigned char c : text)
            if (c <= ' ' || c == 0x7f) return false;
        const auto parts = split_link(text);
        if (!parts || !parts->has_authority) return false;
        std::string_view host = parts->authority;
        if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
        if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
        return !host.empty();
    } catch (...) {
        return false;
    }
}

namespace {
bool ends_link(unsigned char c) {
    return c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == '"';
}

bool is_scheme_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// "https://example.com/a_(b))." -> "https://example.com/a_(b)"
std::string_view trim_link_end(std::string_view link) {
    // Runs until nothing more comes off, since each removal can expose another character to trim.
    // A closing bracket goes only while the link holds more of its kind than opening ones, so the
    // pair in "a_(b)" survives.
    while (!link.empty()) {
        const char last = link.back();
        if (std::string_view(".,;:!?'*").find(last) != std::string_view::npos) {
            link.remove_suffix(1);
            continue;
        }
        const std::string_view closing = ")]}";
        const std::size_t which = closing.find(last);
        if (which == std::string_view::npos) break;
        // The two bracket strings run in the same order, so the index of the closing one picks its
        // partner.
        const char opening = "([{"[which];
        const auto opened = std::count(link.begin(), link.end(), opening);
        const auto closed = std::count(link.begin(), link.end(), last);
        if (closed <= opened) break;
        link.remove_suffix(1);
    }
    return link;
}
} // namespace

std::vector<std::string> find_http_links(std::string_view text) {
    std::vector<std::string> links;
    std::unordered_set<std::string_view> seen; // views into `text`
    try {
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t start = [&] {
                for (std::size_t i = at; i + 7 <= text.size(); ++i) {
                    if (text[i] != 'h' && text[i] != 'H') continue;
                    if (i > 0 && is_scheme_char((unsigned char)text[i - 1])) continue;
                    const std::string head = ascii_lower(text.substr(i, 8));
                    if (head.starts_with("http://") || head.starts_with("https://")) return i;
                }
                return std::string_view::npos;
            }();
            if (start == std::string_view::npos) break;
            std::size_t end = start;
            while (end < text.size() && !ends_link((unsigned char)text[end]))
                ++end;
            const std::string_view link = trim_link_end(text.substr(start, end - start));
            // Duplicates are judged on the trimmed text exactly as written, so two links that
            // differ only in case are both kept. The set is touched only for valid links.
            if (is_http_link(link) && seen.insert(link).second) links.emplace_back(link);
            at = end;
        }
    } catch (...) {
        // Out of memory on a huge text: what was found so far.
    }
    return links;
}

std::string clean_video_url(std::string_view link) {
    try {
        auto parts = split_link(link);
        if (!parts) return std::string(link);
        std::string host = normalised_host(parts->authority);
        if (host == YOUTUBE_DOMAIN || host == "m." + std::string(YOUTUBE_DOMAIN) ||
            host == "music." + std::string(YOUTUBE_DOMAIN)) {
            if (auto cleaned = clean_youtube(*parts)) return *cleaned;
            return std::string(link);
        }
        if (host == YOUTUBE_SHORT_DOMAIN) {
            std::string_view path = parts->path;
            std::size_t first = path.find_first_not_of('/');
            if (first == std::string_view::npos) return std::string(link);
            return "https://" + std::string(YOUTUBE_SHORT_DOMAIN) + "/" + std::string(path.substr(first));
        }
        return std::string(link);
    } catch (...) {
        return std::string(link);
    }
}

} // namespace orvane
