#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// One line of the media extractor's standard output, as far as the worker
// cares. Sizes are never negative; values that are not numbers read as 0.
struct ExtractorReport {
    enum class Kind {
        other,      // not one of ours, malformed, or a status the worker ignores
        progress,   // progress on a file
        complete,   // a file is complete
        final_path, // the final file, after joining, converting and moving
    };
    Kind kind = Kind::other;
    std::int64_t downloaded = 0; // bytes of the current file so far
    std::int64_t total = 0;      // the file's size, else its estimate, else 0
    std::int64_t fragments = 0;  // fragments of the file, 0 for a file delivered whole
    std::string path;            // the file named by the report (UTF-8), may be empty
};

// Runtime name and executable, in the order of preference.
using JsRuntimes = QList<QPair<QString, QString>>;

// Everything one run of the extractor needs to know.
struct ExtractorRequest {
    QString url; // passed as it is (the caller cleans it)
    QString download_folder;
    QString format_expression;
    bool is_audio_mp3 = false;
    std::optional<QString> ffmpeg_path; // the executable; its folder is passed
    JsRuntimes js_runtimes;             // empty: the option is left out
    std::int64_t rate_limit = 0;        // bytes per second; 0: none
};

// The media extractor (Debian's yt-dlp) driven as a child process: the
// command line for a request, and the reading of one line of its output.
// Pure functions, safe on any thread.
class ExtractorCommand {
public:
    static constexpr std::string_view PROGRESS_PREFIX = "[orvane-progress] ";
    static constexpr std::string_view FINAL_PATH_PREFIX = "[orvane-file] ";
    // Bytes of the title kept in a file name: every ordinary title fits, and
    // the name with its extension and temporary suffixes stays below the 255
    // bytes that common file systems allow.
    static constexpr int TITLE_BYTES = 200;
    // Longer lines are not reports of ours; the worker drops them unread.
    static constexpr std::size_t MAX_LINE = 64 * 1024;

    static QString program() { return QStringLiteral("yt-dlp"); }
    static QStringList arguments(const ExtractorRequest &request);
    // One line without its line end. Never throws.
    static ExtractorReport parse_line(std::string_view line);
    // The user's text out of one line of the extractor's error output: the
    // line itself when it starts with "ERROR: " (or "WARNING: "), else nothing.
    static std::optional<QString> error_text(std::string_view line);
    static std::optional<QString> warning_text(std::string_view line);
};

// Bytes and the remembered file of one video download, kept the way the
// window reads them. apply() runs on the worker thread alone.
struct VideoCounters {
    std::int64_t file_size = 0;
    std::int64_t total_downloaded = 0;
    std::int64_t _frag_bytes_done = 0;
    std::optional<std::string> _final_filepath; // the last file reported complete
    std::optional<std::string> printed_path;    // the final file the extractor printed
    int completed_files = 0;

    void apply(const ExtractorReport &report);
};

// deno, node and bun, in this order, as found on PATH.
JsRuntimes available_js_runtimes();
// Whether this extractor takes JavaScript runtimes on its command line; asked
// of its help text once per run of the program. Blocks for that first call.
bool extractor_offers_js_runtimes();

} // namespace orvane
