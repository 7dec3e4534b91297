#include "orvane/platform/program_search.h"

namespace orvane {

QString executable_file_name(const QString &program) {
    return program;
}

QStringList stored_search_paths() {
    return {}; // a new login's PATH comes from shell files, not from a store we could read
}

} // namespace orvane
