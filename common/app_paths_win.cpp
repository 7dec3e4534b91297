/*
 * Answers the Windows side of the path questions with wide system calls, and hands results out as
 * UTF-8. Environment values come first for the home folder, while the roaming folder is asked of
 * the shell first and built from the home folder only if that fails.
 */
#include "common/app_paths.h"

#include <string>
#include <windows.h>
// After windows.h.
#include <knownfolders.h>
#include <shlobj.h>

namespace fs = std::filesystem;

namespace orvane {

namespace {
std::string utf8(const std::wstring &wide) {
    return utf8_from_path(fs::path(wide));
}

std::string known_folder(REFKNOWNFOLDERID id) {
    PWSTR found = nullptr;
    std::string out;
    if (SHGetKnownFolderPath(id, 0, nullptr, &found) == S_OK && found) out = utf8(found);
    // Needed after a failed call as well; a null pointer is fine here.
    CoTaskMemFree(found);
    return out;
}
} // namespace

// The wide environment: the narrow one holds the code page's bytes, and a
// user folder named "Jörg" would lose its letters.
std::string environment_text(const char *name) {
    const std::wstring wide_name = fs::path(name).native();
    DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    while (size > 0) {
        std::wstring value(size, L'\0');
        const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
        // On success the count leaves out the terminator, otherwise it is the size needed with it:
        // "abc" asks for 4, then returns 3.
        if (n < size) {
            value.resize(n);
            return utf8(value);
        }
        size = n; // it grew in between
    }
    return {};
}

std::string home_dir() {
    const std::string profile = environment_text("USERPROFILE");
    if (!profile.empty()) return profile;
    const std::string home = environment_text("HOME");
    return home.empty() ? known_folder(FOLDERID_Profile) : home;
}

std::string user_data_home() {
    const std::string roaming = known_folder(FOLDERID_RoamingAppData);
    if (!roaming.empty()) return roaming;
    return utf8_from_path(path_from_utf8(home_dir()) / "AppData" / "Roaming");
}

std::string executable_dir() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (n == 0) return {};
        // A count equal to the buffer size means the path was cut, so the buffer doubles from 260
        // up to 33280 before giving up.
        if (n < buffer.size()) return utf8(fs::path(buffer.substr(0, n)).parent_path().native());
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace orvane
