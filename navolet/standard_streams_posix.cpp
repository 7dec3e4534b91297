#include "navolet/standard_streams.h"

#include <csignal>

namespace navolet {

void prepare_standard_streams() {
    // A browser that stopped reading must not end us with a signal.
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace navolet
