// The extractor's command line, the reading of its report lines, and the
// counters they drive, as tables without any extractor.
#include <QtTest>

#include "orvane/video/extractor_command.h"
#include "orvane/video/video_download_thread.h"

using namespace orvane;
using Kind = ExtractorReport::Kind;

namespace {

// An absolute path on this system: Windows reads "/opt" as a folder of the
// current drive.
QString absolute(const QString &unix_path) {
    // The tests build both the FFmpeg path and the folder expected from it through this helper, so
    // the two sides agree on either system.
    return QSysInfo::productType() == QLatin1String("windows") ? "C:" + unix_path : unix_path;
}

// The JSON is appended as given, with nothing between it and the prefix, so rows can pass text
// that is cut short or not JSON at all.
std::string progress(const std::string &json) {
    return std::string(ExtractorCommand::PROGRESS_PREFIX) + json;
}
// {"status": "downloading", "a": {"a": ... {} ... }} with `depth` objects inside.
std::string nested_objects(int depth) {
    // A depth of 2 gives {"status": "downloading", "a": {"a": {"a": 0}}}.
    std::string text = "{\"status\": \"downloading\", \"a\": ";
    for (int i = 0; i < depth; ++i)
        text += "{\"a\": ";
    text += "0";
    // One brace more than the depth, since the outer object that holds the status has to be closed
    // too.
    text += std::string(std::size_t(depth) + 1, '}');
    return text;
}
// A progress report as the extractor prints it; negative values are left out.
QString report(const char *status, qint64 d, qint64 total = -1, qint64 estimate = -1, qint64 fragments = -1,
               const char *file = nullptr) {
    // The JSON is put together by hand and its last brace is added on return. Status and file go
    // in unescaped, so they must hold no quotes or backslashes.
    QString json = QString("{\"status\": \"%1\"").arg(status);
    // Zero is still written; only a negative count leaves the member out. The 40 fragments row
    // relies on this for its first report of 0 bytes.
    if (d >= 0) json += QString(", \"downloaded_bytes\": %1").arg(d);
    if (total >= 0) json += QString(", \"total_bytes\": %1").arg(total);
    // The added .0 makes the estimate a number with a decimal point, so the parser has to take it
    // in that form and still yield a whole count.
    if (estimate >= 0) json += QString(", \"total_bytes_estimate\": %1.0").arg(estimate);
    if (fragments >= 0) json += QString(", \"fragment_count\": %1").arg(fragments);
    if (file) json += QString(", \"filename\": \"%1\"").arg(file);
    return QString::fromLatin1(ExtractorCommand::PROGRESS_PREFIX) + json + "}";
}
// A finished report whose size equals its downloaded bytes. A null file leaves the filename out,
// which the counters must cope with as well.
QString done(qint64 d, const char *file) {
    return report("finished", d, d, -1, -1, file);
}
QString printed(const char *file) {
    return QString::fromLatin1(ExtractorCommand::FINAL_PATH_PREFIX) + "\"" + file + "\"";
}

} // namespace

// Qt Test finds the private slots through the meta-object and pairs each one with the slot of the
// same name ending in _data. That slot fills a table first, then the test runs once for each row.
// Columns are matched by name and type, so a changed column needs the same change in its QFETCH.
// The command, parser and naming tests call their functions directly, while counters() sends text
// through the parser into VideoCounters, so a parser failure can show up there too.
class TestExtractorCommand : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void arguments_data();
    void arguments();
    void parse_line_data();
    void parse_line();
    void counters_data();
    void counters();
    void diagnostics();
    void names_data();
    void names();
};

void TestExtractorCommand::arguments_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("mp3");
    QTest::addColumn<QString>("ffmpeg");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("present"); // each a run of adjacent arguments, joined by "|"
    // Unlike the runs in "present", each entry here is one option, compared with whole arguments.
    QTest::addColumn<QStringList>("absent");

    const QString best(VideoDownloadThread::FORMAT_OPTIONS[0].expression_text());
    // This row also fixes the defaults: a request with no runtimes, no rate limit and no FFmpeg
    // must not mention their options. Both the home and the temp path point at the download
    // folder.
    QTest::newRow("plain: expression unchanged, no FFmpeg, no MP3")
        << best << false << QString() << "/dl"
        << "https://v.example/watch?v=1"
        << QStringList{"-f|" + best,
                       "-P|home:/dl|-P|temp:/dl",
                       "-o|%(title).200B.%(ext)s",
                       "--ignore-config",
                       "--no-playlist",
                       "--abort-on-unavailable-fragments",
                       "--print|after_move:[orvane-file] %(filepath)j"}
        << QStringList{"--ffmpeg-location", "-x", "--js-runtimes", "--limit-rate"};
    // FFmpeg alone must not switch on audio extraction, hence -x is expected to be absent although
    // a path is given.
    QTest::newRow("FFmpeg given: its folder, not the file")
        << best << false << absolute("/opt/ff/bin/ffmpeg") << "/dl"
        << "https://v.example/a" << QStringList{"--ffmpeg-location|" + absolute("/opt/ff/bin")}
        << QStringList{"-x"};
    QTest::newRow("MP3: extract and encode at 192K")
        << "bestaudio/best" << true << absolute("/usr/bin/ffmpeg") << "/dl"
        << "https://v.example/a"
        << QStringList{"-x|--audio-format|mp3|--audio-quality|192K",
                       "--ffmpeg-location|" + absolute("/usr/bin")}
        << QStringList{};
    // The folder begins with "temp:" and holds a template field, yet it must come through
    // unchanged behind the explicit "home:" prefix.
    QTest::newRow("a folder that looks like a template or a path type stays a folder")
        << best << false << QString() << "/tmp/temp:%(id)s"
        << "https://v.example/a" << QStringList{"-P|home:/tmp/temp:%(id)s"} << QStringList{};
    // Without the "--" in front, this link would be read as an option that runs a command. After
    // it, the text can only be a positional argument.
    QTest::newRow("a link like an option comes after --")
        << best << false << QString() << "/dl"
        << "--exec=rm -rf ~" << QStringList{"--|--exec=rm -rf ~"} << QStringList{};
}

void TestExtractorCommand::arguments() {
    QFETCH(QString, format);
    QFETCH(bool, mp3);
    QFETCH(QString, ffmpeg);
    QFETCH(QString, folder);
    QFETCH(QString, url);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    ExtractorRequest request;
    request.url = url;
    request.download_folder = folder;
    request.format_expression = format;
    request.is_audio_mp3 = mp3;
    // An empty cell in the table stands for no FFmpeg, so the request's path is left untouched
    // instead of being set to an empty string.
    if (!ffmpeg.isEmpty()) request.ffmpeg_path = ffmpeg;
    const QStringList args = ExtractorCommand::arguments(request);
    // Bars at both ends let a run match whole arguments only, the first and last included. With -f
    // and best the text is "|-f|best|", where "|-f|" is found but "|-|" is not.
    const QString joined = "|" + args.join('|') + "|";
    for (const QString &run : present)
        QVERIFY2(joined.contains("|" + run + "|"), qPrintable(run + " not in " + joined));
    for (const QString &option : absent)
        QVERIFY2(!args.contains(option), qPrintable(option));
    // The link is the last argument, right after the end of the options.
    QCOMPARE(args.size() >= 2 ? args.mid(args.size() - 2) : QStringList{}, (QStringList{"--", url}));
    // The list counts exact matches, so options such as --no-playlist, or a link that starts with
    // dashes, do not add to the number.
    QCOMPARE(args.count("--"), 1);

    // The same request is extended from here on, so every row also checks the runtimes and the
    // limit together with its own settings. Each runtime gets its own option, in the order given.
    request.js_runtimes = {{"deno", "/usr/bin/deno"}, {"node", "/usr/bin/node"}};
    const QString with = "|" + ExtractorCommand::arguments(request).join('|') + "|";
    QVERIFY(with.contains("|--js-runtimes|deno:/usr/bin/deno|--js-runtimes|node:/usr/bin/node|--|"));

    // The speed limit in bytes per second, which the extractor reads as such.
    request.rate_limit = 2000 * 1024;
    // 2000 * 1024 is 2048000, which must appear as plain digits without a unit. The check after it
    // makes sure the extra option did not move the link from the end.
    const QStringList limited = ExtractorCommand::arguments(request);
    QVERIFY(("|" + limited.join('|') + "|").contains("|--limit-rate|2048000|"));
    QCOMPARE(limited.mid(limited.size() - 2), (QStringList{"--", url}));
}

void TestExtractorCommand::parse_line_data() {
    QTest::addColumn<QByteArray>("line");
    // The kind travels as its int value; parse_line() casts the parsed kind the same way before
    // comparing.
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("downloaded");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("fragments");
    QTest::addColumn<QString>("path");
    const auto row = [](const char *name, const std::string &line, Kind kind, qint64 d, qint64 t, qint64 f,
                        const QString &path) {
        // The bytes are stored as they are, not as text, so a row can carry invalid UTF-8 or a
        // carriage return all the way to the parser.
        QTest::newRow(name) << QByteArray::fromStdString(line) << int(kind) << d << t << f << path;
    };
    row("progress on a whole file",
        progress(R"({"status": "downloading", "downloaded_bytes": 1024, "total_bytes": 30389, )"
                 R"("filename": "/dl/clip.mp4"})"),
        Kind::progress, 1024, 30389, 0, "/dl/clip.mp4");
    // The fraction is dropped: 33589.333 becomes 33589. The parser reports estimate and fragment
    // count as they come; multiplying them is left to the counters.
    row("fragments: the estimate stands in for the size",
        progress(
            R"({"status": "downloading", "downloaded_bytes": 7708, "total_bytes_estimate": 33589.333333333336, )"
            R"("fragment_count": 4, "filename": "/dl/index.mp4"})"),
        Kind::progress, 7708, 33589, 4, "/dl/index.mp4");
    row("a size of 0 gives way to the estimate",
        progress(
            R"({"status": "downloading", "downloaded_bytes": 5, "total_bytes": 0, "total_bytes_estimate": 90})"),
        Kind::progress, 5, 90, 0, "");
    // In the parsed report 0 means unknown, whether a member is null or missing.
    row("null size and no estimate: unknown",
        progress(R"({"status": "downloading", "downloaded_bytes": 5, "total_bytes": null})"), Kind::progress,
        5, 0, 0, "");
    row("a completed file",
        progress(
            R"({"status": "finished", "downloaded_bytes": 30389, "total_bytes": 30389, "filename": "/dl/c.mp4"})"),
        Kind::complete, 30389, 30389, 0, "/dl/c.mp4");
    row("an already downloaded file completes without bytes",
        progress(R"({"status": "finished", "total_bytes": 30389, "filename": "/dl/c.mp4"})"), Kind::complete,
        0, 30389, 0, "/dl/c.mp4");
    row("the final path, escapes decoded",
        std::string(ExtractorCommand::FINAL_PATH_PREFIX) + R"("/dl/\u00e9 \"q\".mp3")", Kind::final_path, 0,
        0, 0, QString::fromUtf8("/dl/é \"q\".mp3"));
    row("raw UTF-8 in a name",
        progress("{\"status\": \"downloading\", \"filename\": \"/dl/\xe6\x97\xa5.mp4\"}"), Kind::progress, 0,
        0, 0, QString::fromUtf8("/dl/日.mp4"));
    row("a carriage return at the end is not part of it",
        progress(R"({"status": "downloading", "downloaded_bytes": 3})") + "\r", Kind::progress, 3, 0, 0, "");
    // Only members of the outer object count: the result is 4 bytes and still in progress, not 9
    // bytes and finished.
    row("nested values are passed over, keys inside them ignored",
        progress(R"({"status": "downloading", "x": {"downloaded_bytes": 9, "status": "finished"}, )"
                 R"("downloaded_bytes": 4})"),
        Kind::progress, 4, 0, 0, "");
    // Values are brought into range instead of refused: -5 becomes 0, 1e300 becomes the largest
    // 64-bit number and 2.9 becomes 2.
    row("negative, fractional and huge numbers",
        progress(
            R"({"status": "downloading", "downloaded_bytes": -5, "total_bytes": 1e300, "fragment_count": 2.9})"),
        Kind::progress, 0, std::numeric_limits<qint64>::max(), 2, "");
    row("numbers beyond 64 bits",
        progress(R"({"status": "downloading", "downloaded_bytes": 99999999999999999999})"), Kind::progress,
        std::numeric_limits<qint64>::max(), 0, 0, "");
    // A member of the wrong type is treated as missing and the rest of the report stands. A wrong
    // type for the status, tested below, discards the whole line.
    row("a name that is not a string", progress(R"({"status": "finished", "filename": 7})"), Kind::complete,
        0, 0, 0, "");
    // Fields already read must not leak out of an ignored line: the 5 bytes are reported as 0.
    row("another status is ignored", progress(R"({"status": "error", "downloaded_bytes": 5})"), Kind::other,
        0, 0, 0, "");
    row("no status", progress(R"({"downloaded_bytes": 5})"), Kind::other, 0, 0, 0, "");
    row("a status that is not a string", progress(R"({"status": 1})"), Kind::other, 0, 0, 0, "");
    row("not an object", progress(R"(["downloading"])"), Kind::other, 0, 0, 0, "");
    // Only the closing brace is missing, yet nothing is taken from the line, although both members
    // could be read.
    row("cut short", progress(R"({"status": "downloading", "downloaded_bytes": 5)"), Kind::other, 0, 0, 0,
        "");
    row("trailing text", progress(R"({"status": "downloading"} x)"), Kind::other, 0, 0, 0, "");
    row("deeply nested", progress("{\"status\": \"downloading\", \"a\": " + std::string(100000, '[')),
        Kind::other, 0, 0, 0, "");
    // Well-formed and deep, within the line limit: read to the depth bound and
    // no further, never recursed over.
    row("deeply nested, closed, beside the members",
        progress("{\"status\": \"downloading\", \"downloaded_bytes\": 5, \"a\": " + std::string(30000, '[') +
                 std::string(30000, ']') + "}"),
        Kind::other, 0, 0, 0, "");
    row("deeply nested objects", progress(nested_objects(10000)), Kind::other, 0, 0, 0, "");
    // The path is a good string once unwrapped, but it must not be dug out of the arrays around
    // it.
    row("a final path that is deeply nested",
        std::string(ExtractorCommand::FINAL_PATH_PREFIX) + std::string(30000, '[') + "\"/dl/a.mp4\"" +
            std::string(30000, ']'),
        Kind::other, 0, 0, 0, "");
    // Ten levels are skipped without losing the place: the member after them is still read as 6.
    row("nesting within the bound is passed over",
        progress("{\"status\": \"downloading\", \"a\": " + std::string(10, '[') + std::string(10, ']') +
                 ", \"downloaded_bytes\": 6}"),
        Kind::progress, 6, 0, 0, "");
    row("a line of someone else", R"({"status": "downloading", "downloaded_bytes": 5})", Kind::other, 0, 0, 0,
        "");
    row("the prefix alone", progress(""), Kind::other, 0, 0, 0, "");
    row("a final path that is not a string", std::string(ExtractorCommand::FINAL_PATH_PREFIX) + "null",
        Kind::other, 0, 0, 0, "");
    row("an empty final path", std::string(ExtractorCommand::FINAL_PATH_PREFIX) + "\"\"", Kind::other, 0, 0,
        0, "");
    // The JSON is well formed and the padding alone is as long as the limit, so length is the sole
    // reason to refuse the line.
    row("a line over the limit",
        progress(R"({"status": "downloading", "downloaded_bytes": 5, "pad": ")" +
                 std::string(ExtractorCommand::MAX_LINE, 'x') + "\"}"),
        Kind::other, 0, 0, 0, "");
    // The byte 0xff never occurs in UTF-8. The whole line is refused, not just the name, unlike a
    // name of the wrong type.
    row("invalid UTF-8 inside a string", progress("{\"status\": \"downloading\", \"filename\": \"\xff\"}"),
        Kind::other, 0, 0, 0, "");
}

void TestExtractorCommand::parse_line() {
    QFETCH(QByteArray, line);
    QFETCH(int, kind);
    QFETCH(qint64, downloaded);
    QFETCH(qint64, total);
    QFETCH(qint64, fragments);
    QFETCH(QString, path);
    // The view carries its own length and does not own the bytes; "line" keeps them alive during
    // the call.
    const ExtractorReport r = ExtractorCommand::parse_line(std::string_view(line.constData(), line.size()));
    QCOMPARE(int(r.kind), kind);
    QCOMPARE(qint64(r.downloaded), downloaded);
    QCOMPARE(qint64(r.total), total);
    QCOMPARE(qint64(r.fragments), fragments);
    QCOMPARE(QString::fromStdString(r.path), path);
}

// Each step: a line the extractor prints, then file_size and total_downloaded.
using Steps = QList<std::tuple<QString, qint64, qint64>>;
// Lets the table hold a whole list of steps in one cell. The alias is needed as well, because the
// commas inside the tuple type would split the macro's argument.
Q_DECLARE_METATYPE(Steps)

void TestExtractorCommand::counters_data() {
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<QString>("remembered");
    QTest::addColumn<QString>("final_path");

    // The size is estimate times fragments: 1000000 * 40 = 40000000. The first report has no
    // estimate and leaves it 0; the later estimate and the later total must not change it.
    // Completion at 39000000 stays below the size, so the counter is kept.
    QTest::newRow("40 fragments: sized once from the first report with a size")
        << Steps{{report("downloading", 0, -1, -1, 40), 0, 0},
                 {report("downloading", 500000, -1, 1000000, 40), 40000000, 500000},
                 {report("downloading", 2000000, -1, 1500000, 40), 40000000, 2000000},
                 {report("downloading", 3000000, 5000000, -1, 40), 40000000, 3000000},
                 {done(39000000, "/dl/v.mp4"), 40000000, 39000000}}
        << "/dl/v.mp4"
        << "";
    // After the first file the counter stands at 8000, so 1000 bytes of the second make 9000 and
    // 3000 make 11000. Its completion then finds 11000 above the size of 3000 and lowers the
    // counter to 3000.
    QTest::newRow("two streams delivered whole, the second smaller")
        << Steps{{report("downloading", 1000, 8000), 8000, 1000},
                 {report("downloading", 8000, 8000), 8000, 8000},
                 {done(8000, "/dl/v.f1.mp4"), 8000, 8000},
                 // The second stream's total replaces the size; the counter holds both.
                 {report("downloading", 1000, 3000), 3000, 9000},
                 {report("downloading", 3000, 3000), 3000, 11000},
                 {done(3000, "/dl/v.f2.m4a"), 3000, 3000}}
        << "/dl/v.f2.m4a"
        << "";
    QTest::newRow("completion lowers a counter above the size; progress may carry it above")
        << Steps{{report("downloading", 900, 1000), 1000, 900},
                 {report("downloading", 1200, 1000), 1000, 1200},
                 {done(1200, "/dl/a.mp4"), 1000, 1000}}
        << "/dl/a.mp4"
        << "";
    // Without fragments the size follows the latest estimate, down as well as up: 1000, then 950,
    // then 3000.
    QTest::newRow("a growing estimate grows the size (no fragments)")
        << Steps{{report("downloading", 100, -1, 1000), 1000, 100},
                 {report("downloading", 900, -1, 950), 950, 900},
                 {report("downloading", 1500, -1, 3000), 3000, 1500}}
        << ""
        << "";
    // The first size is 100 * 4 = 400. The finished file leaves 380 as the base for the next, so
    // 50 more bytes give 430. The second completion would reach 2380 and is lowered to 2000.
    QTest::newRow("a later whole file replaces a size from fragments")
        << Steps{{report("downloading", 10, -1, 100, 4), 400, 10},
                 {done(380, "/dl/v.f1.mp4"), 400, 380},
                 {report("downloading", 50, 2000), 2000, 430},
                 {done(2000, "/dl/v.f2.m4a"), 2000, 2000}}
        << "/dl/v.f2.m4a"
        << "";
    // An unknown size must not act as a limit of 0 at completion, or the counter would drop from
    // 70 to 0. The finished report's own total does not set the size either.
    QTest::newRow("unknown size: no size, counter counts") << Steps{{report("downloading", 10), 0, 10},
                                                                    {report("downloading", 70), 0, 70},
                                                                    {done(70, nullptr), 0, 70}}
                                                           << ""
                                                           << "";
    // Completed files add up, 5 + 6 = 11, and the remembered file is the latest finished one. The
    // printed path changes neither the counters nor that file.
    QTest::newRow("the printed final path is kept apart from the remembered file")
        << Steps{{done(5, "/dl/a.f1.mp4"), 0, 5},
                 {done(6, "/dl/a.f2.m4a"), 0, 11},
                 {printed("/dl/a.mp4"), 0, 11}}
        << "/dl/a.f2.m4a"
        << "/dl/a.mp4";
    // The estimate is 2 to the power 62, and times 8 it no longer fits in 64 signed bits. The last
    // report adds a second huge count to a counter that is already full.
    QTest::newRow("huge numbers saturate instead of wrapping")
        << Steps{{report("downloading", 1, -1, 4611686018427387904, 8), std::numeric_limits<qint64>::max(),
                  1},
                 {done(9223372036854775807, nullptr), std::numeric_limits<qint64>::max(),
                  std::numeric_limits<qint64>::max()},
                 {report("downloading", 9223372036854775807), std::numeric_limits<qint64>::max(),
                  std::numeric_limits<qint64>::max()}}
        << ""
        << "";
    QTest::newRow("noise changes nothing") << Steps{{report("downloading", 10, 100), 100, 10},
                                                    {"[download] 10% of 100B", 100, 10},
                                                    {report("error", 99, 999), 100, 10}}
                                           << ""
                                           << "";
}

// One set of counters lives through all steps of a row, so their order matters and each step
// builds on the one before. The checks run after every step, and the message names the step,
// counted from 0.
void TestExtractorCommand::counters() {
    QFETCH(Steps, steps);
    QFETCH(QString, remembered);
    QFETCH(QString, final_path);
    VideoCounters counters;
    int i = 0;
    for (const auto &[line, size, total] : steps) {
        // The UTF-8 copy needs a name of its own, since the view passed to the parser points into
        // it.
        const QByteArray bytes = line.toUtf8();
        counters.apply(ExtractorCommand::parse_line(std::string_view(bytes.constData(), bytes.size())));
        QVERIFY2(counters.file_size == size && counters.total_downloaded == total,
                 qPrintable(QString("step %1: size %2 counter %3")
                                .arg(i)
                                .arg(counters.file_size)
                                .arg(counters.total_downloaded)));
        ++i;
    }
    // With value_or an unset path and an empty one look the same here, so an empty cell in the
    // table means that no path was recorded.
    QCOMPARE(QString::fromStdString(counters._final_filepath.value_or("")), remembered);
    QCOMPARE(QString::fromStdString(counters.printed_path.value_or("")), final_path);
}

void TestExtractorCommand::diagnostics() {
    // Trailing spaces are removed but leading ones are not: an indented line, as tested below, is
    // no error of its own.
    QCOMPARE(ExtractorCommand::error_text("ERROR: fragment 3 not found, unable to continue  "),
             std::optional<QString>("ERROR: fragment 3 not found, unable to continue"));
    QCOMPARE(ExtractorCommand::error_text("WARNING: x"), std::nullopt);
    QCOMPARE(ExtractorCommand::error_text("  ERROR: indented is a continuation"), std::nullopt);
    // The text keeps its "WARNING:" prefix, just as an error keeps its own.
    QCOMPARE(ExtractorCommand::warning_text("WARNING: merging needs ffmpeg"),
             std::optional<QString>("WARNING: merging needs ffmpeg"));
    // A runaway line is cut to what a message box can show.
    QVERIFY(ExtractorCommand::error_text("ERROR: " + std::string(100000, 'x'))->size() <= 2000);
}

void TestExtractorCommand::names_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("option");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("dialog_label");
    // The part before the letters is 32 characters, so 29 more make 61, one over the limit of the
    // dialog label.
    const QString s61 = "https://www.youtube.com/watch?v=" + QString(29, 'a');
    const QString s60 = s61.left(60);
    // The label keeps 57 characters and adds three dots, which makes 60 in all. The display name
    // takes the text after the last slash, here 37 characters, and leaves it whole.
    QTest::newRow("61 characters: 57 and dots; query kept")
        << s61 << 0 << "[Best Quality (MP4)] watch?v=" + QString(29, 'a') << s61.left(57) + "...";
    QTest::newRow("60 characters: whole") << s60 << 0 << "[Best Quality (MP4)] " + s60.mid(24) << s60;
    QTest::newRow("the 480p label") << "https://youtube.com/watch?v=abc123" << 2
                                    << "[480p (MP4)] watch?v=abc123"
                                    << "https://youtube.com/watch?v=abc123";
    // The two cuts differ: the display name takes 50 characters without dots, while the label has
    // 18 characters before the x's and so keeps 39 of them, 57 in all, before its dots.
    QTest::newRow("a last segment of 80 cut to 50")
        << "https://vimeo.com/" + QString(80, 'x') << 5 << "[MP3 192kbps *] " + QString(50, 'x')
        << "https://vimeo.com/" + QString(39, 'x') + "...";
    // 60 characters that are 120 UTF-16 units: whole, and nothing split in two.
    const QString emoji = QString::fromUtf8("😀");
    // 14 characters of address and 46 emoji make exactly 60, so the label is not cut. The 46 also
    // fit within the 50 characters of the display name.
    QTest::newRow("characters beyond the BMP count once")
        << "https://x.com/" + emoji.repeated(46) << 4 << "[M4A (Audio)] " + emoji.repeated(46)
        << "https://x.com/" + emoji.repeated(46);
    // With no slash to split at, the whole text serves as the last segment.
    QTest::newRow("no slash at all") << "watch" << 1 << "[720p (MP4)] watch"
                                     << "watch";
}

void TestExtractorCommand::names() {
    QFETCH(QString, url);
    QFETCH(int, option);
    QFETCH(QString, display);
    QFETCH(QString, dialog_label);
    QCOMPARE(video_display_name(url, VideoDownloadThread::FORMAT_OPTIONS[std::size_t(option)]), display);
    QCOMPARE(elide_text(url, 60), dialog_label);
    // The emoji takes two UTF-16 units, so two characters are three units here; cutting after two
    // units would leave half a pair. This check does not depend on the row.
    QCOMPARE(first_characters(QString::fromUtf8("a😀b"), 2), QString::fromUtf8("a😀"));
}

// Runs the tests without a GUI application, so no display is needed. The moc file is included
// below because the class with Q_OBJECT is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestExtractorCommand)
#include "test_extractor_command.moc"
