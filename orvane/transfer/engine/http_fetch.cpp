#include "orvane/transfer/engine/http_fetch.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <curl/curl.h>
#include <exception>
#include <mutex>
#include <string>

#include "orvane/transfer/engine/curl_setup.h"
#include "orvane/transfer/engine/file_writer.h"

namespace orvane {
namespace {

// The largest piece written between two looks at cancellation and two progress reports.
constexpr std::size_t BLOCK = 8192;
constexpr int POLL_MS = 100;

// A steady clock, so setting the system time can neither cause nor hide a stall. Only differences
// between two values mean anything.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string seconds_text(double s) {
    if (s == std::floor(s))
        return std::to_string(static_cast<long long>(s)) + (s == 1 ? " second" : " seconds");
    // std::to_string gives six decimals, so 2.5 becomes "2.500000" and is trimmed to "2.5". Whole
    // numbers were handled above, so no bare decimal point can remain for them.
    std::string text = std::to_string(s);
    text.erase(text.find_last_not_of('0') + 1);
    return text + " seconds";
}

// `prefix` must be lower case, because only the data is folded. The length is needed since
// libcurl's header data does not end in a zero byte.
bool starts_with_nocase(const char *data, std::size_t length, const char *prefix) {
    for (std::size_t i = 0; prefix[i]; ++i) {
        if (i >= length) return false;
        if (std::tolower(static_cast<unsigned char>(data[i])) != prefix[i]) return false;
    }
    return true;
}

// One easy handle driven by a multi handle, so that `cancelled` and the stall
// bound are looked at every 100 ms even while the server sends nothing.
class Transfer {
public:
    explicit Transfer(const ServiceRequest &request)
        : _request(request) {
        init_curl_once();
        _curl = curl_easy_init();
        _multi = curl_multi_init();
        if (!_curl || !_multi) throw HttpFailure("Could not start an HTTP request");
        curl_easy_setopt(_curl, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(_curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(_curl, CURLOPT_ERRORBUFFER, _error_buffer);
        // The service is spoken to over https only, redirects included.
        curl_easy_setopt(_curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(_curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(_curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(_curl, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(_curl, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(_curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        // Another CA file to trust, never a way around the checks: both options
        // above are set unconditionally and nothing here reads them from outside.
        apply_tls_trust(_curl);
        curl_easy_setopt(_curl, CURLOPT_USERAGENT, request.user_agent.c_str());
        for (const std::string &line : request.headers) {
            curl_slist *list = curl_slist_append(_headers, line.c_str());
            if (!list) throw HttpFailure("Out of memory while building a request");
            _headers = list;
        }
        curl_easy_setopt(_curl, CURLOPT_HTTPHEADER, _headers);
        curl_easy_setopt(_curl, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(request.time_out_seconds * 1000));
        curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, &Transfer::_write_cb);
        curl_easy_setopt(_curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(_curl, CURLOPT_HEADERFUNCTION, &Transfer::_header_cb);
        curl_easy_setopt(_curl, CURLOPT_HEADERDATA, this);
    }
    ~Transfer() {
        if (_added) curl_multi_remove_handle(_multi, _curl);
        if (_multi) curl_multi_cleanup(_multi);
        if (_curl) curl_easy_cleanup(_curl);
        curl_slist_free_all(_headers);
    }
    Transfer(const Transfer &) = delete;
    Transfer &operator=(const Transfer &) = delete;

    CURL *handle() { return _curl; }

    std::function<void(const char *, std::size_t)> on_data;
    std::function<void()> on_headers_done;
    std::int64_t announced = -1;
    double stall_seconds = 0; // 0: no stall bound of our own

    void run() {
        curl_multi_add_handle(_multi, _curl);
        _added = true;
        _last_data = now_seconds();
        int running = 1;
        CURLcode code = CURLE_OK;
        for (;;) {
            if (curl_multi_perform(_multi, &running) != CURLM_OK) throw HttpFailure("HTTP client failure");
            if (_failure) std::rethrow_exception(_failure);
            if (!running) break;
            _check_cancel();
            if (stall_seconds > 0 && now_seconds() - _last_data > stall_seconds)
                throw HttpFailure("Operation timed out: no data received for " + seconds_text(stall_seconds));
            curl_multi_poll(_multi, nullptr, 0, POLL_MS, nullptr);
        }
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(_multi, &left))
            if (message->msg == CURLMSG_DONE) code = message->data.result;
        if (_failure) std::rethrow_exception(_failure);
        if (code == CURLE_UNSUPPORTED_PROTOCOL) {
            // After a redirect, it was the https-only rule that stopped it.
            long redirects = 0;
            char *target = nullptr;
            curl_easy_getinfo(_curl, CURLINFO_REDIRECT_COUNT, &redirects);
            curl_easy_getinfo(_curl, CURLINFO_EFFECTIVE_URL, &target);
            if (redirects > 0 && target) throw RedirectRefused(target);
        }
        if (code != CURLE_OK) throw HttpFailure(_error_buffer[0] ? _error_buffer : curl_easy_strerror(code));
    }

private:
    void _check_cancel() {
        if (_request.cancelled && _request.cancelled()) throw FetchCancelled();
    }

    static std::size_t _write_cb(char *data, std::size_t size, std::size_t count, void *self) {
        auto *t = static_cast<Transfer *>(self);
        const std::size_t length = size * count;
        t->_last_data = now_seconds();
        try {
            if (t->on_data) t->on_data(data, length);
        } catch (...) {
            // Keeps the exception for run(), which rethrows it on the calling thread.
            t->_failure = std::current_exception();
            return 0; // a short count stops the transfer
        }
        return length;
    }

    static std::size_t _header_cb(char *data, std::size_t size, std::size_t count, void *self) {
        auto *t = static_cast<Transfer *>(self);
        const std::size_t length = size * count;
        t->_last_data = now_seconds();
        try {
            if (starts_with_nocase(data, length, "http/")) {
                t->announced = -1; // a new answer (after a redirect or a 100)
                const std::string line(data, length);
                const auto space = line.find(' ');
                // In "HTTP/1.1 200 OK" the space is at index 8, so the number is read from "200".
                t->_status = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
            } else if (starts_with_nocase(data, length, "content-length:")) {
                // Copied to get a terminating zero for strtoll; 15 is the length of
                // "content-length:". " 1234" gives 1234, while a value without digits leaves `end`
                // at the start and the length unknown.
                const std::string value(data + 15, length - 15);
                char *end = nullptr;
                const long long n = std::strtoll(value.c_str(), &end, 10);
                if (end != value.c_str() && n >= 0) t->announced = n;
            } else if ((length == 2 && data[0] == '\r') || (length == 1 && data[0] == '\n')) {
                // The blank line ends one block of headers. A 100 or 302 answer has such a block
                // too, and the status check passes over it.
                if (t->_status >= 200 && t->_status < 300 && t->on_headers_done) t->on_headers_done();
            }
        } catch (...) {
            t->_failure = std::current_exception();
            return 0;
        }
        return length;
    }

    // Both this and the callbacks are used until run() returns.
    const ServiceRequest &_request;
    CURL *_curl = nullptr;
    CURLM *_multi = nullptr;
    curl_slist *_headers = nullptr;
    bool _added = false;
    long _status = 0;
    double _last_data = 0;
    char _error_buffer[CURL_ERROR_SIZE] = {};
    std::exception_ptr _failure;
};

} // namespace

std::string fetch_text(const ServiceRequest &request, std::size_t max_bytes) {
    Transfer transfer(request);
    curl_easy_setopt(transfer.handle(), CURLOPT_TIMEOUT_MS,
                     static_cast<long>(request.time_out_seconds * 1000));
    std::string body;
    transfer.on_data = [&](const char *data, std::size_t length) {
        // Checked before appending, so the string never grows past the limit. The exception
        // travels through the write callback and out of run().
        if (body.size() + length > max_bytes) throw HttpFailure("Answer too large");
        body.append(data, length);
    };
    transfer.run();
    return body;
}

void post_body(const ServiceRequest &request, const std::string &body) {
    Transfer transfer(request);
    curl_easy_setopt(transfer.handle(), CURLOPT_TIMEOUT_MS,
                     static_cast<long>(request.time_out_seconds * 1000));
    curl_easy_setopt(transfer.handle(), CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so `body` must stay unchanged until run()
    // returns. The explicit size below lets it contain zero bytes.
    curl_easy_setopt(transfer.handle(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(transfer.handle(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    transfer.on_data = [](const char *, std::size_t) {};
    transfer.run();
}

void fetch_to_file(const ServiceRequest &request, const std::string &file_path, double stall_seconds,
                   const std::function<void(std::int64_t written, std::int64_t announced)> &on_progress) {
    // Opened before the request starts, so an unusable path fails without network traffic, but an
    // existing file is replaced even if the request then fails. When something throws later, the
    // writer's destructor still saves the bytes it holds.
    FileWriter writer;
    writer.open(file_path);
    Transfer transfer(request);
    transfer.stall_seconds = stall_seconds;
    // A trickle is a stall too: under 100 bytes a second for that long ends it.
    curl_easy_setopt(transfer.handle(), CURLOPT_LOW_SPEED_LIMIT, 100L);
    // The option takes whole seconds, and 0 would switch the check off, so 0.4 becomes 1; 2.5 is
    // rounded to 3.
    curl_easy_setopt(transfer.handle(), CURLOPT_LOW_SPEED_TIME, std::max(1L, std::lround(stall_seconds)));
    std::int64_t written = 0;
    const auto report = [&] {
        if (request.cancelled && request.cancelled()) throw FetchCancelled();
        if (on_progress) on_progress(written, transfer.announced);
    };
    transfer.on_headers_done = report;
    transfer.on_data = [&](const char *data, std::size_t length) {
        while (length > 0) {
            // A delivery of 20000 bytes becomes blocks of 8192, 8192 and 3616, with a report after
            // each. `written` counts bytes handed to the writer, some of which may still be in its
            // buffer.
            const std::size_t block = std::min(length, BLOCK);
            writer.write(data, block);
            written += static_cast<std::int64_t>(block);
            data += block;
            length -= block;
            report();
        }
    };
    transfer.run();
    // Closing flushes the rest and reports a disk failure before the length is judged.
    writer.close();
    if (transfer.announced >= 0 && written != transfer.announced)
        throw HttpFailure("Incomplete download: " + std::to_string(written) + " of " +
                          std::to_string(transfer.announced) + " bytes received");
}

} // namespace orvane
