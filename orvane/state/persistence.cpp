#include "orvane/state/persistence.h"

#include "orvane/state/own_file.h"
#include "orvane/state/persistence_internal.h"

#include "orvane/state/json_read.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>

#include "common/replace_file.h"

namespace orvane {

std::string to_file_text(const Json &value) {
    // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler
    // would throw and the save would be lost.
    std::string text = value.dump(4, ' ', true, Json::error_handler_t::replace);
    // A kept big number goes back to the file as its own digits, unquoted.
    std::string quoted_mark = Json(big_number_mark()).dump(-1, ' ', true);
    // The mark goes through the same dump because its leading control character appears in the
    // text as an escape. Without its closing quote it is a prefix that ends right before the
    // digits.
    quoted_mark.pop_back();
    for (std::size_t at = text.find(quoted_mark); at != std::string::npos; at = text.find(quoted_mark, at)) {
        const std::size_t digits = at + quoted_mark.size();
        const std::size_t end = text.find('"', digits);
        if (end == std::string::npos) break;
        // Removes the opening quote, the mark and the closing quote together, so a quoted mark
        // followed by 123 becomes a bare 123. The search can resume at the same place, as bare
        // digits do not match the mark.
        text.replace(at, end + 1 - at, text.substr(digits, end - digits));
    }
    return text;
}

// A local static is initialized once even when several threads arrive together. Two 32-bit draws
// give 16 hex digits, 17 bytes with the final zero. A marked string means nothing to another
// process, so a tree must go through to_file_text on its way to disk.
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
    // Searching backwards from position 0 tests only the start of the string, so long values are
    // not scanned.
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
    // A link is judged by its target, so a dangling one is removed as well. A real directory is
    // left alone, and the save then fails on opening it.
    const QFileInfo info(path);
    if (info.isSymLink() ? !info.isFile() : info.exists() && !info.isFile() && !info.isDir())
        QFile::remove(path);
}

// Replaces whatever `to` is, a link included, never what a link names.
bool rename_over(const QString &from, const QString &to) {
    return replace_file(from.toStdString(), to.toStdString());
}

// "<file>.orvane-save-<8 of a-z0-9>"; QSaveFile may name its own temporary
// after it with "." and 6 letters or digits.
constexpr char SAVE_MARK[] = ".orvane-save-";

QString interrupted_save_name(const QString &path) {
    static constexpr char DIGITS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString name = path + SAVE_MARK;
    for (int i = 0; i < 8; ++i)
        name += QLatin1Char(DIGITS[QRandomGenerator::global()->bounded(int(sizeof DIGITS - 1))]);
    return name;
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
    // The text is finished beside the file under a name of our own, then renamed
    // over it: QSaveFile alone would write through a link, over the file it
    // names, and its temporary's name ("<file>.XXXXXX") could be a user's
    // "<file>.backup", which a start could not tell from a save cut short.
    const QFileInfo target(path);
    const bool link = target.isSymLink();
    const QString written = interrupted_save_name(path);
    // Synced: a save file, which reaches the disk before it is renamed. Unsynced:
    // a plain file, renamed at once; the system writes it back in its time.
    QSaveFile synced_file(written);
    QFile plain_file(written);
    QFileDevice &file = sync == Sync::none ? static_cast<QFileDevice &>(plain_file) : synced_file;
    // Unbuffered: the blocks below are large already, and a failure then shows
    // at its write, with the system's reason, rather than inside commit().
    // A new file is the user's alone, as a save file makes it.
    const bool opened =
        sync == Sync::none
            ? plain_file.open(QIODevice::WriteOnly | QIODevice::Unbuffered | QIODevice::NewOnly,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner)
            : synced_file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    if (!opened) {
        *error = file.errorString();
        return false;
    }
    if (!link && target.isFile()) file.setPermissions(target.permissions());
    // Small pieces go out in blocks: one write call per record would cost more
    // than the copy.
    constexpr std::size_t BLOCK = 1 << 20;
    std::string block;
    block.reserve(std::min(size, BLOCK));
    // A full disk first takes what fits and reports no error; only the next
    // write fails, with the reason ("No space left on device").
    const auto write_whole = [&file](const char *data, std::size_t length) {
        while (length > 0) {
            const qint64 n = file.write(data, qint64(length));
            if (n <= 0) return false;
            data += n;
            length -= std::size_t(n);
        }
        return true;
    };
    const auto flush = [&] {
        const bool ok = write_whole(block.data(), block.size());
        block.clear();
        return ok;
    };
    const auto write = [&](std::string_view piece) {
        if (block.size() + piece.size() > BLOCK && !block.empty() && !flush()) return false;
        if (piece.size() >= BLOCK) return write_whole(piece.data(), piece.size());
        block.append(piece);
        return true;
    };
    if (!pieces(write) || (!block.empty() && !flush())) {
        *error = file.errorString();
        if (sync == Sync::none) {
            plain_file.close();
            QFile::remove(written);
        } else {
            synced_file.cancelWriting();
        }
        return false;
    }
    if (sync == Sync::none) {
        plain_file.close();
        if (plain_file.error() != QFileDevice::NoError) {
            *error = plain_file.errorString();
            QFile::remove(written);
            return false;
        }
    } else if (!synced_file.commit()) {
        *error = synced_file.errorString();
        return false;
    }
    if (!rename_over(written, path)) {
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

int remove_interrupted_saves(const QString &file) {
    const QFileInfo info(file);
    const QString name = info.fileName();
    // Also ".orvane-new", the name an earlier version finished a linked file under.
    const QRegularExpression ours("^" + QRegularExpression::escape(name) +
                                  R"(\.orvane-(new|save-[a-z0-9]{8})(\.[A-Za-z0-9]{6})?$)");
    const QDir folder = info.absoluteDir();
    int removed = 0;
    const auto candidates = folder.entryList({name + ".orvane-*"}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &candidate : candidates) {
        if (!ours.match(candidate).hasMatch()) continue;
        const QString path = folder.filePath(candidate);
        if (is_own_regular_file(path) && QFile::remove(path)) ++removed;
    }
    return removed;
}

} // namespace orvane
