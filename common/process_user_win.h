#pragma once
// Windows only: who a process runs as.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>

namespace orvane {

// A copy of the user SID in `process`'s token; empty when the token cannot be read.
std::vector<char> process_user_sid(HANDLE process);

// The user this process runs as; empty when its token cannot be read.
inline std::vector<char> current_user_sid() {
    return process_user_sid(GetCurrentProcess());
}

} // namespace orvane
