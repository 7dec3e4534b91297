#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace orvane {

inline constexpr const char *REGISTER_BROWSERS_FLAG = "--register-browsers";

extern const char *const BROWSER_HOST_NAME;
extern const char *const CHROME_EXTENSION_ID;
extern const char *const FIREFOX_EXTENSION_ID;

// The host manifests, as JSON text: Chromium's family names the extension's
// origin, Firefox its add-on ID. `host_path` is navolet's absolute path.
std::string chromium_host_manifest(const std::string &host_path);
std::string firefox_host_manifest(const std::string &host_path);

// navolet beside this Orvane: <bin>/../lib/orvane/navolet on Linux,
// <folder of Orvane.exe>\navolet\navolet.exe on Windows.
std::string navolet_path();

struct HostRegistration {
    std::string browser;
    std::string manifest;     // the file written
    std::string registry_key; // Windows only: the key naming it
};

// Writes the per-user manifests of every browser whose user folder exists
// (Linux), or the manifests and their registry keys under HKCU (Windows).
// False, with a text, when navolet is missing or nothing could be written.
bool register_browsers(std::vector<HostRegistration> *done, std::string *error);

// The command: registers, prints each place written to `out`, and returns
// the exit status (0 when at least one browser was registered).
int register_browsers_command(std::ostream &out, std::ostream &err);

} // namespace orvane
