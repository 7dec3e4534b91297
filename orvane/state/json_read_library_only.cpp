#include "orvane/state/json_read.h"

// Where no faster reader is at hand, the library reads every file alone.

namespace orvane::persistence_internal {

Json parse_file_text(const char *data, std::size_t size, std::vector<ElementSpan> *spans) {
    if (spans) spans->clear();
    Json value = parse_file_text_with_library(data, size);
    // Records are read once and kept for the run: no room to grow.
    if (value.is_array())
        for (Json &element : value)
            if (element.is_object()) element.get_ref<Json::object_t &>().shrink_to_fit();
    return value;
}

} // namespace orvane::persistence_internal
