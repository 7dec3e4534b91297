/*
 * Passes the arguments on unchanged; the terminal needs no setting up.
 */
#include "console.h"

namespace orvane {

std::vector<std::string> utf8_arguments(int argc, char **argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void set_up_console() {}

} // namespace orvane
