/*
 * Finds Orvane one folder above navolet's and starts it with no console and only the null device
 * to inherit. start_orvane turns the link into UTF-16, builds one command line, then prepares the
 * handle list that CreateProcessW reads through the extended startup block. The list and the null
 * device must last until the final start attempt is over. The process handle then passes to the
 * watcher or is closed here.
 */
#include "navolet/orvane_start.h"

#include <string>
#include <vector>
#include <windows.h>

#include "navolet/command_line.h"

namespace fs = std::filesystem;

namespace navolet {

namespace {
// A path that does not fit is cut off and the return value equals the buffer size, so only a
// smaller value is a whole path. The buffer doubles from 260 up to 33280 characters, past the
// longest Windows path, before giving up with an empty path.
fs::path own_executable() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return fs::path(buf.substr(0, n));
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

// Empty for empty input and for invalid UTF-8 alike; start_orvane tells the two apart by looking
// at the link itself.
std::wstring widen(const std::string &utf8) {
    if (utf8.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

std::string error_text(const char *what) {
    return std::string(what) + " failed (" + std::to_string(GetLastError()) + ")";
}
} // namespace

fs::path orvane_executable() {
    const fs::path self = own_executable();
    if (self.empty()) return {};
    // The first parent_path drops the file name, the second the folder: C:\\A\\host\\navolet.exe
    // gives C:\\A\\Orvane.exe.
    return self.parent_path().parent_path() / L"Orvane.exe";
}

std::optional<std::string> path_for_log(const fs::path &path) {
    const std::wstring &wide = path.native();
    if (wide.empty()) return std::string();
    BOOL lossy = FALSE;
    // Best-fit mapping is off, so a character the code page lacks sets lossy instead of turning
    // into a lookalike in the log.
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), int(wide.size()), nullptr, 0,
                                      nullptr, &lossy);
    if (n <= 0 || lossy) return std::nullopt;
    std::string out(std::size_t(n), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), int(wide.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

bool start_orvane(const fs::path &executable, const std::optional<std::string> &link, std::string *error,
                  StartedOrvane *started) {
    std::vector<std::wstring> arguments{executable.native()};
    if (link) {
        const std::wstring wide = widen(*link);
        if (wide.empty() && !link->empty()) {
            if (error) *error = "link is not UTF-8";
            return false;
        }
        arguments.push_back(wide);
    }
    // Not const: CreateProcessW may write into the command line buffer it is given.
    std::wstring command = windows_command_line(arguments);

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, OPEN_EXISTING, 0, nullptr);
    if (null_device == INVALID_HANDLE_VALUE) {
        if (error) *error = error_text("opening NUL");
        return false;
    }
    // Only the null device may be inherited: without this list the child
    // would also take the browser's pipes, and the browser would wait on them.
    SIZE_T list_size = 0;
    // This call is expected to fail; it only fills in the size the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_storage(list_size);
    auto *attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    bool ok = InitializeProcThreadAttributeList(attributes, 1, 0, &list_size);
    if (ok)
        ok = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &null_device,
                                       sizeof null_device, nullptr, nullptr);
    if (!ok) {
        // The text is made before CloseHandle, which could replace the last error.
        if (error) *error = error_text("preparing the handle list");
        CloseHandle(null_device);
        return false;
    }
    STARTUPINFOEXW startup{};
    // The size of the extended structure, which tells Windows that the attribute list follows the
    // plain startup fields.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_device;
    startup.StartupInfo.hStdOutput = null_device;
    startup.StartupInfo.hStdError = null_device;
    startup.lpAttributeList = attributes;

    const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION process{};
    // Outside the browser's job where the job allows it, so that closing the
    // browser does not end Orvane with it.
    ok = CreateProcessW(executable.c_str(), command.data(), nullptr, nullptr, TRUE,
                        flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup.StartupInfo, &process);
    // A job that forbids breaking away refuses with access denied; only then is the start tried
    // again inside the job. Other errors would just repeat.
    if (!ok && GetLastError() == ERROR_ACCESS_DENIED)
        ok = CreateProcessW(executable.c_str(), command.data(), nullptr, nullptr, TRUE, flags, nullptr,
                            nullptr, &startup.StartupInfo, &process);
    if (!ok && error) *error = error_text("CreateProcessW");
    DeleteProcThreadAttributeList(attributes);
    CloseHandle(null_device);
    if (!ok) return false;
    CloseHandle(process.hThread);
    // The watcher owns the process handle from here on; an open handle also keeps Windows from
    // reusing the pid it compares.
    if (started)
        started->adopt(process.dwProcessId, process.hProcess);
    else
        CloseHandle(process.hProcess);
    return true;
}

} // namespace navolet
