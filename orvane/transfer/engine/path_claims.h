#pragma once

#include <string>

namespace orvane {

// The final paths that running downloads are writing, so that two downloads never
// share a final file or its part files: a register inside this process, and an
// advisory lock on "<final path>.orvane-lock" between processes, held for the
// whole download and removed when the last claim of the process lets go. A claim
// belongs to the thread that made it; the same thread may claim a path again (the
// worker claims before it asks about an existing file, the engine once more when
// it starts).
class PathClaim {
public:
    PathClaim() = default;
    // Claims `path` for the calling thread; check with `held()`: false means that
    // another thread or process holds it.
    explicit PathClaim(const std::string &path);
    PathClaim(PathClaim &&other) noexcept;
    PathClaim &operator=(PathClaim &&other) noexcept;
    PathClaim(const PathClaim &) = delete;
    PathClaim &operator=(const PathClaim &) = delete;
    ~PathClaim();

    bool held() const { return !_path.empty(); }
    const std::string &path() const { return _path; }
    // The errno of a lock file that could not be made (a missing or read-only
    // folder, a file system without locks); 0 when the lock holds. A held claim
    // with an error covers this process only.
    int lock_error() const { return _lock_error; }
    void release();

private:
    std::string _path; // normalised; empty when nothing is held
    int _lock_error = 0;
};

constexpr const char *LOCK_SUFFIX = ".orvane-lock";

// True when a thread other than the calling one holds a claim on `path`.
bool is_path_claimed_by_other(const std::string &path);

} // namespace orvane
