#pragma once

// What both systems' staging folders share.

#include <stdexcept>
#include <string>

namespace orvane::staging_internal {

// Prefix of a running (or crashed) download's folder, and of a folder kept
// because its result could not be placed. Earlier versions named a download's
// folder "v" and a number on Windows: every name that starts with a "v" is a
// download's.
constexpr const char *WORK_PREFIX = "v-";
constexpr const char *KEPT_PREFIX = "kept-";
inline bool is_work_folder(const std::string &name) {
    return !name.empty() && name[0] == 'v';
}

// `prefix` and six random letters or digits, as mkdtemp makes them.
std::string random_name(const std::string &prefix);

std::runtime_error folder_error(const std::string &folder, const std::string &reason);
// "Cannot use the staging folder <path>: <reason>; ..." for a hidden folder that
// fails the checks.
std::runtime_error refused(const std::string &path, const std::string &reason);
// The text for a result that could not be placed and was kept at `kept`.
std::runtime_error kept_error(const std::string &reason, const std::string &kept);

} // namespace orvane::staging_internal
