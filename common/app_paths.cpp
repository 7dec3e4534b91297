/*
 * Works out per-user and program folders from environment variables, falling back to the account
 * database or fixed subfolders. Lookups return an empty string for "unknown" instead of throwing,
 * and app_data_path builds on home_dir when no variable settles the base. Nothing is created on
 * disk until ensure_folder is called.
 */
#include "common/app_paths.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#include <vector>
#endif

namespace fs = std::filesystem;

namespace orvane {

namespace {
// Unset and empty variables both come back as "", so callers need a single empty() test.
std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? std::string(v) : std::string();
}
} // namespace

std::string home_dir() {
#ifdef _WIN32
    std::string h = env("USERPROFILE");
    if (!h.empty()) return h;
    return env("HOME");
#else
    const std::string home = env("HOME");
    if (!home.empty() && home.front() == '/') return home;
    // No usable HOME (a service, a cleared environment): the account database
    // knows, where a relative "./Downloads" would be saved as the folder.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    // A missing account also returns 0, with found left null. pw_dir points into buffer, so it
    // must be copied into the result before buffer goes away.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
#endif
}

std::string app_data_path() {
    std::string base = env("APPDATA");
    if (base.empty()) {
#ifdef _WIN32
        base = home_dir() + "\\AppData\\Roaming";
#else
        // With XDG_DATA_HOME=data and home /home/u, the result is /home/u/.local/share/Ferrowind.
        base = env("XDG_DATA_HOME");
        // The XDG rules say a relative value is to be ignored.
        if (base.empty() || base.front() != '/') base = (fs::path(home_dir()) / ".local" / "share").string();
#endif
    }
    return (fs::path(base) / APP_FOLDER_NAME).string();
}

bool ensure_folder(const std::string &path, std::string *error) {
    std::error_code ec;
    fs::create_directories(fs::path(path), ec);
    // An existing folder counts as success. is_directory resets ec, so the message below describes
    // whichever call failed last.
    if (!ec && fs::is_directory(fs::path(path), ec)) return true;
    if (error) *error = ec ? ec.message() : std::string("not a folder");
    return false;
}

std::string executable_dir() {
#ifdef _WIN32
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(sizeof buf / sizeof buf[0]));
    if (n == 0) return {};
    return fs::path(std::wstring(buf, n)).parent_path().string();
#else
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p.parent_path().string();
#endif
}

} // namespace orvane
