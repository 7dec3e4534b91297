#pragma once

#include <QString>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Ordered, so both files keep their keys in the order they entered.
using Json = nlohmann::ordered_json;

// Four-space indent, ": ", lowercase \u escapes (surrogate pairs past the
// BMP), "[]" for an empty list, no newline at the end: plain ASCII.
std::string to_file_text(const Json &value);

// Both files are unreadable when nested deeper than this; real ones hold 2 levels.
constexpr std::size_t JSON_NESTING_LIMIT = 100;
// An integer too large for 64 bits is held as a string of this mark and its
// digits, and written back as the same digits. The mark has a random part made
// once per process, so no text from a file or a link can pass for one.
const std::string &big_number_mark();
bool is_big_number(const Json &value);

// Creates ~/Downloads when missing, as the default object promises it.
Json default_settings();
// Only regular files are read (a link to one is fine). A file that exists but
// cannot be read is first copied to "<file>.unreadable-<yyyyMMdd-HHmmss>" beside
// it (moved there when it is too large to read), and the printed line says where
// ("Could not load settings: ..." is printed only then).
Json load_settings(const QString &settings_file);
// Whole history; records left in "Downloading", "Queued" or "Waiting..." read as "Error".
Json load_history(const QString &history_file);

// One record's text in the history file (history_record_text), shared by the
// list's owner and the writer. It may point into the bytes the history was
// read from, which it then keeps.
using RecordText = std::shared_ptr<const std::string_view>;
RecordText make_record_text(std::string text);
// What a read of the history learns beside the records, for their owner.
struct LoadedHistory {
    // One per record: its text where the file already held it as a save
    // writes it (null for the others: made when needed). They come from the file's own
    // bytes, which they keep in memory.
    std::vector<RecordText> texts;
    // Records that say "Completed" and "Error" (those left running included).
    std::size_t completed = 0;
    std::size_t errors = 0;
};
Json load_history(const QString &history_file, LoadedHistory *loaded);

// Written through a temporary file beside it and a rename, so a crash or a
// full disk never leaves a truncated file; a link is replaced, never the file
// it names. A failure's line carries the system's reason.
// A text larger than a load reads is not written. On failure one line goes to
// standard output.
bool save_settings(const Json &settings, const QString &settings_file);
bool save_history(const Json &downloads, const QString &history_file);
// Removes what saves of `file` left beside it when the process ended inside
// one (killed, or the power gone): only temporaries of exactly that file under
// the names a save gives them, regular files of this user (a link is never one),
// never the file itself. Only the process that owns the state calls it, at
// start, before any save of its own. Returns how many it removed.
int remove_interrupted_saves(const QString &file);
// The history file's text built from one text per record, so that a save after
// a few changes serializes only the changed records: joining
// history_record_text of every record gives to_file_text of the whole list.
std::string history_record_text(const Json &record);
std::string join_history_texts(const std::deque<std::string> &record_texts);
// The same from texts shared with their owner (none of them null).
std::string join_history_texts(const std::vector<std::shared_ptr<const std::string>> &record_texts);
std::string join_history_texts(const std::vector<RecordText> &record_texts);
// Writes a finished text as save_history does, with the same failure line.
bool write_history_text(const std::string &text, const QString &history_file);
// Writes what join_history_texts gives, in the same way, without joining it.
bool write_history_texts(const std::vector<std::shared_ptr<const std::string>> &record_texts,
                         const QString &history_file);
// `synced` false: the file is replaced at once, without waiting until the
// disk holds it (the system writes it back in its time; still whole).
bool write_history_texts(const std::vector<RecordText> &record_texts, const QString &history_file,
                         bool synced = true);

// Readers that never throw: a value of the wrong type reads as the fall-back
// and stays in the object untouched.
int setting_int(const Json &settings, const char *key, int fallback, int minimum, int maximum);
bool setting_bool(const Json &settings, const char *key, bool fallback);
std::optional<QString> setting_string(const Json &settings, const char *key);

QString record_string(const Json &record, const char *key, const QString &fallback);
// Bytes; 0 when absent or not a number; NO_SIZE when negative or absurd (beyond
// MAX_RECORD_SIZE, or too large for 64 bits).
constexpr std::int64_t NO_SIZE = -1;
constexpr std::int64_t MAX_RECORD_SIZE = std::int64_t(1) << 60; // an exbibyte
std::int64_t record_size(const Json &record);
std::optional<QString> record_optional_string(const Json &record, const char *key);

// "2026-12-20T23:59:01.123456"; the fraction is left out when it is zero.
QString now_iso_local();
// Wall-clock seconds since the Unix epoch, the clock of a worker's start_time.
double now_unix_seconds();

} // namespace orvane
