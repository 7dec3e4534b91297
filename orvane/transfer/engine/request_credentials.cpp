#include "orvane/transfer/engine/request_credentials.h"

namespace orvane {
namespace {

bool has_control(const std::string &text) {
    for (const char ch : text) {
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
    return i == a.size() && !b[i];
}

} // namespace

std::optional<std::string> netscape_cookie_line(const BrowserCookie &cookie) {
    std::string domain = cookie.domain;
    while (!domain.empty() && domain.front() == '.')
        domain.erase(0, 1);
    std::string path = cookie.path.empty() ? "/" : cookie.path;
    if (cookie.name.empty() || domain.empty() || path.front() != '/') return std::nullopt;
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
        const std::string name = line.substr(0, line.find(':'));
        if (!equal_nocase(name, "authorization") && !equal_nocase(name, "cookie"))
            kept.headers.push_back(line);
    }
    return kept;
}

} // namespace orvane
