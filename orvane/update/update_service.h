#pragma once

#include <QString>

namespace orvane {

// The vendor's service as this build was configured (CMake options
// ORVANE_SERVICE_URL and ORVANE_UPDATE_PUBLIC_KEY).

// Base URL of both endpoints, without a trailing slash. The default lies under
// ".invalid", which never resolves: such a build sends nothing anywhere.
QString service_base_url();
// Base64 of the distributor's Ed25519 public key (32 raw bytes); empty when the
// build has none, and then installers are started without a signature check.
QString update_public_key();

QString update_check_url(const QString &base_url);
// False for hosts under ".invalid" (the unconfigured default): such a request is
// not even looked up.
bool is_service_address(const QString &url);
QString usage_ping_url(const QString &base_url);

} // namespace orvane
