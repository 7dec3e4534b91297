#include "common/app_paths.h"

#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace orvane {

std::string environment_text(const char *name) {
    const char *v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string home_dir() {
    const std::string home = environment_text("HOME");
    if (!home.empty() && home.front() == '/') return home;
    // No usable HOME (a service, a cleared environment): the account database
    // knows, where a relative "./Downloads" would be saved as the folder.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

std::string user_data_home() {
    const std::string xdg = environment_text("XDG_DATA_HOME");
    // The XDG rules say a relative value is to be ignored.
    if (!xdg.empty() && xdg.front() == '/') return xdg;
    return (fs::path(home_dir()) / ".local" / "share").string();
}

std::string executable_dir() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p.parent_path().string();
}

} // namespace orvane
