#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/handoff.h"

namespace orvane {

struct HandoffRequest {
    std::string url; // exactly as received
    bool video = false;
    HandoffCredentials credentials; // what the browser's request carried
};

// One received hand-off message (what a single read returned): strict UTF-8,
// one JSON value with white space allowed around it, no byte-order mark, an
// object whose "url" is a string without NUL, nested no deeper than
// HANDOFF_MAX_DEPTH, with well-formed credentials when it has any. Nothing for
// anything else. "video" is read by truth value; a video-service link takes
// the video road whatever it says. Pure; any thread; never throws.
std::optional<HandoffRequest> parse_handoff_message(std::string_view bytes);

} // namespace orvane
