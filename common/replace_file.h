#pragma once

#include <string>

namespace orvane {

// Moves `from` onto `to` (paths in UTF-8), replacing the entry named `to`
// itself: a link there is replaced, never what it names. On Windows the move
// is written through before it returns. False when it could not be made.
bool replace_file(const std::string &from, const std::string &to);

} // namespace orvane
