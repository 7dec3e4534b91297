/*
 * Splits the process's own wide command line and converts each argument to UTF-8, ignoring argc
 * and argv.
 */
#include "common/program_arguments.h"

#include <filesystem>
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include "common/app_paths.h"

namespace orvane {

std::vector<std::string> program_arguments(int, char **) {
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    if (!wide) return out;
    for (int i = 1; i < count; ++i)
        out.push_back(utf8_from_path(std::filesystem::path(wide[i])));
    // The array and its strings are one block, so one LocalFree releases both.
    LocalFree(wide);
    return out;
}

} // namespace orvane
