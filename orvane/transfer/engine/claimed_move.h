#pragma once

#include <string>

namespace orvane {

// Moves the file `source` into the folder `folder` under `name`, or, when that
// name is taken (an entry of that name exists, or another download of this or
// another process writes it), under the next free "stem (i)extension". The final
// name is claimed (PathClaim, with its lock file) for the move, and no existing
// entry is ever replaced. `source` must be on the folder's file system: the move
// is a rename. Returns the name used; throws DownloadError with a text for the
// user. Any thread.
std::string move_into_folder(const std::string &source, const std::string &folder, const std::string &name);

} // namespace orvane
