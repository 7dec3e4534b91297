#include "orvane/video/staging_folder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

std::string make_private_folder(const std::string &parent) {
    // The parent may vanish between our mkdir and mkdtemp, when the last
    // download of another thread removes it: then once more.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return {};
        struct stat held {};
        if (::lstat(parent.c_str(), &held) != 0) continue;
        // A link or a file planted at its name is never written through.
        if (!S_ISDIR(held.st_mode)) {
            errno = ENOTDIR;
            return {};
        }
        std::string pattern = parent + "/v-XXXXXX";
        if (::mkdtemp(pattern.data())) return pattern;
        if (errno != ENOENT) return {};
    }
    errno = ENOENT;
    return {};
}

// Never through a link.
int hold_folder(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void release_folder(int descriptor) {
    if (descriptor >= 0) ::close(descriptor);
}

} // namespace orvane
