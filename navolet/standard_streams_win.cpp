#include "navolet/standard_streams.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace navolet {

void prepare_standard_streams() {
    // Text mode would end the input at a 0x1A byte and rewrite line ends.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

} // namespace navolet
