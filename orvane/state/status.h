#pragma once

#include <QString>
#include <optional>
#include <string_view>

namespace orvane {

// The life of a download row. The file text is what records and the Status
// cell hold; only painting translates it.
enum class Status { Queued, Waiting, Downloading, Paused, Completed, Error };
inline constexpr int STATUS_COUNT = 6;

// "Queued", "Waiting...", "Downloading", "Paused", "Completed", "Error".
const char *status_file_text(Status status);
QString status_text(Status status);
// Absent for any other text (a hand-edited record, say).
std::optional<Status> status_from_text(std::string_view text);
std::optional<Status> status_from_text(const QString &text);

} // namespace orvane
