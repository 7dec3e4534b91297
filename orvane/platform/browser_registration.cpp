#include "orvane/platform/browser_registration.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/app_paths.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace orvane {

const char *const BROWSER_HOST_NAME = ORVANE_HOST_NAME;
const char *const CHROME_EXTENSION_ID = ORVANE_CHROME_EXTENSION_ID;
const char *const FIREFOX_EXTENSION_ID = ORVANE_FIREFOX_EXTENSION_ID;

namespace {
nlohmann::ordered_json manifest_head(const std::string &host_path) {
    nlohmann::ordered_json m;
    m["name"] = BROWSER_HOST_NAME;
    m["description"] = ORVANE_HOST_DESCRIPTION;
    m["path"] = host_path;
    m["type"] = "stdio";
    return m;
}

bool write_file(const fs::path &path, const std::string &text, std::string *error) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    const fs::path part = path.string() + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            if (error) *error = "cannot write " + part.string();
            return false;
        }
    }
    fs::rename(part, path, ec);
    if (ec && error) *error = "cannot write " + path.string() + ": " + ec.message();
    return !ec;
}
} // namespace

std::string chromium_host_manifest(const std::string &host_path) {
    nlohmann::ordered_json m = manifest_head(host_path);
    m["allowed_origins"] = {std::string("chrome-extension://") + CHROME_EXTENSION_ID + "/"};
    return m.dump(2) + "\n";
}

std::string firefox_host_manifest(const std::string &host_path) {
    nlohmann::ordered_json m = manifest_head(host_path);
    m["allowed_extensions"] = {FIREFOX_EXTENSION_ID};
    return m.dump(2) + "\n";
}

std::string navolet_path() {
    const fs::path here(executable_dir());
#ifdef _WIN32
    return (here / "navolet" / "navolet.exe").string();
#else
    return (here / ".." / "lib" / "orvane" / "navolet").lexically_normal().string();
#endif
}

#ifdef _WIN32

bool register_browsers(std::vector<HostRegistration> *done, std::string *error) {
    const std::string host = navolet_path();
    std::error_code ec;
    if (!fs::exists(host, ec)) {
        if (error) *error = "navolet not found at " + host;
        return false;
    }
    // One manifest per form in the app data folder; each browser's key names it.
    const fs::path folder = fs::path(app_data_path()) / "native-messaging";
    const fs::path chromium = folder / (std::string(BROWSER_HOST_NAME) + ".json");
    const fs::path firefox = folder / (std::string(BROWSER_HOST_NAME) + ".firefox.json");
    if (!write_file(chromium, chromium_host_manifest(host), error) ||
        !write_file(firefox, firefox_host_manifest(host), error))
        return false;
    struct Browser {
        const char *name;
        const wchar_t *key;
        const fs::path *manifest;
    };
    const Browser browsers[] = {
        {"Chrome", L"Software\\Google\\Chrome\\NativeMessagingHosts\\", &chromium},
        {"Chromium", L"Software\\Chromium\\NativeMessagingHosts\\", &chromium},
        {"Edge", L"Software\\Microsoft\\Edge\\NativeMessagingHosts\\", &chromium},
        {"Firefox", L"Software\\Mozilla\\NativeMessagingHosts\\", &firefox},
    };
    const std::wstring name = fs::path(BROWSER_HOST_NAME).wstring();
    for (const Browser &b : browsers) {
        const std::wstring key = std::wstring(b.key) + name;
        const std::wstring value = b.manifest->wstring();
        const LSTATUS rc = RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, REG_SZ, value.c_str(),
                                           DWORD((value.size() + 1) * sizeof(wchar_t)));
        if (rc != ERROR_SUCCESS) {
            if (error) *error = "cannot set HKCU\\" + fs::path(key).string();
            return false;
        }
        done->push_back({b.name, b.manifest->string(), "HKCU\\" + fs::path(key).string()});
    }
    return true;
}

#else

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
        if (!write_file(manifest, b.firefox ? firefox_host_manifest(host) : chromium_host_manifest(host),
                        error))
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

#endif

int register_browsers_command(std::ostream &out, std::ostream &err) {
    std::vector<HostRegistration> done;
    std::string error;
    const bool ok = register_browsers(&done, &error);
    for (const HostRegistration &r : done) {
        out << r.browser << ": " << r.manifest;
        if (!r.registry_key.empty()) out << " (" << r.registry_key << ")";
        out << "\n";
    }
    if (!ok) err << "Could not register the browser host: " << error << "\n";
    out.flush();
    return ok ? 0 : 1;
}

} // namespace orvane
