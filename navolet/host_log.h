#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace navolet {

inline constexpr const char *LOG_NAME = "native_host.log";
inline constexpr std::uintmax_t LOG_MAX_BYTES = 65536;
inline constexpr const char *OLD_LOG_NAME = "native_host_log.txt";

// The app data folder, created with its parents when absent; empty when it
// cannot be made.
std::filesystem::path get_log_dir();

// Deletes the older log file; every failure is ignored.
void remove_old_log();

// "[YYYY-MM-DD HH:MM:SS.ffffff] text\r\n" in local time; the fraction is left
// out when the microseconds are zero.
std::string log_line(const std::string &text, std::chrono::system_clock::time_point when);

// Appends one line, emptying a log larger than LOG_MAX_BYTES first. Never
// fails outwardly: a line that cannot be written is lost, and so is every
// line while the log is a link or anything but a plain file.
void write_log(const std::string &text) noexcept;

} // namespace navolet
