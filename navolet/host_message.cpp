/*
 * Turns the bytes a browser sends into a decision, and a result into the reply frame. The input
 * passes through the length prefix, the read bound, the body checks and the "url" member in that
 * order, and the first step that fails names the failure and ends the plan. The steps share no
 * state and do no I/O, so each can be called on its own or chained by plan_host_input. A message
 * without a link is not a failure here: it comes back with has_link false, for the caller to
 * judge.
 */
#include "navolet/host_message.h"

#include "common/json_depth.h"
#include "common/json_truth.h"

#include <cstring>

namespace navolet {

const char *failure_name(HostFailure failure) {
    switch (failure) {
    case HostFailure::invalid_length_prefix:
        return "invalid length prefix";
    case HostFailure::invalid_length:
        return "invalid length";
    case HostFailure::invalid_utf8:
        return "invalid UTF-8";
    case HostFailure::invalid_json:
        return "invalid JSON";
    case HostFailure::too_deeply_nested:
        return "message too deeply nested";
    case HostFailure::not_an_object:
        return "message not an object";
    case HostFailure::no_link:
        return "message has no URL";
    case HostFailure::link_not_a_string:
        return "link not a string";
    case HostFailure::link_holds_nul:
        return "link holds a NUL character";
    case HostFailure::invalid_credentials:
        return "invalid credentials";
    case HostFailure::link_too_long:
        return "link too long";
    case HostFailure::request_too_long:
        return "request too long";
    case HostFailure::main_application_not_found:
        return "main application not found";
    case HostFailure::process_start_failed:
        return "process start failed";
    case HostFailure::main_application_not_listening:
        return "main application not listening";
    case HostFailure::main_application_not_started:
        return "main application did not start";
    case HostFailure::main_application_ended:
        return "main application ended without the link";
    case HostFailure::not_acknowledged:
        return "link not acknowledged";
    case HostFailure::running_but_not_answering:
        // The port is spelled out in the text below, so a change of APP_PORT stops the build until
        // the text is changed too.
        static_assert(orvane::APP_PORT == 61111);
        return "Orvane is already running but does not answer on 127.0.0.1:61111";
    case HostFailure::out_of_memory:
        return "out of memory";
    case HostFailure::unexpected:
        break;
    }
    return "unexpected failure";
}

std::string reply_frame(std::optional<HostFailure> failure) {
    // The name goes in without escaping, so no text in failure_name may hold a quote, a backslash
    // or a control character; the reply would no longer be valid JSON.
    const std::string body =
        failure ? std::string("{\"delivered\": false, \"error\": \"") + failure_name(*failure) + "\"}"
                : std::string("{\"delivered\": true}");
    // Counts the body alone, not these four bytes: the success reply has 19 characters and makes a
    // frame of 23 bytes.
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame(4, '\0');
    std::memcpy(frame.data(), &length, 4);
    return frame + body;
}

std::optional<std::int32_t> decode_length(std::string_view prefix) {
    if (prefix.size() != 4) return std::nullopt;
    std::int32_t length;
    std::memcpy(&length, prefix.data(), 4);
    return length;
}

std::optional<std::size_t> body_read_limit(std::int32_t length) {
    // The extra byte makes an oversized input visible: a read that returns 1048577 bytes is then
    // refused by body_fits, while 1048576 still passes.
    if (length == -1) return std::size_t(MAX_MESSAGE_BYTES) + 1;
    if (length < -1 || length > MAX_MESSAGE_BYTES) return std::nullopt;
    return std::size_t(length);
}

bool body_fits(std::int32_t length, std::size_t bytes_read) {
    return length != -1 || bytes_read <= std::size_t(MAX_MESSAGE_BYTES);
}

bool is_strict_utf8(std::string_view bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        char32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false; // continuation byte, C0/C1 overlong lead, or above U+10FFFF
        }
        // The lead byte is counted in end - p, so a three-byte form with extra = 2 needs at least
        // 3 bytes left; a sequence cut off by the end is refused before p[i] could read past it.
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Refuses values that a shorter form could hold: E0 9F BF decodes to 0x7FF, below 0x800.
        // Two-byte forms need no such test because leads start at C2, which gives at least 0x80.
        // F4 90 80 80 gives 0x110000, past the upper bound.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        p += extra + 1;
    }
    return true;
}

ParsedBody parse_body(std::string_view body) {
    ParsedBody out;
    if (!is_strict_utf8(body)) {
        out.failure = HostFailure::invalid_utf8;
        return out;
    }
    // The parser would skip a byte-order mark; as text it is a character
    // before the value, so it makes the message invalid.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") {
        out.failure = HostFailure::invalid_json;
        return out;
    }
    // The parser takes a NUL byte for the end of the input and would ignore
    // what follows; JSON text never holds one.
    if (body.find('\0') != std::string_view::npos) {
        out.failure = HostFailure::invalid_json;
        return out;
    }
    // Values are copied and destroyed by recursion: a deeper text would
    // overflow the stack long before it could be a link message.
    if (!orvane::json_nesting_within(body, orvane::HANDOFF_MAX_DEPTH)) {
        out.failure = HostFailure::too_deeply_nested;
        return out;
    }
    out.value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (out.value.is_discarded()) {
        // A discarded value is swapped for null, so the caller gets an ordinary JSON value beside
        // the failure.
        out.value = nullptr;
        out.failure = HostFailure::invalid_json;
    }
    return out;
}

TakenLink take_link(const nlohmann::json &message) {
    TakenLink out;
    if (!message.is_object()) {
        out.failure = HostFailure::not_an_object;
        return out;
    }
    const auto it = message.find("url");
    if (it == message.end() || !orvane::json_truth_value(*it)) return out;
    out.has_link = true;
    // A true value of another type, such as 5, leaves has_link set and link empty, so both flags
    // must be read before link is used.
    out.link_is_string = it->is_string();
    if (out.link_is_string) out.link = it->get<std::string>();
    return out;
}

HostPlan plan_host_input(std::string_view input) {
    HostPlan plan;
    if (input.empty()) {
        plan.empty_input = true;
        return plan;
    }
    // An input shorter than four bytes gives a shorter view here, which decode_length refuses;
    // past this check, offset 4 is within the input or at its end.
    plan.length = decode_length(input.substr(0, 4));
    if (!plan.length) {
        plan.failure = HostFailure::invalid_length_prefix;
        return plan;
    }
    const auto limit = body_read_limit(*plan.length);
    if (!limit) {
        plan.failure = HostFailure::invalid_length;
        return plan;
    }
    // The view stops at the end of the input: with a length of 10 and 6 bytes present, those 6 are
    // parsed as they are. Bytes beyond the announced length are ignored. A length of 0 gives an
    // empty body, which ends as invalid JSON.
    const std::string_view body = input.substr(4, *limit);
    if (!body_fits(*plan.length, body.size())) {
        plan.failure = HostFailure::invalid_length;
        return plan;
    }
    ParsedBody parsed = parse_body(body);
    // Must come before take_link: a failed parse leaves a null value, which would be reported as
    // not an object and hide the real cause.
    if (parsed.failure) {
        plan.failure = parsed.failure;
        return plan;
    }
    TakenLink taken = take_link(parsed.value);
    plan.failure = taken.failure;
    plan.has_link = taken.has_link;
    plan.link_is_string = taken.link_is_string;
    plan.link = std::move(taken.link);
    return plan;
}

} // namespace navolet
