#pragma once

#include <string>
#include <vector>

namespace orvane {

// The program's arguments after its name: main's argv on Linux; on Windows
// the wide command line in UTF-8, since argv holds the code page's bytes and
// loses every letter the code page lacks.
std::vector<std::string> program_arguments(int argc, char **argv);

} // namespace orvane
