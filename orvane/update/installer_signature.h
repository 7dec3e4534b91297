#pragma once

#include <string>

namespace orvane {

// Checks that `signature_base64` is the Ed25519 signature of the whole file at
// `file_path` under `public_key_base64` (the key's 32 raw bytes in base64).
// Returns the empty text when it is, else why not (for the failure box).
std::string verify_installer_signature(const std::string &file_path, const std::string &signature_base64,
                                       const std::string &public_key_base64);

} // namespace orvane
