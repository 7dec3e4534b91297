/*
 * Makes a uniquely named folder for a download, and answers each hold request with ENOSYS, so
 * release has nothing to close.
 */
#include "orvane/video/staging_folder.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/app_paths.h"

namespace orvane {

std::string make_private_folder(const std::string &parent) {
    const std::filesystem::path folder = path_from_utf8(parent);
    std::error_code ec;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::create_directory(folder, ec);
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        std::string name = "v"; // built in two steps: GCC 12 warns on "v" + to_string() by mistake
        name += std::to_string(stamp + attempt);
        const std::filesystem::path candidate = folder / name;
        // True only when this call made the folder; a taken name gives false, and the next attempt
        // moves on, from v5000 to v5001 if the clock stands still.
        if (std::filesystem::create_directory(candidate, ec)) return utf8_from_path(candidate);
    }
    errno = ec ? ec.value() : EEXIST;
    return {};
}

int hold_folder(const std::string &) {
    errno = ENOSYS;
    return -1;
}

void release_folder(int) {}

} // namespace orvane
