#include "orvane/state/persistence.h"

#include <QFileInfo>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iostream>
#include <string_view>

#include "common/local_time.h"
#include "orvane/state/persistence_internal.h"
#include "orvane/state/status.h"

namespace orvane {
using namespace persistence_internal;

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
