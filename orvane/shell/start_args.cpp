/*
 * Splits the arguments into the tray flag and one link; an empty first candidate still uses up the
 * link's place, so a later one is ignored.
 */
#include "orvane/shell/start_args.h"

namespace orvane {

StartArgs parse_start_args(const std::vector<std::string> &arguments) {
    StartArgs result;
    bool candidate_seen = false;
    for (const std::string &arg : arguments) {
        if (arg == TRAY_FLAG) {
            result.tray = true;
        } else if (!candidate_seen) {
            candidate_seen = true;
            if (!arg.empty()) result.initial_link = arg;
        }
    }
    return result;
}

} // namespace orvane
