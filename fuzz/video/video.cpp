// Any bytes as the media extractor's standard output: each line read as the
// worker reads it and applied to the counters the window shows.
#include "orvane/video/extractor_command.h"

#include <cstdint>
#include <string_view>

#include "fuzz_check.h"

// Cuts the input at line feeds, parses each line and applies its report to a single set of
// counters kept for the whole input, so the checks hold after any sequence of lines and not just
// after one. A report is checked by itself first, then the counters it leaves behind.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using orvane::ExtractorCommand;
    using orvane::ExtractorReport;
    std::string_view output(reinterpret_cast<const char *>(data), size);
    orvane::VideoCounters counters;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        // The last line may lack a line feed: "a\nb" gives "a", then "b", and the npos case
        // empties the view so that the loop ends.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);

        const ExtractorReport report = ExtractorCommand::parse_line(line);
        FUZZ_CHECK(report.downloaded >= 0 && report.total >= 0 && report.fragments >= 0);
        if (report.kind == ExtractorReport::Kind::final_path) FUZZ_CHECK(!report.path.empty());
        if (report.kind == ExtractorReport::Kind::other) FUZZ_CHECK(report.path.empty());
        ExtractorCommand::error_text(line);
        ExtractorCommand::warning_text(line);

        // Taken before apply() so that the last check can tell whether a fragment report changed
        // an already known size.
        const std::int64_t size_before = counters.file_size;
        counters.apply(report);
        FUZZ_CHECK(counters.file_size >= 0 && counters.total_downloaded >= 0 &&
                   counters._frag_bytes_done >= 0);
        if (report.kind == ExtractorReport::Kind::complete && counters.file_size > 0)
            FUZZ_CHECK(counters.total_downloaded <= counters.file_size);
        if (report.kind == ExtractorReport::Kind::progress && report.fragments > 0 && size_before > 0)
            FUZZ_CHECK(counters.file_size == size_before);
    }
    return 0;
}
