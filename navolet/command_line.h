#pragma once

#include <string>
#include <vector>

namespace navolet {

// One argument under the Windows command-line rules that CommandLineToArgvW
// and the C runtime undo: quoted when empty or holding a space or tab, with
// backslashes doubled only where a quote follows them.
std::wstring quote_windows_argument(const std::wstring &argument);

// The arguments, each quoted as above, joined by single spaces.
std::wstring windows_command_line(const std::vector<std::wstring> &arguments);

} // namespace navolet
