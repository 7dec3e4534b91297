#include "orvane/platform/browser_registration.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/app_paths.h"
#include "orvane/platform/browser_registration_system.h"

namespace fs = std::filesystem;

namespace orvane {

std::string navolet_path() {
    return (fs::path(executable_dir()) / ".." / "lib" / "orvane" / "navolet").lexically_normal().string();
}

bool register_browsers(std::vector<HostRegistration> *done, std::string *error) {
    const std::string host = navolet_path();
    std::error_code ec;
    if (!fs::exists(host, ec)) {
        if (error) *error = "navolet not found at " + host;
        return false;
    }
    const fs::path home(home_dir());
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    const fs::path config = xdg && xdg[0] == '/' ? fs::path(xdg) : home / ".config";
    const fs::path mozilla = home / ".mozilla";
    struct Browser {
        const char *name;
        fs::path ran;   // exists once the browser has run for this user
        fs::path hosts; // where it reads this user's host manifests
        bool firefox;
    };
    auto chromium_family = [](const char *name, const fs::path &folder) {
        return Browser{name, folder, folder / "NativeMessagingHosts", false};
    };
    // Firefox keeps its profiles in ~/.mozilla/firefox but reads host
    // manifests from ~/.mozilla itself (neither XDG_CONFIG_HOME nor ~/.config).
    const Browser browsers[] = {
        chromium_family("Chromium", config / "chromium"),
        chromium_family("Chrome", config / "google-chrome"),
        chromium_family("Chrome Beta", config / "google-chrome-beta"),
        chromium_family("Edge", config / "microsoft-edge"),
        chromium_family("Brave", config / "BraveSoftware" / "Brave-Browser"),
        chromium_family("Vivaldi", config / "vivaldi"),
        {"Firefox", mozilla / "firefox", mozilla / "native-messaging-hosts", true},
    };
    const std::string file = std::string(BROWSER_HOST_NAME) + ".json";
    for (const Browser &b : browsers) {
        if (!fs::is_directory(b.ran, ec)) continue;
        const fs::path manifest = b.hosts / file;
        if (!write_manifest_file(
                manifest, b.firefox ? firefox_host_manifest(host) : chromium_host_manifest(host), error))
            return false;
        done->push_back({b.name, manifest.string(), {}});
    }
    if (done->empty()) {
        if (error)
            *error = "no browser folders found (looked in " + config.string() + " and " +
                     (mozilla / "firefox").string() + "); start the browser once, then run this again";
        return false;
    }
    return true;
}

} // namespace orvane
