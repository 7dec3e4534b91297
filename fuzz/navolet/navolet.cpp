// Any bytes as the browser's standard input to Navolet: the length prefix,
// the body and the "url" rule, decided as a run decides them. A link taken
// must reach Orvane's listener whole through the hand-off message.
#include "navolet/host_message.h"

#include "common/handoff.h"
#include "common/json_depth.h"
#include "orvane/intake/handoff_parse.h"

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const navolet::HostPlan plan = navolet::plan_host_input(input);

    FUZZ_CHECK(plan.empty_input == input.empty());
    if (plan.empty_input) return 0;
    if (input.size() < 4) FUZZ_CHECK(plan.failure == navolet::HostFailure::invalid_length_prefix);
    // One reply frame for every message: its length, then that much JSON.
    const std::string reply = navolet::reply_frame(plan.failure);
    std::uint32_t reply_length = 0;
    std::memcpy(&reply_length, reply.data(), 4);
    FUZZ_CHECK(reply_length + 4 == reply.size());
    FUZZ_CHECK(nlohmann::json::parse(reply.substr(4), nullptr, false).is_object());
    if (plan.failure) {
        FUZZ_CHECK(!plan.has_link);
        return 0;
    }

    FUZZ_CHECK(plan.length.has_value());
    std::int32_t length = 0;
    std::memcpy(&length, input.data(), 4);
    FUZZ_CHECK(*plan.length == length && length >= -1 && length <= navolet::MAX_MESSAGE_BYTES);
    // What was taken as the body: at most the announced length, UTF-8 JSON
    // text, which never holds a NUL byte.
    const std::string_view body = length < 0 ? input.substr(4) : input.substr(4, std::size_t(length));
    FUZZ_CHECK(body.find('\0') == std::string_view::npos);

    FUZZ_CHECK(orvane::json_nesting_within(body, orvane::HANDOFF_MAX_DEPTH));

    if (!plan.has_link || !plan.link_is_string) return 0;
    const std::string &link = plan.link;
    if (orvane::link_holds_nul(link)) {
        FUZZ_CHECK(!orvane::parse_handoff_message(orvane::handoff_message(link)));
        return 0;
    }
    const auto received = orvane::parse_handoff_message(orvane::handoff_message(link));
    FUZZ_CHECK(received && received->url == link);
    return 0;
}
