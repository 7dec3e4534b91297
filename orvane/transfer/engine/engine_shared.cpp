#include "orvane/transfer/engine/download_engine_internal.h"

#include "common/app_paths.h"
#include "orvane/transfer/engine/file_system.h"
#include "orvane/transfer/engine/response_headers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace orvane::engine_internal {
namespace {

constexpr std::size_t BLOCK_SIZE = 8192;

// A progress callback that kept its connection unread this long was a pause (it
// normally returns at once); the server may have dropped the connection meanwhile.
constexpr double HOLD_SECONDS = 1.0;

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string megabytes(std::uintmax_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f MB (%ju bytes)", static_cast<double>(bytes) / 1048576.0, bytes);
    return text;
}

// Times a progress callback, so that a connection knows whether it was held.
void report_block(const ProgressCallback &progress_callback, std::int64_t length, bool &held) {
    if (!progress_callback) return;
    const double begin = steady_seconds();
    progress_callback(length);
    if (steady_seconds() - begin >= HOLD_SECONDS) held = true;
}

} // namespace

std::string in_quotes(const std::string &text) {
    constexpr std::size_t LIMIT = 80;
    return "\"" + (text.size() > LIMIT ? text.substr(0, LIMIT) + "..." : text) + "\"";
}

std::int64_t parse_size(const std::string &text) {
    if (const auto value = parse_content_length(text)) return *value;
    throw DownloadError("Invalid Content-Length " + in_quotes(text) + ": not a whole number of bytes");
}

// Fails before the first byte is written when the folder cannot hold what the
// download needs at its peak; unknown free space is no reason to refuse.
void check_free_space(const std::filesystem::path &folder, std::int64_t needed) {
    const std::int64_t available = fs::available_bytes(utf8_from_path(folder));
    if (available < 0 || needed <= 0) return;
    if (needed > available)
        throw DownloadError("Not enough free space in " + utf8_from_path(folder) + ": the download needs " +
                            megabytes(static_cast<std::uintmax_t>(needed)) + " at its peak, " +
                            megabytes(static_cast<std::uintmax_t>(available)) + " are free");
}

// The validator that makes the server answer a range of a changed resource with
// the whole new resource (which is then refused) instead of mixing two versions.
std::string range_validator(const HttpRequest &probe) {
    return orvane::range_validator(probe.header("ETag"), probe.header("Last-Modified"));
}

bool offers_ranges(const HttpRequest &answer) {
    auto value = answer.header("Accept-Ranges").value_or("");
    for (char &c : value)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return value == "bytes";
}

std::string range_header(std::int64_t first, std::int64_t last) {
    return "Range: bytes=" + std::to_string(first) + "-" + (last < 0 ? std::string() : std::to_string(last));
}

// Anything but exactly the bytes asked for must never reach a part file. `last`
// -1: asked up to the end, of a total that may be unknown (-1).
void check_range_answer(const HttpRequest &request, std::int64_t first, std::int64_t last,
                        std::int64_t total) {
    const long status = request.status();
    if (status == 200)
        throw WholeResourceSent(
            "the server sent the whole resource instead of the requested range (status 200); it "
            "may have changed since the download began");
    if (status != 206)
        throw AnswerRefused("unexpected answer to a range request (status " + std::to_string(status) + ")");
    const auto content_range = request.header("Content-Range");
    if (!content_range) throw AnswerRefused("the server's range answer has no Content-Range");
    const std::string got = *content_range;
    const std::string asked =
        std::to_string(first) + "-" + (last < 0 ? std::string() : std::to_string(last) + "/");
    if (!content_range_matches(got, first, last, total))
        throw AnswerRefused("the server sent the range " + in_quotes(got) + " instead of bytes " + asked +
                            (last < 0    ? std::string()
                             : total < 0 ? std::string("*")
                                         : std::to_string(total)));
}

// Writes a body chunk in blocks of at most BLOCK_SIZE, each reported on its own.
void write_blocks(FileWriter &writer, const char *data, std::size_t length, std::int64_t &received,
                  const ProgressCallback &progress_callback, bool &held) {
    while (length > 0) {
        const std::size_t n = std::min(length, BLOCK_SIZE);
        writer.write(data, n);
        received += static_cast<std::int64_t>(n);
        report_block(progress_callback, static_cast<std::int64_t>(n), held);
        data += n;
        length -= n;
    }
}

} // namespace orvane::engine_internal
