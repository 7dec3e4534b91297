#pragma once

#include <string>

namespace orvane {

inline constexpr const char *APP_FOLDER_NAME = "Ferrowind";

// The per-user app data folder: $APPDATA/Ferrowind where APPDATA is set and
// not empty; otherwise Ferrowind inside the platform's per-user data folder
// ($XDG_DATA_HOME, or ~/.local/share, on Linux). Both programs use this rule.
std::string app_data_path();

// Creates the folder with its missing parents. False when it cannot be made.
bool ensure_folder(const std::string &path, std::string *error = nullptr);

// Folder of the running executable, empty when it cannot be told.
std::string executable_dir();

// The user's home folder: an absolute HOME, else the account database's; empty
// when unknown.
std::string home_dir();

} // namespace orvane
