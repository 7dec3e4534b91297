#include "navolet/command_line.h"

namespace navolet {

std::wstring quote_windows_argument(const std::wstring &argument) {
    const bool quoted = argument.empty() || argument.find_first_of(L" \t") != std::wstring::npos;
    std::wstring out;
    if (quoted) out += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
        } else if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
            out += L'"';
            backslashes = 0;
        } else {
            out.append(backslashes, L'\\');
            out += c;
            backslashes = 0;
        }
    }
    // Before the closing quote, backslashes are doubled so that they stay
    // backslashes; without one they are literal as they stand.
    out.append(quoted ? backslashes * 2 : backslashes, L'\\');
    if (quoted) out += L'"';
    return out;
}

std::wstring windows_command_line(const std::vector<std::wstring> &arguments) {
    std::wstring line;
    for (const std::wstring &a : arguments) {
        if (!line.empty()) line += L' ';
        line += quote_windows_argument(a);
    }
    return line;
}

} // namespace navolet
