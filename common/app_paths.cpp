/*
 * Converts paths between UTF-8 text and std::filesystem, and on top of that locates the app data
 * folder and creates folders.
 */
#include "common/app_paths.h"

#include <system_error>

namespace fs = std::filesystem;

namespace orvane {

fs::path path_from_utf8(const std::string &text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_from_path(const fs::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string app_data_path() {
    std::string base = environment_text("APPDATA");
    if (base.empty()) base = user_data_home();
    return utf8_from_path(path_from_utf8(base) / APP_FOLDER_NAME);
}

bool ensure_folder(const std::string &path, std::string *error) {
    const fs::path folder = path_from_utf8(path);
    std::error_code ec;
    fs::create_directories(folder, ec);
    // An existing folder is no error to create_directories, so success is judged by what is there
    // now, not by whether something was created.
    if (!ec && fs::is_directory(folder, ec)) return true;
    if (error) *error = ec ? ec.message() : std::string("not a folder");
    return false;
}

} // namespace orvane
