#pragma once

#include <QDate>
#include <QString>
#include <cstdint>
#include <optional>

namespace orvane {

// Rounding to whole numbers takes halves to the even neighbour.
QString size_text(std::int64_t bytes);       // "12.34 MB"; "--" below 0
QString speed_text(double bytes_per_second); // "512.0 B/s", "1.0 KB/s", "1.0 MB/s"
QString time_text(double seconds);           // "59s", "1m 30s", "1h 1m"
// "Today 23:59", "Yesterday 08:05", "03 Feb 14:00" or "N/A"; today is the local date.
QString date_text(const std::optional<QString> &date_added, const QDate &today);
QString date_text(const std::optional<QString> &date_added);

// The status line's own unit rule: KB/s below 1 MiB/s, MB/s above.
QString status_speed_text(double bytes_per_second);

} // namespace orvane
