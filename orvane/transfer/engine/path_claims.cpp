#include "orvane/transfer/engine/path_claims.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace orvane {
namespace {

struct Holder {
    std::thread::id owner;
    int count = 0;
};

std::mutex claims_mutex;
std::map<std::string, Holder> &claims() {
    static std::map<std::string, Holder> map;
    return map;
}

std::string normalised(const std::string &path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) p = path;
    return p.lexically_normal().string();
}

} // namespace

PathClaim::PathClaim(const std::string &path) {
    std::string key = normalised(path);
    if (key.empty()) return;
    const std::lock_guard lock(claims_mutex);
    Holder &holder = claims()[key];
    if (holder.count > 0 && holder.owner != std::this_thread::get_id()) return;
    holder.owner = std::this_thread::get_id();
    ++holder.count;
    _path = std::move(key);
}

PathClaim::PathClaim(PathClaim &&other) noexcept
    : _path(std::move(other._path)) {
    other._path.clear();
}

PathClaim &PathClaim::operator=(PathClaim &&other) noexcept {
    if (this != &other) {
        release();
        _path = std::move(other._path);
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
    if (it != claims().end() && --it->second.count <= 0) claims().erase(it);
    _path.clear();
}

bool is_path_claimed_by_other(const std::string &path) {
    const std::string key = normalised(path);
    const std::lock_guard lock(claims_mutex);
    const auto it = claims().find(key);
    return it != claims().end() && it->second.count > 0 && it->second.owner != std::this_thread::get_id();
}

} // namespace orvane
