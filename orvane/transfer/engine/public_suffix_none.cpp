#include "orvane/transfer/engine/public_suffix.h"

namespace orvane {

// This build has no list (the Windows dependency bundle lacks libpsl): callers
// keep domain cookies to the link's own host instead.
std::optional<bool> is_public_suffix(const std::string &) {
    return std::nullopt;
}

} // namespace orvane
