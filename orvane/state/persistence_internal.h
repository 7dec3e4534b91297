#pragma once

// The reading and writing of a JSON file that the settings and the history share.

#include <QString>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/state/json_read.h"
#include "orvane/state/persistence.h"

namespace orvane::persistence_internal {

// The file's bytes, given as pieces written in turn: a long history's text is
// never held whole.
using Pieces = std::function<bool(const std::function<bool(std::string_view)> &write)>;

// A save is synced to the disk before it replaces the file, unless Sync::none:
// then it replaces the file at once and the system writes it back in its time.
// Either way the file is replaced whole, by a rename.
enum class Sync { before_rename, none };
bool write_atomically(const QString &path, std::size_t size, const Pieces &pieces, QString *error,
                      Sync sync = Sync::before_rename);
bool write_atomically(const QString &path, const std::string &bytes, QString *error);

struct ReadFailure {
    std::string error;
    bool worth_keeping = false; // a regular file with bytes in it
    bool too_large = false;
};

// A file's bytes as read, then the padding the reader may look at.
struct FileBytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view text(std::size_t offset, std::size_t size) const { return {data.get() + offset, size}; }
};

// What a read leaves beside the value, for the history's record texts.
struct FileText {
    std::shared_ptr<const FileBytes> bytes;
    std::vector<ElementSpan> spans; // see parse_file_text
};

std::optional<Json> read_json_file(const QString &path, ReadFailure *failure, FileText *text = nullptr);
std::string kept_note(const QString &path, const ReadFailure &failure);

} // namespace orvane::persistence_internal
