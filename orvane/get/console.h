#pragma once

#include <filesystem>
#include <string>
#include <vector>

// orvane-get's command line and terminal, the same on both systems: UTF-8 in,
// UTF-8 out (console_posix.cpp, console_win.cpp).
namespace orvane {

// The arguments after the program's name, in UTF-8. On Windows they come from
// the wide command line: the C runtime's argv holds the ANSI code page's
// rendering, which loses every character outside it.
std::vector<std::string> utf8_arguments(int argc, char **argv);

// Standard output and error as on Linux: UTF-8 (a Windows console is told so)
// and lines ending in "\n" alone.
void set_up_console();

// The path of a UTF-8 name, and a path's UTF-8 text: on Windows path holds a
// wide string, and a char string is taken in the locale's encoding, not UTF-8.
inline std::filesystem::path utf8_path(const std::string &text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string path_text(const std::filesystem::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace orvane
