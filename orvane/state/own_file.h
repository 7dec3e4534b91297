#pragma once

#include <QString>

namespace orvane {

// Whether `path` names a regular file owned by the user this process runs as,
// looked at without following a link (a link is never one). Any thread.
bool is_own_regular_file(const QString &path);

} // namespace orvane
