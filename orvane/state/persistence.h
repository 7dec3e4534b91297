#pragma once

#include <QString>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace orvane {

// Ordered, so both files keep their keys in the order they entered.
using Json = nlohmann::ordered_json;

// Four-space indent, ": ", lowercase \u escapes (surrogate pairs past the
// BMP), "[]" for an empty list, no newline at the end: plain ASCII.
std::string to_file_text(const Json &value);

// Creates ~/Downloads when missing, as the default object promises it.
Json default_settings();
Json load_settings(const QString &settings_file);
// Whole history; records left in "Downloading", "Queued" or "Waiting..." read as "Error".
Json load_history(const QString &history_file);

// Written through a temporary file and a rename, so a crash or a full disk
// never leaves a truncated file. On failure one line goes to standard output.
bool save_settings(const Json &settings, const QString &settings_file);
bool save_history(const Json &downloads, const QString &history_file);

// Readers that never throw: a value of the wrong type reads as the fall-back
// and stays in the object untouched.
int setting_int(const Json &settings, const char *key, int fallback, int minimum, int maximum);
bool setting_bool(const Json &settings, const char *key, bool fallback);
std::optional<QString> setting_string(const Json &settings, const char *key);

QString record_string(const Json &record, const char *key, const QString &fallback);
std::int64_t record_size(const Json &record);
std::optional<QString> record_optional_string(const Json &record, const char *key);

// "2026-12-20T23:59:01.123456"; the fraction is left out when it is zero.
QString now_iso_local();
// Wall-clock seconds since the Unix epoch, the clock of a worker's start_time.
double now_unix_seconds();

} // namespace orvane
