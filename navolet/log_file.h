#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace navolet {

// Appends `line` to the plain file `path`, made when missing and emptied
// first when larger than `max_bytes`. Anything but a plain file (a link, a
// pipe, a device) is left alone; failures are silent.
void append_log_line(const std::filesystem::path &path, const std::string &line, std::uintmax_t max_bytes);

} // namespace navolet
