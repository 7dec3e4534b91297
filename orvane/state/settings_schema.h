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
// KB/s (1024 bytes) for all downloads together; 0: no limit. Absent reads as 0.
inline constexpr IntSetting SETTING_SPEED_LIMIT{"speed_limit", 0, 0, 1'000'000};
// A tray message when a download ends while the window is hidden. Absent reads as on.
inline constexpr BoolSetting SETTING_DOWNLOAD_NOTICES{"download_notices", true};
// Where the window was, its size while not maximised, and whether it was
// maximised: {"x", "y", "width", "height", "maximized"}. Absent until the
// window has been shown and closed or quit once.
inline constexpr const char *SETTING_WINDOW = "window";

// Out-of-range numbers are used clamped; the stored value stays as it is.
inline int setting_int(const Json &settings, const IntSetting &s) {
    return setting_int(settings, s.key, s.fallback, s.minimum, s.maximum);
}
inline bool setting_bool(const Json &settings, const BoolSetting &s) {
    return setting_bool(settings, s.key, s.fallback);
}

} // namespace orvane
