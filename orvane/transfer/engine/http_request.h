#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/transfer/engine/request_credentials.h"

typedef void CURL;
struct curl_slist;

namespace orvane {

// A failure of the HTTP client itself: connecting, TLS, status 400 to 599, a
// time-out, a broken body, a refused redirect. The text is the client's.
class HttpFailure : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One request on its own easy handle: no connection, cookie or cache is shared
// with any other request. Redirects are followed to http and https only;
// certificates and host names are always verified (CURL_CA_BUNDLE may name the
// CA file to trust instead of the system's). Error answers (400 to 599) fail
// before any of their body reaches on_data. Proxies come from the environment
// (http_proxy, https_proxy, all_proxy, no_proxy); a failure that comes from the
// proxy names it.
class HttpRequest {
public:
    // `time_out_seconds` bounds connecting and each wait for data, not the whole
    // transfer; time spent inside on_data does not count as waiting.
    HttpRequest(const std::string &url, double time_out_seconds);
    ~HttpRequest();
    HttpRequest(const HttpRequest &) = delete;
    HttpRequest &operator=(const HttpRequest &) = delete;

    void set_head();
    void add_header(const std::string &line);
    // Cookies go into this request's own cookie engine, which sends each only to
    // the host, path and scheme it belongs to, redirects included; the referrer and
    // user agent become their headers, and the extra lines are added. Malformed
    // parts (a line break, a tab in a cookie, a nameless cookie) are left out.
    void set_credentials(const RequestCredentials &credentials);
    // Once *flag is true the transfer stops within about a second, with an HttpFailure.
    void set_stop_flag(const std::atomic<bool> *flag) { _stop = flag; }
    // The same for a second flag (the caller's own, beside the engine's).
    void set_cancel_flag(const std::atomic<bool> *flag) { _cancel = flag; }

    // Body bytes as the client delivers them (decoded, any size); the first call
    // comes after the final answer's headers are complete. An exception thrown
    // here stops the transfer and is rethrown by perform() unchanged.
    std::function<void(const char *data, std::size_t length)> on_data;

    // Runs the request on the calling thread. Throws HttpFailure, or whatever
    // on_data threw.
    void perform();

    // The final answer (after redirects), valid once perform() has returned or
    // from inside on_data.
    long status() const;
    std::optional<std::string> header(const char *name) const;
    // The link the answer came from, after redirects.
    std::string effective_url() const;

private:
    std::string _failure_text(int code) const;
    static std::size_t _write_cb(char *data, std::size_t size, std::size_t count, void *self);
    static int _progress_cb(void *self, long long dltotal, long long dlnow, long long ultotal,
                            long long ulnow);

    CURL *_curl = nullptr;
    curl_slist *_headers = nullptr;
    std::string _url;
    double _time_out;
    char _error_buffer[256] = {};
    std::exception_ptr _callback_failure;
    bool _stalled = false;
    const std::atomic<bool> *_stop = nullptr;
    const std::atomic<bool> *_cancel = nullptr;
    long long _last_dlnow = 0;
    double _last_activity = 0; // steady clock, seconds
};

// True when both links have the same scheme, host and port (the default port
// counting as given); false also when either cannot be read.
bool same_origin(const std::string &a, const std::string &b);

// The proxy that the environment names for `url` ("" for none), without any
// user name or password, as the client picks it: http_proxy for http (lower case
// only), <scheme>_proxy or its upper case otherwise, then all_proxy, unless
// no_proxy lists the host.
std::string proxy_for(const std::string &url);

} // namespace orvane
