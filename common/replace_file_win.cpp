/*
 * Replaces a file with one MoveFileExW call; without MOVEFILE_COPY_ALLOWED, a move to another
 * volume fails.
 */
#include "common/replace_file.h"

#include <windows.h>

#include "common/app_paths.h"

namespace orvane {

bool replace_file(const std::string &from, const std::string &to) {
    return MoveFileExW(path_from_utf8(from).c_str(), path_from_utf8(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

} // namespace orvane
