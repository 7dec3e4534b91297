#pragma once

#include "common/handoff.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// One cookie as the browser would send it to a link: the hand-off's own form.
using BrowserCookie = HandoffCookie;

// What a download's requests carry beyond the link, so that a server which
// wants the browser's session gets it. Kept in memory only: never written to a
// file, a log or a command line.
struct RequestCredentials {
    std::vector<BrowserCookie> cookies;
    std::string referrer;             // empty: no Referer header
    std::string user_agent;           // empty: the engine's own
    std::vector<std::string> headers; // extra "Name: value" lines
    std::string cookie_file;          // a Netscape cookie file to read, or empty

    bool empty() const {
        return cookies.empty() && referrer.empty() && user_agent.empty() && headers.empty() &&
               cookie_file.empty();
    }
};

// The cookie as a line of a Netscape cookie file, or nothing when it cannot be
// one safely (no name or domain, a tab, a line break or another control
// character, a name with "=" or ";", a value with ";").
std::optional<std::string> netscape_cookie_line(const BrowserCookie &cookie);

// True for "Name: value" (or "Name:", which drops a header of the client's own)
// with a token as name and no control character; false also for Range and
// If-Range, which the engine sets itself.
bool is_extra_header_line(const std::string &line);

// False for a value that holds a line break or another control character.
bool is_header_value(const std::string &value);

// The hand-off's cookies as a browser applies them to `url` (RFC 6265, 5.3
// step 5): a domain cookie whose domain is a public suffix ("co.uk") is kept
// for the link's host alone when that host is the suffix itself, and dropped
// otherwise, so that it never reaches every site under it. Without a list
// (see is_public_suffix) every domain cookie is kept for the link's host alone,
// and dropped when the host is not under its domain. Host-only cookies pass.
std::vector<BrowserCookie> cookies_for_link(const std::vector<BrowserCookie> &cookies,
                                            const std::string &url);
// The same for a link of `host` (lower case), with `suffix` as the list.
using SuffixLookup = std::function<std::optional<bool>(const std::string &domain)>;
std::vector<BrowserCookie> cookies_for_host(const std::vector<BrowserCookie> &cookies,
                                            const std::string &host, const SuffixLookup &suffix);

// The credentials without the Authorization and Cookie lines among `headers`:
// for a request to another host than the link's (the link a redirect ended on),
// where the client would not send them on a redirect either.
RequestCredentials without_host_headers(const RequestCredentials &credentials);

} // namespace orvane
