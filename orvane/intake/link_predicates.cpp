// Placeholder until the predicates land.
#include "orvane/intake/link_predicates.h"

namespace orvane {
bool is_video_url(std::string_view) { return false; }
bool is_clipboard_worthy(std::string_view) { return false; }
std::string clean_video_url(std::string_view link) { return std::string(link); }
} // namespace orvane
