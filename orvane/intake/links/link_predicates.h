#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Lower case, no leading "www.", no trailing dot. Kept sorted so that lookups
// can bisect; the checks below hold the two lists to that.
inline constexpr std::array<std::string_view, 11> VIDEO_DOMAINS = {
    "dailymotion.com", "facebook.com", "fb.watch", "instagram.com", "tiktok.com",  "twitch.tv",
    "twitter.com",     "vimeo.com",    "x.com",    "youtu.be",      "youtube.com",
};

inline constexpr std::string_view YOUTUBE_DOMAIN = "youtube.com";
inline constexpr std::string_view YOUTUBE_SHORT_DOMAIN = "youtu.be";

// Lower case, leading dot.
inline constexpr std::array<std::string_view, 51> DOWNLOADABLE_EXTENSIONS = {
    ".7z",   ".aac",  ".apk",  ".avi", ".bin",  ".bmp", ".bz2",  ".deb",     ".dmg",  ".doc", ".docx",
    ".epub", ".exe",  ".flac", ".flv", ".gif",  ".gz",  ".img",  ".iso",     ".jpeg", ".jpg", ".m4a",
    ".m4v",  ".mkv",  ".mov",  ".mp3", ".mp4",  ".msi", ".ogg",  ".opus",    ".pdf",  ".pkg", ".png",
    ".ppt",  ".pptx", ".rar",  ".rpm", ".tar",  ".tgz", ".tiff", ".torrent", ".ts",   ".wav", ".webm",
    ".webp", ".wma",  ".wmv",  ".xls", ".xlsx", ".xz",  ".zip",
};

namespace detail {
template <std::size_t N> constexpr bool strictly_sorted(const std::array<std::string_view, N> &a) {
    return std::adjacent_find(a.begin(), a.end(), [](auto x, auto y) { return !(x < y); }) == a.end();
}
} // namespace detail
static_assert(detail::strictly_sorted(VIDEO_DOMAINS), "VIDEO_DOMAINS must be sorted and unique");
static_assert(detail::strictly_sorted(DOWNLOADABLE_EXTENSIONS),
              "DOWNLOADABLE_EXTENSIONS must be sorted and unique");

bool is_video_domain(std::string_view lower_case_name);
bool is_downloadable_extension(std::string_view lower_case_extension);

// A link cut into its parts; every view points into the string given to
// split_link and lives only as long as it does.
struct LinkParts {
    std::string_view scheme;    // as written; empty when the text has none
    std::string_view authority; // whole: user information and port included
    std::string_view path;      // without the ";" section (http, https and no scheme)
    std::string_view params;    // that ";" section, without its ";"
    std::string_view query;     // without "?"
    std::string_view fragment;  // without "#"
    bool has_authority = false; // "//" was present, even if what follows is empty
};

// Nothing when the authority's brackets are unbalanced, misplaced or enclose
// something other than an IPv6 address (zone allowed as "%25zone") or an
// IPvFuture literal.
std::optional<LinkParts> split_link(std::string_view link);

// Pure functions, safe on any thread; a link that cannot be parsed gives
// false (or, for clean_video_url, the input unchanged).
bool is_video_url(std::string_view link);
bool is_clipboard_worthy(std::string_view text);
std::string clean_video_url(std::string_view link);
// One http or https link with a host and no white space or control
// character in it: what a paste of a link or a prefilled field may take.
bool is_http_link(std::string_view text);
// Every http or https link in a text, in the order they stand, each once: a
// link begins with its scheme (any case) after white space, punctuation or
// the start, and ends at white space, a control character or one of < > " ;
// trailing punctuation and unbalanced closing brackets are not part of it.
// Only what is_http_link accepts is kept.
std::vector<std::string> find_http_links(std::string_view text);

} // namespace orvane
