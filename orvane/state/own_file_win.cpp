/*
 * Rules out directories, reparse points and devices by their attributes, then compares the file's
 * owner SID with the current user's; a failed lookup at either step gives false.
 */
#include "orvane/state/own_file.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <aclapi.h>
#include <windows.h>

#include "common/process_user_win.h"

#include <memory>
#include <vector>

namespace orvane {

bool is_own_regular_file(const QString &path) {
    const auto *name = reinterpret_cast<const wchar_t *>(path.utf16());
    const DWORD attributes = GetFileAttributesW(name);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)))
        return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(name, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    std::vector<char> user = current_user_sid();
    const bool own = !user.empty() && owner && EqualSid(owner, user.data());
    // The owner SID points into this descriptor's memory, so it is freed only after EqualSid has
    // read it.
    LocalFree(descriptor);
    return own;
}

} // namespace orvane
