#pragma once

typedef void CURL;

namespace orvane {

// libcurl's global set-up, once per process, before its first handle: the
// TLS backend is chosen first (curl_setup_win.cpp). Any thread; main() calls
// it before any other thread starts, the request classes again on their own.
void init_curl_once();

// Whom a handle trusts for TLS: the CA file named by CURL_CA_BUNDLE when it is
// set (that file only), else the system's certificates. The peer and host-name
// checks are the callers' and are never turned off here.
void apply_tls_trust(CURL *curl);

} // namespace orvane
