#pragma once

#include <string>

namespace orvane {

// The name a link is saved under: the text after the last "/" of the whole link,
// cut at the first "?", keeping only Unicode letters, characters with a numeric
// value, ".", "_" and "-". Nothing left, or only dots, gives "downloaded_file_"
// and the current Unix seconds. Works on UTF-8; invalid bytes are dropped.
std::string file_name_from_url(const std::string &url);

// The kept characters of `text`, as above, without the fall-back.
std::string sanitize_file_name(const std::string &text);

// Splits at the last "."; dots at the very start never begin an extension, so
// ".htaccess" has none and "archive.tar.gz" has ".gz".
struct NameParts {
    std::string stem;
    std::string extension;
};
NameParts split_extension(const std::string &name);

// "stem (i)extension", the i-th alternative name of `name`.
std::string numbered_name(const std::string &name, int i);

} // namespace orvane
