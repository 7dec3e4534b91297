/*
 * Filters what a browser session hands over before it goes into requests. cookies_for_link() reads
 * the host from the link and passes it to cookies_for_host() with the public suffix lookup; that
 * keeps, narrows or drops each cookie, and netscape_cookie_line() turns one into a tab-separated
 * record or refuses it. Other functions check extra header lines and take out those bound to a
 * host. Header names are compared without regard to ASCII case, and nothing here keeps state
 * between calls.
 */
#include "orvane/transfer/engine/request_credentials.h"

#include "orvane/transfer/engine/public_suffix.h"

#include <curl/curl.h>

namespace orvane {
namespace {

bool has_control(const std::string &text) {
    for (const char ch : text) {
        // Without the cast a byte of UTF-8 text above 0x7F would be negative where char is signed,
        // and count as below 0x20.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    for (const char allowed : std::string("!#$%&'*+-.^_`|~"))
        if (c == allowed) return true;
    return false;
}

bool equal_nocase(const std::string &a, const char *b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    // Both must end together, or "range" would equal "range-unit".
    return i == a.size() && !b[i];
}

std::string lower_ascii(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The link's host in lower case, without the brackets of an IPv6 address; empty
// when the link cannot be read.
std::string host_of(const std::string &url) {
    CURLU *handle = curl_url();
    if (!handle) return {};
    std::string host;
    char *value = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &value, 0) == CURLUE_OK) {
        host = lower_ascii(value);
        curl_free(value);
    }
    curl_url_cleanup(handle);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

// The dot before the suffix separates a subdomain from a name that merely ends alike: for
// "example.com", "a.example.com" has a dot at index 13 - 11 - 1 = 1 and is under it, while
// "badexample.com" has a "d" at index 14 - 11 - 1 = 2 and is not.
bool is_under(const std::string &host, const std::string &domain) {
    return host == domain || (host.size() > domain.size() &&
                              host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                              host[host.size() - domain.size() - 1] == '.');
}

} // namespace

std::vector<BrowserCookie> cookies_for_host(const std::vector<BrowserCookie> &cookies,
                                            const std::string &host, const SuffixLookup &suffix) {
    std::vector<BrowserCookie> kept;
    for (const BrowserCookie &cookie : cookies) {
        if (cookie.host_only) {
            kept.push_back(cookie);
            continue;
        }
        std::string domain = lower_ascii(cookie.domain);
        while (!domain.empty() && domain.front() == '.')
            domain.erase(0, 1);
        if (domain.empty()) continue;
        const std::optional<bool> public_suffix = suffix(domain);
        if (public_suffix && !*public_suffix) {
            kept.push_back(cookie);
            continue;
        }
        // A suffix, or no list to tell: the link's own host at most.
        if (public_suffix ? host != domain : !is_under(host, domain)) continue;
        BrowserCookie narrowed = cookie;
        narrowed.domain = host;
        narrowed.host_only = true;
        kept.push_back(std::move(narrowed));
    }
    return kept;
}

std::vector<BrowserCookie> cookies_for_link(const std::vector<BrowserCookie> &cookies,
                                            const std::string &url) {
    if (cookies.empty()) return {};
    return cookies_for_host(cookies, host_of(url), is_public_suffix);
}

std::optional<std::string> netscape_cookie_line(const BrowserCookie &cookie) {
    std::string domain = cookie.domain;
    // Stripped here so that the finished line gets exactly one dot for a domain cookie and none
    // for a host-only one, whatever the cookie came with.
    while (!domain.empty() && domain.front() == '.')
        domain.erase(0, 1);
    std::string path = cookie.path.empty() ? "/" : cookie.path;
    if (cookie.name.empty() || domain.empty() || path.front() != '/') return std::nullopt;
    // Tabs part the fields and a line break ends the record, so either one inside a value would
    // shift the fields or start a second cookie.
    if (has_control(cookie.name) || has_control(cookie.value) || has_control(domain) || has_control(path))
        return std::nullopt;
    if (cookie.name.find_first_of("=; ") != std::string::npos ||
        cookie.value.find(';') != std::string::npos || domain.find_first_of(" /") != std::string::npos)
        return std::nullopt;
    // A leading dot with TRUE lets subdomains have it; a bare host with FALSE
    // keeps it to that host alone.
    return (cookie.host_only ? domain : "." + domain) + '\t' + (cookie.host_only ? "FALSE" : "TRUE") + '\t' +
           path + '\t' + (cookie.secure ? "TRUE" : "FALSE") + '\t' + std::to_string(cookie.expires) + '\t' +
           cookie.name + '\t' + cookie.value;
}

// Unlike has_control() this lets a tab through, which HTTP allows inside a header value.
bool is_header_value(const std::string &value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

bool is_extra_header_line(const std::string &line) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string name = line.substr(0, colon);
    for (const char c : name)
        if (!is_token_char(c)) return false;
    if (equal_nocase(name, "range") || equal_nocase(name, "if-range")) return false;
    return is_header_value(line.substr(colon + 1));
}

RequestCredentials without_host_headers(const RequestCredentials &credentials) {
    RequestCredentials kept = credentials;
    kept.headers.clear();
    for (const std::string &line : credentials.headers) {
        // For a line without a colon find() gives npos, and the whole line is taken as the name.
        const std::string name = line.substr(0, line.find(':'));
        if (!equal_nocase(name, "authorization") && !equal_nocase(name, "cookie"))
            kept.headers.push_back(line);
    }
    return kept;
}

} // namespace orvane
