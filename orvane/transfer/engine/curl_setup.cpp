/*
 * Guards libcurl's global set-up with a once flag: callers arriving together wait until the first
 * has finished it.
 */
#include "orvane/transfer/engine/curl_setup.h"

#include <curl/curl.h>
#include <mutex>

#include "orvane/transfer/engine/curl_setup_platform.h"

namespace orvane {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        choose_tls_backend();
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

} // namespace orvane
