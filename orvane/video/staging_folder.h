#pragma once

#include <string>

namespace orvane {

// The system's side of the video staging folders (paths in UTF-8).

// Makes `parent` when missing (never using an entry planted at its name that
// is no folder) and a new folder of its own inside it: its path, or empty
// with errno set.
std::string make_private_folder(const std::string &parent);

// An exclusive hold on a folder that lasts while the returned descriptor is
// open, also in child processes that inherit it. -1 with errno: EWOULDBLOCK
// when another holder has it, ENOSYS where the system has no such hold
// (Windows: there the extractor ends with Orvane, so no folder outlives its
// download), another value when it is no folder.
int hold_folder(const std::string &path);
void release_folder(int descriptor);

} // namespace orvane
