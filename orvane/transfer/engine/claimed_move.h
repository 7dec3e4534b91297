#pragma once

#include <functional>
#include <string>

namespace orvane {

// One try at moving a finished file onto `name` inside the target folder: 0 once
// moved, EEXIST when an entry of that name is there (nothing changed), another
// errno value when the move cannot be made.
using MoveAttempt = std::function<int(const std::string &name)>;

// Moves a finished file into `folder` under `name`, or, when that name is taken
// (an entry of that name exists, or another download of this or another process
// writes it), under the next free "stem (i)extension". Every name is fitted as
// fitted_file_name fits a download's name: shortened in its stem, on a UTF-8
// character boundary, with its extension kept. The name is claimed (PathClaim,
// with its lock file) for the move, and `attempt` never replaces an entry.
// Returns the name used; throws DownloadError with a text for the user, and then
// nothing was moved. Any thread.
std::string move_into_folder(const std::string &folder, const std::string &name, const MoveAttempt &attempt);

// The same for the file `source`, which must be on the folder's file system:
// the move is a rename.
std::string move_into_folder(const std::string &source, const std::string &folder, const std::string &name);

} // namespace orvane
