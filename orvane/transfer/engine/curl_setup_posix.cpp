#include <cstdlib>
#include <curl/curl.h>

#include "orvane/transfer/engine/curl_setup.h"
#include "orvane/transfer/engine/curl_setup_platform.h"

namespace orvane {

// The distribution's libcurl has one backend, checking against the
// distribution's CA file.
void choose_tls_backend() {}

void apply_tls_trust(CURL *curl) {
    if (const char *ca = std::getenv("CURL_CA_BUNDLE"); ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
}

} // namespace orvane
