#include "orvane/transfer/engine/claimed_move.h"

#include "orvane/transfer/engine/download_engine.h"
#include "orvane/transfer/engine/file_names.h"
#include "orvane/transfer/engine/path_claims.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace orvane {
namespace {

bool entry_exists(const std::filesystem::path &path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    // An entry that cannot even be looked at counts as taken.
    return status.type() != std::filesystem::file_type::not_found;
}

#ifdef _WIN32
std::wstring wide(const std::string &utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}
#endif

// 0 once moved; EEXIST when `to` exists (nothing changed); another errno else.
int rename_no_replace(const std::string &from, const std::string &to) {
#ifdef _WIN32
    // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail.
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), 0)) return 0;
    const DWORD e = GetLastError();
    return e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS ? EEXIST
           : e == ERROR_ACCESS_DENIED                          ? EACCES
           : e == ERROR_NOT_SAME_DEVICE                        ? EXDEV
                                                               : EIO;
#else
#ifdef __linux__
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // A hard link is never made over an existing entry.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    const int e = errno;
    if (e == EEXIST) return EEXIST;
    if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS) return e;
    // A file system without either (FAT): the claim and this look are the guard.
    if (entry_exists(to)) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
#endif
}

} // namespace

std::string move_into_folder(const std::string &source, const std::string &folder, const std::string &name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw DownloadError("Invalid file name \"" + name + "\"");
    const std::filesystem::path dir(folder);
    constexpr int MAX_TRIES = 100000;
    for (int i = 0; i <= MAX_TRIES; ++i) {
        const std::string candidate = i == 0 ? name : numbered_name(name, i);
        const std::filesystem::path target = dir / candidate;
        if (entry_exists(target)) continue;
        PathClaim claim(target.string());
        if (!claim.held()) continue; // another download writes it
        const int e = rename_no_replace(source, target.string());
        if (e == 0) return candidate;
        if (e == EEXIST) continue;
        throw DownloadError("Cannot move the file into " + folder + ": " +
                            std::generic_category().message(e));
    }
    throw DownloadError("No free name for \"" + name + "\" in " + folder);
}

} // namespace orvane
