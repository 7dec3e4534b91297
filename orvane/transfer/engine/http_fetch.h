#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/transfer/engine/http_request.h"

namespace orvane {

// A request to the vendor's service. Only https is spoken, for the first URL
// and for every redirect; certificates and host names are always verified
// (CURL_CA_BUNDLE may name the CA file to trust instead of the system's, which
// still verifies). Error answers (400 to 599) fail with HttpFailure.
struct ServiceRequest {
    std::string url;
    std::string user_agent;
    std::vector<std::string> headers; // "Name: value"
    // Whole request for fetch_text and post_body; connecting for fetch_to_file.
    double time_out_seconds = 10;
    // Looked at every 100 ms at the latest, also while no data arrives; true ends
    // the request at once.
    std::function<bool()> cancelled;
};

// Thrown when `cancelled` said true.
class FetchCancelled : public HttpFailure {
public:
    FetchCancelled()
        : HttpFailure("Cancelled") {}
};

// Thrown when the service redirected to an address that is not https; the
// text names that address.
class RedirectRefused : public HttpFailure {
public:
    explicit RedirectRefused(std::string target)
        : HttpFailure("Redirected to an address that is not https: " + target)
        , _target(std::move(target)) {}
    const std::string &target() const { return _target; }

private:
    std::string _target;
};

// GET: the whole body, at most max_bytes of it (more fails). Blocks the calling
// thread. Throws HttpFailure or FetchCancelled.
std::string fetch_text(const ServiceRequest &request, std::size_t max_bytes = 1024 * 1024);

// POST of `body` (sent as it is, Content-Type from request.headers); the answer
// is read and dropped. Throws HttpFailure or FetchCancelled.
void post_body(const ServiceRequest &request, const std::string &body);

// Streamed GET into `file_path`, which is written from its start. After the
// final answer's headers, and after each written block of at most 8192 bytes,
// `cancelled` is looked at first, then on_progress gets the bytes written so far
// and the announced length (-1 without one). Succeeds only when the body ended
// normally and, with a length announced, exactly that many bytes arrived. No
// byte for `stall_seconds`, or under 100 bytes a second for that long, fails. Throws HttpFailure,
// FetchCancelled, or DiskFailure / std::runtime_error for the file.
void fetch_to_file(const ServiceRequest &request, const std::string &file_path, double stall_seconds,
                   const std::function<void(std::int64_t written, std::int64_t announced)> &on_progress);

} // namespace orvane
