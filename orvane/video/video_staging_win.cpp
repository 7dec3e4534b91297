/*
 * Gives each video download a private work folder on Windows and moves the finished file out of it
 * by rename. The constructor has open_folders create and check the hidden folder and a randomly
 * named folder inside it, leaving a handle to each in Native; the other methods build their paths
 * from the strings stored beside those handles. The open work handle doubles as the sign of a
 * running download: remove_stale_staging probes for it through is_held and deletes work folders
 * without one. Because that handle also blocks the object's own renames and deletions, move_out on
 * failure and the destructor close it first.
 */
#include "orvane/video/video_staging.h"

#include "common/app_paths.h"
#include "common/process_user_win.h"
#include "orvane/transfer/engine/claimed_move.h"
#include "orvane/video/video_staging_internal.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <aclapi.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

namespace orvane {

using namespace staging_internal;

// Both folders are held open without FILE_SHARE_DELETE: while a handle is open
// nobody can rename or remove them, so their paths name what was checked.
struct VideoStaging::Native {
    HANDLE staging = INVALID_HANDLE_VALUE;
    HANDLE work = INVALID_HANDLE_VALUE;
    std::wstring staging_path, work_path, download_path;
    std::string staging_shown, work_name;
    // Set by move_out when the file could not be placed; the destructor then leaves the work
    // folder alone.
    bool kept = false;
};

namespace {

std::wstring wide(const std::string &utf8) {
    // The conversion call rejects a length of zero, so empty text is answered here.
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring &text) {
    if (text.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string system_text(DWORD error) {
    return std::system_category().message(int(error));
}

void close_handle(HANDLE &handle) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    // Resetting the handle makes a second call do nothing, which the destructor relies on after
    // move_out has closed the work handle.
    handle = INVALID_HANDLE_VALUE;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    // A SID that cannot be built counts as no match, so the caller's check errs towards refusing
    // the folder.
    return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

// Creates `path` as a folder that only this user (and the system) can use.
bool create_private_folder(const std::wstring &path, DWORD *error) {
    std::vector<char> user = current_user_sid();
    if (user.empty()) {
        *error = GetLastError();
        return false;
    }
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    // Files and folders created inside later inherit the same access for this user.
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    // With TRUSTEE_IS_SID this field carries a pointer to the SID, not a name, so the buffer in
    // user must outlive the SetEntriesInAclW call.
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(user.data());
    PACL acl = nullptr;
    if (SetEntriesInAclW(1, &access, nullptr, &acl) != ERROR_SUCCESS) {
        *error = GetLastError();
        return false;
    }
    SECURITY_DESCRIPTOR descriptor;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
    // Protected: nothing the download folder grants others is inherited.
    SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    // The ACL is applied as the folder is created, so there is no moment with wider access. An
    // existing folder keeps its own ACL and makes this fail with ERROR_ALREADY_EXISTS;
    // open_private_folder judges it afterwards.
    const bool made = CreateDirectoryW(path.c_str(), &attributes);
    *error = made ? 0 : GetLastError();
    // The descriptor only points at the ACL, so it can be freed only after the folder is created.
    LocalFree(acl);
    return made;
}

// Holds the folder at `path` open so that it cannot be renamed or removed, and
// checks it: a real folder (no link or junction) of this user that nobody else
// can write in. INVALID_HANDLE_VALUE when it is not there; throws otherwise.
HANDLE open_private_folder(const std::wstring &path, const std::string &shown) {
    // Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OPEN_REPARSE_POINT opens a link
    // itself instead of its target, so the attribute check below can see it.
    const HANDLE folder = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return INVALID_HANDLE_VALUE;
        throw refused(shown, system_text(e));
    }
    HANDLE held = folder;
    // Closes the handle before building the exception, so a refused folder does not stay locked by
    // this process.
    const auto fail = [&held, &shown](const std::string &reason) {
        close_handle(held);
        return refused(shown, reason);
    };
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder, &info)) throw fail(system_text(GetLastError()));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) throw fail("it is a link");
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) throw fail("it is not a folder");
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        throw fail(system_text(GetLastError()));
    std::vector<char> user = current_user_sid();
    std::string problem;
    if (user.empty() || !owner || !EqualSid(owner, user.data())) problem = "it belongs to another user";
    // On Windows a missing DACL grants everyone full access, whereas one with no entries grants
    // nothing and passes the loop below.
    if (problem.empty() && !dacl) problem = "everyone can write in it";
    // WRITE_DAC and WRITE_OWNER count as writing because their holder could grant itself the
    // remaining rights.
    constexpr ACCESS_MASK WRITING = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE |
                                    WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    for (DWORD i = 0; problem.empty() && dacl && i < dacl->AceCount; ++i) {
        ACE_HEADER *ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void **>(&ace))) continue;
        // An inherit-only entry applies to what is created inside, not to this folder.
        if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->AceFlags & INHERIT_ONLY_ACE)) continue;
        const auto *allowed = reinterpret_cast<ACCESS_ALLOWED_ACE *>(ace);
        const PSID sid = const_cast<DWORD *>(&allowed->SidStart);
        // An entry for another group that only allows listing shares no bit with WRITING and
        // passes; one with FILE_ADD_FILE is refused unless it belongs to this user, the system or
        // the administrators.
        if (!(allowed->Mask & WRITING) || EqualSid(sid, user.data()) ||
            is_well_known(sid, WinLocalSystemSid) || is_well_known(sid, WinBuiltinAdministratorsSid))
            continue;
        problem = "other users can write in it";
    }
    // owner and dacl point into this block, so it is released only after the last look at them.
    LocalFree(descriptor);
    if (!problem.empty()) throw fail(problem);
    return folder;
}

// Whether a running download holds the folder: its handle allows no deletion.
bool is_held(const std::wstring &path) {
    const HANDLE probe = CreateFileW(path.c_str(), DELETE | SYNCHRONIZE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // Asking for DELETE collides with a handle opened without FILE_SHARE_DELETE, which gives the
    // sharing violation. Other failures, such as a folder already gone, count as not held.
    if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(probe);
    return false;
}

void remove_tree(const std::wstring &path) {
    std::error_code ec;
    // Errors are dropped: what cannot be deleted stays, and also keeps the hidden folder from
    // being removed. Links inside are deleted themselves, not followed.
    std::filesystem::remove_all(std::filesystem::path(path), ec);
}

// Translates to errno values, so that the callback given to move_into_folder reports failures as
// the POSIX one does. Codes not listed become EIO.
int move_error(DWORD e) {
    return e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS      ? EEXIST
           : e == ERROR_ACCESS_DENIED                               ? EACCES
           : e == ERROR_NOT_SAME_DEVICE                             ? EXDEV
           : e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? ENOENT
                                                                    : EIO;
}

bool is_plain_name(const std::string &name) {
    // The colon is refused too, since it could name a drive or an alternate data stream.
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

} // namespace

VideoStaging::VideoStaging(const std::string &download_folder)
    : _download_folder(download_folder)
    , _native(std::make_unique<Native>()) {
    try {
        open_folders();
    } catch (...) {
        // The handles are plain values that Native does not close when it is destroyed, so they
        // must be closed here.
        close_handle(_native->work);
        close_handle(_native->staging);
        throw;
    }
}

void VideoStaging::open_folders() {
    Native &n = *_native;
    std::error_code ec;
    std::filesystem::create_directories(path_from_utf8(_download_folder), ec);
    if (ec) throw folder_error(_download_folder, ec.message());
    n.download_path = wide(_download_folder);
    n.staging_path = n.download_path + L"\\" + wide(STAGING_FOLDER);
    n.staging_shown = _download_folder + "\\" + STAGING_FOLDER;
    // Another download ending may remove the hidden folder between its creation and its opening;
    // then the whole sequence is repeated, at most four times.
    for (int attempt = 0; attempt < 4 && n.work == INVALID_HANDLE_VALUE; ++attempt) {
        DWORD e = 0;
        if (!create_private_folder(n.staging_path, &e) && e != ERROR_ALREADY_EXISTS)
            throw folder_error(_download_folder, system_text(e));
        n.staging = open_private_folder(n.staging_path, n.staging_shown);
        if (n.staging == INVALID_HANDLE_VALUE) continue;
        // Starts as a collision so that the loop runs at least once; after that only a name
        // already taken leads to another try.
        e = ERROR_ALREADY_EXISTS;
        for (int tries = 0; tries < 100 && e == ERROR_ALREADY_EXISTS; ++tries) {
            n.work_name = random_name(WORK_PREFIX);
            n.work_path = n.staging_path + L"\\" + wide(n.work_name);
            if (create_private_folder(n.work_path, &e)) e = 0;
        }
        if (e != 0) throw folder_error(_download_folder, system_text(e));
        n.work = open_private_folder(n.work_path, n.staging_shown + "\\" + n.work_name);
        // Until it is opened the new folder looks stale, so a concurrent clean-up may have removed
        // it. The hidden folder is released so that the next attempt opens it again without
        // leaking a handle.
        if (n.work == INVALID_HANDLE_VALUE) close_handle(n.staging);
    }
    if (n.work == INVALID_HANDLE_VALUE)
        throw folder_error(_download_folder, system_text(ERROR_PATH_NOT_FOUND));
    _path = narrow(n.work_path);
}

VideoStaging::~VideoStaging() {
    Native &n = *_native;
    // Our own handle would block the deletion, so it goes first; the hidden folder stays held
    // until the tree is gone, so the path still leads to the checked place.
    close_handle(n.work);
    if (!n.kept && !n.work_path.empty()) remove_tree(n.work_path);
    close_handle(n.staging);
    RemoveDirectoryW(n.staging_path.c_str()); // fails harmlessly while anything is inside
}

int VideoStaging::lock_descriptor() const {
    return -1;
}

std::optional<std::int64_t> VideoStaging::file_size(const std::string &name) const {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!is_plain_name(name) ||
        !GetFileAttributesExW((_native->work_path + L"\\" + wide(name)).c_str(), GetFileExInfoStandard,
                              &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return std::nullopt;
    // The high half is widened before the shift: high 1 and low 5 give 4294967301 bytes.
    return (std::int64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<std::string>
VideoStaging::newest_file(const std::function<bool(const std::string &name)> &skip) const {
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW((_native->work_path + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        // No match means nothing to report, while other errors, such as a missing folder, are
        // thrown.
        if (e == ERROR_FILE_NOT_FOUND) return std::nullopt;
        throw std::runtime_error(system_text(e));
    }
    std::optional<std::string> newest;
    ULONGLONG newest_time = 0;
    do {
        const std::string name = narrow(found.cFileName);
        // This also drops the "." and ".." entries. In a do-while loop, continue goes on to
        // FindNextFileW, so the search still advances.
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
            skip(name))
            continue;
        const ULONGLONG t =
            (ULONGLONG(found.ftLastWriteTime.dwHighDateTime) << 32) | found.ftLastWriteTime.dwLowDateTime;
        // With equal times the entry listed first wins.
        if (!newest || t > newest_time) {
            newest = name;
            newest_time = t;
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return newest;
}

std::string VideoStaging::move_out(const std::string &name) {
    Native &n = *_native;
    const std::wstring source = n.work_path + L"\\" + wide(name);
    try {
        // The callback returns 0 once the file is moved. Flags of 0 also rule out copying, so a
        // target on another volume fails with EXDEV.
        return move_into_folder(_download_folder, name, [&](const std::string &candidate) {
            // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail.
            if (MoveFileExW(source.c_str(), (n.download_path + L"\\" + wide(candidate)).c_str(), 0)) return 0;
            return move_error(GetLastError());
        });
    } catch (const std::exception &e) {
        // Set before the renaming, so the destructor spares the folder even if no rename below
        // succeeds.
        n.kept = true;
        std::string where = _path;
        // The handle does not share deletion, so the folder could not be renamed while it is open.
        close_handle(n.work);
        for (int tries = 0; tries < 100; ++tries) {
            // This prefix does not begin with "v", so the search in remove_stale_staging passes
            // the folder over.
            const std::string kept = random_name(KEPT_PREFIX);
            if (MoveFileExW(n.work_path.c_str(), (n.staging_path + L"\\" + wide(kept)).c_str(), 0)) {
                where = n.staging_shown + "\\" + kept;
                break;
            }
        }
        throw kept_error(e.what(), where + "\\" + name);
    }
}

int remove_stale_staging(const std::string &download_folder, int wait_ms) {
    const std::wstring staging_path = wide(download_folder) + L"\\" + wide(VideoStaging::STAGING_FOLDER);
    HANDLE staging = INVALID_HANDLE_VALUE;
    try {
        staging = open_private_folder(staging_path, download_folder + "\\" + VideoStaging::STAGING_FOLDER);
    } catch (const std::exception &) {
        // Not ours to clean: nothing of it is touched.
    }
    if (staging == INVALID_HANDLE_VALUE) return 0;
    std::vector<std::wstring> held;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW((staging_path + L"\\v*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring path = staging_path + L"\\" + found.cFileName;
            if (is_held(path))
                held.push_back(path);
            else
                remove_tree(path);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    // Counted from the end of the first pass. A wait_ms of 250 gives further looks after about
    // 100, 200 and 300 ms; 0 gives none.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!held.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (auto it = held.begin(); it != held.end();) {
            if (is_held(*it)) {
                ++it;
                continue;
            }
            remove_tree(*it);
            // erase returns the entry after the removed one, so the iterator is not advanced
            // again.
            it = held.erase(it);
        }
    }
    // Our own handle must be closed before the hidden folder can be removed, which succeeds only
    // when no held or kept folder remains inside.
    CloseHandle(staging);
    RemoveDirectoryW(staging_path.c_str());
    return int(held.size());
}

} // namespace orvane
