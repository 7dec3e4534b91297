/*
 * Translates between the program and an external video extractor. arguments() puts two prefixes
 * into the extractor's output templates, and parse_line() recognises lines by those prefixes and
 * reads the JSON behind them with a streaming reader. VideoCounters::apply then folds the reports,
 * in the order they arrive, into running byte counts and file names. The last two functions find
 * JavaScript runtimes and learn whether the installed extractor accepts the option for them.
 */
#include "orvane/video/extractor_command.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace orvane {

namespace {

constexpr std::int64_t INT64_TOP = std::numeric_limits<std::int64_t>::max();

// Both helpers expect operands that are not negative, which the reader's clamping provides for
// parsed values. An overflow stops at the largest value instead of wrapping to a negative size.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? INT64_TOP : sum;
}
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
    std::int64_t product;
    return __builtin_mul_overflow(a, b, &product) ? INT64_TOP : product;
}

enum class Field { none, status, downloaded, total, estimate, fragments, filename };

// Unknown keys map to none, so their values are read past without being stored.
Field field_of(const std::string &key) {
    if (key == "status") return Field::status;
    if (key == "downloaded_bytes") return Field::downloaded;
    if (key == "total_bytes") return Field::total;
    if (key == "total_bytes_estimate") return Field::estimate;
    if (key == "fragment_count") return Field::fragments;
    if (key == "filename") return Field::filename;
    return Field::none;
}

// Reads the few members of a report object without building a document, so
// that neither a long nor a deeply nested line costs more than its bytes.
class ReportReader : public nlohmann::json_sax<nlohmann::json> {
public:
    // The seventeenth open object or array makes its start handler return false, which stops the
    // parse and makes read_json fail.
    static constexpr int MAX_DEPTH = 16;

    bool top_is_object = false;
    std::optional<std::string> top_string; // the whole value was a string
    std::string status, filename;
    std::int64_t downloaded = 0, total = 0, estimate = 0, fragments = 0;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t value) override { return number(value < 0 ? 0 : value); }
    bool number_unsigned(number_unsigned_t value) override {
        // Values above the signed range are capped, since a plain conversion would make them
        // negative.
        return number(value > std::uint64_t(INT64_TOP) ? INT64_TOP : std::int64_t(value));
    }
    bool number_float(number_float_t value, const string_t &) override {
        if (!(value >= 0)) return number(0); // negative or not a number
        // The limit lies just under 2^63, about 9.223e18, because converting a float beyond the
        // integer's range is undefined. Below it the fraction is dropped: 1536.7 becomes 1536.
        return number(value >= 9.2e18 ? INT64_TOP : std::int64_t(value));
    }
    bool string(string_t &value) override {
        // Depth 0 means the whole text is one JSON string, the form in which the final path is
        // printed.
        if (_depth == 0) {
            top_string = std::move(value);
            return true;
        }
        if (_depth == 1 && _field == Field::status) status = std::move(value);
        if (_depth == 1 && _field == Field::filename) filename = std::move(value);
        return true;
    }
    bool binary(binary_t &) override { return scalar(); }
    bool start_object(std::size_t) override {
        if (_depth == 0) top_is_object = true;
        return ++_depth <= MAX_DEPTH;
    }
    bool key(string_t &name) override {
        // Only keys of the outermost object select a field. In {"status": "downloading", "info":
        // {"status": "x"}} the inner key changes nothing, and its value is skipped because it sits
        // at depth 2.
        if (_depth == 1) _field = field_of(name);
        return true;
    }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return ++_depth <= MAX_DEPTH; }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override {
        return false;
    }

private:
    // Returning true tells the parser to go on. A null such as "total_bytes": null therefore
    // leaves the field at 0.
    bool scalar() { return true; }
    bool number(std::int64_t value) {
        if (_depth != 1) return true;
        switch (_field) {
        case Field::downloaded:
            downloaded = value;
            break;
        case Field::total:
            total = value;
            break;
        case Field::estimate:
            estimate = value;
            break;
        case Field::fragments:
            fragments = value;
            break;
        default:
            break;
        }
        return true;
    }
    bool leave() {
        --_depth;
        if (_depth == 1) _field = Field::none; // a nested value ended; its key is spent
        return true;
    }
    int _depth = 0;
    Field _field = Field::none;
};

// Trailing text after the JSON value counts as a failure too. After false the reader may hold
// members read before the error, so callers must not use them.
bool read_json(std::string_view text, ReportReader &reader) {
    try {
        return nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    } catch (...) {
        return false;
    }
}

// The tag must stand at the very start of the line and stays in the returned text.
std::optional<QString> tagged_line(std::string_view line, std::string_view tag) {
    if (line.substr(0, tag.size()) != tag) return std::nullopt;
    constexpr std::size_t LONGEST = 2000; // enough for any message a person reads
    // The cut is made in bytes before decoding, so a very long line is never converted whole; a
    // character split by the cut decodes to a replacement mark.
    QString text = QString::fromUtf8(line.data(), qsizetype(std::min(line.size(), LONGEST))).trimmed();
    if (text.isEmpty()) return std::nullopt;
    return text;
}

} // namespace

QStringList ExtractorCommand::arguments(const ExtractorRequest &request) {
    QStringList args{
        // A user's own config must not change names or formats.
        QStringLiteral("--ignore-config"),
        QStringLiteral("--quiet"),
        QStringLiteral("--newline"),
        QStringLiteral("--progress"),
        QStringLiteral("--progress-template"),
        // The whole report: picking fields in the template costs the extractor
        // more time per report than printing them all.
        QStringLiteral("download:") + QString::fromLatin1(PROGRESS_PREFIX) + QStringLiteral("%(progress)j"),
        // The only name that still exists after a join or a conversion.
        QStringLiteral("--print"),
        QStringLiteral("after_move:") + QString::fromLatin1(FINAL_PATH_PREFIX) +
            QStringLiteral("%(filepath)j"),
        QStringLiteral("--no-playlist"),
        // Otherwise a missing fragment is skipped into a shorter file.
        QStringLiteral("--abort-on-unavailable-fragments"),
        // The file's time is the time it was written, not the server's date.
        QStringLiteral("--no-mtime"),
        QStringLiteral("-f"),
        request.format_expression,
        // "home:" so that no folder name is ever read as a path type.
        QStringLiteral("-P"),
        QStringLiteral("home:") + QDir(request.download_folder).absolutePath(),
        // Fragments and intermediate files in the same folder as the result.
        QStringLiteral("-P"),
        QStringLiteral("temp:") + QDir(request.download_folder).absolutePath(),
        QStringLiteral("-o"),
        QStringLiteral("%(title).%1B.%(ext)s").arg(TITLE_BYTES),
    };
    // The option gets the folder that holds the program: /opt/tools/ffmpeg becomes /opt/tools.
    if (request.ffmpeg_path && !request.ffmpeg_path->isEmpty())
        args << QStringLiteral("--ffmpeg-location") << QFileInfo(*request.ffmpeg_path).absolutePath();
    if (request.is_audio_mp3)
        args << QStringLiteral("-x") << QStringLiteral("--audio-format") << QStringLiteral("mp3")
             << QStringLiteral("--audio-quality") << QStringLiteral("192K");
    // Zero or a negative rate means no limit, and the option is left out.
    if (request.rate_limit > 0) args << QStringLiteral("--limit-rate") << QString::number(request.rate_limit);
    // Each runtime gets an option of its own in the form name:path, for example
    // node:/usr/bin/node.
    for (const auto &[name, path] : request.js_runtimes)
        args << QStringLiteral("--js-runtimes") << name + QLatin1Char(':') + path;
    // A link is never read as an option, whatever it starts with.
    args << QStringLiteral("--") << request.url;
    return args;
}

ExtractorReport ExtractorCommand::parse_line(std::string_view line) {
    ExtractorReport report;
    // Lines over the limit are dropped before any parsing, and the report goes back as it was
    // constructed, as it does for the other lines not understood here.
    if (line.size() > MAX_LINE) return report;
    // Where lines end in "\r\n", splitting at the newline leaves the carriage return behind.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ReportReader reader;
    // The path must be a non-empty JSON string. JSON quoting lets a name with unusual characters
    // arrive on a single line.
    if (line.substr(0, FINAL_PATH_PREFIX.size()) == FINAL_PATH_PREFIX) {
        if (!read_json(line.substr(FINAL_PATH_PREFIX.size()), reader) || !reader.top_string ||
            reader.top_string->empty())
            return report;
        report.kind = ExtractorReport::Kind::final_path;
        report.path = std::move(*reader.top_string);
        return report;
    }
    if (line.substr(0, PROGRESS_PREFIX.size()) != PROGRESS_PREFIX) return report;
    if (!read_json(line.substr(PROGRESS_PREFIX.size()), reader) || !reader.top_is_object) return report;
    if (reader.status == "downloading")
        report.kind = ExtractorReport::Kind::progress;
    else if (reader.status == "finished")
        report.kind = ExtractorReport::Kind::complete;
    else
        return report;
    report.downloaded = reader.downloaded;
    // An exact total wins over the estimate; if neither was reported, the total is 0 and means
    // unknown.
    report.total = reader.total > 0 ? reader.total : reader.estimate;
    report.fragments = reader.fragments;
    report.path = std::move(reader.filename);
    return report;
}

std::optional<QString> ExtractorCommand::error_text(std::string_view line) {
    return tagged_line(line, "ERROR: ");
}
std::optional<QString> ExtractorCommand::warning_text(std::string_view line) {
    return tagged_line(line, "WARNING: ");
}

// Reports must be applied in the order they were printed, because each complete report raises the
// base on which later progress is counted.
void VideoCounters::apply(const ExtractorReport &report) {
    switch (report.kind) {
    case ExtractorReport::Kind::progress:
        if (report.fragments > 0) {
            // Sized once from the first report that has a size; later ones,
            // whatever totals they carry, leave it.
            if (report.total > 0 && file_size == 0)
                file_size = saturating_mul(report.total, report.fragments);
        } else if (report.total > 0) {
            file_size = report.total;
        }
        // A report carries a running count, so it is added to the finished bytes rather than to
        // the last total. With 3,000,000 finished, reports of 100,000 and then 200,000 give
        // 3,100,000 and 3,200,000.
        total_downloaded = saturating_add(_frag_bytes_done, report.downloaded);
        break;
    case ExtractorReport::Kind::complete:
        // Moves the finished bytes into the base for whatever comes next.
        _frag_bytes_done = saturating_add(_frag_bytes_done, report.downloaded);
        total_downloaded = _frag_bytes_done;
        // Only the displayed count is capped at file_size; _frag_bytes_done keeps the full sum.
        if (file_size > 0 && total_downloaded > file_size) total_downloaded = file_size;
        // A report without a name keeps the last known one.
        if (!report.path.empty()) _final_filepath = report.path;
        ++completed_files;
        break;
    case ExtractorReport::Kind::final_path:
        printed_path = report.path;
        break;
    case ExtractorReport::Kind::other:
        break;
    }
}

JsRuntimes available_js_runtimes() {
    JsRuntimes found;
    // The result keeps this order and leaves out runtimes that are not on the search path, so it
    // may be empty.
    for (const QString &name : {QStringLiteral("deno"), QStringLiteral("node"), QStringLiteral("bun")}) {
        const QString path = QStandardPaths::findExecutable(name);
        if (!path.isEmpty()) found.append({name, path});
    }
    return found;
}

bool extractor_offers_js_runtimes() {
    // The static runs the extractor once per process and keeps the answer, a failure included. The
    // first call can block for about 16 seconds, and calls from other threads wait for it.
    static const bool offers = [] {
        QProcess help;
        // With the null device as input the extractor cannot sit waiting for something to be
        // typed.
        help.setStandardInputFile(QProcess::nullDevice());
        help.start(ExtractorCommand::program(),
                   {QStringLiteral("--ignore-config"), QStringLiteral("--help")});
        // Also false when the program could not be started. After a time-out the process is killed
        // and given a second to end before the QProcess is destroyed.
        if (!help.waitForFinished(15000)) {
            help.kill();
            help.waitForFinished(1000);
            return false;
        }
        return help.readAllStandardOutput().contains("--js-runtimes");
    }();
    return offers;
}

} // namespace orvane
