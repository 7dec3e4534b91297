#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/handoff.h"

namespace navolet {

// A link message is a few hundred bytes; anything larger is refused before
// a byte of it is read.
inline constexpr std::int32_t MAX_MESSAGE_BYTES = 1 << 20;

// The kinds of failure a run can end with; only their names reach the log.
enum class HostFailure {
    invalid_length_prefix,
    invalid_length,
    invalid_utf8,
    invalid_json,
    too_deeply_nested,
    not_an_object,
    no_link,
    link_not_a_string,
    link_holds_nul,
    invalid_credentials,
    link_too_long,
    request_too_long,
    main_application_not_found,
    process_start_failed,
    main_application_not_listening,
    main_application_not_started,
    main_application_ended,
    not_acknowledged,
    running_but_not_answering,
    out_of_memory,
    unexpected,
};

// The short name logged after "An error occurred: " and sent in the reply.
const char *failure_name(HostFailure failure);

// The one reply frame to the browser: the 4-byte length in native byte order,
// then {"delivered": true} or {"delivered": false, "error": "<name>"}.
std::string reply_frame(std::optional<HostFailure> failure);

// The length prefix from the bytes read before the body: exactly four bytes
// in native byte order, else nullopt (invalid length prefix).
std::optional<std::int32_t> decode_length(std::string_view prefix);

// How many body bytes to read for a length: nullopt for a length below -1 or
// above MAX_MESSAGE_BYTES. -1 reads to the end of input, bounded the same way
// (one byte more than the bound is read, so that a longer input can be told).
std::optional<std::size_t> body_read_limit(std::int32_t length);

// Whether a -1 body read of this size stays within the bound.
bool body_fits(std::int32_t length, std::size_t bytes_read);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_strict_utf8(std::string_view bytes);

struct ParsedBody {
    std::optional<HostFailure> failure;
    nlohmann::json value;
};
// Strict UTF-8, then one JSON value with white space around it and nothing
// else (a byte-order mark is not white space), nested no deeper than a
// hand-off message may be.
ParsedBody parse_body(std::string_view body);

struct TakenLink {
    std::optional<HostFailure> failure; // the message is not an object
    bool has_link = false;
    bool link_is_string = false;
    std::string link; // when has_link and link_is_string
};
// The member "url" by its truth value: missing, null, false, zero, "", [] and
// {} mean no link. Only a string is taken; of any other value only its truth.
TakenLink take_link(const nlohmann::json &message);

// Everything a run decides from one complete standard input, without any I/O:
// what main() does step by step, in one call (for fuzzing and tests).
struct HostPlan {
    bool empty_input = false;
    std::optional<std::int32_t> length;
    std::optional<HostFailure> failure;
    bool has_link = false;
    bool link_is_string = false;
    std::string link;
};
HostPlan plan_host_input(std::string_view input);

} // namespace navolet
