#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

// The private folder one video download works in: a folder of its own inside
// the hidden STAGING_FOLDER of the download folder, so that the finished file
// reaches the download folder by a rename and nothing half-made ever does.
//
// A download folder may be shared with other users (mode 1777). The hidden
// folder is therefore used only when it is a real folder of this user that
// nobody else can write in; each download's folder gets a random name, is made
// private (0700, or an ACL of this user alone), and is used through open
// handles, so that a path another user swaps meanwhile can neither redirect the
// move nor what is removed. While it lives it holds an advisory lock on its
// folder, which the extractor and its FFmpeg inherit: a folder whose lock is free
// belongs to no running download.
class VideoStaging {
public:
    static constexpr const char *STAGING_FOLDER = ".orvane-staging";

    // Makes the folder (and the download folder when missing). Throws
    // std::runtime_error with a text for the user, among them a hidden folder that
    // is a link, no folder, another user's, or writable by others.
    explicit VideoStaging(const std::string &download_folder);
    ~VideoStaging(); // removes the folder and everything in it, unless kept
    VideoStaging(const VideoStaging &) = delete;
    VideoStaging &operator=(const VideoStaging &) = delete;

    // Where the extractor writes; it is given this path.
    const std::string &path() const { return _path; }
    // The descriptor that holds the lock; a child process keeps the lock while it
    // keeps this descriptor open (POSIX; -1 elsewhere).
    int lock_descriptor() const;
    // Whether `file` names an entry directly inside this folder (by its path).
    bool holds(const std::string &file) const;

    // The size of the regular file `name` inside this very folder (looked at
    // through its handle, never through a link); nullopt when there is none.
    std::optional<std::int64_t> file_size(const std::string &name) const;
    // The regular file of this folder last written, `skip` left out. Throws
    // std::runtime_error with the system's text when the folder cannot be read
    // (it is gone).
    std::optional<std::string> newest_file(const std::function<bool(const std::string &name)> &skip) const;
    // Moves the file `name` of this folder into the download folder under the
    // first free name (see move_into_folder), never over an entry. Returns the
    // name used. When it cannot be placed, the file is kept: this folder stays,
    // renamed "kept-..." inside the hidden folder, and the std::runtime_error
    // thrown says where the file is.
    std::string move_out(const std::string &name);

    struct Native; // the open handles, per system

private:
    void open_folders(); // throws; the destructor does not run then
    std::string _download_folder;
    std::string _path;
    std::unique_ptr<Native> _native;
};

// Removes every staging folder under `download_folder` that no running download
// holds, waiting up to `wait_ms` for those still held (the processes of a run
// that has just ended), and then the hidden folder itself when it is empty. A
// hidden folder that fails the checks above is left alone, as are kept results.
// Returns the number of folders left because they stayed held. Blocks; any thread.
int remove_stale_staging(const std::string &download_folder, int wait_ms);

} // namespace orvane
