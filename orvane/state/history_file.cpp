/*
 * Reads the download history, a JSON list of records, and writes it back, keeping each record's
 * saved text beside its parsed value where it can. Loading turns records left in a running state
 * into errors and hands out the texts mostly as views into the file's bytes. Saving puts such
 * texts together with brackets and separators, so that unchanged records need not be serialised
 * again. This holds only while the record texts, the joining and the writing agree on one layout:
 * records four spaces in, parted by a comma and a line break. Saves go through write_atomically,
 * and a failed load gives an empty list.
 */
#include "orvane/state/persistence.h"

#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iostream>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/local_time.h"
#include "orvane/state/persistence_internal.h"
#include "orvane/state/status.h"

namespace orvane {
using namespace persistence_internal;

namespace {

// States that need a live worker, which a record fresh from the file does not have. An empty
// optional equals none of them, so an unknown status is left alone.
bool left_running(std::optional<Status> st) {
    return st == Status::Downloading || st == Status::Queued || st == Status::Waiting;
}

// A record's saved text with its status value replaced, as a save of the
// changed record writes it: one member a line, so the top level's "status"
// is the one after a line break and eight spaces.
std::optional<std::string> with_status(std::string_view text, std::string_view status) {
    // Four of the eight spaces come from the list and four from the record. A "status" in a nested
    // object stands deeper and does not match.
    constexpr std::string_view KEY = "\n        \"status\": \"";
    const std::size_t key = text.find(KEY);
    if (key == std::string_view::npos) return std::nullopt;
    // KEY ends with the opening quote, so value is the place of that quote and value_end that of
    // the closing one. Both are cut out and written anew around the new status. The search stops
    // at the first quote, so the old status must not contain an escaped one.
    const std::size_t value = key + KEY.size() - 1;
    const std::size_t value_end = text.find('"', value + 1);
    if (value_end == std::string_view::npos) return std::nullopt;
    std::string out;
    out.reserve(text.size() + status.size());
    out.append(text.substr(0, value));
    out += '"';
    out.append(status);
    out += '"';
    out.append(text.substr(value_end + 1));
    return out;
}

// fn(first, last) over [0, n) in parts, side by side on a few threads when n is large.
template <class Fn> void for_each_in_parts(std::size_t n, const Fn &fn) {
    constexpr std::size_t PER_THREAD = 10000;
    // 9,999 records give 0, raised to 1, and no thread is started; 25,000 give 2 where the machine
    // has that many. hardware_concurrency() may return 0, and max keeps the upper bound of clamp
    // from falling below the lower.
    const std::size_t threads =
        std::clamp<std::size_t>(n / PER_THREAD, 1, std::max(1u, std::thread::hardware_concurrency()));
    if (threads == 1) return fn(std::size_t(0), n);
    std::vector<std::thread> helpers;
    // Each part ends where the next begins, so nothing is skipped or done twice: with n = 25,000
    // and two threads the helper takes 12,500 to 25,000 and the caller 0 to 12,500.
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(fn, n * t / threads, n * (t + 1) / threads);
        } catch (const std::system_error &) { // no thread to be had: this one does the part
            fn(n * t / threads, n * (t + 1) / threads);
        }
    }
    fn(std::size_t(0), n / threads);
    // All helpers are joined before returning, because fn refers to the caller's local variables.
    for (std::thread &helper : helpers)
        helper.join();
}

} // namespace

// The returned pointer leads to the view but owns the whole Made, so the characters live as long
// as any copy of it. The view is taken only after the string has reached its final place: a short
// string keeps its characters inside itself, and moving it would leave the view behind.
RecordText make_record_text(std::string text) {
    struct Made {
        std::string text;
        std::string_view view;
    };
    auto made = std::make_shared<Made>();
    made->text = std::move(text);
    made->view = made->text;
    return RecordText(made, &made->view);
}

Json load_history(const QString &history_file) {
    return load_history(history_file, nullptr);
}

// When loaded is given, texts[r] belongs to record r, and a null entry means that the record has
// no text to reuse. On failure the list is empty and *loaded is reset, so the two agree.
Json load_history(const QString &history_file, LoadedHistory *loaded) {
    if (loaded) *loaded = LoadedHistory();
    std::vector<RecordText> *texts = loaded ? &loaded->texts : nullptr;
    const QFileInfo info(history_file);
    // A missing file is simply an empty history and gives no message. A link whose target is gone
    // also counts as not existing, but goes on to be read, so that the failure is reported.
    if (!info.exists() && !info.isSymLink()) return Json::array();
    ReadFailure failure;
    std::string &error = failure.error;
    FileText file;
    auto parsed = read_json_file(history_file, &failure, texts ? &file : nullptr);
    if (parsed && !parsed->is_array()) error = "the history is not a list of records";
    if (parsed && parsed->is_array()) {
        // One entry that is not an object refuses the whole list. This is checked before anything
        // is changed, and the work on the records below relies on it.
        for (const Json &record : *parsed) {
            if (!record.is_object()) {
                error = "a history record is not an object";
                break;
            }
        }
        if (error.empty()) {
            // Spans are used only if there is exactly one for each record, since they are matched
            // by index.
            const bool spans = texts && file.spans.size() == parsed->size();
            // The texts point into the file's bytes, through views that keep them.
            struct Kept {
                // One block holds the views of all records and a share in the file's bytes. Each
                // text points at its view but owns the block, so the bytes stay in memory while
                // even one such text is in use.
                std::shared_ptr<const FileBytes> bytes;
                std::unique_ptr<std::string_view[]> views;
            };
            std::shared_ptr<Kept> kept;
            // Sized before the threads start: each then writes only to its own entries, and the
            // vector does not move under them.
            if (texts) texts->resize(parsed->size());
            if (spans) {
                kept = std::make_shared<Kept>(
                    Kept{file.bytes, std::make_unique_for_overwrite<std::string_view[]>(parsed->size())});
            }
            const std::string error_text = status_file_text(Status::Error);
            auto &records = parsed->get_ref<Json::array_t &>();
            std::atomic<std::size_t> completed = 0, errors = 0;
            // Each record on its own: a long history's are shared out among a few threads.
            for_each_in_parts(records.size(), [&](std::size_t first, std::size_t last) {
                // Counted locally and added once per part, so the threads do not contend for the
                // atomic counters at every record.
                std::size_t part_completed = 0, part_errors = 0;
                for (std::size_t r = first; r < last; ++r) {
                    Json &record = records[r];
                    auto it = record.find("status");
                    bool changed = false;
                    if (it != record.end() && it->is_string()) {
                        const auto status = status_from_text(it->get_ref<const std::string &>());
                        if (left_running(status)) {
                            *it = error_text;
                            changed = true;
                        }
                        // status still holds the value read from the file, so a record just turned
                        // into an error is counted through changed.
                        part_completed += status == Status::Completed;
                        part_errors += changed || status == Status::Error;
                    }
                    // A record that was not in the saved form keeps its null entry, as its text
                    // could not be put back into the file in the usual layout.
                    if (!spans || !file.spans[r].saved_form) continue;
                    const std::string_view text = file.bytes->text(file.spans[r].offset, file.spans[r].size);
                    if (!changed) {
                        // An unchanged record costs no copy, only a view. A changed one gets a
                        // text of its own, or keeps the null entry if with_status could not find
                        // the place.
                        kept->views[r] = text;
                        (*texts)[r] = RecordText(kept, &kept->views[r]);
                    } else if (auto edited = with_status(text, error_text)) {
                        (*texts)[r] = make_record_text(std::move(*edited));
                    }
                }
                completed += part_completed;
                errors += part_errors;
            });
            if (loaded) {
                loaded->completed = completed;
                loaded->errors = errors;
            }
            return std::move(*parsed);
        }
    }
    if (loaded) *loaded = LoadedHistory();
    std::cout << "Could not load history: " << error << kept_note(history_file, failure) << std::endl;
    return Json::array();
}

bool save_history(const Json &downloads, const QString &history_file) {
    return write_history_text(to_file_text(downloads), history_file);
}

// A failure is printed and returned as false, for the caller to act on.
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
        // Members four spaces in come to stand at eight, which is what with_status searches for.
        // The first line gets no indent here, since the joining code writes it.
        if (c == '\n') indented += "    ";
    }
    return indented;
}

namespace {
template <class Texts, class Text> std::string join_texts(const Texts &record_texts, Text text_of) {
    if (record_texts.empty()) return "[]";
    // Only a capacity: six bytes per record cover the separator, a comma, a line break and four
    // spaces. One record of 10 bytes reserves 20 and fills 18.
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

// The return type is spelled out because a lambda would otherwise return a copy of the string,
// where a view of the element is enough.
std::string join_history_texts(const std::deque<std::string> &record_texts) {
    return join_texts(record_texts, [](const std::string &t) -> std::string_view { return t; });
}

std::string join_history_texts(const std::vector<std::shared_ptr<const std::string>> &record_texts) {
    return join_texts(record_texts,
                      [](const std::shared_ptr<const std::string> &t) -> std::string_view { return *t; });
}

// Each pointer is followed without a test, so null entries left by load_history must be filled
// before the list is joined; the same goes for write_history_texts.
std::string join_history_texts(const std::vector<RecordText> &record_texts) {
    return join_texts(record_texts, [](const RecordText &t) { return *t; });
}

namespace {
// The bytes join_history_texts gives, written a record at a time.
template <class Texts, class Text>
bool write_texts(const Texts &record_texts, Text text_of, const QString &history_file, Sync sync) {
    // The exact length this time: records of 10 and 20 bytes give 2 + 16 + 26 = 44, the same as 6
    // + 10 + 6 + 20 + 2 written out. An empty list gives the 2 bytes of "[]".
    std::size_t size = 2; // "[]", or "[\n    " and "\n]" less one separator
    for (const auto &t : record_texts)
        size += text_of(t).size() + 6;
    // Texts that lie one after the other in the bytes they came from, with
    // the separator between them, go out as one piece: a history read from
    // its file is written mostly straight from the file's bytes.
    const auto pieces = [&record_texts, &text_of](const std::function<bool(std::string_view)> &write) {
        if (record_texts.empty()) return write("[]");
        if (!write("[\n    ")) return false;
        constexpr std::string_view SEPARATOR = ",\n    ";
        std::string_view run;
        for (const auto &t : record_texts) {
            const std::string_view text = text_of(t);
            // Addresses are compared as integers because the texts may lie in unrelated blocks. A
            // run ending at offset 106 is continued by a text at 112 if the six bytes between are
            // the separator; with 100 bytes each, the run grows to 206.
            const std::uintptr_t run_end = std::uintptr_t(run.data()) + run.size();
            if (!run.empty() && std::uintptr_t(text.data()) == run_end + SEPARATOR.size() &&
                std::string_view(run.data() + run.size(), SEPARATOR.size()) == SEPARATOR) {
                run = std::string_view(run.data(), run.size() + SEPARATOR.size() + text.size());
                continue;
            }
            // The data pointer is null only before the first record, so no separator is written
            // ahead of it. Once a run is broken it goes out with the separator that follows it.
            if (run.data() && (!write(run) || !write(SEPARATOR))) return false;
            run = text;
        }
        // The last run is still held back when the loop ends.
        return write(run) && write("\n]");
    };
    QString error;
    if (write_atomically(history_file, size, pieces, &error, sync)) return true;
    std::cout << "Error saving history: " << error.toStdString() << std::endl;
    return false;
}
} // namespace

bool write_history_texts(const std::vector<std::shared_ptr<const std::string>> &record_texts,
                         const QString &history_file) {
    return write_texts(
        record_texts, [](const std::shared_ptr<const std::string> &t) -> std::string_view { return *t; },
        history_file, Sync::before_rename);
}

// synced chooses whether write_atomically is asked to sync before the rename; the overload for
// shared strings asks for it each time.
bool write_history_texts(const std::vector<RecordText> &record_texts, const QString &history_file,
                         bool synced) {
    return write_texts(
        record_texts, [](const RecordText &t) { return *t; }, history_file,
        synced ? Sync::before_rename : Sync::none);
}

std::optional<QString> record_optional_string(const Json &record, const char *key) {
    return setting_string(record, key);
}

// The fallback stands in only when there is no value; an empty string that was found is returned
// as it is.
QString record_string(const Json &record, const char *key, const QString &fallback) {
    return record_optional_string(record, key).value_or(fallback);
}

// Tells two cases apart: 0 when the record has no size or one that is not a number, NO_SIZE when
// there is a number that is negative or above MAX_RECORD_SIZE.
std::int64_t record_size(const Json &record) {
    if (!record.is_object()) return 0;
    auto it = record.find("size");
    if (it == record.end()) return 0;
    if (is_big_number(*it)) return NO_SIZE;
    if (!it->is_number()) return 0;
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // The range is tested before the cast, since converting a double that does not fit is
        // undefined. NaN fails the comparison and gives NO_SIZE; 1536.7 is cut to 1536.
        return d >= 0 && d <= double(MAX_RECORD_SIZE) ? std::int64_t(d) : NO_SIZE;
    }
    // Compared as unsigned, because a value above the signed range would turn negative if read as
    // std::int64_t.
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
    // One reading of the clock serves both the seconds and the fraction, so the two belong to the
    // same moment.
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const long micros = long(duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000);
    const std::tm local = local_time(secs);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    QString text = QString::fromLatin1(buf);
    // Six digits with leading zeros, so 42 microseconds become ".000042"; an exact second has no
    // fraction at all. The text carries no offset from UTC.
    if (micros > 0) text += QString::asprintf(".%06ld", micros);
    return text;
}

} // namespace orvane
