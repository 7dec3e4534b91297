#pragma once

#include <string>

namespace orvane {

// Process-wide register of the final paths that running downloads are writing, so
// that two downloads never share a final file or its part files. A claim belongs
// to the thread that made it; the same thread may claim a path again (the worker
// claims before it asks about an existing file, the engine once more when it starts).
class PathClaim {
public:
    PathClaim() = default;
    // Claims `path` for the calling thread; check with `held()`: false means that
    // another thread holds it.
    explicit PathClaim(const std::string &path);
    PathClaim(PathClaim &&other) noexcept;
    PathClaim &operator=(PathClaim &&other) noexcept;
    PathClaim(const PathClaim &) = delete;
    PathClaim &operator=(const PathClaim &) = delete;
    ~PathClaim();

    bool held() const { return !_path.empty(); }
    const std::string &path() const { return _path; }
    void release();

private:
    std::string _path; // normalised; empty when nothing is held
};

// True when a thread other than the calling one holds a claim on `path`.
bool is_path_claimed_by_other(const std::string &path);

} // namespace orvane
