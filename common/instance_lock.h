#pragma once

#include <string>

namespace orvane {

// Held by the one Orvane that owns this user's settings and history, for as
// long as it runs.
inline constexpr const char *INSTANCE_LOCK_NAME = "orvane.lock";
// Held by navolet while it starts an Orvane, so that links arriving together
// start one.
inline constexpr const char *START_LOCK_NAME = "orvane-start.lock";

// The lock file `name` in `folder`.
std::string lock_path(const std::string &folder, const char *name);

enum class LockResult {
    taken,
    held,   // another process, or another InstanceLock of this one, holds it
    failed, // the file cannot be opened or locked
};

// An exclusive lock on a file. The system drops it when the process ends,
// however it ends, so a crash leaves nothing that blocks the next start. Child
// processes never inherit it. The file itself stays: removing a lock file
// while someone waits for it would let two take it.
class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // Without waiting. Creates the file (for this user only) when absent; on
    // `taken` it holds this process's id.
    LockResult take(const std::string &path, std::string *error = nullptr);
    bool held() const { return handle_ != -1; }
    void release();

private:
    long long handle_ = -1; // a descriptor, or a HANDLE
};

struct LockHolder {
    bool held = false;
    long long pid = 0; // the id the holder wrote; 0 when it has not (yet)
};

// Who holds the lock at `path` now. When nobody does, this takes and drops it
// at once: a take that falls in that instant finds it held, so takers retry.
LockHolder lock_holder(const std::string &path);

long long current_process_id();

} // namespace orvane
