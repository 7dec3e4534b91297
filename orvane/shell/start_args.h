#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvane {

inline constexpr const char *TRAY_FLAG = "--tray";

struct StartArgs {
    bool tray = false;
    std::optional<std::string> initial_link; // absent when the first candidate is empty
};

// "--tray" anywhere selects the tray start; the first other argument is the
// link, taken unchanged; later ones are ignored. Nothing is read as an option.
StartArgs parse_start_args(const std::vector<std::string> &arguments);

} // namespace orvane
