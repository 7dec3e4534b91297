#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

namespace orvane {

// The truth value of a JSON value as both programs judge "url" and "video":
// null, false, 0, "", [] and {} are false; every other value is true.
inline bool json_truth_value(const nlohmann::json &v) {
    switch (v.type()) {
    case nlohmann::json::value_t::boolean:
        return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
        return v.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
        return v.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
        return v.get<double>() != 0.0;
    // empty() is false for every string: ask the string itself.
    case nlohmann::json::value_t::string:
        return !v.get_ref<const std::string &>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
        return !v.empty();
    default: // null, and the parser's discarded value
        return false;
    }
}

} // namespace orvane
