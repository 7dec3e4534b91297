#pragma once

#include <optional>
#include <string>

namespace orvane {

// Whether `domain` (lower case, without a leading dot) is a public suffix, a
// name under which anyone may register ("co.uk", "github.io"), by the public
// suffix list; nullopt on a build that carries no list. Any thread.
std::optional<bool> is_public_suffix(const std::string &domain);

} // namespace orvane
