#include "orvane/platform/browser_registration.h"

#include <filesystem>
#include <system_error>
#include <windows.h>

#include "common/app_paths.h"
#include "orvane/platform/browser_registration_system.h"

namespace fs = std::filesystem;

namespace orvane {

std::string navolet_path() {
    return utf8_from_path(path_from_utf8(executable_dir()) / "navolet" / "navolet.exe");
}

bool register_browsers(std::vector<HostRegistration> *done, std::string *error) {
    const std::string host = navolet_path();
    std::error_code ec;
    if (!fs::exists(path_from_utf8(host), ec)) {
        if (error) *error = "navolet not found at " + host;
        return false;
    }
    // One manifest per form in the app data folder; each browser's key names it.
    const fs::path folder = path_from_utf8(app_data_path()) / "native-messaging";
    const fs::path chromium = folder / (std::string(BROWSER_HOST_NAME) + ".json");
    const fs::path firefox = folder / (std::string(BROWSER_HOST_NAME) + ".firefox.json");
    if (!write_manifest_file(chromium, chromium_host_manifest(host), error) ||
        !write_manifest_file(firefox, firefox_host_manifest(host), error))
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
            if (error) *error = "cannot set HKCU\\" + utf8_from_path(key);
            return false;
        }
        done->push_back({b.name, utf8_from_path(*b.manifest), "HKCU\\" + utf8_from_path(key)});
    }
    return true;
}

} // namespace orvane
