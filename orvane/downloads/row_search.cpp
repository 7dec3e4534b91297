/*
 * Folds each record's name and link into one buffer and keeps a span into it for each row. Changes
 * to the list add text at the buffer's end and move only spans; bytes left behind are counted in
 * _unused until _compact_if_wasteful writes the buffer anew. The update methods do nothing before
 * build() has run, and a range that does not fit the list makes them clear everything, after which
 * built() is false.
 */
#include "orvane/downloads/row_search.h"

#include <algorithm>
#include <limits>

namespace orvane {

namespace {
// The pointer leads into the record itself, so it holds only while the record is unchanged. Null
// stands for a missing field and for one that is no string.
const std::string *string_field(const Json &record, const char *key) {
    if (!record.is_object()) return nullptr;
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? &it->get_ref<const std::string &>() : nullptr;
}

// ASCII folds to lower case and nothing outside ASCII folds into it but for
// two letters (the Kelvin sign and the long s), which the full fold handles.
void append_folded(std::string &out, std::string_view text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for ASCII without the
    // cast.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
    if (!ascii) {
        out += QString::fromUtf8(text.data(), qsizetype(text.size())).toCaseFolded().toStdString();
        return;
    }
    const std::size_t at = out.size();
    out.resize(at + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = (unsigned char)text[i];
        out[at + i] = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
}
} // namespace

std::string RowSearchTexts::folded_text(const Json &record) {
    std::string text;
    const std::string *name = string_field(record, "filename");
    static const std::string no_name = "N/A"; // what the cell shows for it
    append_folded(text, name ? *name : no_name);
    text += '\0';
    if (const std::string *url = string_field(record, "url")) append_folded(text, *url);
    return text;
}

RowSearchTexts::Span RowSearchTexts::_append(const Json &record) {
    const std::string text = folded_text(record);
    // Offsets are 32-bit: a buffer past 4 GiB would need more than any list holds.
    if (_buffer.size() + text.size() > std::numeric_limits<std::uint32_t>::max()) return {};
    const Span span{std::uint32_t(_buffer.size()), std::uint32_t(text.size())};
    _buffer += text;
    return span;
}

void RowSearchTexts::build(const Json &downloads) {
    clear();
    if (!downloads.is_array()) return;
    _spans.reserve(downloads.size());
    for (const Json &record : downloads)
        _spans.push_back(_append(record));
    _built = true;
}

void RowSearchTexts::clear() {
    _built = false;
    _buffer = {};
    _spans = {};
    _unused = 0;
}

void RowSearchTexts::inserted(const Json &downloads, int first, int last) {
    if (!_built) return;
    // `first` may equal the number of spans: the new rows then go at the end.
    if (first < 0 || last < first || std::size_t(first) > _spans.size() || !downloads.is_array() ||
        std::size_t(last) >= downloads.size())
        return clear(); // not in step: built anew when next needed
    std::vector<Span> spans;
    for (int row = first; row <= last; ++row)
        spans.push_back(_append(downloads[std::size_t(row)]));
    _spans.insert(_spans.begin() + first, spans.begin(), spans.end());
}

void RowSearchTexts::removed(int first, int last) {
    if (!_built) return;
    if (first < 0 || last < first || std::size_t(last) >= _spans.size()) return clear();
    for (int row = first; row <= last; ++row)
        _unused += _spans[std::size_t(row)].length;
    _spans.erase(_spans.begin() + first, _spans.begin() + last + 1);
    _compact_if_wasteful();
}

void RowSearchTexts::changed(const Json &downloads, int first, int last) {
    if (!_built) return;
    if (first < 0 || last < first || std::size_t(last) >= _spans.size() || !downloads.is_array() ||
        std::size_t(last) >= downloads.size())
        return clear();
    for (int row = first; row <= last; ++row) {
        Span &span = _spans[std::size_t(row)];
        const std::string text = folded_text(downloads[std::size_t(row)]);
        // Without this test each status change would leave a dead copy of the same text in the
        // buffer.
        if (std::string_view(_buffer).substr(span.offset, span.length) == text) continue; // a status change
        _unused += span.length;
        span = _append(downloads[std::size_t(row)]);
    }
    _compact_if_wasteful();
}

void RowSearchTexts::_compact_if_wasteful() {
    // Rewrites only from 1 MiB of dead bytes that are also half the buffer: of 3 MiB, 1 MiB unused
    // stays, 2 MiB unused is cut to a buffer of 1 MiB.
    if (_unused < (1u << 20) || _unused < _buffer.size() / 2) return;
    std::string compact;
    compact.reserve(_buffer.size() - _unused);
    for (Span &span : _spans) {
        const std::uint32_t at = std::uint32_t(compact.size());
        compact.append(_buffer, span.offset, span.length);
        // Set only after the copy, which still needs the old offset.
        span.offset = at;
    }
    _buffer = std::move(compact);
    _unused = 0;
}

bool RowSearchTexts::holds(int row, std::string_view folded) const {
    if (row < 0 || std::size_t(row) >= _spans.size()) return false;
    const Span span = _spans[std::size_t(row)];
    return std::string_view(_buffer).substr(span.offset, span.length).find(folded) != std::string_view::npos;
}

} // namespace orvane
