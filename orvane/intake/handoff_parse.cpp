#include "orvane/intake/handoff_parse.h"

#include <nlohmann/json.hpp>

#include "common/json_depth.h"
#include "common/json_truth.h"
#include "orvane/intake/links/link_predicates.h"

namespace orvane {

std::optional<HandoffRequest> parse_handoff_message(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    // The reader would skip a byte-order mark; the format has none.
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // The reader takes a NUL byte for the end of the input and would ignore
    // what follows; JSON text never holds one.
    if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
    // Values are copied and destroyed by recursion; a message is shallow.
    if (!json_nesting_within(bytes, HANDOFF_MAX_DEPTH)) return std::nullopt;
    // The reader checks UTF-8 inside strings (overlong forms, surrogates and
    // cut sequences included), and any other non-ASCII byte is a syntax error.
    const nlohmann::json value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    const auto url = value.find("url");
    if (url == value.end() || !url->is_string()) return std::nullopt;
    HandoffRequest request;
    request.url = url->get<std::string>();
    // "\u0000" in the text: no request can carry it.
    if (link_holds_nul(request.url)) return std::nullopt;
    // A link never travels without the credentials it came with.
    auto credentials = read_handoff_credentials(value);
    if (!credentials) return std::nullopt;
    request.credentials = std::move(*credentials);
    const auto video = value.find("video");
    request.video = (video != value.end() && json_truth_value(*video)) || is_video_url(request.url);
    return request;
}

} // namespace orvane
