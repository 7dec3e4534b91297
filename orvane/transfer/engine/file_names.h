#pragma once

#include <cstddef>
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

// stem + insert + extension in at most `max_bytes` bytes: the stem is shortened
// first, cut on a UTF-8 character boundary; the extension goes too (cut from
// its end) only when it leaves no room for a stem. A name that fits is returned
// unchanged.
std::string fit_name(const std::string &name, std::size_t max_bytes, const std::string &insert = {});

// The file-name rules a name must also satisfy where it is created.
enum class NameRules { posix, windows };
// The rules of the system this build runs on (with the file-system seam).
NameRules host_name_rules();

// Under the Windows rules, trailing dots and spaces are removed (the system would
// drop them) and a device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$,
// CONOUT$, any case, with any extension) gets "_" after its first part:
// "CON" -> "CON_", "nul.tar.gz" -> "nul_.tar.gz". Under the POSIX rules the name
// is unchanged.
std::string name_for_rules(const std::string &name, NameRules rules);

} // namespace orvane
