#pragma once

#include <string>

namespace orvane {

// The private folder one video download works in: a folder of its own inside
// the hidden STAGING_FOLDER of the download folder, so that the finished file
// reaches the download folder by a rename and nothing half-made ever does. While
// it lives it holds an advisory lock on its folder, which the extractor and its
// FFmpeg inherit: a folder whose lock is free belongs to no running download.
class VideoStaging {
public:
    static constexpr const char *STAGING_FOLDER = ".orvane-staging";

    // Makes the folder (and the download folder when missing). Throws
    // std::runtime_error with a text for the user.
    explicit VideoStaging(const std::string &download_folder);
    ~VideoStaging(); // removes the folder and everything in it
    VideoStaging(const VideoStaging &) = delete;
    VideoStaging &operator=(const VideoStaging &) = delete;

    const std::string &path() const { return _path; }
    // The descriptor that holds the lock; a child process keeps the lock while it
    // keeps this descriptor open (POSIX; -1 elsewhere).
    int lock_descriptor() const { return _lock_fd; }
    // Whether `file` names an entry directly inside this folder.
    bool holds(const std::string &file) const;

private:
    std::string _parent;
    std::string _path;
    int _lock_fd = -1;
};

// Removes every staging folder under `download_folder` that no running download
// holds, waiting up to `wait_ms` for those still held (the processes of a run
// that has just ended), and then the hidden folder itself when it is empty.
// Returns the number of folders left because they stayed held. Blocks; any thread.
int remove_stale_staging(const std::string &download_folder, int wait_ms);

} // namespace orvane
