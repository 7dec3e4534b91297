#pragma once

// The one reader both files go through, and its parts.

#include <cstddef>
#include <string_view>
#include <vector>

#include "orvane/state/persistence.h"

namespace orvane::persistence_internal {

// Bytes past the end of a text that parse_file_text may read (never as text).
constexpr std::size_t PARSE_PADDING = 64;

// Where one element of a top-level array lies in the parsed text, from its
// first byte to its last, and whether those bytes are exactly what a save
// writes for the record it reads as (history_record_text).
struct ElementSpan {
    std::size_t offset = 0;
    std::size_t size = 0;
    bool saved_form = false;
};

// Parses a file's text: nested at most JSON_NESTING_LIMIT levels, integers
// beyond 64 bits kept as big numbers (persistence.h). The text is followed by
// PARSE_PADDING readable bytes. Throws std::exception, its what() the reason.
// `spans`, when given, gets one entry per element of a top-level array of
// objects, or none where the reader does not tell (another top level, or a
// reader that cannot).
Json parse_file_text(const char *data, std::size_t size, std::vector<ElementSpan> *spans);

// The JSON library's own reader under the same rules: the reference that
// parse_file_text agrees with, value for value and failure for failure.
Json parse_file_text_with_library(const char *data, std::size_t size);

// Whether text is exactly history_record_text of the record it reads as.
// Decided from the bytes alone; a record holding anything but strings,
// integers, booleans and nulls is never taken for one (its text is made).
bool is_saved_record_text(std::string_view text);

} // namespace orvane::persistence_internal
