#pragma once

// The system's part of curl_setup.h: curl_setup_posix.cpp, curl_setup_win.cpp.
namespace orvane {

// Before curl_global_init: the TLS backend of a libcurl built with several.
void choose_tls_backend();

} // namespace orvane
