/*
 * Moves a file into a folder under the first free name, without replacing what is there. Each
 * candidate must be absent from the disk, then claimed, and only then is the move attempted. The
 * attempt itself must refuse an existing target, since the earlier check can be out of date by
 * then.
 */
#include "orvane/transfer/engine/claimed_move.h"

#include "common/app_paths.h"
#include "orvane/transfer/engine/download_engine.h"
#include "orvane/transfer/engine/file_names.h"
#include "orvane/transfer/engine/file_system.h"
#include "orvane/transfer/engine/path_claims.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace orvane {
namespace {

// The link itself is examined, so a dangling link also occupies its name.
bool entry_exists(const std::filesystem::path &path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    // An entry that cannot even be looked at counts as taken.
    return status.type() != std::filesystem::file_type::not_found;
}

} // namespace

std::string move_into_folder(const std::string &folder, const std::string &name, const MoveAttempt &attempt) {
    // The name must be a single path component: a slash could lead out of the folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw DownloadError("Invalid file name \"" + name + "\"");
    const std::filesystem::path dir = path_from_utf8(folder);
    constexpr int MAX_TRIES = 100000;
    for (int i = 0; i <= MAX_TRIES; ++i) {
        const std::string candidate = numbered_file_name(folder, name, i);
        const std::filesystem::path target = dir / path_from_utf8(candidate);
        if (entry_exists(target)) continue;
        PathClaim claim(utf8_from_path(target));
        if (!claim.held()) continue; // another download writes it
        // Runs while the claim is held and returns 0 or an errno value. EEXIST moves on to the
        // next candidate; another error ends the search.
        const int e = attempt(candidate);
        if (e == 0) return candidate;
        if (e == EEXIST) continue;
        throw DownloadError("Cannot move the file into " + folder + ": " +
                            std::generic_category().message(e));
    }
    throw DownloadError("No free name for \"" + name + "\" in " + folder);
}

std::string move_into_folder(const std::string &source, const std::string &folder, const std::string &name) {
    const std::filesystem::path dir = path_from_utf8(folder);
    return move_into_folder(folder, name, [&](const std::string &candidate) {
        return fs::move_no_replace(source, utf8_from_path(dir / path_from_utf8(candidate)));
    });
}

} // namespace orvane
