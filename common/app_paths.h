#pragma once

#include <filesystem>
#include <string>

namespace orvane {

inline constexpr const char *APP_FOLDER_NAME = "Ferrowind";

// Paths travel between the program's parts as std::string in UTF-8 on Windows
// (the file system's own bytes on Linux). std::filesystem reads a plain string
// in the system's code page on Windows, so these two convert both ways.
std::filesystem::path path_from_utf8(const std::string &text);
std::string utf8_from_path(const std::filesystem::path &path);

// An environment variable's value (UTF-8 on Windows, its bytes on Linux);
// empty when it is unset.
std::string environment_text(const char *name);

// The per-user app data folder: $APPDATA/Ferrowind where APPDATA is set and
// not empty; otherwise Ferrowind inside user_data_home(). Both programs use
// this rule.
std::string app_data_path();

// The platform's own per-user data folder, for when APPDATA is unset:
// $XDG_DATA_HOME, or ~/.local/share, on Linux; the roaming AppData folder of
// the user's profile on Windows.
std::string user_data_home();

// Creates the folder with its missing parents. False when it cannot be made.
bool ensure_folder(const std::string &path, std::string *error = nullptr);

// Folder of the running executable, empty when it cannot be told.
std::string executable_dir();

// The user's home folder: on Linux an absolute HOME, else the account
// database's; on Windows USERPROFILE, else HOME. Empty when unknown.
std::string home_dir();

} // namespace orvane
