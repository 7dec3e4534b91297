#include "orvane/state/persistence.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <random>
#include <string_view>

#include "common/app_paths.h"
#include "common/local_time.h"
#include "common/replace_file.h"
#include "orvane/state/settings_schema.h"
#include "orvane/state/status.h"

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

namespace {

// Far above any real history; a larger "file" is no file of ours. The writer
// keeps to it too, so that nothing it writes is refused at the next start.
constexpr qint64 MAX_FILE_BYTES = 256LL * 1024 * 1024;

std::string too_large_text() {
    return "larger than " + std::to_string(MAX_FILE_BYTES >> 20) + " MiB";
}

void unlink_unless_regular(const QString &path);
bool rename_over(const QString &from, const QString &to);

// The file's bytes, given as pieces written in turn: a long history's text is
// never held whole.
using Pieces = std::function<bool(const std::function<bool(std::string_view)> &write)>;

bool write_atomically(const QString &path, std::size_t size, const Pieces &pieces, QString *error) {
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
    QSaveFile file(written);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    // Small pieces go out in blocks: one write call per record would cost more
    // than the copy.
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
    if (!pieces(write) || (!block.empty() && !flush())) {
        *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        *error = file.errorString();
        return false;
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

// Deeper input is unreadable: the writer and the library's recursion would
// otherwise turn a hostile file into a crash or a save of hundreds of megabytes.
constexpr std::size_t MAX_NESTING = JSON_NESTING_LIMIT;

struct TooDeep : std::runtime_error {
    TooDeep()
        : std::runtime_error("nested deeper than " + std::to_string(MAX_NESTING) + " levels") {}
};

// The library's own tree builder, with a nesting limit, and integers beyond 64 bits
// kept as their digits (the library would hold them as doubles and write "1e+26").
class BoundedParser : public nlohmann::detail::json_sax_dom_parser<Json> {
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;
    std::size_t _depth = 0;

public:
    using Base::Base;
    bool start_object(std::size_t n) {
        if (++_depth > MAX_NESTING) throw TooDeep();
        return Base::start_object(n);
    }
    bool end_object() {
        --_depth;
        return Base::end_object();
    }
    bool start_array(std::size_t n) {
        if (++_depth > MAX_NESTING) throw TooDeep();
        return Base::start_array(n);
    }
    bool end_array() {
        --_depth;
        return Base::end_array();
    }
    bool number_float(Json::number_float_t value, const std::string &text) {
        if (text.find_first_of(".eE") != std::string::npos) return Base::number_float(value, text);
        std::string kept = big_number_mark() + text;
        return Base::string(kept);
    }
};

struct ReadFailure {
    std::string error;
    bool worth_keeping = false; // a regular file with bytes in it
    bool too_large = false;
};

std::optional<Json> read_json_file(const QString &path, ReadFailure *failure) {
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
    const QByteArray bytes = file.readAll();
    failure->worth_keeping = !bytes.isEmpty();
    try {
        Json value;
        BoundedParser parser(value);
        Json::sax_parse(bytes.constData(), bytes.constData() + bytes.size(), &parser);
        return value;
    } catch (const std::exception &e) {
        failure->error = e.what();
        return std::nullopt;
    }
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

std::string kept_note(const QString &path, const ReadFailure &failure) {
    if (!failure.worth_keeping) return {};
    const QString kept = keep_aside(path, failure.too_large);
    if (kept.isEmpty()) return "; it could not be kept aside";
    return "; the file was kept as " + QDir::toNativeSeparators(kept).toStdString();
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
    return replace_file(from.toStdString(), to.toStdString());
}

} // namespace

Json default_settings() {
    const QString downloads = QDir(QString::fromStdString(home_dir())).filePath("Downloads");
    QDir().mkpath(downloads);
    Json s = Json::object();
    s[SETTING_THEME] = THEME_LIGHT;
    s[SETTING_DOWNLOAD_PATH] = QDir::toNativeSeparators(downloads).toStdString();
    s[SETTING_NUM_THREADS.key] = SETTING_NUM_THREADS.fallback;
    s[SETTING_CONCURRENT_DOWNLOADS.key] = SETTING_CONCURRENT_DOWNLOADS.fallback;
    return s;
}

Json load_settings(const QString &settings_file) {
    const QFileInfo info(settings_file);
    if (info.exists() || info.isSymLink()) {
        ReadFailure failure;
        auto parsed = read_json_file(settings_file, &failure);
        if (parsed && parsed->is_object()) {
            Json s = std::move(*parsed);
            for (const IntSetting &added : {SETTING_CONCURRENT_DOWNLOADS, SETTING_NUM_THREADS})
                if (!s.contains(added.key)) s[added.key] = added.fallback;
            if (!s.contains(SETTING_CLIPBOARD_MONITOR.key))
                s[SETTING_CLIPBOARD_MONITOR.key] = SETTING_CLIPBOARD_MONITOR.fallback;
            return s;
        }
        if (parsed) failure.error = "the settings are not an object";
        // Silent as before, unless a copy was made: then the user is told where.
        if (const std::string note = kept_note(settings_file, failure); !note.empty())
            std::cout << "Could not load settings: " << failure.error << note << std::endl;
    }
    return default_settings();
}

Json load_history(const QString &history_file) {
    const QFileInfo info(history_file);
    if (!info.exists() && !info.isSymLink()) return Json::array();
    ReadFailure failure;
    std::string &error = failure.error;
    auto parsed = read_json_file(history_file, &failure);
    if (parsed && !parsed->is_array()) error = "the history is not a list of records";
    if (parsed && parsed->is_array()) {
        for (const Json &record : *parsed) {
            if (!record.is_object()) {
                error = "a history record is not an object";
                break;
            }
        }
        if (error.empty()) {
            for (Json &record : *parsed) {
                auto it = record.find("status");
                if (it != record.end() && it->is_string()) {
                    const auto st = status_from_text(it->get_ref<const std::string &>());
                    if (st == Status::Downloading || st == Status::Queued || st == Status::Waiting)
                        *it = status_file_text(Status::Error);
                }
            }
            return std::move(*parsed);
        }
    }
    std::cout << "Could not load history: " << error << kept_note(history_file, failure) << std::endl;
    return Json::array();
}

bool save_settings(const Json &settings, const QString &settings_file) {
    QString error;
    if (write_atomically(settings_file, to_file_text(settings), &error)) return true;
    std::cout << "Error saving settings: " << error.toStdString() << std::endl;
    return false;
}

bool save_history(const Json &downloads, const QString &history_file) {
    return write_history_text(to_file_text(downloads), history_file);
}

bool write_history_text(const std::string &text, const QString &history_file) {
    QString error;
    if (write_atomically(history_file, text, &error)) return true;
    std::cout << "Error saving history: " << error.toStdString() << std::endl;
    return false;
}

// A record one level in: each of its line breaks (there are none inside
// strings, which hold them escaped) is followed by one more indent.
std::string history_record_text(const Json &record) {
    const std::string text = to_file_text(record);
    std::string indented;
    indented.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        indented += c;
        if (c == '\n') indented += "    ";
    }
    return indented;
}

namespace {
template <class Texts, class Text> std::string join_texts(const Texts &record_texts, Text text_of) {
    if (record_texts.empty()) return "[]";
    std::size_t size = 4;
    for (const auto &t : record_texts)
        size += text_of(t).size() + 6;
    std::string text;
    text.reserve(size);
    text += "[\n    ";
    bool first = true;
    for (const auto &t : record_texts) {
        if (!first) text += ",\n    ";
        first = false;
        text += text_of(t);
    }
    text += "\n]";
    return text;
}
} // namespace

std::string join_history_texts(const std::deque<std::string> &record_texts) {
    return join_texts(record_texts, [](const std::string &t) -> const std::string & { return t; });
}

std::string join_history_texts(const std::vector<std::shared_ptr<const std::string>> &record_texts) {
    return join_texts(record_texts,
                      [](const std::shared_ptr<const std::string> &t) -> const std::string & { return *t; });
}

// The bytes join_history_texts gives, written a record at a time.
bool write_history_texts(const std::vector<std::shared_ptr<const std::string>> &record_texts,
                         const QString &history_file) {
    std::size_t size = 2; // "[]", or "[\n    " and "\n]" less one separator
    for (const auto &t : record_texts)
        size += t->size() + 6;
    const auto pieces = [&record_texts](const std::function<bool(std::string_view)> &write) {
        if (record_texts.empty()) return write("[]");
        if (!write("[\n    ")) return false;
        bool first = true;
        for (const auto &t : record_texts) {
            if (!first && !write(",\n    ")) return false;
            first = false;
            if (!write(*t)) return false;
        }
        return write("\n]");
    };
    QString error;
    if (write_atomically(history_file, size, pieces, &error)) return true;
    std::cout << "Error saving history: " << error.toStdString() << std::endl;
    return false;
}

int setting_int(const Json &settings, const char *key, int fallback, int minimum, int maximum) {
    if (!settings.is_object()) return fallback;
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_number_integer()) return fallback;
    // A hand-edited value outside the dialog's range is used clamped; the file keeps it.
    const std::int64_t v = it->is_number_unsigned()
                               ? std::int64_t(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX))
                               : it->get<std::int64_t>();
    return int(std::clamp<std::int64_t>(v, minimum, maximum));
}

bool setting_bool(const Json &settings, const char *key, bool fallback) {
    if (!settings.is_object()) return fallback;
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

std::optional<QString> setting_string(const Json &settings, const char *key) {
    if (!settings.is_object()) return std::nullopt;
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get_ref<const std::string &>());
}

std::optional<QString> record_optional_string(const Json &record, const char *key) {
    return setting_string(record, key);
}

QString record_string(const Json &record, const char *key, const QString &fallback) {
    return record_optional_string(record, key).value_or(fallback);
}

std::int64_t record_size(const Json &record) {
    if (!record.is_object()) return 0;
    auto it = record.find("size");
    if (it == record.end()) return 0;
    if (is_big_number(*it)) return NO_SIZE;
    if (!it->is_number()) return 0;
    if (it->is_number_float()) {
        const double d = it->get<double>();
        return d >= 0 && d <= double(MAX_RECORD_SIZE) ? std::int64_t(d) : NO_SIZE;
    }
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() <= std::uint64_t(MAX_RECORD_SIZE)
                   ? std::int64_t(it->get<std::uint64_t>())
                   : NO_SIZE;
    const std::int64_t v = it->get<std::int64_t>();
    return v >= 0 && v <= MAX_RECORD_SIZE ? v : NO_SIZE;
}

double now_unix_seconds() {
    using namespace std::chrono;
    return double(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1e6;
}

QString now_iso_local() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const long micros = long(duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000);
    const std::tm local = local_time(secs);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    QString text = QString::fromLatin1(buf);
    if (micros > 0) text += QString::asprintf(".%06ld", micros);
    return text;
}

} // namespace orvane
