#include <cstdlib>
#include <curl/curl.h>

#include "orvane/transfer/engine/curl_setup.h"
#include "orvane/transfer/engine/curl_setup_platform.h"

namespace orvane {

// OpenSSL, not Schannel: curl's Schannel code compares host names only (a
// certificate for an IP address never matches) and takes no CA file the way
// the rest of the program gives one, while OpenSSL checks names and addresses
// alike and reads the Windows certificate store through CURLSSLOPT_NATIVE_CA.
void choose_tls_backend() {
    curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
}

// No CA file ships with the program: the Windows store decides, unless
// CURL_CA_BUNDLE names a file to trust instead (as on Linux).
void apply_tls_trust(CURL *curl) {
    if (const char *ca = std::getenv("CURL_CA_BUNDLE"); ca && *ca)
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    else
        curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

} // namespace orvane
