#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>

// What some fault tests need of the system: a full or read-only disk, a file
// size limit, a named pipe, another user's file, the account database, a count
// of the files a folder gained. One header, one source per system
// (system_faults_posix.cpp, system_faults_win.cpp); where the system has no
// such thing the call says so and the test skips that case.
namespace orvane::test {

// While alive, a file written by this process cannot grow past `bytes`: a
// write beyond fails (EFBIG) as on a full disk, even as root.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::int64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    bool active() const { return _active; }

private:
    bool _active = false;
    std::uint64_t _saved = 0;
    void (*_old_handler)(int) = nullptr;
};

// A tmpfs of `size` ("5m") on the folder, read-only if asked; false where it
// cannot be had (not root). Under Wine the host mounts it on the folder's Unix
// path, so the Windows program sees a small or read-only disk there.
bool mount_tmpfs(const QString &folder, const QString &size, bool read_only = false);
void unmount(const QString &folder);

// A named pipe at path; false where there are none in the file system.
bool make_fifo(const QString &path);
// A device node of /dev/zero's device at path (root only); false where there is none.
bool make_zero_device(const QString &path);
// A symbolic link at link_path to target; false where the system has none
// for a test to make (Windows: QFile::link makes a shortcut).
bool make_symlink(const QString &target, const QString &link_path);

// The home folder the account database gives this user; empty where it has none.
QString account_home();

// Makes the file read-only and, as root, another user's; false where owners
// and modes are not the system's.
bool make_read_only_for_others(const QString &path);
// A file's identity and access, compared before and after: no link followed.
struct FileIdentity {
    std::uint64_t inode = 0;
    std::uint64_t owner = 0;
    std::uint64_t group = 0;
    std::uint64_t mode = 0;
    bool operator==(const FileIdentity &) const = default;
};
std::optional<FileIdentity> file_identity(const QString &path);

// Adds the CA of a PEM file to the certificates the system trusts for this
// user (Windows: the user's Root store); false where a test cannot (Linux:
// the distribution's CA file).
bool trust_in_system_store(const QString &ca_file);

// Starts `program` with `arguments`, at idle priority on this process's own
// processor, and kills it outright (kill -9) the moment an entry whose name
// starts with `name_prefix` is created or moved into `folder`: the child gets
// no turn after the entry appeared. true once killed so, false when nothing
// appeared within `timeout_ms` (the child is killed then too); nullopt where
// the system cannot do it (Windows). Blocks.
std::optional<bool> kill_when_created(const QString &program, const QStringList &arguments,
                                      const QString &folder, const QString &name_prefix, int timeout_ms);

// Counts the files created in a folder whose names start with a prefix, from
// its construction on (repeated events of one name may count once).
class CreationCounter {
public:
    CreationCounter(const QString &folder, const QString &name_prefix);
    ~CreationCounter();
    CreationCounter(const CreationCounter &) = delete;
    CreationCounter &operator=(const CreationCounter &) = delete;
    bool active() const;
    int count();

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
};

} // namespace orvane::test
