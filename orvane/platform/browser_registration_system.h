#pragma once

#include <filesystem>
#include <string>

namespace orvane {

// Writes a manifest through a ".part" file beside it, making its folder.
// False, with a text, when it cannot be written.
bool write_manifest_file(const std::filesystem::path &path, const std::string &text, std::string *error);

} // namespace orvane
