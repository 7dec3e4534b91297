/*
 * Owns the handle of a started process, polls it without waiting and keeps the exit code once it
 * is known.
 */
#include <windows.h>

#include "navolet/orvane_start.h"

namespace navolet {

StartedOrvane::~StartedOrvane() {
    if (process_) CloseHandle(static_cast<HANDLE>(process_));
}

void StartedOrvane::adopt(long long pid, void *process) {
    if (process_) CloseHandle(static_cast<HANDLE>(process_));
    pid_ = pid;
    process_ = process;
}

std::optional<int> StartedOrvane::exit_status() {
    if (status_ || !process_) return status_;
    DWORD code = 0;
    // The wait comes first because a running process also yields an exit code, STILL_ACTIVE.
    if (WaitForSingleObject(static_cast<HANDLE>(process_), 0) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(static_cast<HANDLE>(process_), &code))
        status_ = static_cast<int>(code);
    return status_;
}

} // namespace navolet
