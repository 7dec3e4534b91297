/*
 * Small helpers for tests that check files and ports: repeatable test data, a content hash, a
 * folder listing and a connection probe. The data depends only on size and seed, so a test can
 * produce it again instead of storing it.
 */
#include "tests/support/test_files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <random>

#include "tests/support/sockets.h"

namespace orvane::test {

bool port_accepts(int port) {
    const int fd = net::connect_to("127.0.0.1", port);
    net::close(fd);
    return fd != net::no_socket;
}

QByteArray random_bytes(std::int64_t size, std::uint32_t seed) {
    QByteArray data(static_cast<qsizetype>(size), Qt::Uninitialized);
    std::mt19937 generator(seed);
    // Takes the top 8 of the generator's 32 bits for each byte. write_random_file uses a 64-bit
    // generator, so the same seed gives different bytes there.
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(generator() >> 24);
    return data;
}

bool write_random_file(const QString &path, std::int64_t size, std::uint32_t seed) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    std::mt19937_64 generator(seed);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (std::int64_t done = 0; done < size;) {
        const qsizetype n = static_cast<qsizetype>(std::min<std::int64_t>(block.size(), size - done));
        auto *words = reinterpret_cast<std::uint64_t *>(block.data());
        // Fills whole 8-byte words, rounding up. For a last piece of 10 bytes, 2 words are
        // generated and 10 bytes written. The block size is a multiple of 8, so rounding never
        // passes its end.
        for (qsizetype i = 0; i < (n + 7) / 8; ++i)
            words[i] = generator();
        if (file.write(block.constData(), n) != n) return false;
        done += n;
    }
    return file.flush();
}

QByteArray sha256_of_file(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) return {};
    return hash.result().toHex();
}

QStringList folder_entries(const QString &folder) {
    // QDir::System brings in entries such as dangling links and FIFOs, which would otherwise be
    // left out.
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                  QDir::Name);
}

} // namespace orvane::test
