#include "orvane/transfer/engine/file_writer.h"

#include "orvane/transfer/engine/file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvane {

std::string system_text(int error_number) {
    return std::strerror(error_number);
}

FileWriter::~FileWriter() {
    if (_fd < 0) return;
    // A failed transfer keeps what it received, as far as the disk takes it.
    try {
        _flush();
    } catch (const DiskFailure &) {
    }
    fs::close(_fd);
}

void FileWriter::open(const std::string &path) {
    const int fd = fs::create_fresh(path);
    if (fd < 0) throw std::runtime_error(system_text(errno) + ": " + path);
    if (_fd >= 0) fs::close(_fd);
    _fd = fd;
    _used = 0;
}

void FileWriter::preallocate(std::int64_t length) {
    fs::reserve(_fd, length);
    // A small range needs no more buffer than its own length: a part of a small
    // file would otherwise fault in and free half a MiB for a few KiB.
    if (!_buffer && length > 0) _capacity = std::min(BUFFER_SIZE, static_cast<std::size_t>(length));
}

void FileWriter::write(const char *data, std::size_t length) {
    if (_fd < 0) throw DiskFailure(system_text(EBADF));
    if (_used + length > _capacity) _flush();
    if (length >= _capacity) {
        // Nothing gained by copying a piece this large.
        while (length > 0) {
            const std::ptrdiff_t n = fs::write_some(_fd, data, length);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw DiskFailure(system_text(errno));
            }
            data += n;
            length -= static_cast<std::size_t>(n);
        }
        return;
    }
    if (!_buffer) _buffer = std::make_unique_for_overwrite<char[]>(_capacity);
    std::memcpy(_buffer.get() + _used, data, length);
    _used += length;
}

void FileWriter::_flush() {
    std::size_t done = 0;
    while (done < _used) {
        const std::ptrdiff_t n = fs::write_some(_fd, _buffer.get() + done, _used - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            _used = 0;
            throw DiskFailure(system_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    _used = 0;
}

void FileWriter::close() {
    if (_fd < 0) return;
    try {
        _flush();
    } catch (...) {
        fs::close(_fd);
        _fd = -1;
        throw;
    }
    const int fd = _fd;
    _fd = -1;
    if (!fs::close(fd)) throw DiskFailure(system_text(errno));
}

} // namespace orvane
