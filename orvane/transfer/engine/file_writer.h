#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace orvane {

// A failure of the file system while writing; the text is the system's.
class DiskFailure : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes one file through a large buffer, so many small blocks become few large
// writes. Not thread-safe; one writer per file.
class FileWriter {
public:
    FileWriter() = default;
    ~FileWriter(); // writes out what it holds and closes, silently; close() reports failures
    FileWriter(const FileWriter &) = delete;
    FileWriter &operator=(const FileWriter &) = delete;

    // Creates `path` anew (whatever entry had the name is replaced, never written
    // through). Throws std::runtime_error with the system's text.
    void open(const std::string &path);
    // Reserves room for `length` bytes without changing the file's size (best
    // effort), and keeps the buffer no larger than that.
    void preallocate(std::int64_t length);
    // Throws DiskFailure.
    void write(const char *data, std::size_t length);
    // Flushes and closes. Throws DiskFailure.
    void close();
    bool is_open() const { return _fd >= 0; }

private:
    // Big enough that the file system sees few large writes, small enough that eight
    // connections stay within a few MiB.
    static constexpr std::size_t BUFFER_SIZE = 512 * 1024;

    void _flush();

    int _fd = -1;
    std::unique_ptr<char[]> _buffer;
    std::size_t _capacity = BUFFER_SIZE;
    std::size_t _used = 0;
};

// The system's text for the current errno.
std::string system_text(int error_number);

} // namespace orvane
