/*
 * Turns the settings file into one JSON object and back, and reads typed values out of it. Loading
 * yields the file's own object with a few absent keys filled in, or the defaults, so the caller
 * has an object either way. The typed readers look up one key at a time and leave the object
 * alone. Saving serializes the whole object, so keys this code does not know survive a load and a
 * save.
 */
#include "orvane/state/persistence.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstdint>
#include <iostream>

#include "common/app_paths.h"
#include "orvane/state/persistence_internal.h"
#include "orvane/state/settings_schema.h"

namespace orvane {
using namespace persistence_internal;

Json default_settings() {
    const QString downloads = QDir(QString::fromStdString(home_dir())).filePath("Downloads");
    QDir().mkpath(downloads);
    Json s = Json::object();
    s[SETTING_THEME] = THEME_LIGHT;
    s[SETTING_DOWNLOAD_PATH] = QDir::toNativeSeparators(downloads).toStdString();
    s[SETTING_NUM_THREADS.key] = SETTING_NUM_THREADS.fallback;
    s[SETTING_CONCURRENT_DOWNLOADS.key] = SETTING_CONCURRENT_DOWNLOADS.fallback;
    return s;
}

Json load_settings(const QString &settings_file) {
    const QFileInfo info(settings_file);
    // exists() follows links, so a link whose target is gone needs the second test to be treated
    // as a failed read instead of a missing file.
    if (info.exists() || info.isSymLink()) {
        ReadFailure failure;
        auto parsed = read_json_file(settings_file, &failure);
        if (parsed && parsed->is_object()) {
            Json s = std::move(*parsed);
            // Only an absent key is filled, at the end of the object and in this order. A present
            // value of the wrong type stays, and setting_int answers for it with the fallback.
            for (const IntSetting &added : {SETTING_CONCURRENT_DOWNLOADS, SETTING_NUM_THREADS})
                if (!s.contains(added.key)) s[added.key] = added.fallback;
            if (!s.contains(SETTING_CLIPBOARD_MONITOR.key))
                s[SETTING_CLIPBOARD_MONITOR.key] = SETTING_CLIPBOARD_MONITOR.fallback;
            return s;
        }
        if (parsed) failure.error = "the settings are not an object";
        // Silent as before, unless a copy was made: then the user is told where.
        if (const std::string note = kept_note(settings_file, failure); !note.empty())
            std::cout << "Could not load settings: " << failure.error << note << std::endl;
    }
    return default_settings();
}

bool save_settings(const Json &settings, const QString &settings_file) {
    QString error;
    if (write_atomically(settings_file, to_file_text(settings), &error)) return true;
    std::cout << "Error saving settings: " << error.toStdString() << std::endl;
    return false;
}

int setting_int(const Json &settings, const char *key, int fallback, int minimum, int maximum) {
    if (!settings.is_object()) return fallback;
    auto it = settings.find(key);
    // Holds for signed and unsigned integers; a float such as 8.0 gives the fallback.
    if (it == settings.end() || !it->is_number_integer()) return fallback;
    // A hand-edited value outside the dialog's range is used clamped; the file keeps it.
    const std::int64_t v = it->is_number_unsigned()
                               ? std::int64_t(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX))
                               : it->get<std::int64_t>();
    // Clamped in 64 bits before narrowing: with a range of 1 to 32, 4294967297 gives 32, where
    // narrowing first would give 1.
    return int(std::clamp<std::int64_t>(v, minimum, maximum));
}

bool setting_bool(const Json &settings, const char *key, bool fallback) {
    if (!settings.is_object()) return fallback;
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

std::optional<QString> setting_string(const Json &settings, const char *key) {
    if (!settings.is_object()) return std::nullopt;
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get_ref<const std::string &>());
}

} // namespace orvane
