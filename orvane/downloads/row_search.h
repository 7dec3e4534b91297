#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/state/persistence.h"

namespace orvane {

// What the filter searches in, kept for every record in one buffer: the
// case-folded file name (as the table shows it) and link, in UTF-8. Read
// from the records themselves each search would cost a cache miss or three
// per record, tens of milliseconds at 100,000 records; the buffer is read
// front to back. The owner keeps it in step with the list. GUI thread only.
class RowSearchTexts {
public:
    // Every record of the list, anew.
    void build(const Json &downloads);
    void clear();
    bool built() const { return _built; }
    std::size_t size() const { return _spans.size(); }

    // Rows first..last of the list are new (the list holds them already).
    void inserted(const Json &downloads, int first, int last);
    // Rows first..last left the list.
    void removed(int first, int last);
    // The records of rows first..last changed.
    void changed(const Json &downloads, int first, int last);

    // Whether the row's name or link holds the text, which is case-folded
    // UTF-8 and not empty.
    bool holds(int row, std::string_view folded) const;

    // The folded search text of a record (name, a NUL, link).
    static std::string folded_text(const Json &record);

private:
    struct Span {
        std::uint32_t offset = 0, length = 0;
    };
    Span _append(const Json &record);
    void _compact_if_wasteful();

    bool _built = false;
    std::string _buffer;
    std::vector<Span> _spans; // by row
    std::size_t _unused = 0;  // bytes of the buffer no span points at
};

} // namespace orvane
