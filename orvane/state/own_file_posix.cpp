/*
 * One lstat call answers for both type and owner; a path it cannot examine gives false.
 */
#include "orvane/state/own_file.h"

#include <QFile>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

bool is_own_regular_file(const QString &path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == ::geteuid();
}

} // namespace orvane
