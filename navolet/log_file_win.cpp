#include "navolet/log_file.h"

#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace navolet {

void append_log_line(const fs::path &path, const std::string &line, std::uintmax_t max_bytes) {
    // A link or anything but a plain file is left alone.
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(path, ec).type();
    if (type != fs::file_type::regular && type != fs::file_type::not_found) return;
    const std::uintmax_t size = fs::file_size(path, ec);
    const bool empty_first = !ec && size > max_bytes;
    // Binary: the line end is CR LF on every system, never translated.
    std::ofstream out(path, std::ios::binary | (empty_first ? std::ios::trunc : std::ios::app));
    if (out) out << line;
}

} // namespace navolet
