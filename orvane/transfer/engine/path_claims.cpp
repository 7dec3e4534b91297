/*
 * Keeps a mutex-guarded map from a normalised path to the thread that claims it, how often it does
 * so, and the lock file behind it. The constructor takes the lock file with the first claim and
 * only counts further ones from the same thread; release(), which the destructor and the move
 * assignment also call, counts down and gives the lock file back at zero. Claims and queries
 * normalise the path in the same way, so that they meet at one key.
 */
#include "orvane/transfer/engine/path_claims.h"

#include "common/app_paths.h"
#include "orvane/transfer/engine/file_system.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace orvane {
namespace {

struct Holder {
    std::thread::id owner;
    int count = 0;
    int lock_fd = -1;
    int lock_error = 0;
};

std::mutex claims_mutex;
std::map<std::string, Holder> &claims() {
    static std::map<std::string, Holder> map;
    return map;
}

std::string normalised(const std::string &path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path_from_utf8(path), ec);
    if (ec) p = path;
    return utf8_from_path(p.lexically_normal());
}

} // namespace

PathClaim::PathClaim(const std::string &path) {
    std::string key = normalised(path);
    if (key.empty()) return;
    const std::lock_guard lock(claims_mutex);
    const auto it = claims().try_emplace(key).first;
    Holder &holder = it->second;
    if (holder.count > 0 && holder.owner != std::this_thread::get_id()) return;
    if (holder.count == 0) {
        holder.lock_fd = fs::try_lock_file(key + LOCK_SUFFIX);
        // errno is read right after the failed lock, before another call can change it. An error
        // other than the two for a lock in use lets the claim go on with lock_fd at -1, and
        // release() then has nothing to unlock.
        holder.lock_error = holder.lock_fd < 0 ? errno : 0;
        if (holder.lock_fd < 0 && (holder.lock_error == EWOULDBLOCK || holder.lock_error == EAGAIN)) {
            claims().erase(it); // another process is writing it
            return;
        }
    }
    holder.owner = std::this_thread::get_id();
    ++holder.count;
    _lock_error = holder.lock_error;
    _path = std::move(key);
}

PathClaim::PathClaim(PathClaim &&other) noexcept
    : _path(std::move(other._path))
    , _lock_error(other._lock_error) {
    // A moved-from string may keep its text, and the destructor of `other` would then count down a
    // claim it no longer has.
    other._path.clear();
}

PathClaim &PathClaim::operator=(PathClaim &&other) noexcept {
    if (this != &other) {
        release();
        _path = std::move(other._path);
        _lock_error = other._lock_error;
        other._path.clear();
    }
    return *this;
}

PathClaim::~PathClaim() {
    release();
}

void PathClaim::release() {
    if (_path.empty()) return;
    const std::lock_guard lock(claims_mutex);
    const auto it = claims().find(_path);
    if (it != claims().end() && --it->second.count <= 0) {
        if (it->second.lock_fd >= 0) fs::unlock_file(it->second.lock_fd, _path + LOCK_SUFFIX);
        claims().erase(it);
    }
    _path.clear();
}

bool is_path_claimed_by_other(const std::string &path) {
    const std::string key = normalised(path);
    const std::lock_guard lock(claims_mutex);
    const auto it = claims().find(key);
    return it != claims().end() && it->second.count > 0 && it->second.owner != std::this_thread::get_id();
}

} // namespace orvane
