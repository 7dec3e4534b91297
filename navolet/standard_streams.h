#pragma once

namespace navolet {

// Makes standard input and output carry the browser's bytes as they are, and
// a browser that stops reading end no run with a signal. Call first in main.
void prepare_standard_streams();

} // namespace navolet
