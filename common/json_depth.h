#pragma once

#include <string_view>

namespace orvane {

// Whether no array or object in the text opens deeper than `limit`. Counts
// brackets outside strings without parsing: a stray closing bracket is a
// syntax error the parser stops at before it could go deeper, so the count up
// to there is exact. Run before a parser whose values are copied, compared or
// destroyed by recursion.
inline bool json_nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

} // namespace orvane
