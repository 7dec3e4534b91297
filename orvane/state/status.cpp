/*
 * Maps Status values to their fixed texts and back through one table, where a text's position is
 * the enum's numeric value, so both must keep the same order.
 */
#include "orvane/state/status.h"

#include <array>

namespace orvane {

namespace {
constexpr std::array<const char *, STATUS_COUNT> FILE_TEXTS = {"Queued", "Waiting...", "Downloading",
                                                               "Paused", "Completed",  "Error"};
} // namespace

const char *status_file_text(Status status) {
    return FILE_TEXTS[std::size_t(status)];
}

QString status_text(Status status) {
    return QString::fromLatin1(status_file_text(status));
}

std::optional<Status> status_from_text(std::string_view text) {
    for (std::size_t i = 0; i < FILE_TEXTS.size(); ++i)
        if (text == FILE_TEXTS[i]) return Status(i);
    return std::nullopt;
}

// The temporary Latin-1 bytes live until the full expression ends, and the result keeps no view of
// them.
std::optional<Status> status_from_text(const QString &text) {
    return status_from_text(std::string_view(text.toLatin1().constData()));
}

} // namespace orvane
