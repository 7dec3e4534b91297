#include "orvane/platform/browser_registration.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/app_paths.h"
#include "orvane/platform/browser_registration_system.h"

namespace fs = std::filesystem;

namespace orvane {

// Serves as the manifest's "name", as its file name and as the last part of the registry key.
// Browsers look a host up by this name, so the three uses must stay in agreement.
const char *const BROWSER_HOST_NAME = ORVANE_HOST_NAME;
const char *const CHROME_EXTENSION_ID = ORVANE_CHROME_EXTENSION_ID;
const char *const FIREFOX_EXTENSION_ID = ORVANE_FIREFOX_EXTENSION_ID;

namespace {
// The fields both manifest forms share. ordered_json keeps the order of insertion, so the field
// that a caller adds afterwards comes last in the text.
nlohmann::ordered_json manifest_head(const std::string &host_path) {
    nlohmann::ordered_json m;
    m["name"] = BROWSER_HOST_NAME;
    m["description"] = ORVANE_HOST_DESCRIPTION;
    m["path"] = host_path;
    m["type"] = "stdio";
    return m;
}

} // namespace

bool write_manifest_file(const fs::path &path, const std::string &text, std::string *error) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    fs::path part = path;
    part += ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            if (error) *error = "cannot write " + utf8_from_path(part);
            return false;
        }
    }
    fs::rename(part, path, ec);
    if (ec && error) *error = "cannot write " + utf8_from_path(path) + ": " + ec.message();
    return !ec;
}

std::string chromium_host_manifest(const std::string &host_path) {
    nlohmann::ordered_json m = manifest_head(host_path);
    // The braces make a JSON array of one string, the form browsers expect here. Chromium matches
    // the whole origin, including the slash at the end.
    m["allowed_origins"] = {std::string("chrome-extension://") + CHROME_EXTENSION_ID + "/"};
    return m.dump(2) + "\n";
}

std::string firefox_host_manifest(const std::string &host_path) {
    nlohmann::ordered_json m = manifest_head(host_path);
    m["allowed_extensions"] = {FIREFOX_EXTENSION_ID};
    return m.dump(2) + "\n";
}

// The list is printed even after a failure, because those entries are already installed. If the
// second browser fails, the first is still listed on `out`, the reason goes to `err` and the
// status is 1.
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
