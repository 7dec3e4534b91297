#include "orvane/state/json_read.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#if ORVANE_HAVE_MALLOPT
#include <malloc.h>
#endif

// A history is an array of flat records: those are read here, fast and on a
// few threads, and checked for their saved form on the way. Anything else, and
// every text that fails here, goes to the library's reader, which then gives
// the value or the failure (with its own words) as it always did. Where the two
// readers could differ (\u escapes, fractions, exponents) a token goes to the
// library too.

namespace orvane::persistence_internal {
namespace {

static_assert(PARSE_PADDING >= simdjson::SIMDJSON_PADDING);

namespace od = simdjson::ondemand;

// Thrown when the fast reader leaves a text to the library.
struct NotHere {};

void check(simdjson::error_code error) {
    if (error) throw NotHere();
}

template <class T> T value_of(simdjson::simdjson_result<T> result) {
    T value;
    check(std::move(result).get(value));
    return value;
}

bool is_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// The library on one token: the same value, or the same refusal. The library
// ends its input at a NUL byte, which a whole text read by it would not survive
// past a token; the token goes back to it whole then.
Json token_by_library(std::string_view token) {
    if (token.find('\0') != std::string_view::npos) throw NotHere();
    try {
        return parse_file_text_with_library(token.data(), token.size());
    } catch (const std::exception &) {
        throw NotHere();
    }
}

Json number(std::string_view token) {
    token = trim_end(token);
    const char *begin = token.data(), *end = begin + token.size();
    if (token.find_first_of(".eE") != std::string_view::npos) return token_by_library(token);
    // This reader takes a number's token unchecked: only JSON's integers here.
    const char *digits = begin != end && *begin == '-' ? begin + 1 : begin;
    if (digits == end || (*digits == '0' && end - digits > 1) ||
        !std::all_of(digits, end, [](char c) { return c >= '0' && c <= '9'; }))
        throw NotHere();
    // As the library: unsigned when not negative, else signed; beyond 64
    // bits kept as digits.
    if (*begin != '-') {
        std::uint64_t u = 0;
        const auto [at, ec] = std::from_chars(begin, end, u);
        if (ec == std::errc() && at == end) return Json(u);
    } else {
        std::int64_t i = 0;
        const auto [at, ec] = std::from_chars(begin, end, i);
        if (ec == std::errc() && at == end) return Json(i);
    }
    return Json(big_number_mark() + std::string(token));
}

bool has_unicode_escape(std::string_view raw) {
    for (std::size_t at = raw.find('\\'); at != std::string_view::npos; at = raw.find('\\', at + 2))
        if (at + 1 < raw.size() && raw[at + 1] == 'u') return true;
    return false;
}

// A key's text as written, quotes included.
std::string_view key_token(od::field &field) {
    const char *open = field.key().raw() - 1;
    const char *p = open + 1;
    while (*p != '"')
        p += *p == '\\' ? 2 : 1;
    return {open, std::size_t(p + 1 - open)};
}

Json build(od::value value, std::size_t depth);

Json build_object(od::object object, std::size_t depth) {
    if (depth > JSON_NESTING_LIMIT) throw NotHere();
    Json out = Json::object();
    auto &members = out.get_ref<Json::object_t &>();
    members.reserve(value_of(object.count_fields()));
    for (auto item : object) {
        od::field field = value_of(std::move(item));
        std::string key;
        if (const std::string_view raw = key_token(field); raw.find('\\') != std::string_view::npos)
            key = token_by_library(raw).get<std::string>();
        else
            key = std::string(value_of(field.unescaped_key()));
        Json member = build(field.value(), depth + 1);
        // As the library: a repeated name keeps its first place, the last value.
        const auto same =
            std::find_if(members.begin(), members.end(), [&key](const auto &m) { return m.first == key; });
        if (same != members.end())
            same->second = std::move(member);
        else
            members.emplace_back(std::move(key), std::move(member));
    }
    return out;
}

Json build(od::value value, std::size_t depth) {
    switch (value_of(value.type())) {
    case od::json_type::object:
        return build_object(value_of(value.get_object()), depth);
    case od::json_type::array: {
        if (depth > JSON_NESTING_LIMIT) throw NotHere();
        Json out = Json::array();
        for (auto element : value_of(value.get_array()))
            out.push_back(build(value_of(std::move(element)), depth + 1));
        return out;
    }
    case od::json_type::string: {
        const std::string_view raw = value.raw_json_token();
        if (has_unicode_escape(raw)) return token_by_library(raw);
        return Json(std::string(value_of(value.get_string())));
    }
    case od::json_type::number:
        return number(value.raw_json_token());
    case od::json_type::boolean:
        return Json(value_of(value.get_bool()));
    case od::json_type::null:
        if (!value_of(value.is_null())) throw NotHere();
        return Json();
    }
    throw NotHere();
}

constexpr std::size_t RECORDS_PER_THREAD = 5000;
constexpr unsigned MAX_THREADS = 8;

// The helpers' heaps grow by what each allocation needs: a page at a time,
// one mprotect call each under the process's one memory lock, twenty thousand
// of them for 100,000 records, which cost more than the reading. Grown in
// larger steps meanwhile (the library's documented default afterwards).
class LargeHeapSteps {
public:
#if ORVANE_HAVE_MALLOPT
    LargeHeapSteps() {
        mallopt(M_TOP_PAD, 16 << 20);
    }
    ~LargeHeapSteps() {
        mallopt(M_TOP_PAD, 128 << 10);
    }
#endif
};

// The records' spans first, in one pass that only finds where each ends; then
// each record read on its own, by a few threads side by side.
std::optional<Json> read_records(const char *data, std::size_t size, std::vector<ElementSpan> *spans) {
    std::size_t start = 0;
    if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) start = 3; // as the library: one mark skipped
    od::parser outer;
    std::vector<std::string_view> records;
    const char *closing = nullptr;
    try {
        od::document document =
            value_of(outer.iterate(data + start, size - start, size - start + PARSE_PADDING));
        if (value_of(document.type()) != od::json_type::array) return std::nullopt;
        od::array array = value_of(document.get_array());
        for (auto element : array) {
            od::value value = value_of(std::move(element));
            if (value_of(value.type()) != od::json_type::object) return std::nullopt;
            // From the brace to the next token.
            records.push_back(value_of(value_of(value.get_object()).raw_json()));
        }
        if (!records.empty()) closing = records.back().data() + records.back().size();
    } catch (const NotHere &) {
        return std::nullopt;
    }
    // Nothing but blanks after the list (this version's reader does not look).
    const char *p = closing ? closing : data + start;
    const char *const end = data + size;
    if (!closing) {
        while (p < end && is_space(*p))
            ++p;
        if (p == end || *p++ != '[') return std::nullopt;
        while (p < end && is_space(*p))
            ++p;
    }
    if (p == end || *p++ != ']') return std::nullopt;
    while (p < end && is_space(*p))
        ++p;
    if (p != end) return std::nullopt;

    const std::size_t n = records.size();
    Json list = Json::array();
    auto &elements = list.get_ref<Json::array_t &>();
    elements.resize(n);
    std::vector<ElementSpan> found(n);
    std::vector<char> failed(n, 0);
    const unsigned threads = unsigned(std::clamp<std::size_t>(
        n / RECORDS_PER_THREAD, 1, std::min(MAX_THREADS, std::max(1u, std::thread::hardware_concurrency()))));
    const auto read_some = [&](std::size_t first, std::size_t last) {
        od::parser parser;
        for (std::size_t i = first; i < last; ++i) {
            const std::string_view text = trim_end(records[i]);
            try {
                od::document document = value_of(
                    parser.iterate(text.data(), text.size(), std::size_t(end - text.data()) + PARSE_PADDING));
                elements[i] = build_object(value_of(document.get_object()), 2);
            } catch (...) { // NotHere, or no memory: the library then tries, alone
                failed[i] = 1;
                return;
            }
            found[i] = {std::size_t(text.data() - data), text.size(), is_saved_record_text(text)};
        }
    };
    if (threads <= 1) {
        read_some(0, n);
    } else {
        [[maybe_unused]] const LargeHeapSteps steps;
        std::vector<std::thread> helpers;
        for (unsigned t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back(read_some, n * t / threads, n * (t + 1) / threads);
            } catch (const std::system_error &) { // no thread to be had: this one reads the part
                read_some(n * t / threads, n * (t + 1) / threads);
            }
        }
        read_some(0, n / threads);
        for (std::thread &helper : helpers)
            helper.join();
    }
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return std::nullopt;
    if (spans) *spans = std::move(found);
    return list;
}

} // namespace

Json parse_file_text(const char *data, std::size_t size, std::vector<ElementSpan> *spans) {
    if (spans) spans->clear();
    if (std::optional<Json> records = read_records(data, size, spans)) return std::move(*records);
    return parse_file_text_with_library(data, size);
}

} // namespace orvane::persistence_internal
