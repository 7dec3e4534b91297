/*
 * Builds the random folder names and user-facing error texts that the POSIX and Windows staging
 * code share, and decides from path text alone whether a file lies directly in a download's
 * folder.
 */
#include "orvane/video/video_staging.h"

#include "common/app_paths.h"
#include "orvane/video/video_staging_internal.h"

#include <filesystem>
#include <random>
#include <system_error>

namespace orvane {

namespace staging_internal {

std::string random_name(const std::string &prefix) {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    // Both bounds are inclusive: sizeof counts 62 characters plus the terminating zero, so 63 - 2
    // gives 61, the last usable index.
    std::uniform_int_distribution<int> pick(0, int(sizeof LETTERS) - 2);
    std::string name = prefix;
    for (int i = 0; i < 6; ++i)
        name += LETTERS[pick(random)];
    return name;
}

std::runtime_error folder_error(const std::string &folder, const std::string &reason) {
    return std::runtime_error("Cannot write in the download folder " + folder + ": " + reason);
}

std::runtime_error refused(const std::string &path, const std::string &reason) {
    return std::runtime_error("Cannot use the staging folder " + path + ": " + reason +
                              ". Remove it, or choose another download folder.");
}

std::runtime_error kept_error(const std::string &reason, const std::string &kept) {
    return std::runtime_error(reason + ". The downloaded file was kept as " + kept);
}

} // namespace staging_internal

bool VideoStaging::holds(const std::string &file) const {
    namespace stdfs = std::filesystem;
    std::error_code ec;
    // Normalising first lets x/../clip.mp4 inside the folder count as clip.mp4, while sub/clip.mp4
    // fails because its parent is sub; links are not resolved.
    const stdfs::path p = stdfs::absolute(path_from_utf8(file), ec).lexically_normal();
    if (ec) return false;
    return p.parent_path() == stdfs::absolute(path_from_utf8(_path), ec).lexically_normal() &&
           p.filename() != "..";
}

} // namespace orvane
