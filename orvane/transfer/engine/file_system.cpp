#include "orvane/transfer/engine/file_system.h"

#include <cerrno>

namespace orvane::fs {

bool copy_range_unsupported(int error_number) {
    return error_number == EXDEV || error_number == ENOSYS || error_number == EOPNOTSUPP ||
           error_number == EINVAL || error_number == EPERM;
}

} // namespace orvane::fs
