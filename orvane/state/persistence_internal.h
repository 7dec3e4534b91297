#pragma once

// The reading and writing of a JSON file that the settings and the history share.

#include <QString>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/state/persistence.h"

namespace orvane::persistence_internal {

// The file's bytes, given as pieces written in turn: a long history's text is
// never held whole.
using Pieces = std::function<bool(const std::function<bool(std::string_view)> &write)>;

bool write_atomically(const QString &path, std::size_t size, const Pieces &pieces, QString *error);
bool write_atomically(const QString &path, const std::string &bytes, QString *error);

struct ReadFailure {
    std::string error;
    bool worth_keeping = false; // a regular file with bytes in it
    bool too_large = false;
};

std::optional<Json> read_json_file(const QString &path, ReadFailure *failure);
std::string kept_note(const QString &path, const ReadFailure &failure);

} // namespace orvane::persistence_internal
