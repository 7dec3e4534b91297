#include "orvane/state/persistence.h"

#include "orvane/state/persistence_internal.h"

#include "orvane/state/json_read.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace orvane {

std::string to_file_text(const Json &value) {
    std::string text = value.dump(4, ' ', true, Json::error_handler_t::replace);
    // A kept big number goes back to the file as its own digits, unquoted.
    std::string quoted_mark = Json(big_number_mark()).dump(-1, ' ', true);
    quoted_mark.pop_back();
    for (std::size_t at = text.find(quoted_mark); at != std::string::npos; at = text.find(quoted_mark, at)) {
        const std::size_t digits = at + quoted_mark.size();
        const std::size_t end = text.find('"', digits);
        if (end == std::string::npos) break;
        text.replace(at, end + 1 - at, text.substr(digits, end - digits));
    }
    return text;
}

const std::string &big_number_mark() {
    static const std::string mark = [] {
        std::random_device random;
        char part[20];
        std::snprintf(part, sizeof part, "%08x%08x", unsigned(random()), unsigned(random()));
        return "\x01orvane-big-number-" + std::string(part) + ":";
    }();
    return mark;
}

bool is_big_number(const Json &value) {
    return value.is_string() && value.get_ref<const std::string &>().rfind(big_number_mark(), 0) == 0;
}

namespace persistence_internal {
namespace {

// Far above any real history; a larger "file" is no file of ours. The writer
// keeps to it too, so that nothing it writes is refused at the next start.
constexpr qint64 MAX_FILE_BYTES = 256LL * 1024 * 1024;

std::string too_large_text() {
    return "larger than " + std::to_string(MAX_FILE_BYTES >> 20) + " MiB";
}

// A copy of a file that could not be read, beside it, before a save replaces it:
// "<file>.unreadable-<date>-<time>". Empty when it could not be made. A file
// too large to read is moved there instead: a copy could fill the disk.
QString keep_aside(const QString &path, bool move) {
    const QString base = path + ".unreadable-" + QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss");
    QString kept = base;
    for (int i = 1; QFileInfo(kept).exists() || QFileInfo(kept).isSymLink(); ++i)
        kept = base + "-" + QString::number(i);
    return (move ? QFile::rename(path, kept) : QFile::copy(path, kept)) ? kept : QString();
}

// QSaveFile writes through links: a link to something other than a regular file
// (a pipe, a device) is replaced itself instead.
void unlink_unless_regular(const QString &path) {
    const QFileInfo info(path);
    if (info.isSymLink() ? !info.isFile() : info.exists() && !info.isFile() && !info.isDir())
        QFile::remove(path);
}

// Replaces whatever `to` is, a link included, never what a link names.
bool rename_over(const QString &from, const QString &to) {
#ifdef _WIN32
    return MoveFileExW(reinterpret_cast<const wchar_t *>(from.utf16()),
                       reinterpret_cast<const wchar_t *>(to.utf16()),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#endif
}

} // namespace

namespace {

// Small pieces go out in blocks: one write call per record would cost more
// than the copy.
bool write_in_blocks(QFileDevice &file, std::size_t size, const Pieces &pieces) {
    constexpr std::size_t BLOCK = 1 << 20;
    std::string block;
    block.reserve(std::min(size, BLOCK));
    const auto flush = [&file, &block] {
        const bool ok = file.write(block.data(), qint64(block.size())) == qint64(block.size());
        block.clear();
        return ok;
    };
    const auto write = [&](std::string_view piece) {
        if (block.size() + piece.size() > BLOCK && !block.empty() && !flush()) return false;
        if (piece.size() >= BLOCK)
            return file.write(piece.data(), qint64(piece.size())) == qint64(piece.size());
        block.append(piece);
        return true;
    };
    return pieces(write) && (block.empty() || flush());
}

// A file finished beside the target, under the same kind of name a save file
// takes, and renamed over it without waiting for the disk.
bool write_unsynced(const QString &path, std::size_t size, const Pieces &pieces, QString *error) {
    QTemporaryFile file(path + ".XXXXXX");
    if (!file.open()) {
        *error = file.errorString();
        return false;
    }
    // As a save file does: the permissions of the file it replaces.
    if (const QFileInfo old(path); old.exists()) file.setPermissions(old.permissions());
    if (!write_in_blocks(file, size, pieces) || !file.flush()) {
        *error = file.errorString();
        return false;
    }
    file.close();
    if (!rename_over(file.fileName(), path)) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    file.setAutoRemove(false);
    return true;
}

} // namespace

bool write_atomically(const QString &path, std::size_t size, const Pieces &pieces, QString *error,
                      Sync sync) {
    if (qint64(size) > MAX_FILE_BYTES) {
        *error = QString::fromStdString(too_large_text() +
                                        ", which would not be read back; the file was left as it was");
        return false;
    }
    unlink_unless_regular(path);
    // QSaveFile writes through a link, over the file it names, which may be any
    // file of the user's: a link is replaced itself, by a file finished beside it.
    const bool link = QFileInfo(path).isSymLink();
    const QString written = link ? path + ".orvane-new" : path;
    if (link) QFile::remove(written);
    if (sync == Sync::none) {
        if (!write_unsynced(written, size, pieces, error)) return false;
    } else {
        QSaveFile file(written);
        if (!file.open(QIODevice::WriteOnly)) {
            *error = file.errorString();
            return false;
        }
        if (!write_in_blocks(file, size, pieces)) {
            *error = file.errorString();
            file.cancelWriting();
            return false;
        }
        if (!file.commit()) {
            *error = file.errorString();
            return false;
        }
    }
    if (link && !rename_over(written, path)) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(written);
        return false;
    }
    return true;
}

bool write_atomically(const QString &path, const std::string &bytes, QString *error) {
    return write_atomically(
        path, bytes.size(), [&bytes](const auto &write) { return write(bytes); }, error);
}

std::optional<Json> read_json_file(const QString &path, ReadFailure *failure, FileText *text) {
    // A pipe would block the start for ever and a device never ends; a link to
    // a regular file is fine.
    const QFileInfo info(path);
    if (!info.isFile()) {
        failure->error = "not a regular file";
        return std::nullopt;
    }
    if (info.size() > MAX_FILE_BYTES) {
        failure->error = too_large_text();
        failure->worth_keeping = failure->too_large = true;
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        failure->error = file.errorString().toStdString();
        return std::nullopt;
    }
    // Read straight into a buffer with the room the reader looks past the end.
    auto bytes = std::make_shared<FileBytes>();
    std::size_t capacity = std::size_t(std::max<qint64>(file.size(), 0)) + 1;
    for (;;) {
        auto grown = std::make_unique_for_overwrite<char[]>(capacity + PARSE_PADDING);
        if (bytes->size > 0) std::memcpy(grown.get(), bytes->data.get(), bytes->size);
        bytes->data = std::move(grown);
        const qint64 got = file.read(bytes->data.get() + bytes->size, qint64(capacity - bytes->size));
        if (got < 0) {
            failure->error = file.errorString().toStdString();
            return std::nullopt;
        }
        bytes->size += std::size_t(got);
        // The file grew while it was read: on, within the limit.
        if (bytes->size < capacity || got == 0) break;
        if (qint64(capacity) > MAX_FILE_BYTES) {
            failure->error = too_large_text();
            failure->worth_keeping = failure->too_large = true;
            return std::nullopt;
        }
        capacity *= 2;
    }
    std::memset(bytes->data.get() + bytes->size, 0, PARSE_PADDING);
    failure->worth_keeping = bytes->size > 0;
    try {
        std::vector<ElementSpan> *spans = text ? &text->spans : nullptr;
        Json value = parse_file_text(bytes->data.get(), bytes->size, spans);
        if (text) text->bytes = std::move(bytes);
        return value;
    } catch (const std::exception &e) {
        failure->error = e.what();
        return std::nullopt;
    }
}

std::string kept_note(const QString &path, const ReadFailure &failure) {
    if (!failure.worth_keeping) return {};
    const QString kept = keep_aside(path, failure.too_large);
    if (kept.isEmpty()) return "; it could not be kept aside";
    return "; the file was kept as " + QDir::toNativeSeparators(kept).toStdString();
}

} // namespace persistence_internal

} // namespace orvane
