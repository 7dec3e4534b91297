#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Pure functions, safe on any thread; a link that cannot be parsed gives
// false (or, for clean_video_url, the input unchanged).
bool is_video_url(std::string_view link);
bool is_clipboard_worthy(std::string_view text);
std::string clean_video_url(std::string_view link);

} // namespace orvane
