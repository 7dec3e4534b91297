/*
 * Builds Windows executable names and reads the stored Path values from the registry, machine
 * before user, skipping the ones that come back empty.
 */
#include "orvane/platform/program_search.h"

#include <cwchar>
#include <string>
#include <windows.h>

namespace orvane {

namespace {
// The stored "Path" value, unexpanded; empty when it cannot be read.
QString stored_search_path(HKEY root, const wchar_t *key) {
    DWORD bytes = 0;
    const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
    if (RegGetValueW(root, key, L"Path", flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS || bytes == 0)
        return {};
    // The size is in bytes: 20 bytes make 10 wide characters, plus one spare so the text stays
    // terminated.
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(root, key, L"Path", flags, nullptr, value.data(), &bytes) != ERROR_SUCCESS) return {};
    // Drops the terminators, which would otherwise become null characters inside the returned
    // string.
    value.resize(wcsnlen(value.c_str(), value.size()));
    return QString::fromStdWString(value);
}
} // namespace

QString executable_file_name(const QString &program) {
    return program + QStringLiteral(".exe");
}

QStringList stored_search_paths() {
    QStringList out;
    for (const QString &value :
         {stored_search_path(HKEY_LOCAL_MACHINE,
                             L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment"),
          stored_search_path(HKEY_CURRENT_USER, L"Environment")})
        if (!value.isEmpty()) out << value;
    return out;
}

} // namespace orvane
