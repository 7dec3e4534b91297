#pragma once

#include "orvane/state/persistence.h"

namespace orvane {

// Every settings key with its default and range, in one place: the files, the
// queue, the worker, the settings dialog and the language detection read these.
struct IntSetting {
    const char *key;
    int fallback;
    int minimum;
    int maximum;
};
struct BoolSetting {
    const char *key;
    bool fallback;
};

inline constexpr const char *SETTING_THEME = "theme"; // "dark" selects the dark theme
inline constexpr const char *THEME_LIGHT = "light";
inline constexpr const char *THEME_DARK = "dark";
inline constexpr const char *SETTING_DOWNLOAD_PATH = "download_path"; // default: ~/Downloads
inline constexpr IntSetting SETTING_NUM_THREADS{"num_threads", 8, 1, 32};
inline constexpr IntSetting SETTING_CONCURRENT_DOWNLOADS{"concurrent_downloads", 3, 1, 10};
inline constexpr BoolSetting SETTING_CLIPBOARD_MONITOR{"clipboard_monitor", true};
inline constexpr const char *SETTING_LANGUAGE = "language";
inline constexpr const char *SETTING_INSTALL_ID = "install_id";
inline constexpr const char *SETTING_LAST_PING = "last_ping";

// Out-of-range numbers are used clamped; the stored value stays as it is.
inline int setting_int(const Json &settings, const IntSetting &s) {
    return setting_int(settings, s.key, s.fallback, s.minimum, s.maximum);
}
inline bool setting_bool(const Json &settings, const BoolSetting &s) {
    return setting_bool(settings, s.key, s.fallback);
}

} // namespace orvane
