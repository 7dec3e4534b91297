#include "orvane/state/json_read.h"

#include <stdexcept>
#include <string>

namespace orvane::persistence_internal {
namespace {

// Deeper input is unreadable: the writer and the library's recursion would
// otherwise turn a hostile file into a crash or a save of hundreds of megabytes.
constexpr std::size_t MAX_NESTING = JSON_NESTING_LIMIT;

struct TooDeep : std::runtime_error {
    TooDeep()
        : std::runtime_error("nested deeper than " + std::to_string(MAX_NESTING) + " levels") {}
};

// The library's own tree builder, with a nesting limit, and integers beyond 64 bits
// kept as their digits (the library would hold them as doubles and write "1e+26").
class BoundedParser : public nlohmann::detail::json_sax_dom_parser<Json> {
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;
    std::size_t _depth = 0;

public:
    using Base::Base;
    bool start_object(std::size_t n) {
        if (++_depth > MAX_NESTING) throw TooDeep();
        return Base::start_object(n);
    }
    bool end_object() {
        --_depth;
        return Base::end_object();
    }
    bool start_array(std::size_t n) {
        if (++_depth > MAX_NESTING) throw TooDeep();
        return Base::start_array(n);
    }
    bool end_array() {
        --_depth;
        return Base::end_array();
    }
    bool number_float(Json::number_float_t value, const std::string &text) {
        if (text.find_first_of(".eE") != std::string::npos) return Base::number_float(value, text);
        std::string kept = big_number_mark() + text;
        return Base::string(kept);
    }
};

} // namespace

Json parse_file_text_with_library(const char *data, std::size_t size) {
    Json value;
    BoundedParser parser(value);
    Json::sax_parse(data, data + size, &parser);
    return value;
}

} // namespace orvane::persistence_internal
