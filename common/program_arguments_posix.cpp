/*
 * Copies argv from index 1; an argc of 0 or 1 gives an empty list.
 */
#include "common/program_arguments.h"

namespace orvane {

std::vector<std::string> program_arguments(int argc, char **argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

} // namespace orvane
