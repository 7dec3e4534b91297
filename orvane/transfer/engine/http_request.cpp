#include "orvane/transfer/engine/http_request.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <curl/curl.h>
#include <mutex>
#include <string>

#include "common/version.h"
#include "orvane/transfer/engine/curl_setup.h"

namespace orvane {
namespace {

// Steady clock, so changing the system time can neither cause nor hide a stall; only the
// difference between two readings has a meaning.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Whole numbers print without a decimal point (10.0 gives "10"). Otherwise the six decimals of
// to_string lose their trailing zeros: 2.5 goes from "2.500000" to "2.5".
std::string format_seconds(double s) {
    if (s == std::floor(s)) return std::to_string(static_cast<long long>(s));
    std::string text = std::to_string(s);
    text.erase(text.find_last_not_of('0') + 1);
    return text;
}

// Larger than the default so loopback and fast links need fewer receive calls;
// the body still reaches us in pieces that the engine cuts into 8 KiB blocks.
constexpr long RECEIVE_BUFFER = 128 * 1024;

// Links pasted by people may hold spaces or raw UTF-8, which the client refuses;
// on the wire they travel percent-encoded. Existing escapes are left alone.
std::string wire_url(const std::string &url) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (const char ch : url) {
        // Unsigned, because a negative char would index HEX out of range. A space becomes %20, and
        // the UTF-8 bytes C3 A9 become %C3%A9.
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || ch == '"' || ch == '<' || ch == '>' || ch == '\\' || ch == '^' ||
            ch == '`' || ch == '{' || ch == '|' || ch == '}') {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Unset and empty variables look the same to callers, so both lead on to the next fallback.
std::string environment(const std::string &name) {
    const char *value = std::getenv(name.c_str());
    return value ? value : "";
}

// `host` must already be in lower case; the entries are lowered here. The lower-case variable
// wins, and the upper-case one is read only when that is empty.
bool no_proxy_lists(const std::string &host) {
    std::string list = environment("no_proxy");
    if (list.empty()) list = environment("NO_PROXY");
    std::size_t start = 0;
    // The last entry sets start to size + 1, which ends the loop. An empty list still makes one
    // pass, with an empty entry that matches nothing.
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string entry = list.substr(start, end - start);
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        // Dropping the leading dot makes ".example.com" and "example.com" mean the same: the
        // domain and its subdomains.
        if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
        entry = lower(entry);
        if (entry == "*") return true;
        // A suffix counts only after a dot: "example.com" covers "cdn.example.com" but not
        // "badexample.com".
        if (!entry.empty() &&
            (host == entry || (host.size() > entry.size() &&
                               host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
                               host[host.size() - entry.size() - 1] == '.')))
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

bool same_origin(const std::string &a, const std::string &b) {
    const auto origin = [](const std::string &url) -> std::optional<std::string> {
        CURLU *handle = curl_url();
        if (!handle) return std::nullopt;
        std::optional<std::string> result;
        if (curl_url_set(handle, CURLUPART_URL, wire_url(url).c_str(), 0) == CURLUE_OK) {
            std::string text;
            for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
                char *value = nullptr;
                if (curl_url_get(handle, part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK) {
                    text.clear();
                    break;
                }
                text += lower(value) + "\n";
                curl_free(value);
            }
            if (!text.empty()) result = text;
        }
        curl_url_cleanup(handle);
        return result;
    };
    const auto first = origin(a), second = origin(b);
    return first && second && *first == *second;
}

std::string proxy_for(const std::string &url) {
    const auto colon = url.find("://");
    if (colon == std::string::npos) return {};
    const std::string scheme = lower(url.substr(0, colon));
    // Without a path, query or fragment the count comes from npos and is huge; substr cuts it at
    // the end of the text.
    std::string authority = url.substr(colon + 3, url.find_first_of("/?#", colon + 3) - colon - 3);
    // User information goes first, since its colon would be taken for the port's. "u:p@[::1]:8443"
    // becomes "[::1]:8443", and the brackets then give the host "::1".
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string host = authority;
    if (!host.empty() && host[0] == '[')
        host = host.substr(1, host.find(']') - 1);
    else
        host = host.substr(0, host.find(':'));
    if (no_proxy_lists(lower(host))) return {};
    std::string proxy = environment(scheme + "_proxy");
    if (proxy.empty() && scheme != "http")
        proxy = environment([&] {
            std::string upper = scheme + "_PROXY";
            for (char &c : upper)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            return upper;
        }());
    if (proxy.empty()) proxy = environment("all_proxy");
    if (proxy.empty()) proxy = environment("ALL_PROXY");
    // Never show a password in a message.
    const auto begin = proxy.find("://") == std::string::npos ? 0 : proxy.find("://") + 3;
    if (const auto at = proxy.find('@', begin); at != std::string::npos) proxy.erase(begin, at + 1 - begin);
    return proxy;
}

HttpRequest::HttpRequest(const std::string &url, double time_out_seconds)
    : _url(wire_url(url))
    , _time_out(time_out_seconds) {
    init_curl_once();
    _curl = curl_easy_init();
    if (!_curl) throw HttpFailure("Could not start an HTTP request");
    curl_easy_setopt(_curl, CURLOPT_URL, _url.c_str());
    curl_easy_setopt(_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(_curl, CURLOPT_ERRORBUFFER, _error_buffer);
    curl_easy_setopt(_curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(_curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(_curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(_curl, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(_curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYHOST, 2L);
    apply_tls_trust(_curl);
    static const std::string user_agent = std::string("Orvane/") + APP_VERSION;
    curl_easy_setopt(_curl, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(_curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(_time_out * 1000));
    curl_easy_setopt(_curl, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
    curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, &HttpRequest::_write_cb);
    curl_easy_setopt(_curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(_curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(_curl, CURLOPT_XFERINFOFUNCTION, &HttpRequest::_progress_cb);
    curl_easy_setopt(_curl, CURLOPT_XFERINFODATA, this);
}

// The handle goes first because it still refers to the header list, which libcurl does not copy.
HttpRequest::~HttpRequest() {
    if (_curl) curl_easy_cleanup(_curl);
    curl_slist_free_all(_headers);
}

void HttpRequest::set_head() {
    curl_easy_setopt(_curl, CURLOPT_NOBODY, 1L);
}

void HttpRequest::add_header(const std::string &line) {
    // A failed append returns null and leaves the old list intact, so _headers changes only on
    // success and the destructor can still free it.
    curl_slist *list = curl_slist_append(_headers, line.c_str());
    if (!list) throw HttpFailure("Out of memory while building a request");
    _headers = list;
}

void HttpRequest::set_credentials(const RequestCredentials &credentials) {
    // The cookie engine keeps every cookie to its own host, path and scheme, also
    // on the legs of a redirect, unlike a Cookie header of our own.
    if (!credentials.cookie_file.empty())
        curl_easy_setopt(_curl, CURLOPT_COOKIEFILE, credentials.cookie_file.c_str());
    for (const BrowserCookie &cookie : credentials.cookies)
        if (const auto line = netscape_cookie_line(cookie))
            curl_easy_setopt(_curl, CURLOPT_COOKIELIST, line->c_str());
    if (!credentials.referrer.empty() && is_header_value(credentials.referrer))
        curl_easy_setopt(_curl, CURLOPT_REFERER, credentials.referrer.c_str());
    if (!credentials.user_agent.empty() && is_header_value(credentials.user_agent))
        curl_easy_setopt(_curl, CURLOPT_USERAGENT, credentials.user_agent.c_str());
    for (const std::string &line : credentials.headers)
        if (is_extra_header_line(line)) add_header(line);
}

void HttpRequest::perform() {
    curl_easy_setopt(_curl, CURLOPT_HTTPHEADER, _headers);
    // The stall timer starts here; left at 0, the first progress call could see a huge gap and
    // report a stall at once.
    _last_activity = now_seconds();
    _error_buffer[0] = '\0';
    const CURLcode code = curl_easy_perform(_curl);
    // The order matters: an exception from on_data and a stall both also give an error code, whose
    // general text would hide the real cause. A stop through the flag has no branch of its own and
    // ends as the HttpFailure for that code.
    if (_callback_failure) std::rethrow_exception(_callback_failure);
    if (_stalled)
        throw HttpFailure("Operation timed out: no data received for " + format_seconds(_time_out) +
                          (_time_out == 1 ? " second" : " seconds"));
    if (code != CURLE_OK) throw HttpFailure(_failure_text(code));
}

std::string HttpRequest::_failure_text(int code) const {
    const std::string text =
        _error_buffer[0] ? _error_buffer : curl_easy_strerror(static_cast<CURLcode>(code));
    // Looks at the address after redirects, since a redirect may change the scheme or host and
    // with them the proxy.
    const std::string proxy = proxy_for(effective_url());
    if (proxy.empty()) return text;
    long connect_code = 0;
    curl_easy_getinfo(_curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    // Only a proxy answers 407; a plain-http request through a proxy gets it as its status.
    if (connect_code == 407 || status() == 407)
        return "The proxy " + proxy +
               " asks for a user name and password (407 Proxy Authentication Required)";
    // Tested after 407, which is also 300 or more and would otherwise lose its clearer message.
    // The code stays 0 when no CONNECT was answered.
    if (connect_code >= 300)
        return "The proxy " + proxy + " refused the connection to the server (status " +
               std::to_string(connect_code) + ")";
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_PROXY)
        return "Could not reach the proxy " + proxy + ": " + text;
    return text;
}

std::string HttpRequest::effective_url() const {
    char *url = nullptr;
    // The text belongs to the handle, so it is returned as a copy; _url stands in when libcurl has
    // none.
    if (curl_easy_getinfo(_curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return _url;
    return url;
}

long HttpRequest::status() const {
    // Stays 0 while no answer has arrived.
    long code = 0;
    curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

std::optional<std::string> HttpRequest::header(const char *name) const {
    curl_header *h = nullptr;
    // Index 0 takes the first header of that name and -1 the last request of a redirect chain, so
    // headers of the redirects themselves are not seen. The result is copied because libcurl owns
    // it.
    if (curl_easy_header(_curl, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h) return std::nullopt;
    return std::string(h->value ? h->value : "");
}

std::size_t HttpRequest::_write_cb(char *data, std::size_t size, std::size_t count, void *self) {
    auto *request = static_cast<HttpRequest *>(self);
    const std::size_t length = size * count;
    // An exception must not pass through libcurl's C frames, so it is kept here and perform()
    // rethrows it once libcurl has returned.
    try {
        if (request->on_data) request->on_data(data, length);
    } catch (...) {
        request->_callback_failure = std::current_exception();
        return 0; // any short count makes the client stop the transfer
    }
    // A callback that blocked (a paused download) was not waiting for the server.
    request->_last_activity = now_seconds();
    return length;
}

int HttpRequest::_progress_cb(void *self, long long, long long dlnow, long long, long long) {
    // Our own stall timer instead of CURLOPT_LOW_SPEED_*: the client's speed window
    // would count the time a blocked on_data kept the connection unread.
    auto *request = static_cast<HttpRequest *>(self);
    if ((request->_stop && request->_stop->load()) || (request->_cancel && request->_cancel->load()))
        return 1;
    const double now = now_seconds();
    if (dlnow != request->_last_dlnow) {
        request->_last_dlnow = dlnow;
        request->_last_activity = now;
    } else if (now - request->_last_activity > request->_time_out) {
        request->_stalled = true;
        return 1;
    }
    return 0;
}

} // namespace orvane
