#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace orvane::test {

// True when something accepts a TCP connection on 127.0.0.1:port right now.
bool port_accepts(int port);

// Writes `size` bytes of repeatable pseudo-random data (same seed, same bytes).
bool write_random_file(const QString &path, std::int64_t size, std::uint32_t seed = 1);
QByteArray random_bytes(std::int64_t size, std::uint32_t seed = 1);

// Hex SHA-256 of a file's content; empty when it cannot be read.
QByteArray sha256_of_file(const QString &path);

// The names in a folder, sorted, without "." and "..".
QStringList folder_entries(const QString &folder);

} // namespace orvane::test
